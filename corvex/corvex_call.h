// One call to one server: the handle from the target, the certificate
// pin, the call, the result on standard output and, on failure, the
// explanation on standard error. Many servers are many of these.
#pragma once

#include <string>

#include "corvex/cx_elem.h"
#include "corvex_target.h"

struct corvex_call_settings {
    int format = 0;       // CORVEX_FORMAT_*
    bool color = false;   // colour the XML
    bool verbose = false; // request, reply outline and times on standard error
};

// What one call brought back.
struct corvex_outcome {
    int status = 0;              // CLI_EXIT_*
    cx_elem_t *result = nullptr; // owned; null when no call was made
    std::string explanation;     // lines for standard error when it failed
    double milliseconds = 0;     // the call's wall time

    corvex_outcome() = default;
    corvex_outcome(const corvex_outcome &) = delete;
    corvex_outcome &operator=(const corvex_outcome &) = delete;
    ~corvex_outcome() { cx_elem_free(result); }
};

// Make the call of api on target with password (the caller obtains it, once
// for many servers) and keep what came back in out; with verbose, the
// request and the reply's outline go to standard error. Prints nothing
// else: many calls to many servers report as their caller chooses. (The
// library's own printing is moved to standard error meanwhile, which is
// process-wide: calls on several threads need the library's per-handle
// output function instead.)
void corvex_call_made(const corvex_target &target, const char *password, cx_elem_t *api,
                      bool verbose, corvex_outcome &out);

// The same on a handle made by corvex_target_open (pin its pin), with no
// redirection of standard output: for calls on many threads, whose handles
// carry their own output function.
void corvex_call_on(cx_server_t *server, const corvex_target &target, const std::string &pin,
                    cx_elem_t *api, bool verbose, corvex_outcome &out);

// Call api on target (password from its source), print the result as
// settings say and the explanation of a failure on standard error.
// Returns the exit status (CLI_EXIT_*).
int corvex_call_target(const corvex_target &target, cx_elem_t *api,
                       const corvex_call_settings &settings);

// The explanation of a failed result: the library's plain words naming
// host and port, then the reason and errno, as lines.
std::string corvex_explanation(const cx_server_t *server, const cx_elem_t *result);
