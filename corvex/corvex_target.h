// The server a call goes to: a profile or a HOST[:PORT], with the command
// line's options over it, and the library handle made from it. Kept apart
// from the call itself so that one call can go to many servers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corvex/cx_server.h"
#include "corvex_options.h"
#include "cli_profile.h"

struct corvex_target {
    std::string label; // the profile's name, or the server as given
    std::string host;
    int port = 0; // the default of transport and type when not given
    int transport = CX_TRANSPORT_HTTPS;
    int auth_style = CX_AUTH_LOGIN;
    int server_type = CX_TYPE_VAULT;
    std::string vslice, user;
    std::string password_key; // "password-file", "password-env", ... or empty
    std::string password_value;
    std::string cacert;
    bool insecure = false;
    int timeout_seconds = 0;
    int64_t max_time_ms = 0;
    int retries = -1; // a list line's own retries= (-1: the command line's)

    corvex_target() = default;
    corvex_target(const corvex_target &) = default;
    corvex_target &operator=(const corvex_target &) = default;
    ~corvex_target() { cli_wipe(password_value); }
};

// The target for server (a profile name or HOST[:PORT]; null for the
// profile CORVEX_SERVER names, or "default") with the options of args over
// it. Returns 0; 1 after a message naming what is wrong.
int corvex_target_resolve(const char *server, const corvex_args &args, corvex_target &target);

// The same with the profiles already read (many servers, one reading).
int corvex_target_resolve_in(const char *server, const corvex_args &args,
                             const std::vector<cli_profile> &profiles, corvex_target &target);

// The password of target into password (size bytes) from its source; the
// empty password when it has none. Returns 0; 1 after a message.
int corvex_target_password(const corvex_target &target, char *password, size_t size);

// A handle for target with password (copied), certificate checks as the
// target says: the pin of the known-servers file when there is one,
// otherwise the chain against cacert or the system's store, unless
// insecure. *pin receives the pin (empty for none). Null after a message.
cx_server_t *corvex_target_open(const corvex_target &target, const char *password,
                                std::string *pin);
