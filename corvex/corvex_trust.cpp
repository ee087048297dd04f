/*
 * Implements the trust command. It resolves a server, opens a TCP connection with time-outs, and
 * runs a TLS handshake that checks nothing, only to read the peer certificate. It prints the
 * certificate's subject, issuer, validity and the SHA-256 of its public key, and after
 * confirmation records that digest in the known-servers file. Every TLS call goes through the
 * table that corvex_tls_load fills, so the fetch loads it before anything else. corvex_key_changed
 * builds the warning text for a key that no longer matches its pin.
 */
#include "corvex_trust.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "cli_outcome.h"
#include "cli_profile.h"
#include "corvex_commands.h"
#include "corvex_target.h"
#include "corvex_tls.h"

namespace
{

// A TCP connection to host:port with send and receive time-outs; -1 after
// a message.
int connect_to(const std::string &host, int port, int timeout_seconds)
{
    // Only the socket type is fixed, so getaddrinfo may offer both IPv4 and IPv6 addresses; the
    // port goes in as decimal text, so 443 becomes "443".
    addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int error = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (error) {
        fprintf(stderr, "corvex: cannot find %s: %s\n", host.c_str(), gai_strerror(error));
        return -1;
    }
    // saved keeps the errno of the last failed connect, because close would overwrite it; the loop
    // stops at the first address that connects.
    int fd = -1, saved = 0;
    for (addrinfo *a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        // These limits bound each blocking read and write on the socket, including those of the
        // TLS handshake; a zero timeval means no limit.
        timeval limit = {timeout_seconds, 0};
        if (fd >= 0) {
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        }
        if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            saved = errno;
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0)
        fprintf(stderr, "corvex: cannot connect to %s:%d: %s\n", host.c_str(), port,
                strerror(saved));
    return fd;
}

std::string name_text(X509_NAME *name)
{
    BIO *bio = BIO_new(BIO_s_mem());
    // The one-line form without escaping bytes above 0x7F, so UTF-8 names print as text rather
    // than as escapes.
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    char *data = nullptr;
    // The memory BIO's bytes are not NUL-terminated, so the returned length bounds the copy, which
    // must be taken before BIO_free releases them.
    long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(length));
    BIO_free(bio);
    return text;
}

std::string time_text(const ASN1_TIME *time)
{
    BIO *bio = BIO_new(BIO_s_mem());
    ASN1_TIME_print(bio, time);
    char *data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(length));
    BIO_free(bio);
    return text;
}

// SHA-256 of the DER SubjectPublicKeyInfo in lowercase hex.
std::string key_digest(X509 *cert)
{
    unsigned char *der = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates der itself, hence the OPENSSL_free below; a
    // length of zero or less yields the empty digest.
    int length = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
    if (length <= 0)
        return "";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(der, static_cast<size_t>(length), digest, &size, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    std::string hex;
    char pair[3];
    // Each byte becomes two hex digits, so the 32 bytes of SHA-256 give 64 characters; byte 0x0a
    // becomes "0a".
    for (unsigned k = 0; k < size; k++) {
        snprintf(pair, sizeof pair, "%02x", digest[k]);
        hex += pair;
    }
    return hex;
}

void describe(X509 *cert, corvex_certificate &certificate)
{
    certificate.subject = name_text(X509_get_subject_name(cert));
    certificate.issuer = name_text(X509_get_issuer_name(cert));
    certificate.not_before = time_text(X509_get0_notBefore(cert));
    certificate.not_after = time_text(X509_get0_notAfter(cert));
    certificate.key_sha256 = key_digest(cert);
}

// Ask on the terminal whether to trust; false without one.
bool confirmed(const std::string &where)
{
    // Asking on /dev/tty rather than on standard input keeps the question working when input or
    // output is redirected.
    FILE *tty = fopen("/dev/tty", "r+");
    if (!tty) {
        fputs("corvex: no terminal to ask on; after checking the key, confirm with --yes\n",
              stderr);
        return false;
    }
    fprintf(tty, "Trust this key for %s? [y/N] ", where.c_str());
    fflush(tty);
    char answer[16] = "";
    // Only an answer starting with y or Y counts; an empty line, end of input or anything else
    // means no.
    bool yes = fgets(answer, sizeof answer, tty) && (answer[0] == 'y' || answer[0] == 'Y');
    fclose(tty);
    return yes;
}

} // namespace

int corvex_fetch_certificate(const std::string &host, int port, int timeout_seconds,
                             corvex_certificate &certificate)
{
    // Loading first keeps every TLS name below from calling through an unfilled table entry.
    if (!corvex_tls_load())
        return 1;
    int fd = connect_to(host, port, timeout_seconds);
    if (fd < 0)
        return 1;
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    SSL *ssl = context ? SSL_new(context) : nullptr;
    X509 *cert = nullptr;
    if (ssl) {
        SSL_set_fd(ssl, fd);
        // Sends the host name for SNI, so that a server holding several certificates offers the
        // one for this name; the macro expands to SSL_ctrl.
        SSL_set_tlsext_host_name(ssl, host.c_str());
        if (SSL_connect(ssl) == 1)
            cert = SSL_get1_peer_certificate(ssl);
    }
    if (cert) {
        describe(cert, certificate);
        X509_free(cert);
    } else {
        // When the handshake failed, the first queued TLS error replaces the default text.
        char why[256] = "no certificate";
        if (unsigned long error = ERR_get_error())
            ERR_error_string_n(error, why, sizeof why);
        fprintf(stderr, "corvex: no TLS certificate from %s:%d: %s\n", host.c_str(), port, why);
    }
    // The error queue is emptied on both paths, whether or not the error was read.
    ERR_clear_error();
    if (ssl)
        SSL_shutdown(ssl);
    // SSL_free and SSL_CTX_free accept null, so the paths where neither was made need no check; fd
    // is closed on every path once connected.
    SSL_free(ssl);
    SSL_CTX_free(context);
    close(fd);
    return cert ? 0 : 1;
}

std::string corvex_key_changed(const std::string &host, int port, const std::string &pinned,
                               const std::string &offered, const std::string &server)
{
    std::string where = host + ":" + std::to_string(port);
    return "corvex: @@@ THE KEY OF " + where +
           " HAS CHANGED @@@\n"
           "  pinned:  " +
           pinned +
           "\n"
           "  offered: " +
           offered +
           "\n"
           "Someone may be in the middle, or the server's certificate was replaced.\n"
           "The call was refused. If the change is expected, check the new key with the\n"
           "server's administrator and trust it again with:  corvex trust " +
           server + "\n";
}

int corvex_run_trust(const corvex_args &args)
{
    if (args.operands.size() != 1) {
        fputs("corvex trust: name one server (a profile or HOST[:PORT])\n", stderr);
        return CLI_EXIT_USAGE;
    }
    corvex_target target;
    if (corvex_target_resolve(args.operands[0], args, target))
        return CLI_EXIT_USAGE;
    // Only targets reached over HTTPS with a login are pinned; any other gets the usage exit.
    if (target.transport != CX_TRANSPORT_HTTPS || target.auth_style != CX_AUTH_LOGIN) {
        fprintf(stderr, "corvex trust: %s is not reached over HTTPS\n", target.label.c_str());
        return CLI_EXIT_USAGE;
    }
    corvex_certificate cert;
    // A target with no time-out of its own gets ten seconds for the fetch.
    int timeout = target.timeout_seconds ? target.timeout_seconds : 10;
    if (corvex_fetch_certificate(target.host, target.port, timeout, cert))
        return CLI_EXIT_UNREACHED;
    std::string where = target.host + ":" + std::to_string(target.port);
    printf("Server:     %s\nSubject:    %s\nIssuer:     %s\nValid from: %s\nValid to:   %s\n"
           "Key SHA-256: %s\n",
           where.c_str(), cert.subject.c_str(), cert.issuer.c_str(), cert.not_before.c_str(),
           cert.not_after.c_str(), cert.key_sha256.c_str());
    fflush(stdout);
    std::string known = cli_known_key(target.host, target.port);
    // A key equal to the pinned one passes without asking and writes nothing.
    if (known == cert.key_sha256) {
        fprintf(stderr, "corvex: this key is already trusted for %s\n", where.c_str());
        return CLI_EXIT_PASSED;
    }
    if (!known.empty())
        fprintf(stderr, "corvex: this replaces the pinned key %s\n", known.c_str());
    // --yes skips the question; without it, a missing terminal or any answer but yes records
    // nothing.
    if (!args.has(CORVEX_OPT_YES) && !confirmed(where)) {
        fputs("corvex: nothing was trusted\n", stderr);
        return CLI_EXIT_USAGE;
    }
    // A nonzero result from recording ends the command with the usage status.
    if (cli_known_record(target.host, target.port, cert.key_sha256))
        return CLI_EXIT_USAGE;
    fprintf(stderr, "corvex: trusted; calls to %s now accept exactly this key\n", where.c_str());
    return CLI_EXIT_PASSED;
}
