// Runbooks: a sequence of calls with checks in between, kept in a text
// file of this shape (the man page has an example of each line):
//
//   # comment
//   var size = 1g                     a default for ${size}
//   step create volume-create         a step: its name and API
//     volume = ${name}                a parameter (NAME=VALUE as on the command line)
//     capture uuid = //volume-info/uuid     a variable from the result
//     expect status failed 13040      the status (and errno) the call must have
//     expect //state = online         equals; also != (differs), ~ (matches a
//                                     pattern), == < <= > >= (as numbers)
//     expect count //volume-info >= 2 the count of nodes
//     poll every 0.5 for 30           repeat the call until the checks hold
//     on-failure continue             go on after a failed check (default: stop)
#pragma once

#include <map>
#include <string>
#include <vector>

enum corvex_check_kind {
    CORVEX_CHECK_STATUS,  // expected: "passed" or "failed"; error: the errno, or empty
    CORVEX_CHECK_EQUALS,  // the XPath's string value is expected
    CORVEX_CHECK_DIFFERS, // it is not expected
    CORVEX_CHECK_MATCHES, // it matches the extended regular expression expected
    CORVEX_CHECK_NUMBER,  // its number compares by op with the number expected
    CORVEX_CHECK_COUNT    // the number of nodes it selects compares by op
};

struct corvex_check {
    int line = 0;
    int kind = CORVEX_CHECK_STATUS;
    std::string xpath, op, expected, error;
};

struct corvex_capture {
    int line = 0;
    std::string name, xpath;
};

struct corvex_step_param {
    int line = 0;
    std::string text; // NAME=VALUE
};

struct corvex_step {
    int line = 0;
    std::string name, api;
    std::vector<corvex_step_param> params;
    std::vector<corvex_capture> captures;
    std::vector<corvex_check> checks;
    double poll_every = 0, poll_for = 0; // poll_for > 0: repeat until the checks hold
    bool keep_going = false;             // on-failure continue
};

struct corvex_runbook {
    std::string path;
    std::map<std::string, std::string> defaults; // var lines
    std::vector<corvex_step> steps;
};

// Read the runbook at path. Returns 0; 1 after a "FILE:LINE: ..." message
// for each line that is not understood.
int corvex_runbook_read(const char *path, corvex_runbook &book);

// The variable names text uses (${NAME}), in order.
std::vector<std::string> corvex_vars_used(const std::string &text);

// text with each ${NAME} replaced by its value in vars. Returns 0; 1 with
// *missing the first name vars lacks (left as it was when keep_missing).
int corvex_vars_apply(const std::string &text, const std::map<std::string, std::string> &vars,
                      std::string &out, std::string *missing, bool keep_missing = false);

// A check as the runbook writes it, for reports.
std::string corvex_check_text(const corvex_check &check);
