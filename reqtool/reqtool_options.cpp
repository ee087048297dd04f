/*
 * Turns reqtool's command line into a reqtool_plan. reqtool_prepare runs the long-option scan
 * first, then reqtool_scan_options walks the short options through reqtool_parse_options, and
 * apply_option stores each letter in reqtool_settings. For a call, check_settings rejects flags
 * that contradict each other, and the authentication style, server type and port are derived from
 * the settings. check_operands then splits the remaining arguments into host, user, password and
 * the API with its pairs, printing the usage text when an operand is missing or the pairs are
 * uneven. reqtool_reply_limit parses byte counts with K, M or G suffixes.
 */
#include "reqtool_options.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "corvex/cx_server.h"

// strtol stops at the first non-digit and clamps an out-of-range number to LONG_MAX or LONG_MIN,
// so "80x" gives 80 and "x" gives 0; where long is wider than int, the checks below clamp again,
// so "3000000000" gives INT_MAX.
int reqtool_number(const char *text)
{
    if (!text)
        return 0;
    // errno is put back so that a range error from strtol does not reach later code that reads
    // errno.
    int saved = errno;
    long value = strtol(text, nullptr, 10);
    errno = saved;
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

namespace
{

// A -t word: each known word sets its own flag; any other word changes nothing.
void apply_type_word(reqtool_settings &settings, const char *word)
{
    if (strcasecmp(word, "fleet") == 0)
        settings.fleet = true;
    else if (strcasecmp(word, "sentry") == 0)
        settings.sentry = true;
    else if (strcasecmp(word, "relay") == 0)
        settings.relay = true;
}

void apply_option(reqtool_settings &settings, int letter, const char *argument)
{
    switch (letter) {
    case 'c':
        // The flag is kept apart from timeout_seconds so that -c 0 and no -c at all can be told
        // apart.
        settings.timeout_given = true;
        settings.timeout_seconds = reqtool_number(argument);
        break;
    case 'p':
        settings.port = reqtool_number(argument);
        // The line is printed during the scan, so it appears even when a later check rejects the
        // command line.
        if (!reqtool_long_quiet(settings.longs))
            printf("Port used : %d\n", settings.port);
        break;
    case 'i':
        settings.input_mode = REQTOOL_INPUT_XML_ARG;
        break;
    case 'I':
        settings.input_mode = REQTOOL_INPUT_XML_STDIN;
        break;
    case 'r':
        settings.rpc = true;
        break;
    case 's':
        settings.tls = true;
        break;
    case 't':
        apply_type_word(settings, argument);
        break;
    case 'v':
        settings.vslice = argument;
        break;
    case 'x':
        settings.print_mode = REQTOOL_PRINT_HEADED;
        break;
    case 'X':
        settings.print_mode = REQTOOL_PRINT_RAW;
        break;
    case 'h':
        settings.hostequiv = true;
        break;
    case 'Q':
        settings.socket_mode = true;
        break;
    default:
        fprintf(stderr, "Unrecognized option: %c\n", letter);
        break;
    }
}

} // namespace

int reqtool_scan_options(int argc, char *const argv[], reqtool_settings &settings)
{
    reqtool_scanner scanner;
    int letter;
    while ((letter = reqtool_parse_options(scanner, argc, argv, reqtool_optstring)) != -1) {
        // A known long option is consumed here together with its value and otherwise ignored,
        // since reqtool_long_scan has already read it; only an unknown one goes on as '?'.
        if (letter == REQTOOL_LONG_OPTION) {
            const char *value;
            if (reqtool_long_take(scanner, argc, argv, &value) != REQTOOL_LONG_UNKNOWN)
                continue;
            letter = '?'; // as before long options had a meaning
        }
        apply_option(settings, letter, scanner.optarg);
    }
    // scanner.index rests on the first operand, or just past a "-" or "--" that ended the options.
    return scanner.index;
}

int reqtool_auth_style(const reqtool_settings &settings)
{
    // The first flag that is set wins: -Q, then -r, then -h; with none of them the style is login.
    if (settings.socket_mode)
        return CX_AUTH_QSM;
    if (settings.rpc)
        return CX_AUTH_RPC;
    if (settings.hostequiv)
        return CX_AUTH_HOSTEQUIV;
    return CX_AUTH_LOGIN;
}

int reqtool_server_type(const reqtool_settings &settings)
{
    // -t may be given several times and sets one flag per word; fleet wins over sentry, sentry
    // wins over relay, and with none of them (or only unknown words) the type is vault.
    if (settings.fleet)
        return CX_TYPE_FLEET;
    if (settings.sentry)
        return CX_TYPE_SENTRY;
    if (settings.relay)
        return CX_TYPE_RELAY;
    return CX_TYPE_VAULT;
}

int reqtool_default_port(int server_type, bool tls)
{
    // Example: -t sentry -s gives 4093. Relay and vault, like any other type, use 443 with TLS and
    // 80 without.
    switch (server_type) {
    case CX_TYPE_FLEET:
        return tls ? 8488 : 8088;
    case CX_TYPE_SENTRY:
        return tls ? 4093 : 4092;
    default:
        return tls ? 443 : 80;
    }
}

namespace
{

// Socket mode has no default port, carries neither TLS nor a vslice, and is
// a transport of its own.
int check_socket_mode(const reqtool_settings &settings)
{
    if (!settings.socket_mode)
        return 0;
    if (settings.rpc || settings.hostequiv || settings.tls) {
        fputs("Invalid usage of transport. Do not use -Q option together with -r, -h or -s.\n",
              stderr);
        return 1;
    }
    if (settings.vslice) {
        fputs("The -v option is not a valid option with -Q\n", stderr);
        return 1;
    }
    if (settings.port == -1) {
        fputs("The -Q option needs the server's socket-mode port, given with -p.\n", stderr);
        return 1;
    }
    return 0;
}

// Combinations of options that cannot work; they fail before any operand is
// looked at, without the usage text.
int check_settings(const reqtool_settings &settings)
{
    if (settings.fleet && settings.vslice) {
        fputs("The -v option is not a valid option for fleet\n", stderr);
        return 1;
    }
    if (settings.fleet && settings.rpc) {
        fputs("The -r option is not a vaid option for fleet\n", stderr);
        return 1;
    }
    if (settings.hostequiv && settings.rpc) {
        fputs("Invalid usage of authentication style. Do not use -r option and -h option "
              "together.\n",
              stderr);
        return 1;
    }
    return check_socket_mode(settings);
}

int complain(const char *message, const char *program)
{
    fputs(message, stderr);
    reqtool_usage(program);
    return 1;
}

// Take host, user, password and the API with its pairs from the operands.
int check_operands(const reqtool_settings &settings, int argc, char *const argv[], int next,
                   const char *program, reqtool_operands &operands)
{
    // Operands are taken in order; with -h no user or password operand is expected, so the API
    // follows the host directly.
    if (next >= argc)
        return complain("Host not specified.\n", program);
    operands.host = argv[next++];
    if (!settings.hostequiv) {
        if (next >= argc)
            return complain("User not specified.\n", program);
        operands.user = argv[next++];
        // Only REQTOOL_PASSWORD_OPERAND takes the password from the command line; the other
        // sources leave operands.password null.
        if (settings.longs.password_source == REQTOOL_PASSWORD_OPERAND) {
            if (next >= argc)
                return complain("Password not specified.\n", program);
            operands.password = argv[next++];
        }
    }
    operands.api = argv + next;
    operands.count = argc - next;
    // -I reads the whole API from standard input, so any operand left here is an error, while an
    // empty list is fine.
    if (settings.input_mode == REQTOOL_INPUT_XML_STDIN) {
        if (operands.count > 0)
            return complain("The -I option expects no API on the command-line, it expects "
                            "standard input\n",
                            program);
        return 0;
    }
    if (operands.count == 0)
        return complain("API not specified.\n", program);
    // After the API name the operands must come in name/value pairs: a count of 3 (quota-report
    // volume vol0) passes, and a count of 2 fails.
    if ((operands.count - 1) % 2 != 0)
        return complain("Unexpected number of arguments - all parameters must be followed by "
                        "arguments.\n",
                        program);
    return 0;
}

} // namespace

int reqtool_prepare(int argc, char *const argv[], reqtool_plan &plan)
{
    // argv[0] may be missing or null; the fallback name is used only in the usage text.
    const char *program = argc > 0 && argv[0] ? argv[0] : "reqtool";
    if (int status = reqtool_long_scan(argc, argv, plan.settings.longs))
        return status;
    // Help needs neither the short-option scan nor any check.
    if (plan.settings.longs.command == REQTOOL_COMMAND_HELP)
        return 0;
    int first = reqtool_scan_options(argc, argv, plan.settings);
    // Commands other than a call receive the operands from the first one on, with no check.
    if (plan.settings.longs.command != REQTOOL_COMMAND_CALL) {
        plan.operands.api = argv + first;
        plan.operands.count = argc - first;
        return 0;
    }
    if (int status = check_settings(plan.settings))
        return status;
    plan.auth_style = reqtool_auth_style(plan.settings);
    plan.server_type = reqtool_server_type(plan.settings);
    plan.port = plan.settings.port;
    // -1 means no -p was given, so the port comes from the server type and -s.
    if (plan.port == -1)
        plan.port = reqtool_default_port(plan.server_type, plan.settings.tls);
    return check_operands(plan.settings, argc, argv, first, program, plan.operands);
}

bool reqtool_reply_limit(const char *text, uint64_t *limit)
{
    // At least one leading digit is required, so an empty string, a sign or a leading space fails.
    if (!text || *text < '0' || *text > '9')
        return false;
    uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        auto digit = static_cast<uint64_t>(*text - '0');
        // value * 10 + digit exceeds UINT64_MAX exactly when value > (UINT64_MAX - digit) / 10, so
        // this test runs before the multiplication and nothing wraps.
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    int shift = 0;
    switch (*text) {
    case '\0':
        break;
    case 'k':
    case 'K':
        shift = 10;
        break;
    case 'm':
    case 'M':
        shift = 20;
        break;
    case 'g':
    case 'G':
        shift = 30;
        break;
    default:
        return false;
    }
    // The suffix must be the last character: "4K" passes, while "4KB" fails.
    if (*text && text[1])
        return false;
    // Example: "4K" gives 4 << 10 = 4096; a value whose shifted bits would be lost fails instead.
    if (value > UINT64_MAX >> shift)
        return false;
    *limit = value << shift;
    return true;
}

void reqtool_usage(const char *program)
{
    fputs("\nUsage:\n\n", stderr);
    fprintf(stderr, "  %s {options} <host> <user> <password> <API> [ <paramname> <arg> ...]\n",
            program);
    fputs("\nOptions:\n\n", stderr);
    fputs("  -i \t       API specified as XML input, on the command line\n", stderr);
    fputs("  -I \t       API specified as XML input, on standard input\n", stderr);
    fputs("  -t {type}   Server type(type = vault, fleet, sentry, relay)\n", stderr);
    fputs("  -v {vslice name}   Vslice name, if the API has to be executed in the context of a "
          "vslice \n",
          stderr);
    fputs("  -r          Use RPC transport (Windows)\n", stderr);
    fputs("  -s          Use SSL\n", stderr);
    fputs("  -p {port}   Override port to use\n", stderr);
    fputs("  -x          Show the XML input and output\n", stderr);
    fputs("  -X          Show the raw XML input and output\n", stderr);
    fputs("  -c          Connection timeout\n", stderr);
    fputs("  -h          Use Host equiv authentication mechanism. Do not provide username, "
          "password with -h option",
          stderr);
    fputs("\nExamples:\n\n", stderr);
    fputs("   reqtool storage1 admin secret system-get-version\n", stderr);
    fputs("   reqtool storage1 admin secret quota-report volume vol0\n", stderr);
    fputs("\n", stderr);
}
