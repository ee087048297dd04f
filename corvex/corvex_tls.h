// The TLS library's functions that trust on first use needs, reached
// through a table filled on first use: corvex loads the TLS library only
// when it fetches a certificate (the client library loads its own copy
// when a call needs TLS), so a plain call pays nothing for it at start.
//
// Include only in the file that fetches certificates: each name below
// then stands for its table entry, so that calls (and the TLS library's
// macros that expand to calls) read as usual.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#define CORVEX_TLS_FUNCTIONS(X)                                                                    \
    X(TLS_client_method)                                                                           \
    X(SSL_CTX_new)                                                                                 \
    X(SSL_CTX_free)                                                                                \
    X(SSL_new)                                                                                     \
    X(SSL_free)                                                                                    \
    X(SSL_set_fd)                                                                                  \
    X(SSL_ctrl)                                                                                    \
    X(SSL_connect)                                                                                 \
    X(SSL_shutdown)                                                                                \
    X(SSL_get1_peer_certificate)                                                                   \
    X(X509_free)                                                                                   \
    X(X509_get_subject_name)                                                                       \
    X(X509_get_issuer_name)                                                                        \
    X(X509_get0_notBefore)                                                                         \
    X(X509_get0_notAfter)                                                                          \
    X(X509_get0_pubkey)                                                                            \
    X(X509_NAME_print_ex)                                                                          \
    X(ASN1_TIME_print)                                                                             \
    X(i2d_PUBKEY)                                                                                  \
    X(EVP_Digest)                                                                                  \
    X(EVP_sha256)                                                                                  \
    X(CRYPTO_free)                                                                                 \
    X(BIO_new)                                                                                     \
    X(BIO_s_mem)                                                                                   \
    X(BIO_ctrl)                                                                                    \
    X(BIO_free)                                                                                    \
    X(ERR_get_error)                                                                               \
    X(ERR_error_string_n)                                                                          \
    X(ERR_clear_error)

struct corvex_tls_table {
#define CORVEX_TLS_ENTRY(name) decltype(&::name) name;
    CORVEX_TLS_FUNCTIONS(CORVEX_TLS_ENTRY)
#undef CORVEX_TLS_ENTRY
};

// The table, filled by corvex_tls_load.
extern corvex_tls_table corvex_tls;

// Load the TLS library and fill the table (once; later calls answer the
// same). Returns true; false after a message on standard error.
bool corvex_tls_load();

// From here on each name is its table entry (but in the file that fills it).
#ifndef CORVEX_TLS_TABLE_ITSELF
#define TLS_client_method (corvex_tls.TLS_client_method)
#define SSL_CTX_new (corvex_tls.SSL_CTX_new)
#define SSL_CTX_free (corvex_tls.SSL_CTX_free)
#define SSL_new (corvex_tls.SSL_new)
#define SSL_free (corvex_tls.SSL_free)
#define SSL_set_fd (corvex_tls.SSL_set_fd)
#define SSL_ctrl (corvex_tls.SSL_ctrl)
#define SSL_connect (corvex_tls.SSL_connect)
#define SSL_shutdown (corvex_tls.SSL_shutdown)
#define SSL_get1_peer_certificate (corvex_tls.SSL_get1_peer_certificate)
#define X509_free (corvex_tls.X509_free)
#define X509_get_subject_name (corvex_tls.X509_get_subject_name)
#define X509_get_issuer_name (corvex_tls.X509_get_issuer_name)
#define X509_get0_notBefore (corvex_tls.X509_get0_notBefore)
#define X509_get0_notAfter (corvex_tls.X509_get0_notAfter)
#define X509_get0_pubkey (corvex_tls.X509_get0_pubkey)
#define X509_NAME_print_ex (corvex_tls.X509_NAME_print_ex)
#define ASN1_TIME_print (corvex_tls.ASN1_TIME_print)
#define i2d_PUBKEY (corvex_tls.i2d_PUBKEY)
#define EVP_Digest (corvex_tls.EVP_Digest)
#define EVP_sha256 (corvex_tls.EVP_sha256)
#define CRYPTO_free (corvex_tls.CRYPTO_free)
#define BIO_new (corvex_tls.BIO_new)
#define BIO_s_mem (corvex_tls.BIO_s_mem)
#define BIO_ctrl (corvex_tls.BIO_ctrl)
#define BIO_free (corvex_tls.BIO_free)
#define ERR_get_error (corvex_tls.ERR_get_error)
#define ERR_error_string_n (corvex_tls.ERR_error_string_n)
#define ERR_clear_error (corvex_tls.ERR_clear_error)
#endif
