// The option scanner of reqtool: the option letters, the modes the letters
// choose, and one scan step over the argument vector. The short options
// (reqtool_options.h) and the long ones (reqtool_long.h) both stand on it.
#pragma once

// The option letters; a letter followed by ':' takes an argument. "Q"
// (socket mode) extends the letters the usage text names.
inline constexpr const char reqtool_optstring[] = "c:p:iIrst:v:xXhQ";

// Where the API element comes from.
enum reqtool_input_mode {
    REQTOOL_INPUT_PAIRS = 0,    // API name and name/value pairs
    REQTOOL_INPUT_XML_ARG = 1,  // -i: the API operand is XML text
    REQTOOL_INPUT_XML_STDIN = 2 // -I: XML text on standard input
};

// What is printed besides the result.
enum reqtool_print_mode {
    REQTOOL_PRINT_PLAIN = 0,  // the result only
    REQTOOL_PRINT_HEADED = 1, // -x: INPUT (the API element) and OUTPUT (the result)
    REQTOOL_PRINT_RAW = 2     // -X: the request document and the raw reply
};

// Position of a scan, kept between calls of reqtool_parse_options.
struct reqtool_scanner {
    int index = 1;                // next argument to look at
    const char *group = nullptr;  // current letter inside a group of letters, or null
    const char *optarg = nullptr; // argument of the option just returned, if it takes one
};

// What reqtool_parse_options returns for a long option.
inline constexpr int REQTOOL_LONG_OPTION = 0x100;

// Scan one option of argv (argc arguments) against optstring. Returns the
// option letter, '?' for an unknown letter, a ':' or an option that lacks its
// argument, and -1 when the options end (at the first operand, which is left
// at scanner.index, or after a lone "-" or "--", which is consumed). An
// argument starting with '-' or '/' is a group of letters; a lone "/" is an
// operand. An argument starting with "--" and more is a long option:
// REQTOOL_LONG_OPTION with the whole argument in scanner.optarg (its value,
// if it takes one, is left to reqtool_long_take).
int reqtool_parse_options(reqtool_scanner &scanner, int argc, char *const argv[],
                          const char *optstring);
