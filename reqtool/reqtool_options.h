// Command line of reqtool: the settings the option scanner (reqtool_scan.h)
// fills, the checks of settings and operands, the default ports and the
// usage text.
#pragma once

#include <cstdint>

#include "reqtool_long.h"
#include "reqtool_scan.h"

// Everything the options choose.
struct reqtool_settings {
    bool timeout_given = false;
    int timeout_seconds = 0;
    int port = -1; // -1: not given
    int input_mode = REQTOOL_INPUT_PAIRS;
    bool rpc = false;
    bool tls = false;
    bool fleet = false;
    bool sentry = false;
    bool relay = false;
    const char *vslice = nullptr; // borrowed from the argument vector
    int print_mode = REQTOOL_PRINT_PLAIN;
    bool hostequiv = false;
    bool socket_mode = false; // -Q
    reqtool_long_settings longs;
};

// Scan every short option into settings. Prints "Unrecognized option: ?" on
// standard error for each scanner error (an unknown long option included)
// and the port line on standard output for each -p, unless settings.longs
// keeps it quiet. Long options are passed over: reqtool_long_scan reads
// them. Returns the index of the first operand.
int reqtool_scan_options(int argc, char *const argv[], reqtool_settings &settings);

// The decimal number at the start of text, as atoi reads it, saturated to
// the range of int; 0 when text does not start with a number.
int reqtool_number(const char *text);

// Derived values: the authentication style (CX_AUTH_*), the server type
// (CX_TYPE_*) and the default port of a server type with or without TLS.
int reqtool_auth_style(const reqtool_settings &settings);
int reqtool_server_type(const reqtool_settings &settings);
int reqtool_default_port(int server_type, bool tls);

// The operands after the options.
struct reqtool_operands {
    const char *host = nullptr;
    const char *user = nullptr;     // null with host equivalence
    const char *password = nullptr; // null with host equivalence or a --password-* option
    char *const *api = nullptr;     // the API operand and the pairs after it
    int count = 0;                  // number of operands at api
};

// All a run needs before the library starts.
struct reqtool_plan {
    reqtool_settings settings;
    reqtool_operands operands;
    int auth_style = 0;
    int server_type = 0;
    int port = -1;
};

// Scan the options and check settings and operands, printing each
// complaint (and the usage text where it belongs) on standard error.
// Returns 0 when the run can go on, otherwise the exit status. For a run
// that makes no call (settings.longs.command), the operands from the
// first on are left in operands.api and nothing else is checked.
int reqtool_prepare(int argc, char *const argv[], reqtool_plan &plan);

// The environment variable that sets the reply limit.
inline constexpr const char reqtool_reply_limit_variable[] = "REQTOOL_REPLY_LIMIT";

// The environment variable that sets the reply memory limit (the same
// form as the reply limit).
inline constexpr const char reqtool_reply_memory_variable[] = "REQTOOL_REPLY_MEMORY";

// Read a reply limit: a decimal number of bytes, optionally followed by K, M
// or G (KiB, MiB, GiB, either case); 0 means no limit. False for anything
// else or a number too big.
bool reqtool_reply_limit(const char *text, uint64_t *limit);

// Print the usage text on standard error, program being the invocation name.
void reqtool_usage(const char *program);
