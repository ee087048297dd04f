// How a call went, as an exit status that scripts test: the server's
// result, or the failure the library reports for a call that did not get
// through or whose reply could not be read.
#pragma once

#include "corvex/cx_elem.h"

// Exit statuses (reqtool gives them with --fail; corvex always).
enum cli_exit_status {
    CLI_EXIT_PASSED = 0,    // the server ran the API and it passed
    CLI_EXIT_USAGE = 1,     // a mistake on the command line, or local trouble
    CLI_EXIT_FAILED = 2,    // the server answered with a failed result
    CLI_EXIT_UNREACHED = 3, // the call did not reach the server, or was refused
    CLI_EXIT_NO_RESULT = 4  // an answer came, but no result could be read from it
};

// The exit status of a call's result: passed; the server's own failed
// result; a failure the library reports for a call that did not reach the
// server or that it refused (connection, name lookup, time-out, TLS,
// authorisation, an HTTP or socket-mode status, the RPC transport); or a
// failure to read a result from what came back (a reply that does not
// parse or holds no result, memory running out). The library's failures
// are told by their reason and errno; a null result is CLI_EXIT_NO_RESULT.
int cli_outcome(const cx_elem_t *result);
