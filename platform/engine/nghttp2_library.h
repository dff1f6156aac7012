// The functions of libnghttp2 that the engine's HTTP/2 transports call
// ("h2" and XHTTP's HTTP/2 carriers).  The library is opened the first time
// a connection needs HTTP/2 (base::LazyLibrary), not when the program
// starts: a client whose configuration never speaks HTTP/2 does not load
// it.  The types and constants still come from <nghttp2/nghttp2.h>.
//
// Thread safety: both functions may be called from any thread.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/base/conn.h"
#include "platform/base/errors.h"
#include "platform/base/sync.h"
#include "platform/base/time.h"

namespace engine {

struct Nghttp2 {
  decltype(&::nghttp2_http2_strerror) http2_strerror;
  decltype(&::nghttp2_option_del) option_del;
  decltype(&::nghttp2_option_new) option_new;
  decltype(&::nghttp2_option_set_no_auto_window_update) option_set_no_auto_window_update;
  decltype(&::nghttp2_session_callbacks_del) session_callbacks_del;
  decltype(&::nghttp2_session_callbacks_new) session_callbacks_new;
  decltype(&::nghttp2_session_callbacks_set_on_data_chunk_recv_callback)
      session_callbacks_set_on_data_chunk_recv_callback;
  decltype(&::nghttp2_session_callbacks_set_on_frame_recv_callback) session_callbacks_set_on_frame_recv_callback;
  decltype(&::nghttp2_session_callbacks_set_on_header_callback) session_callbacks_set_on_header_callback;
  decltype(&::nghttp2_session_callbacks_set_on_stream_close_callback) session_callbacks_set_on_stream_close_callback;
  decltype(&::nghttp2_session_client_new) session_client_new;
  decltype(&::nghttp2_session_client_new2) session_client_new2;
  decltype(&::nghttp2_session_consume) session_consume;
  decltype(&::nghttp2_session_consume_connection) session_consume_connection;
  decltype(&::nghttp2_session_del) session_del;
  decltype(&::nghttp2_session_get_remote_settings) session_get_remote_settings;
  decltype(&::nghttp2_session_get_stream_user_data) session_get_stream_user_data;
  decltype(&::nghttp2_session_mem_recv) session_mem_recv;
  decltype(&::nghttp2_session_mem_send) session_mem_send;
  decltype(&::nghttp2_session_resume_data) session_resume_data;
  decltype(&::nghttp2_session_set_local_window_size) session_set_local_window_size;
  decltype(&::nghttp2_session_want_read) session_want_read;
  decltype(&::nghttp2_strerror) strerror;
  decltype(&::nghttp2_submit_ping) submit_ping;
  decltype(&::nghttp2_submit_request) submit_request;
  decltype(&::nghttp2_submit_rst_stream) submit_rst_stream;
  decltype(&::nghttp2_submit_settings) submit_settings;
};

// Opens the library and binds every function above, once; the error says
// why HTTP/2 cannot be used.  Call it before a connection's first session.
base::Error LoadNghttp2();

// The bound functions.  Only valid after LoadNghttp2 succeeded (which every
// HTTP/2 session's owner checks before it makes the session).
const Nghttp2& nghttp2();

// Appends what `session` has to send to `out` until it has nothing more or
// `out` holds `limit` bytes or more.  Returns 0, or nghttp2's (negative)
// error code.  The caller holds the session's lock.
int CollectH2Output(nghttp2_session* session, std::vector<uint8_t>& out, size_t limit);

// The two loops of an HTTP/2 client connection over `conn`, each run by a
// task of its own.

// Sends what the session has to send: waits on `cv` until `want` is set or
// `dead()` (both read under `mu`, which guards the session), clears `want`,
// collects up to `batch` bytes (with more left `want` stays set), runs
// `collected` without the lock, and writes.  Returns the error that ended
// it ("<errPrefix><nghttp2's text>" for the session's own), or none once
// `dead()`.
base::Error RunH2WriteLoop(base::StreamConn& conn, std::mutex& mu, base::CondVar& cv, bool& want,
                           const std::function<bool()>& dead, nghttp2_session* session, size_t batch,
                           const std::string& errPrefix, const std::function<void()>& collected = nullptr);

// Reads what the server sends and hands each read to `feed` (which feeds
// the session under its lock; an error from it ends the loop).  With
// `pingAfter` above zero, that long without a read asks `ping` (it submits
// a PING; false: the connection is gone, the loop ends quietly), and
// `pingAnswer` more without one ends the loop with `noAnswer`.  A failed
// read ends it with its error (the end of the stream as ErrUnexpectedEOF).
base::Error RunH2ReadLoop(base::StreamConn& conn, base::Duration pingAfter, base::Duration pingAnswer,
                          const std::function<bool()>& ping,
                          const std::function<base::Error(std::span<const uint8_t>)>& feed,
                          const base::Error& noAnswer);

}  // namespace engine
