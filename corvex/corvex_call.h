// One call to one server: the handle from the target, the certificate
// pin, the call, the result on standard output and, on failure, the
// explanation on standard error. Many servers are many of these.
#pragma once

#include "corvex/cx_elem.h"
#include "corvex_target.h"

struct corvex_call_settings {
    int format = 0;       // CORVEX_FORMAT_*
    bool color = false;   // colour the XML
    bool verbose = false; // request, reply outline and times on standard error
};

// Call api on target (password from its source) and print the result as
// settings say. Returns the exit status (CLI_EXIT_*).
int corvex_call_target(const corvex_target &target, cx_elem_t *api,
                       const corvex_call_settings &settings);

// The explanation of a failed result on standard error: the library's
// plain words naming host and port, then the reason and errno.
void corvex_explain(const cx_server_t *server, const cx_elem_t *result);
