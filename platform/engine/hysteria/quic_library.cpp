/*
 * Builds one process-wide table of the functions that QUIC connections call. LoadQuicLibrary and
 * quicLib both go through bound(), whose static runs bindQuic once and keeps its table or its
 * error. The same pass fills glueTable, which the linked-in glue reads through
 * zephlin_gnutls_glue_table, so loading has to succeed before a connection starts.
 */
#include "platform/engine/hysteria/quic_library.h"

#include <cstdlib>

#include "ngtcp2/gnutls_lazy.h"
#include "platform/base/lazy_library.h"
#include "platform/base/result.h"

namespace engine::hysteria {
namespace {

base::LazyLibrary& gnutlsLibrary() {
  static base::LazyLibrary lib(ZEPHLIN_SONAME_GNUTLS);
  return lib;
}
base::LazyLibrary& nghttp3Library() {
  static base::LazyLibrary lib(ZEPHLIN_SONAME_NGHTTP3);
  return lib;
}

// The first error sticks: once err is set, later lookups are skipped and their slots stay null. Fn
// is deduced from the slot, so the symbol gets the type the library's header declares.
template <typename Fn>
void bindLazy(base::LazyLibrary& lib, const char* name, Fn*& slot, base::Error& err) {
  if (err) return;
  auto p = lib.Function<Fn>(name);
  if (p) {
    slot = *p;
  } else {
    err = p.error();
  }
}

struct zephlin_gnutls_glue glueTable;

base::Result<QuicLibrary> bindQuic() {
  QuicLibrary f;
  base::Error err;
  // ngtcp2 and its glue are linked in; the others are opened here.
#define HY_QUIC_BIND_ngtcp2(name) f.name = &::name;
// These two take the address at link time and cannot fail; the two below look the symbol up by its
// spelled name.
#define HY_QUIC_BIND_crypto(name) f.name = &::name;
#define HY_QUIC_BIND_gnutls(name) bindLazy(gnutlsLibrary(), #name, f.name, err);
#define HY_QUIC_BIND_nghttp3(name) bindLazy(nghttp3Library(), #name, f.name, err);
#define HY_QUIC_BIND(lib, name) HY_QUIC_BIND_##lib(name)
  HY_QUIC_FUNCTIONS(HY_QUIC_BIND)
#define HY_GLUE_BIND(name) bindLazy(gnutlsLibrary(), #name, glueTable.p_##name, err);
  ZEPHLIN_GNUTLS_GLUE_FUNCTIONS(HY_GLUE_BIND)
#undef HY_GLUE_BIND
#undef HY_QUIC_BIND
#undef HY_QUIC_BIND_nghttp3
#undef HY_QUIC_BIND_gnutls
#undef HY_QUIC_BIND_crypto
#undef HY_QUIC_BIND_ngtcp2
  if (err) return base::Wrap("QUIC", err);
  return f;
}

const base::Result<QuicLibrary>& bound() {
  // C++ runs this initializer once even when threads race here; the others wait for it. A failure
  // is kept too, so there is no second attempt.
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

// The glue calls it only inside a connection, so after LoadQuicLibrary.
extern "C" const struct zephlin_gnutls_glue* zephlin_gnutls_glue_table() { return &engine::hysteria::glueTable; }
