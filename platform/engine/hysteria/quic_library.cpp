#include "platform/engine/hysteria/quic_library.h"

#include <cstdlib>

#include "platform/base/lazy_library.h"
#include "platform/base/result.h"

namespace engine::hysteria {
namespace {

base::LazyLibrary& libraryOf(const char* which) {
  static base::LazyLibrary ngtcp2(ZEPHLIN_SONAME_NGTCP2);
  static base::LazyLibrary crypto(ZEPHLIN_SONAME_NGTCP2_CRYPTO);
  static base::LazyLibrary gnutls(ZEPHLIN_SONAME_GNUTLS);
  static base::LazyLibrary nghttp3(ZEPHLIN_SONAME_NGHTTP3);
  std::string_view w = which;
  if (w == "ngtcp2") return ngtcp2;
  if (w == "crypto") return crypto;
  if (w == "gnutls") return gnutls;
  return nghttp3;
}

base::Result<QuicLibrary> bindQuic() {
  QuicLibrary f;
  base::Error err;
#define HY_QUIC_BIND(lib, name)                                         \
  if (!err) {                                                           \
    auto p = libraryOf(#lib).Function<std::remove_pointer_t<decltype(f.name)>>(#name); \
    if (p) {                                                            \
      f.name = *p;                                                      \
    } else {                                                            \
      err = p.error();                                                  \
    }                                                                   \
  }
  HY_QUIC_FUNCTIONS(HY_QUIC_BIND)
#undef HY_QUIC_BIND
  if (err) return base::Wrap("QUIC", err);
  return f;
}

const base::Result<QuicLibrary>& bound() {
  static const base::Result<QuicLibrary> functions = bindQuic();
  return functions;
}

}  // namespace

base::Error LoadQuicLibrary() {
  const auto& f = bound();
  return f ? base::Error() : f.error();
}

const QuicLibrary& quicLib() {
  const auto& f = bound();
  if (!f) std::abort();  // a caller skipped LoadQuicLibrary
  return *f;
}

}  // namespace engine::hysteria
