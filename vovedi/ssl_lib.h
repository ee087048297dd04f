// The TLS library's functions, reached through a table that is filled when
// the first TLS connection needs them: a process that makes only plain
// connections never loads the TLS library (and pays nothing for it at
// start or exit). Internal to the support library.
//
// Include after the TLS library's headers: each name below then stands for
// its entry in the table, so that calls (and the library's own macros that
// expand to calls) read as usual. Every entry is valid once ssl_lib_load
// has returned 1; nothing may be called before.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

// Each X(name) in this list expands to a table field here and to a dlsym lookup in the loader. To
// add a function, list it here and add a matching #define below; without the #define, calls go
// straight to the real symbol instead of through the table. A listed name that the loaded library
// lacks makes ssl_lib_load return 0 for the rest of the process.
#define VV_SSL_LIB_FUNCTIONS(X)                                                                    \
    X(OPENSSL_init_ssl)                                                                            \
    X(TLS_client_method)                                                                           \
    X(SSL_CTX_new)                                                                                 \
    X(SSL_CTX_free)                                                                                \
    X(SSL_CTX_up_ref)                                                                              \
    X(SSL_CTX_ctrl)                                                                                \
    X(SSL_CTX_set_cipher_list)                                                                     \
    X(SSL_CTX_set_security_level)                                                                  \
    X(SSL_CTX_set_verify)                                                                          \
    X(SSL_CTX_load_verify_locations)                                                               \
    X(SSL_CTX_set_default_verify_paths)                                                            \
    X(SSL_new)                                                                                     \
    X(SSL_free)                                                                                    \
    X(SSL_set_bio)                                                                                 \
    X(SSL_set_msg_callback)                                                                        \
    X(SSL_connect)                                                                                 \
    X(SSL_get_error)                                                                               \
    X(SSL_read)                                                                                    \
    X(SSL_write)                                                                                   \
    X(SSL_ctrl)                                                                                    \
    X(SSL_get0_param)                                                                              \
    X(SSL_set1_host)                                                                               \
    X(SSL_get_verify_result)                                                                       \
    X(SSL_get0_peer_certificate)

// These names live in the crypto library but are looked up through the same handle, since dlsym on
// a handle also searches the libraries it depends on. Apart from that they are treated exactly
// like the list above.
#define VV_CRYPTO_LIB_FUNCTIONS(X)                                                                 \
    X(ERR_clear_error)                                                                             \
    X(ERR_peek_last_error)                                                                         \
    X(ERR_reason_error_string)                                                                     \
    X(X509_verify_cert_error_string)                                                               \
    X(X509_VERIFY_PARAM_set1_ip_asc)                                                               \
    X(X509_get0_pubkey)                                                                            \
    X(i2d_PUBKEY)                                                                                  \
    X(EVP_Digest)                                                                                  \
    X(EVP_sha256)                                                                                  \
    X(CRYPTO_free)                                                                                 \
    X(BIO_ctrl)                                                                                    \
    X(BIO_int_ctrl)                                                                                \
    X(BIO_clear_flags)                                                                             \
    X(BIO_set_flags)                                                                               \
    X(BIO_sock_should_retry)                                                                       \
    X(BIO_s_socket)                                                                                \
    X(BIO_new)                                                                                     \
    X(BIO_meth_new)                                                                                \
    X(BIO_meth_free)                                                                               \
    X(BIO_meth_set_write)                                                                          \
    X(BIO_meth_set_read)                                                                           \
    X(BIO_meth_set_puts)                                                                           \
    X(BIO_meth_set_ctrl)                                                                           \
    X(BIO_meth_set_create)                                                                         \
    X(BIO_meth_set_destroy)                                                                        \
    X(BIO_meth_get_read)                                                                           \
    X(BIO_meth_get_ctrl)                                                                           \
    X(BIO_meth_get_create)                                                                         \
    X(BIO_meth_get_destroy)                                                                        \
    X(RAND_seed)                                                                                   \
    X(RAND_load_file)                                                                              \
    X(RAND_status)

// One pointer for each listed name, in list order. The global is zero-initialised, so an entry the
// loader failed to find stays null.
struct ssl_lib_table {
// decltype(&::name) gives each field the exact declared type of the library function, so a call
// through the table is type-checked like a direct call. This needs ::name to still mean the real
// function, which is why the #defines come after the struct.
#define VV_SSL_LIB_ENTRY(name) decltype(&::name) name;
    // Both lists feed the one struct, so both libraries share a single table.
    VV_SSL_LIB_FUNCTIONS(VV_SSL_LIB_ENTRY)
    VV_CRYPTO_LIB_FUNCTIONS(VV_SSL_LIB_ENTRY)
#undef VV_SSL_LIB_ENTRY
};

// The table; written once by ssl_lib_load, read-only afterwards.
extern ssl_lib_table ssl_lib_functions;

// Load the TLS library and fill the table, once per process (threads that
// arrive together wait for the first). 1 when every entry was found; 0
// otherwise, and then on every later call too.
int ssl_lib_load(void);

#ifndef VV_SSL_LIB_LOADER
#define OPENSSL_init_ssl (ssl_lib_functions.OPENSSL_init_ssl)
#define TLS_client_method (ssl_lib_functions.TLS_client_method)
#define SSL_CTX_new (ssl_lib_functions.SSL_CTX_new)
#define SSL_CTX_free (ssl_lib_functions.SSL_CTX_free)
#define SSL_CTX_up_ref (ssl_lib_functions.SSL_CTX_up_ref)
// The library's SSL_CTX_set_min_proto_version is a macro over this function, so it reaches the
// table through this define.
#define SSL_CTX_ctrl (ssl_lib_functions.SSL_CTX_ctrl)
#define SSL_CTX_set_cipher_list (ssl_lib_functions.SSL_CTX_set_cipher_list)
#define SSL_CTX_set_security_level (ssl_lib_functions.SSL_CTX_set_security_level)
#define SSL_CTX_set_verify (ssl_lib_functions.SSL_CTX_set_verify)
#define SSL_CTX_load_verify_locations (ssl_lib_functions.SSL_CTX_load_verify_locations)
#define SSL_CTX_set_default_verify_paths (ssl_lib_functions.SSL_CTX_set_default_verify_paths)
#define SSL_new (ssl_lib_functions.SSL_new)
#define SSL_free (ssl_lib_functions.SSL_free)
#define SSL_set_bio (ssl_lib_functions.SSL_set_bio)
#define SSL_set_msg_callback (ssl_lib_functions.SSL_set_msg_callback)
#define SSL_connect (ssl_lib_functions.SSL_connect)
#define SSL_get_error (ssl_lib_functions.SSL_get_error)
#define SSL_read (ssl_lib_functions.SSL_read)
#define SSL_write (ssl_lib_functions.SSL_write)
// Backs the library's per-connection SSL_ control macros, in the same way SSL_CTX_ctrl backs the
// context ones.
#define SSL_ctrl (ssl_lib_functions.SSL_ctrl)
#define SSL_get0_param (ssl_lib_functions.SSL_get0_param)
#define SSL_set1_host (ssl_lib_functions.SSL_set1_host)
#define SSL_get_verify_result (ssl_lib_functions.SSL_get_verify_result)
#define SSL_get0_peer_certificate (ssl_lib_functions.SSL_get0_peer_certificate)
#define ERR_clear_error (ssl_lib_functions.ERR_clear_error)
// Peeking leaves the thread's error queue intact; ERR_clear_error empties it.
#define ERR_peek_last_error (ssl_lib_functions.ERR_peek_last_error)
#define ERR_reason_error_string (ssl_lib_functions.ERR_reason_error_string)
// Turns a SSL_get_verify_result code into its text.
#define X509_verify_cert_error_string (ssl_lib_functions.X509_verify_cert_error_string)
#define X509_VERIFY_PARAM_set1_ip_asc (ssl_lib_functions.X509_VERIFY_PARAM_set1_ip_asc)
#define X509_get0_pubkey (ssl_lib_functions.X509_get0_pubkey)
#define i2d_PUBKEY (ssl_lib_functions.i2d_PUBKEY)
#define EVP_Digest (ssl_lib_functions.EVP_Digest)
#define EVP_sha256 (ssl_lib_functions.EVP_sha256)
// The library's OPENSSL_free macro expands to a CRYPTO_free call, so it goes through this entry.
#define CRYPTO_free (ssl_lib_functions.CRYPTO_free)
// BIO_get_fd expands to BIO_ctrl and BIO_set_fd to BIO_int_ctrl. BIO_clear_retry_flags and
// BIO_set_retry_write expand to BIO_clear_flags and BIO_set_flags, so all four must stay in the
// table.
#define BIO_ctrl (ssl_lib_functions.BIO_ctrl)
#define BIO_int_ctrl (ssl_lib_functions.BIO_int_ctrl)
#define BIO_clear_flags (ssl_lib_functions.BIO_clear_flags)
#define BIO_set_flags (ssl_lib_functions.BIO_set_flags)
#define BIO_sock_should_retry (ssl_lib_functions.BIO_sock_should_retry)
// Its read, ctrl, create and destroy handlers are copied into a custom method through the
// BIO_meth_get_ entries below.
#define BIO_s_socket (ssl_lib_functions.BIO_s_socket)
#define BIO_new (ssl_lib_functions.BIO_new)
// Methods made with this are freed with BIO_meth_free, which the table also provides.
#define BIO_meth_new (ssl_lib_functions.BIO_meth_new)
#define BIO_meth_free (ssl_lib_functions.BIO_meth_free)
#define BIO_meth_set_write (ssl_lib_functions.BIO_meth_set_write)
#define BIO_meth_set_read (ssl_lib_functions.BIO_meth_set_read)
#define BIO_meth_set_puts (ssl_lib_functions.BIO_meth_set_puts)
#define BIO_meth_set_ctrl (ssl_lib_functions.BIO_meth_set_ctrl)
#define BIO_meth_set_create (ssl_lib_functions.BIO_meth_set_create)
#define BIO_meth_set_destroy (ssl_lib_functions.BIO_meth_set_destroy)
#define BIO_meth_get_read (ssl_lib_functions.BIO_meth_get_read)
#define BIO_meth_get_ctrl (ssl_lib_functions.BIO_meth_get_ctrl)
#define BIO_meth_get_create (ssl_lib_functions.BIO_meth_get_create)
#define BIO_meth_get_destroy (ssl_lib_functions.BIO_meth_get_destroy)
#define RAND_seed (ssl_lib_functions.RAND_seed)
#define RAND_load_file (ssl_lib_functions.RAND_load_file)
// Returns 1 once the generator holds enough seed.
#define RAND_status (ssl_lib_functions.RAND_status)
#endif
