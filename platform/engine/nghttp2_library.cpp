/*
 * Resolves libnghttp2's functions at run time and runs the two directions of an HTTP/2 client
 * session over a stream connection. The function table is built once per process and shared by all
 * callers, so LoadNghttp2 has to succeed before any code here touches a session. The write loop
 * drains the session through CollectH2Output while holding the caller's mutex; the read loop takes
 * no lock itself and leaves that to the callbacks it is given.
 */
#include "platform/engine/nghttp2_library.h"

#include <cstdlib>
#include <string>
#include <type_traits>

#include "platform/base/lazy_library.h"
#include "platform/base/result.h"

namespace engine {
namespace {

base::Result<Nghttp2> bindNghttp2() {
  // Static because the returned table keeps function pointers into the library after this call
  // ends.
  static base::LazyLibrary library(ZEPHLIN_SONAME_NGHTTP2);
  Nghttp2 f{};
  base::Error err;
  auto bind = [&](auto& field, const char* name) {
    // The first failure sticks: later binds do nothing, so its error is the one reported.
    if (err) return;
    // `field` is a reference to a function pointer; both layers are stripped because Function
    // takes the plain function type.
    auto fn = library.Function<std::remove_pointer_t<std::remove_reference_t<decltype(field)>>>(name);
    if (fn) {
      field = *fn;
    } else {
      err = fn.error();
    }
  };
  bind(f.http2_strerror, "nghttp2_http2_strerror");
  bind(f.option_del, "nghttp2_option_del");
  bind(f.option_new, "nghttp2_option_new");
  bind(f.option_set_no_auto_window_update, "nghttp2_option_set_no_auto_window_update");
  bind(f.session_callbacks_del, "nghttp2_session_callbacks_del");
  bind(f.session_callbacks_new, "nghttp2_session_callbacks_new");
  bind(f.session_callbacks_set_on_data_chunk_recv_callback,
       "nghttp2_session_callbacks_set_on_data_chunk_recv_callback");
  bind(f.session_callbacks_set_on_frame_recv_callback, "nghttp2_session_callbacks_set_on_frame_recv_callback");
  bind(f.session_callbacks_set_on_header_callback, "nghttp2_session_callbacks_set_on_header_callback");
  bind(f.session_callbacks_set_on_stream_close_callback, "nghttp2_session_callbacks_set_on_stream_close_callback");
  bind(f.session_client_new, "nghttp2_session_client_new");
  bind(f.session_client_new2, "nghttp2_session_client_new2");
  bind(f.session_consume, "nghttp2_session_consume");
  bind(f.session_consume_connection, "nghttp2_session_consume_connection");
  bind(f.session_del, "nghttp2_session_del");
  bind(f.session_get_remote_settings, "nghttp2_session_get_remote_settings");
  bind(f.session_get_stream_user_data, "nghttp2_session_get_stream_user_data");
  bind(f.session_mem_recv, "nghttp2_session_mem_recv");
  bind(f.session_mem_send, "nghttp2_session_mem_send");
  bind(f.session_resume_data, "nghttp2_session_resume_data");
  bind(f.session_set_local_window_size, "nghttp2_session_set_local_window_size");
  bind(f.session_want_read, "nghttp2_session_want_read");
  bind(f.strerror, "nghttp2_strerror");
  bind(f.submit_ping, "nghttp2_submit_ping");
  bind(f.submit_request, "nghttp2_submit_request");
  bind(f.submit_rst_stream, "nghttp2_submit_rst_stream");
  bind(f.submit_settings, "nghttp2_submit_settings");
  if (err) return base::Wrap("HTTP/2", err);
  return f;
}

const base::Result<Nghttp2>& bound() {
  // Initialised once even when threads race here. A failure is kept as well, so later calls get
  // the same error without another try.
  static const base::Result<Nghttp2> functions = bindNghttp2();
  return functions;
}

}  // namespace

base::Error LoadNghttp2() {
  const auto& f = bound();
  return f ? base::Error() : f.error();
}

const Nghttp2& nghttp2() {
  const auto& f = bound();
  if (!f) std::abort();  // a caller skipped LoadNghttp2
  return *f;
}

int CollectH2Output(nghttp2_session* session, std::vector<uint8_t>& out, size_t limit) {
  // The limit is checked before each chunk and chunks are appended whole, so `out` can pass it:
  // with a limit of 100 and chunks of 60 bytes it ends at 120.
  while (out.size() < limit) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2().session_mem_send(session, &data);
    if (n < 0) return static_cast<int>(n);
    if (n == 0) break;
    // Copied at once, because nghttp2 keeps the chunk valid only until the next send call on the
    // session.
    out.insert(out.end(), data, data + n);
  }
  return 0;
}

base::Error RunH2WriteLoop(base::StreamConn& conn, std::mutex& mu, base::CondVar& cv, bool& want,
                           const std::function<bool()>& dead, nghttp2_session* session, size_t batch,
                           const std::string& errPrefix, const std::function<void()>& collected) {
  std::vector<uint8_t> out;
  for (;;) {
    out.clear();
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return want || dead(); });
      // The wait ends for either reason, and `dead()` wins: output still in the session is then
      // not sent.
      if (dead()) return {};
      // Cleared under the lock and before collecting, so a request made once the lock is free sets
      // it again and is not lost.
      want = false;
      if (const int rv = CollectH2Output(session, out, batch); rv < 0)
        return base::NewError(errPrefix + nghttp2().strerror(rv));
      // A full batch may have left output behind; with `want` set the next round skips the wait.
      if (out.size() >= batch) want = true;
    }
    // The lock is already released, so a slow write does not block whoever needs the session.
    if (collected) collected();
    if (!out.empty()) {
      if (auto w = conn.Write(out); w.err) return w.err;
    }
  }
}

base::Error RunH2ReadLoop(base::StreamConn& conn, base::Duration pingAfter, base::Duration pingAnswer,
                          const std::function<bool()>& ping,
                          const std::function<base::Error(std::span<const uint8_t>)>& feed,
                          const base::Error& noAnswer) {
  std::vector<uint8_t> buf(32 * 1024);
  const bool pings = pingAfter > base::Duration::zero();
  bool pingOut = false;
  for (;;) {
    // Renewed before every read. With 30 s and 10 s, a silent server ends the loop about 40 s
    // after its last data.
    if (pings) conn.SetReadDeadline(base::Now() + (pingOut ? pingAnswer : pingAfter));
    auto r = conn.Read(buf);
    // Bytes that come together with an error are fed first; the error counts only when the read
    // brought nothing.
    if (r.n == 0 && r.err) {
      if (pings && base::IsTimeout(r.err)) {
        if (pingOut) return noAnswer;
        if (!ping()) return {};
        pingOut = true;
        continue;
      }
      return base::errors::Is(r.err, base::ErrEOF()) ? base::ErrUnexpectedEOF() : r.err;
    }
    // Any data counts as the answer, not just the PING's acknowledgement.
    pingOut = false;
    if (base::Error e = feed({buf.data(), r.n})) return e;
  }
}

}  // namespace engine
