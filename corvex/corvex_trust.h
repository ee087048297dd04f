// Trust on first use, as ssh does: fetch a server's certificate, show it,
// and pin the SHA-256 of its public key in the known-servers file.
#pragma once

#include <string>

struct corvex_certificate {
    std::string subject, issuer, not_before, not_after;
    std::string key_sha256; // SHA-256 of the DER SubjectPublicKeyInfo, lowercase hex
};

// Connect to host:port with TLS (no checks: this is how a key is first
// seen) within timeout_seconds and read the certificate the server shows.
// Returns 0; 1 after a message when there is none to read.
int corvex_fetch_certificate(const std::string &host, int port, int timeout_seconds,
                             corvex_certificate &certificate);

// The loud message that the key of host:port is no longer the pinned one,
// and how to trust the new one after checking it (server as typed).
std::string corvex_key_changed(const std::string &host, int port, const std::string &pinned,
                               const std::string &offered, const std::string &server);
