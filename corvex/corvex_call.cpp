/*
 * Runs the call command. From the operands and options it builds one API request element and sends
 * it either to one resolved server or, with --servers, to the fan-out code. corvex_run_call
 * validates operands and options, builds the element with build_api, starts the library and calls
 * corvex_call_target. corvex_call_target gets the password, opens the server in corvex_call_made,
 * invokes it with standard output diverted to standard error, and prints the result.
 * corvex_call_on fills a corvex_outcome with the result, the time taken, a status and an
 * explanation; with -v it also writes the request with password parameters masked, plus the
 * reply's head and phase times.
 */
#include "corvex_call.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli_json.h"
#include "cli_outcome.h"
#include "cli_password.h"
#include "cli_stdout.h"
#include "corvex/cx_explain.h"
#include "corvex/cx_invoke.h"
#include "corvex/cx_request.h"
#include "corvex/cx_startup.h"
#include "corvex_commands.h"
#include "corvex_fanout.h"
#include "corvex_output.h"
#include "corvex_params.h"
#include "corvex_trust.h"
#include "catalog/api_catalog.h"
#include "vovedi/pool.h"
#include "vovedi/stab.h"

namespace
{

// An element may have no attribute table at all; that gives null, just like a missing name.
const char *attribute(const cx_elem_t *elem, const char *name)
{
    return elem->attributes ? stab_get_default(elem->attributes, name, nullptr) : nullptr;
}

const char *transport_name(const cx_server_t *server)
{
    // RPC authentication is reported as RPC whatever the transport field holds.
    if (server->auth_style == CX_AUTH_RPC)
        return "RPC";
    switch (server->transport) {
    case CX_TRANSPORT_HTTPS:
        return "HTTPS";
    case CX_TRANSPORT_HTTP:
        return "HTTP";
    // Any transport other than HTTPS and HTTP is reported as socket mode.
    default:
        return "socket mode";
    }
}

// The parameters of api that the catalog marks as passwords.
std::vector<cx_elem_t *> password_params(cx_elem_t *api)
{
    std::vector<cx_elem_t *> found;
    size_t count = 0;
    const api_catalog_rec *params =
        api_catalog_params(api_catalog_find(api_catalog, api->name), &count);
    for (cx_elem_t *c = api->first_child; c; c = c->next_sibling) {
        for (size_t k = 0; k < count; k++) {
            // A child counts as a password when its name equals that of a catalog parameter marked
            // API_ATTR_PASSWORD. The strlen test stops a longer name from matching on its first
            // API_CATALOG_NAME_SIZE bytes alone.
            if (params[k].attribute == API_ATTR_PASSWORD &&
                strncmp(params[k].name, c->name, API_CATALOG_NAME_SIZE) == 0 &&
                strlen(c->name) <= API_CATALOG_NAME_SIZE)
                found.push_back(c);
        }
    }
    return found;
}

// -v before the call: where it goes and the request document, password
// parameters masked (their texts are lent a mask while it is written).
void show_request(const cx_server_t *server, cx_elem_t *api)
{
    char url[512];
    cx_request_url(server, url, sizeof url);
    fprintf(stderr, "> %s %s (port %d)\n", transport_name(server),
            server->auth_style == CX_AUTH_LOGIN ? url : server->host, server->port);
    // The mask is only lent to the elements while the document is built, so one static array
    // serves for every password.
    static char mask[] = "********";
    std::vector<cx_elem_t *> secrets = password_params(api);
    std::vector<char *> saved;
    for (cx_elem_t *secret : secrets) {
        // The real contents are saved in order and restored right after the document is made,
        // whether or not that worked, so the call itself sends the real passwords.
        saved.push_back(secret->content);
        secret->content = mask;
    }
    char *document = nullptr;
    int made =
        cx_request_document(server, api, server->vslice != nullptr,
                            cx_request_dtd_path(static_cast<int>(server->server_type)), &document);
    for (size_t k = 0; k < secrets.size(); k++)
        secrets[k]->content = saved[k];
    // When the document cannot be made, only the destination line is shown.
    if (made == CX_REQUEST_OK)
        fprintf(stderr, "> %s\n", document);
    VV_FREE(document);
}

// -v after the call: the result's outline and the times.
void show_reply(const cx_server_t *server, const cx_elem_t *result)
{
    const cx_elem_t *results = corvex_results_of(result);
    const char *status = attribute(results, "status");
    const char *reason = attribute(results, "reason");
    const char *number = attribute(results, "errno");
    // The reply's head as it came (HTTP and HTTPS), then the result's outline.
    for (const char *line = server->note.reply_head; *line;) {
        const char *end = strchr(line, '\n');
        int length = static_cast<int>(end ? end - line : strlen(line));
        fprintf(stderr, "< %.*s\n", length, line);
        line += end ? length + 1 : length;
    }
    // Missing attributes print as "status none" and drop the reason and errno parts, so with only
    // a status the line ends right after it.
    fprintf(stderr, "< %s: status %s%s%s%s%s\n", results->name, status ? status : "none",
            reason ? ", reason " : "", corvex_readable(reason).c_str(), number ? ", errno " : "",
            number ? number : "");
    // Each phase's end, from the start of the call, as curl -w gives them;
    // a phase the call did not go through (no TLS on HTTP) is left out.
    static constexpr const char *phase_names[CX_PHASE_COUNT] = {"resolve", "connect", "tls",
                                                                "first-byte", "total"};
    std::string line = "*";
    for (int phase = 0; phase < CX_PHASE_COUNT; phase++) {
        // A negative time marks a phase that was not reached. Microseconds are shown as
        // milliseconds with three decimals: 12345 prints as 12.345 ms.
        int64_t us = server->note.phase_us[phase];
        if (us < 0)
            continue;
        char item[64];
        snprintf(item, sizeof item, " %s %.3f ms", phase_names[phase], us / 1000.0);
        line += item;
    }
    fprintf(stderr, "%s\n", line.c_str());
}

// After a refused call with a pin: the loud message when the key changed.
std::string changed_key(const corvex_target &target, const std::string &pin)
{
    corvex_certificate cert;
    // The certificate is fetched afresh with a limit of 5. Nothing is added when it cannot be
    // fetched or when its key still matches the pin.
    if (corvex_fetch_certificate(target.host, target.port, 5, cert) == 0 && cert.key_sha256 != pin)
        return corvex_key_changed(target.host, target.port, pin, cert.key_sha256, target.label);
    return "";
}

} // namespace

void corvex_call_on(cx_server_t *server, const corvex_target &target, const std::string &pin,
                    cx_elem_t *api, bool verbose, corvex_outcome &out)
{
    if (verbose)
        show_request(server, api);
    // Only the invoke is timed, not the -v output before or after it.
    auto started = std::chrono::steady_clock::now();
    out.result = cx_server_invoke_elem(server, api);
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
    out.milliseconds = took.count();
    // A null result is taken to mean the library ran out of memory.
    if (!out.result) {
        out.status = CLI_EXIT_NO_RESULT;
        out.explanation = "corvex: out of memory while calling\n";
        return;
    }
    if (verbose)
        show_reply(server, out.result);
    out.status = cli_outcome(out.result);
    // A passed call gets no explanation.
    if (out.status == CLI_EXIT_PASSED)
        return;
    out.explanation = corvex_explanation(server, out.result);
    // Only a pinned target that could not be reached is probed for a changed key; any message is
    // appended to the explanation.
    if (!pin.empty() && out.status == CLI_EXIT_UNREACHED)
        out.explanation += changed_key(target, pin);
}

std::string corvex_explanation(const cx_server_t *server, const cx_elem_t *result)
{
    const cx_elem_t *results = corvex_results_of(result);
    char *text = cx_result_explain(server, results);
    // Uses the library's explanation when it gives one, otherwise a generic line; the reason is
    // passed through corvex_readable.
    std::string explanation = std::string("corvex: ") + (text ? text : "the call failed") + "\n";
    VV_FREE(text);
    const char *reason = attribute(results, "reason");
    const char *number = attribute(results, "errno");
    explanation += std::string("  reason: ") + (reason ? corvex_readable(reason) : "none given") +
                   " (errno " + (number ? number : "none") + ")\n";
    return explanation;
}

void corvex_call_made(const corvex_target &target, const char *password, cx_elem_t *api,
                      bool verbose, corvex_outcome &out)
{
    std::string pin;
    // corvex_target_open fills pin with the target's pinned key, if any. When it fails, the
    // outcome is a usage error with no explanation.
    cx_server_t *server = corvex_target_open(target, password, &pin);
    if (!server) {
        out.status = CLI_EXIT_USAGE;
        return;
    }
    {
        // Standard output points at standard error only for the call itself; it is restored when
        // aside ends, before the server is closed and before the caller prints the result.
        cli_stdout_aside aside;
        corvex_call_on(server, target, pin, api, verbose, out);
    }
    cx_server_close(server);
}

int corvex_call_target(const corvex_target &target, cx_elem_t *api,
                       const corvex_call_settings &settings)
{
    // The password lives on the stack and is zeroed right after the call, before any output,
    // whatever the outcome.
    char password[cli_password_size];
    if (corvex_target_password(target, password, sizeof password))
        return CLI_EXIT_USAGE;
    corvex_outcome out;
    corvex_call_made(target, password, api, settings.verbose, out);
    explicit_bzero(password, sizeof password);
    fputs(out.explanation.c_str(), stderr);
    // A failed result is the server's answer; the library's own failures are not.
    if (out.result && out.status != CLI_EXIT_UNREACHED && out.status != CLI_EXIT_NO_RESULT &&
        corvex_print_result(stdout, out.result, settings.format, settings.color))
        return CLI_EXIT_USAGE;
    // Otherwise the exit status is the call's own, including a failed call whose result was
    // printed.
    return out.status;
}

namespace
{

bool is_param(const char *operand)
{
    // Any operand containing = or @ is a parameter (NAME=VALUE or NAME@FILE); the operands before
    // the first one are words.
    return strpbrk(operand, "=@") != nullptr;
}

// The server word, the API and the parameters among the operands; 1 after
// a message when they do not fit "[SERVER] API [NAME=VALUE ...]", or
// "[SERVER] [NAME=VALUE ...]" with --request (*api null).
int split_operands(const corvex_args &args, const char **server, const char **api,
                   std::span<const char *const> *params)
{
    // --request counts as one word because the file stands in for the API name.
    size_t from_file = args.has(CORVEX_OPT_REQUEST);
    size_t most = args.has(CORVEX_OPT_SERVERS) ? 1 : 2; // --servers names the servers
    const std::vector<const char *> &ops = args.operands;
    size_t words = 0;
    while (words < ops.size() && !is_param(ops[words]))
        words++;
    // Once parameters begin, any later plain word is refused, so all words must come first.
    for (size_t k = words; k < ops.size(); k++) {
        if (!is_param(ops[k])) {
            fprintf(stderr,
                    "corvex call: \"%s\" is no parameter: give NAME=VALUE or "
                    "NAME@FILE\n",
                    ops[k]);
            return 1;
        }
    }
    // Without --servers, "s1 list" gives server s1 and API list, and "list" alone gives no server.
    // With --request, a single word "s1" is the server (1 + 1 = 2). --servers lowers most to 1, so
    // only the API may be given.
    if (words + from_file == 0 || words + from_file > most) {
        // words == 0 reaches here only without --request, since with it the sum is at least 1.
        fputs(words == 0  ? "corvex call: name the API to call\n"
              : most == 1 ? "corvex call: with --servers, give the API, then parameters\n"
              : from_file ? "corvex call: with --request, give [SERVER], then parameters\n"
                          : "corvex call: give [SERVER] API, then parameters as NAME=VALUE\n",
              stderr);
        fputs("See 'corvex call --help'.\n", stderr);
        return 1;
    }
    *server = words + from_file == 2 ? ops[0] : nullptr;
    if (most == 1)
        *server = nullptr;
    *api = from_file ? nullptr : ops[words - 1];
    *params = std::span<const char *const>(ops.data() + words, ops.size() - words);
    return 0;
}

// The API element: from --request's file (its API known to the catalog)
// or from the API name, each with the parameters, checked unless
// --no-check. Null after a message.
cx_elem_t *build_api(const corvex_args &args, const char *api_name,
                     std::span<const char *const> params)
{
    // --no-check skips both the parameter check and, with --request, the catalog lookup of the API
    // name; command-line parameters are still added to a request read from a file.
    bool check = !args.has(CORVEX_OPT_NO_CHECK);
    if (!args.has(CORVEX_OPT_REQUEST)) {
        if (check && corvex_params_check(api_name, params, args.encrypt))
            return nullptr;
        return corvex_params_build(api_name, params, args.encrypt);
    }
    cx_elem_t *api = corvex_request_read(args.get(CORVEX_OPT_REQUEST));
    // A request read from a file is freed when its API is unknown or a parameter cannot be added.
    if (api &&
        ((check && !corvex_api_known(api->name)) || corvex_params_add(api, params, args.encrypt))) {
        cx_elem_free(api);
        api = nullptr;
    }
    return api;
}

int output_format(const corvex_args &args)
{
    // JSON wins over table and table over XML, though corvex_run_call already refuses more than
    // one format.
    if (args.has(CORVEX_OPT_JSON))
        return CORVEX_FORMAT_JSON;
    if (args.has(CORVEX_OPT_TABLE))
        return CORVEX_FORMAT_TABLE;
    return CORVEX_FORMAT_XML;
}

// A whole number from low to high in option id's value; 1 after a message.
int read_count(const corvex_args &args, int id, const char *name, long low, long high, int *count)
{
    const char *text = args.get(id);
    if (!text)
        return 0;
    char *end = nullptr;
    // The whole text must be a number in range: "-P 8" gives 8, while "-P 8x" or "-P 0" is
    // refused. An absent option leaves *count unchanged.
    long value = strtol(text, &end, 10);
    if (*text && !*end && value >= low && value <= high) {
        *count = static_cast<int>(value);
        return 0;
    }
    fprintf(stderr, "corvex call: %s is a whole number from %ld to %ld, not \"%s\"\n", name, low,
            high, text);
    return 1;
}

// Whether the catalog says api returns repeated records (an output whose
// type is an array of a structure).
bool returns_records(const char *api)
{
    size_t count = 0;
    const api_catalog_rec *params = api_catalog_params(api_catalog_find(api_catalog, api), &count);
    for (size_t k = 0; k < count; k++) {
        // strnlen keeps the copy within API_CATALOG_TYPE_SIZE bytes.
        std::string type(params[k].type, strnlen(params[k].type, API_CATALOG_TYPE_SIZE));
        // An output whose type ends in "[]" counts, except "string[]"; the size > 2 test needs at
        // least one character before the brackets.
        if (api_catalog_param_kind(&params[k]) == API_PARAM_OUTPUT && type.size() > 2 &&
            type.compare(type.size() - 2, 2, "[]") == 0 && type != "string[]")
            return true;
    }
    return false;
}

// --servers: the options of many calls, then the calls.
int run_fanout(const corvex_args &args, cx_elem_t *api)
{
    corvex_fanout_settings settings;
    settings.table = args.has(CORVEX_OPT_TABLE);
    // The record lookup is done only with --table, the only format that uses it.
    settings.records = settings.table && returns_records(api->name);
    settings.ordered = args.has(CORVEX_OPT_ORDERED);
    // Progress is shown only when standard error is a terminal.
    settings.progress = isatty(STDERR_FILENO) != 0;
    // --xml and -v are refused outright. The reads of -P (1 to 1024) and --retries (0 to 10) print
    // their own messages, so the shared message below is printed only for --xml or -v.
    if (args.has(CORVEX_OPT_XML) || args.has(CORVEX_OPT_VERBOSE) ||
        read_count(args, CORVEX_OPT_PARALLEL, "-P", 1, 1024, &settings.parallel) ||
        read_count(args, CORVEX_OPT_RETRIES, "--retries", 0, 10, &settings.retries)) {
        if (args.has(CORVEX_OPT_XML) || args.has(CORVEX_OPT_VERBOSE))
            fputs("corvex call: with --servers, results are JSON lines or --table, without -v\n",
                  stderr);
        return CLI_EXIT_USAGE;
    }
    return corvex_fanout(args.get(CORVEX_OPT_SERVERS), args, api, settings);
}

// The options that only many servers take.
int fanout_only(const corvex_args &args)
{
    // Each of -P, --ordered and --retries is refused with the same message when --servers is
    // absent.
    for (int id : {CORVEX_OPT_PARALLEL, CORVEX_OPT_ORDERED, CORVEX_OPT_RETRIES}) {
        if (args.has(id) && !args.has(CORVEX_OPT_SERVERS)) {
            fputs("corvex call: -P, --ordered and --retries go with --servers\n", stderr);
            return 1;
        }
    }
    return 0;
}

} // namespace

int corvex_run_call(const corvex_args &args)
{
    const char *server_word = nullptr, *api_name = nullptr;
    std::span<const char *const> params;
    if (split_operands(args, &server_word, &api_name, &params))
        return CLI_EXIT_USAGE;
    // The bool results are summed, so any two of the three formats make 2.
    if (args.has(CORVEX_OPT_JSON) + args.has(CORVEX_OPT_TABLE) + args.has(CORVEX_OPT_XML) > 1) {
        fputs("corvex call: choose one of --xml, --json and --table\n", stderr);
        return CLI_EXIT_USAGE;
    }
    const char *when = args.get(CORVEX_OPT_COLOR);
    // strcmp is nonzero on a mismatch, so this refuses any word other than the three.
    if (when && strcmp(when, "auto") && strcmp(when, "always") && strcmp(when, "never")) {
        fprintf(stderr, "corvex call: --color is auto, always or never, not \"%s\"\n", when);
        return CLI_EXIT_USAGE;
    }
    if (fanout_only(args))
        return CLI_EXIT_USAGE;
    corvex_target target;
    cx_elem_t *api = build_api(args, api_name, params);
    if (!api)
        return CLI_EXIT_USAGE;
    // With --servers no single target is resolved: the library is started, the fan-out gets the
    // element, and the element is freed here afterwards.
    if (args.has(CORVEX_OPT_SERVERS)) {
        char message[256] = "";
        int status = CLI_EXIT_USAGE;
        if (cx_startup(message, sizeof message))
            status = run_fanout(args, api);
        else
            fprintf(stderr, "corvex: the library cannot start: %s\n", message);
        cx_elem_free(api);
        return status;
    }
    // The target is resolved before the library starts, so a bad server word fails without
    // starting it.
    if (corvex_target_resolve(server_word, args, target)) {
        cx_elem_free(api);
        return CLI_EXIT_USAGE;
    }
    char message[256] = "";
    if (!cx_startup(message, sizeof message)) {
        fprintf(stderr, "corvex: the library cannot start: %s\n", message);
        cx_elem_free(api);
        return CLI_EXIT_USAGE;
    }
    corvex_call_settings settings;
    settings.format = output_format(args);
    // Colour applies only to XML output, and then only as corvex_want_color decides from --color
    // and stdout.
    settings.color = settings.format == CORVEX_FORMAT_XML && corvex_want_color(stdout, when);
    settings.verbose = args.has(CORVEX_OPT_VERBOSE);
    int status = corvex_call_target(target, api, settings);
    cx_elem_free(api);
    return status;
}
