// One call to many servers at once: the servers of a list called from a
// number of threads, each server on a handle of its own with its own
// time-out, deadline and retries, a line per server on standard output as
// the calls finish (or in the list's order), a summary and, on a
// terminal, a progress line on standard error. Memory and descriptors
// grow with the number of threads, not with the length of the list.
#pragma once

#include "corvex/cx_elem.h"
#include "corvex_options.h"

struct corvex_fanout_settings {
    int parallel = 8;      // calls at once
    int retries = 0;       // further tries of a call that could not connect
    bool ordered = false;  // lines in the list's order
    bool table = false;    // a table row per server instead of a JSON line
    bool records = false;  // with table: a row per record of the results, the server first
    bool progress = false; // the progress line on standard error
};

// Call api on every server of list (see corvex_list.h) with the options of
// args under each line's own, as settings say. Returns the exit status:
// 0 when every call passed, otherwise the highest status of a call
// (CLI_EXIT_*), 130 when interrupted (the calls in flight cancelled, the
// partial summary printed).
int corvex_fanout(const char *list, const corvex_args &args, cx_elem_t *api,
                  const corvex_fanout_settings &settings);
