/* The GnuTLS functions ngtcp2's TLS glue calls, reached through a table the
 * program fills the first time a QUIC connection needs GnuTLS (see
 * platform/engine/hysteria/quic_library.h): the glue is linked into the
 * program, GnuTLS is not, so a program that never makes a QUIC connection
 * never maps GnuTLS.
 *
 * The glue's sources are compiled with this header included first and
 * ZEPHLIN_GNUTLS_REDIRECT defined: every call below then goes through the
 * table.  The program's own code includes it without the macro for the
 * table's type. */
#ifndef ZEPHLIN_GNUTLS_LAZY_H
#define ZEPHLIN_GNUTLS_LAZY_H

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#define ZEPHLIN_GNUTLS_GLUE_FUNCTIONS(X) \
  X(gnutls_aead_cipher_decrypt)          \
  X(gnutls_aead_cipher_deinit)           \
  X(gnutls_aead_cipher_encrypt)          \
  X(gnutls_aead_cipher_init)             \
  X(gnutls_alert_send_appropriate)       \
  X(gnutls_alert_set_read_function)      \
  X(gnutls_buffer_append_data)           \
  X(gnutls_cipher_deinit)                \
  X(gnutls_cipher_encrypt2)              \
  X(gnutls_cipher_get)                   \
  X(gnutls_cipher_get_iv_size)           \
  X(gnutls_cipher_get_key_size)          \
  X(gnutls_cipher_get_tag_size)          \
  X(gnutls_cipher_init)                  \
  X(gnutls_cipher_set_iv)                \
  X(gnutls_early_cipher_get)             \
  X(gnutls_early_prf_hash_get)           \
  X(gnutls_error_is_fatal)               \
  X(gnutls_handshake)                    \
  X(gnutls_handshake_set_read_function)  \
  X(gnutls_handshake_set_secret_function) \
  X(gnutls_handshake_write)              \
  X(gnutls_hash_get_len)                 \
  X(gnutls_hkdf_expand)                  \
  X(gnutls_hkdf_extract)                 \
  X(gnutls_prf_hash_get)                 \
  X(gnutls_rnd)                          \
  X(gnutls_session_ext_register)         \
  X(gnutls_session_get_ptr)

struct zephlin_gnutls_glue {
#define ZEPHLIN_GNUTLS_GLUE_MEMBER(name) __typeof__(&name) p_##name;
  ZEPHLIN_GNUTLS_GLUE_FUNCTIONS(ZEPHLIN_GNUTLS_GLUE_MEMBER)
#undef ZEPHLIN_GNUTLS_GLUE_MEMBER
};

#ifdef __cplusplus
extern "C" {
#endif
/* The table; filled before the first QUIC connection is made. */
const struct zephlin_gnutls_glue *zephlin_gnutls_glue_table(void);
#ifdef __cplusplus
}
#endif

#ifdef ZEPHLIN_GNUTLS_REDIRECT
#define gnutls_aead_cipher_decrypt (*zephlin_gnutls_glue_table()->p_gnutls_aead_cipher_decrypt)
#define gnutls_aead_cipher_deinit (*zephlin_gnutls_glue_table()->p_gnutls_aead_cipher_deinit)
#define gnutls_aead_cipher_encrypt (*zephlin_gnutls_glue_table()->p_gnutls_aead_cipher_encrypt)
#define gnutls_aead_cipher_init (*zephlin_gnutls_glue_table()->p_gnutls_aead_cipher_init)
#define gnutls_alert_send_appropriate (*zephlin_gnutls_glue_table()->p_gnutls_alert_send_appropriate)
#define gnutls_alert_set_read_function (*zephlin_gnutls_glue_table()->p_gnutls_alert_set_read_function)
#define gnutls_buffer_append_data (*zephlin_gnutls_glue_table()->p_gnutls_buffer_append_data)
#define gnutls_cipher_deinit (*zephlin_gnutls_glue_table()->p_gnutls_cipher_deinit)
#define gnutls_cipher_encrypt2 (*zephlin_gnutls_glue_table()->p_gnutls_cipher_encrypt2)
#define gnutls_cipher_get (*zephlin_gnutls_glue_table()->p_gnutls_cipher_get)
#define gnutls_cipher_get_iv_size (*zephlin_gnutls_glue_table()->p_gnutls_cipher_get_iv_size)
#define gnutls_cipher_get_key_size (*zephlin_gnutls_glue_table()->p_gnutls_cipher_get_key_size)
#define gnutls_cipher_get_tag_size (*zephlin_gnutls_glue_table()->p_gnutls_cipher_get_tag_size)
#define gnutls_cipher_init (*zephlin_gnutls_glue_table()->p_gnutls_cipher_init)
#define gnutls_cipher_set_iv (*zephlin_gnutls_glue_table()->p_gnutls_cipher_set_iv)
#define gnutls_early_cipher_get (*zephlin_gnutls_glue_table()->p_gnutls_early_cipher_get)
#define gnutls_early_prf_hash_get (*zephlin_gnutls_glue_table()->p_gnutls_early_prf_hash_get)
#define gnutls_error_is_fatal (*zephlin_gnutls_glue_table()->p_gnutls_error_is_fatal)
#define gnutls_handshake (*zephlin_gnutls_glue_table()->p_gnutls_handshake)
#define gnutls_handshake_set_read_function (*zephlin_gnutls_glue_table()->p_gnutls_handshake_set_read_function)
#define gnutls_handshake_set_secret_function (*zephlin_gnutls_glue_table()->p_gnutls_handshake_set_secret_function)
#define gnutls_handshake_write (*zephlin_gnutls_glue_table()->p_gnutls_handshake_write)
#define gnutls_hash_get_len (*zephlin_gnutls_glue_table()->p_gnutls_hash_get_len)
#define gnutls_hkdf_expand (*zephlin_gnutls_glue_table()->p_gnutls_hkdf_expand)
#define gnutls_hkdf_extract (*zephlin_gnutls_glue_table()->p_gnutls_hkdf_extract)
#define gnutls_prf_hash_get (*zephlin_gnutls_glue_table()->p_gnutls_prf_hash_get)
#define gnutls_rnd (*zephlin_gnutls_glue_table()->p_gnutls_rnd)
#define gnutls_session_ext_register (*zephlin_gnutls_glue_table()->p_gnutls_session_ext_register)
#define gnutls_session_get_ptr (*zephlin_gnutls_glue_table()->p_gnutls_session_get_ptr)
#endif

#endif
