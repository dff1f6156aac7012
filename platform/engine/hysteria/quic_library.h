// The functions of the QUIC libraries the Hysteria transport calls (ngtcp2,
// its GnuTLS crypto, GnuTLS, nghttp3's QPACK).  ngtcp2 and its GnuTLS glue
// are our patched build, linked in (ngtcp2/); GnuTLS and nghttp3 are opened
// the first time a connection needs them (base::LazyLibrary), not when the
// program starts: a client whose configuration has no Hysteria leg does not
// load GnuTLS and its eight libraries (2.7 MB resident).  The glue's own
// GnuTLS calls go through a table filled at the same time
// (ngtcp2/gnutls_lazy.h).  Types, constants and the versioning macros come
// from the libraries' own headers: a member is named as the library's
// function, so a call reads `quicLib().ngtcp2_conn_read_pkt(...)`.
//
// Thread safety: both functions may be called from any thread.
#pragma once

#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "platform/base/errors.h"

namespace engine::hysteria {

// The single list behind both the struct below and bindQuic. In X(lib, name), lib picks the way
// the address is found: HY_QUIC_BIND pastes it into HY_QUIC_BIND_ngtcp2, _crypto, _gnutls or
// _nghttp3, so a new tag needs a macro of its own there. The name serves as the member, as the
// declared function whose type is taken and, for gnutls and nghttp3, as the text of the symbol
// looked up, so it must be spelled just as the header declares it. A name listed twice would
// declare the same member twice and not compile.
#define HY_QUIC_FUNCTIONS(X)                                                                                        \
  X(ngtcp2, ngtcp2_accept)                                                                                          \
  X(ngtcp2, ngtcp2_conn_client_new_versioned)                                                                       \
  X(ngtcp2, ngtcp2_conn_del)                                                                                        \
  X(ngtcp2, ngtcp2_conn_extend_max_offset)                                                                          \
  X(ngtcp2, ngtcp2_conn_extend_max_stream_offset)                                                                   \
  X(ngtcp2, ngtcp2_conn_get_send_quantum)                                                                   \
  X(ngtcp2, ngtcp2_conn_get_connection_close_error)                                                                 \
  X(ngtcp2, ngtcp2_conn_get_conn_stat_versioned)                                                                    \
  X(ngtcp2, ngtcp2_conn_get_expiry)                                                                                 \
  X(ngtcp2, ngtcp2_conn_get_max_data_left)                                                                          \
  X(ngtcp2, ngtcp2_conn_get_timer_expiry)                                                                           \
  X(ngtcp2, ngtcp2_conn_get_remote_transport_params)                                                                \
  X(ngtcp2, ngtcp2_conn_get_tls_alert)                                                                              \
  X(ngtcp2, ngtcp2_conn_handle_expiry)                                                                              \
  X(ngtcp2, ngtcp2_conn_is_in_closing_period)                                                                       \
  X(ngtcp2, ngtcp2_conn_is_in_draining_period)                                                                      \
  X(ngtcp2, ngtcp2_conn_open_bidi_stream)                                                                           \
  X(ngtcp2, ngtcp2_conn_open_uni_stream)                                                                            \
  X(ngtcp2, ngtcp2_conn_read_pkt_versioned)                                                                         \
  X(ngtcp2, ngtcp2_conn_server_new_versioned)                                                                       \
  X(ngtcp2, ngtcp2_conn_set_cc_custom)                                                                              \
  X(ngtcp2, ngtcp2_conn_set_keep_alive_timeout)                                                                     \
  X(ngtcp2, ngtcp2_conn_set_tls_native_handle)                                                                      \
  X(ngtcp2, ngtcp2_conn_shutdown_stream_read)                                                                       \
  X(ngtcp2, ngtcp2_conn_shutdown_stream_write)                                                                      \
  X(ngtcp2, ngtcp2_conn_update_pkt_tx_time)                                                                         \
  X(ngtcp2, ngtcp2_conn_write_connection_close_versioned)                                                           \
  X(ngtcp2, ngtcp2_conn_writev_datagram_versioned)                                                                  \
  X(ngtcp2, ngtcp2_conn_writev_stream_versioned)                                                                    \
  X(ngtcp2, ngtcp2_connection_close_error_default)                                                                  \
  X(ngtcp2, ngtcp2_connection_close_error_set_application_error)                                                    \
  X(ngtcp2, ngtcp2_connection_close_error_set_transport_error_liberr)                                               \
  X(ngtcp2, ngtcp2_is_bidi_stream)                                                                                  \
  X(ngtcp2, ngtcp2_path_storage_zero)                                                                               \
  X(ngtcp2, ngtcp2_pkt_decode_version_cid)                                                                          \
  X(ngtcp2, ngtcp2_settings_default_versioned)                                                                      \
  X(ngtcp2, ngtcp2_strerror)                                                                                        \
  X(ngtcp2, ngtcp2_transport_params_default_versioned)                                                              \
  X(crypto, ngtcp2_crypto_client_initial_cb)                                                                        \
  X(crypto, ngtcp2_crypto_decrypt_cb)                                                                               \
  X(crypto, ngtcp2_crypto_delete_crypto_aead_ctx_cb)                                                                \
  X(crypto, ngtcp2_crypto_delete_crypto_cipher_ctx_cb)                                                              \
  X(crypto, ngtcp2_crypto_encrypt_cb)                                                                               \
  X(crypto, ngtcp2_crypto_get_path_challenge_data_cb)                                                               \
  X(crypto, ngtcp2_crypto_gnutls_configure_client_session)                                                          \
  X(crypto, ngtcp2_crypto_gnutls_configure_server_session)                                                          \
  X(crypto, ngtcp2_crypto_hp_mask_cb)                                                                               \
  X(crypto, ngtcp2_crypto_recv_client_initial_cb)                                                                   \
  X(crypto, ngtcp2_crypto_recv_crypto_data_cb)                                                                      \
  X(crypto, ngtcp2_crypto_recv_retry_cb)                                                                            \
  X(crypto, ngtcp2_crypto_update_key_cb)                                                                            \
  X(crypto, ngtcp2_crypto_version_negotiation_cb)                                                                   \
  X(gnutls, gnutls_alpn_set_protocols)                                                                              \
  X(gnutls, gnutls_certificate_allocate_credentials)                                                                \
  X(gnutls, gnutls_certificate_free_credentials)                                                                    \
  X(gnutls, gnutls_certificate_get_peers)                                                                           \
  X(gnutls, gnutls_certificate_set_x509_key_mem)                                                                    \
  X(gnutls, gnutls_credentials_set)                                                                                 \
  X(gnutls, gnutls_deinit)                                                                                          \
  X(gnutls, gnutls_init)                                                                                            \
  X(gnutls, gnutls_priority_set_direct)                                                                             \
  X(gnutls, gnutls_server_name_set)                                                                                 \
  X(gnutls, gnutls_session_get_ptr)                                                                                 \
  X(gnutls, gnutls_session_set_ptr)                                                                                 \
  X(gnutls, gnutls_session_set_verify_function)                                                                     \
  X(nghttp3, nghttp3_buf_free)                                                                                      \
  X(nghttp3, nghttp3_buf_init)                                                                                      \
  X(nghttp3, nghttp3_mem_default)                                                                                   \
  X(nghttp3, nghttp3_qpack_decoder_del)                                                                             \
  X(nghttp3, nghttp3_qpack_decoder_new)                                                                             \
  X(nghttp3, nghttp3_qpack_decoder_read_request)                                                                    \
  X(nghttp3, nghttp3_qpack_encoder_del)                                                                             \
  X(nghttp3, nghttp3_qpack_encoder_encode)                                                                          \
  X(nghttp3, nghttp3_qpack_encoder_new)                                                                             \
  X(nghttp3, nghttp3_qpack_stream_context_del)                                                                      \
  X(nghttp3, nghttp3_qpack_stream_context_new)                                                                      \
  X(nghttp3, nghttp3_rcbuf_decref)                                                                                  \
  X(nghttp3, nghttp3_rcbuf_get_buf)                                                                                 \
  X(nghttp3, nghttp3_strerror)

// A plain table of function pointers that owns nothing, so copying it copies addresses only. A
// default-made one is all null; bindQuic fills its local copy and returns it only when no lookup
// failed, so the table quicLib hands out has no null entry. The _versioned members are there
// because the ngtcp2 headers define the short names as macros: quicLib().ngtcp2_conn_read_pkt(...)
// expands after the dot to the ngtcp2_conn_read_pkt_versioned member, with the struct version
// added to its arguments.
struct QuicLibrary {
// For X(gnutls, gnutls_deinit) this gives decltype(&::gnutls_deinit) gnutls_deinit = nullptr, so a
// signature follows the header and a wrong call fails to compile. The operand of decltype is not
// evaluated, so naming a GnuTLS or nghttp3 function here does not make the program link against
// that library. The leading :: reaches the global function rather than the member of the same
// name. The lib argument is unused in this expansion.
#define HY_QUIC_MEMBER(lib, name) decltype(&::name) name = nullptr;
  // Add members through the list, not by hand here: bindQuic walks the same list, so a pointer
  // declared outside it would never be set and would stay null in the table that callers get. The
  // order of the entries has no effect on callers, as they reach members by name.
  HY_QUIC_FUNCTIONS(HY_QUIC_MEMBER)
#undef HY_QUIC_MEMBER
};

// Opens the libraries once; the same error on every call when one of them
// or one of their functions is missing.
base::Error LoadQuicLibrary();
// The functions; only after LoadQuicLibrary succeeded.
const QuicLibrary& quicLib();

}  // namespace engine::hysteria
