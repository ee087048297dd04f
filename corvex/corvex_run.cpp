// corvex run: a runbook's steps on one server or on each of a list; its
// offline check and its dry run.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <regex.h>
#include <string>
#include <thread>
#include <vector>

#include "corvex_output.h"
#include "catalog/api_catalog.h"
#include "cli_json.h"
#include "cli_nearest.h"
#include "cli_outcome.h"
#include "corvex/cx_request.h"
#include "corvex/cx_startup.h"
#include "corvex_call.h"
#include "corvex_commands.h"
#include "corvex_list.h"
#include "corvex_params.h"
#include "corvex_report.h"
#include "corvex_runbook.h"
#include "corvex_xpath.h"
#include "vovedi/pool.h"
#include "vovedi/stab.h"

// The process environment, walked in full to find every CORVEX_VAR_ variable.
extern char **environ;

namespace
{

using clock_type = std::chrono::steady_clock;
using var_map = std::map<std::string, std::string>;

double since(clock_type::time_point start)
{
    // Milliseconds elapsed since start, with fractions, on the steady clock so changes to the wall
    // clock do not count.
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// The parameter's first name: up to ".", "[", "=" or "@".
std::string first_name(const std::string &param)
{
    return param.substr(0, param.find_first_of(".[=@"));
}

bool compare(double got, const std::string &op, double wanted)
{
    if (op == "==")
        return got == wanted;
    if (op == "!=")
        return got != wanted;
    if (op == "<")
        return got < wanted;
    if (op == "<=")
        return got <= wanted;
    if (op == ">")
        return got > wanted;
    // An operator not in the list never holds.
    return op == ">=" && got >= wanted;
}

bool read_number(const std::string &text, double &number)
{
    char *end = nullptr;
    number = strtod(text.c_str(), &end);
    // The whole text must be a number: "12" is read, "12ms" and "" are not.
    return !text.empty() && !*end;
}

// The variables below the command line's: the runbook's, the server
// profile's, the environment's CORVEX_VAR_NAME, then --var, and the
// server's own name.
var_map variables(const corvex_runbook &book, const corvex_args &args, const cli_profile *profile,
                  const std::string &label)
{
    // Each later source overrides an earlier one on the same name: runbook defaults, then profile
    // variables, then environment, then --var.
    var_map vars = book.defaults;
    if (profile) {
        for (const auto &[name, value] : profile->vars)
            vars[name] = value;
    }
    for (char **e = environ; *e; e++) {
        const char *equals = strchr(*e, '=');
        // The prefix is 11 characters long, so CORVEX_VAR_ZONE=eu gives the variable ZONE the
        // value eu.
        if (strncmp(*e, "CORVEX_VAR_", 11) == 0 && equals)
            vars[std::string(*e + 11, static_cast<size_t>(equals - *e - 11))] = equals + 1;
    }
    for (const char *v : args.vars) {
        const char *equals = strchr(v, '=');
        // "--var NAME" without "=" sets NAME to an empty value.
        vars[equals ? std::string(v, static_cast<size_t>(equals - v)) : std::string(v)] =
            equals ? equals + 1 : "";
    }
    // Set last, so the server label wins over any variable called server.
    vars["server"] = label;
    return vars;
}

// One check of a call's outcome; what was expected and what came when it
// does not hold, empty when it does.
std::string judge_check(const corvex_check &check, const corvex_outcome &out, corvex_xpath_doc *doc,
                        const var_map &vars)
{
    std::string missing, expected, xpath;
    // Variables in the expected value and the XPath are filled in first; one without a value fails
    // the check and names the variable.
    if (corvex_vars_apply(check.expected, vars, expected, &missing) ||
        corvex_vars_apply(check.xpath, vars, xpath, &missing))
        return "the variable ${" + missing + "} has no value";
    const cx_elem_t *results = corvex_results_of(out.result);
    if (check.kind == CORVEX_CHECK_STATUS) {
        std::string status = corvex_attribute_text(results, "status"),
                    number = corvex_attribute_text(results, "errno");
        // "passed" wants a passed outcome; any other expected value wants a failure, and when the
        // check names an error it must equal the result's errno attribute.
        bool holds = expected == "passed" ? out.status == CLI_EXIT_PASSED
                                          : out.status == CLI_EXIT_FAILED &&
                                                (check.error.empty() || check.error == number);
        return holds ? ""
                     : "expected status " + expected +
                           (check.error.empty() ? "" : " " + check.error) + ", got " +
                           (status.empty() ? "no result" : status) +
                           (number.empty() ? "" : " " + number) + ": " +
                           corvex_attribute_text(results, "reason");
    }
    // Only the status check works without a result document; every XPath check fails here.
    if (!doc)
        return "expected " + corvex_check_text(check) + ", got no result";
    corvex_xpath_value value = corvex_xpath_eval(doc, xpath);
    if (!value.ok)
        return "the XPath " + xpath + " does not run: " + value.problem;
    double number = 0;
    bool holds = false;
    switch (check.kind) {
    case CORVEX_CHECK_EQUALS:
        holds = value.found && value.text == expected;
        break;
    case CORVEX_CHECK_DIFFERS:
        // Differs holds when the node is missing as well as when its text is different.
        holds = !(value.found && value.text == expected);
        break;
    case CORVEX_CHECK_MATCHES: {
        regex_t pattern;
        // The pattern is compiled on each evaluation, after its variables are filled in, and freed
        // straight after the match.
        if (regcomp(&pattern, expected.c_str(), REG_EXTENDED | REG_NOSUB) != 0)
            return "the pattern " + expected + " does not compile";
        holds = value.found && regexec(&pattern, value.text.c_str(), 0, nullptr, 0) == 0;
        regfree(&pattern);
        break;
    }
    case CORVEX_CHECK_NUMBER:
        holds = read_number(expected, number) && compare(value.number, check.op, number);
        break;
    default:
        // The remaining kind compares the number of nodes the XPath selected, for example "count
        // >= 2".
        holds = read_number(expected, number) &&
                compare(static_cast<double>(value.count), check.op, number);
        break;
    }
    if (holds)
        return "";
    // The "got" part shows a count for count checks, the quoted text when a node was found and
    // "nothing" otherwise.
    std::string got = check.kind == CORVEX_CHECK_COUNT ? std::to_string(value.count) + " nodes"
                      : value.found                    ? "\"" + value.text + "\""
                                                       : "nothing";
    return "expected " + xpath + " " + check.op + " " + expected + ", got " + got;
}

// The checks of a step (a passed status when it names none) and, when
// they all hold, its captures into vars. Empty when the step passed.
std::string judge(const corvex_step &step, const corvex_outcome &out, var_map &vars)
{
    // A step that names a status check itself has its own rule for the status; otherwise a passed
    // status is checked first.
    bool status_named = false;
    for (const corvex_check &c : step.checks)
        status_named = status_named || c.kind == CORVEX_CHECK_STATUS;
    corvex_check passed;
    passed.expected = "passed";
    corvex_xpath_doc *doc = out.result ? corvex_xpath_make(out.result) : nullptr;
    std::string problem = status_named ? "" : judge_check(passed, out, doc, vars);
    // Checks run in order and stop at the first that fails, so a message reports only one problem.
    for (size_t k = 0; problem.empty() && k < step.checks.size(); k++)
        problem = judge_check(step.checks[k], out, doc, vars);
    var_map captured;
    for (size_t k = 0; problem.empty() && k < step.captures.size(); k++) {
        const corvex_capture &c = step.captures[k];
        std::string xpath, missing;
        if (corvex_vars_apply(c.xpath, vars, xpath, &missing)) {
            problem = "the variable ${" + missing + "} has no value";
            break;
        }
        corvex_xpath_value value = doc ? corvex_xpath_eval(doc, xpath) : corvex_xpath_value();
        // A capture that finds nothing sets the problem, and the loop then stops after storing its
        // empty text.
        if (!value.found)
            problem = "the capture of " + c.name + " by " + xpath + " found nothing";
        captured[c.name] = value.text;
    }
    corvex_xpath_free(doc);
    // Captures are copied into vars only when every check and capture held, so a failed try leaves
    // vars unchanged for the next poll.
    if (problem.empty()) {
        for (auto &[name, value] : captured)
            vars[name] = value;
    }
    return problem;
}

// The API element of a step, its parameters' variables filled in; null
// with *problem set.
cx_elem_t *build_step(const corvex_step &step, const var_map &vars, std::string *problem,
                      bool keep_missing = false)
{
    std::vector<std::string> texts;
    for (const corvex_step_param &p : step.params) {
        std::string text, missing;
        // With keep_missing a missing variable is not an error and the text keeps it as written.
        if (corvex_vars_apply(p.text, vars, text, &missing, keep_missing) && !keep_missing) {
            *problem = "the variable ${" + missing + "} has no value";
            return nullptr;
        }
        texts.push_back(text);
    }
    std::vector<const char *> params;
    // The pointers point into texts, which must outlive the call to corvex_params_build below.
    for (const std::string &t : texts)
        params.push_back(t.c_str());
    // No parameter is sent encrypted in a runbook step.
    cx_elem_t *api = corvex_params_build(step.api.c_str(), params, {});
    if (!api)
        *problem = "its parameters cannot be made into a request";
    return api;
}

corvex_step_result run_step(cx_server_t *server, const corvex_target &target,
                            const std::string &pin, const corvex_step &step, var_map &vars)
{
    corvex_step_result r;
    r.name = step.name;
    r.api = step.api;
    r.line = step.line;
    auto started = clock_type::now();
    // When the request cannot be built the loop below never runs: the step fails with the build
    // message and zero tries.
    cx_elem_t *api = build_step(step, vars, &r.message);
    auto limit = started + std::chrono::duration<double>(step.poll_for);
    auto every = std::chrono::duration<double>(step.poll_every);
    while (api) {
        r.tries++;
        corvex_outcome out;
        // The same request element is sent on every try; only judge and vars change between tries.
        corvex_call_on(server, target, pin, api, false, out);
        r.message = judge(step, out, vars);
        // Without a poll time a step gets exactly one try.
        if (r.message.empty() || step.poll_for <= 0)
            break;
        // Polling stops when the next wait would end past the limit: with poll_for 10 s and
        // poll_every 3 s, tries start near 0, 3, 6 and 9 s, and the fourth failing try ends it.
        if (clock_type::now() + every > limit) {
            char after[96];
            snprintf(after, sizeof after, " (still so after %d tries in %g s)", r.tries,
                     step.poll_for);
            r.message += after;
            break;
        }
        std::this_thread::sleep_for(every);
    }
    cx_elem_free(api);
    r.state = r.message.empty() ? CORVEX_STEP_PASSED : CORVEX_STEP_FAILED;
    r.milliseconds = since(started);
    return r;
}

// Every step on one server, after a stopping failure the rest skipped.
corvex_server_result run_server(const corvex_runbook &book, const corvex_target &target,
                                const std::string &password, var_map vars)
{
    corvex_server_result result;
    result.label = target.label;
    auto started = clock_type::now();
    std::string pin;
    // The server's handle is made once and every step of this server uses it.
    cx_server_t *server = corvex_target_open(target, password.c_str(), &pin);
    bool stopped = false;
    for (const corvex_step &step : book.steps) {
        corvex_step_result r;
        r.name = step.name;
        r.api = step.api;
        r.line = step.line;
        r.state = CORVEX_STEP_SKIPPED;
        // When no handle could be made, steps fail with this message until one without keep_going
        // stops the run; the rest are then skipped.
        if (!server && !stopped) {
            r.state = CORVEX_STEP_FAILED;
            r.message = "the handle for the server cannot be made";
        } else if (!stopped) {
            r = run_step(server, target, pin, step, vars);
        }
        // A failed step with keep_going does not stop the steps after it.
        stopped = stopped || (r.state == CORVEX_STEP_FAILED && !step.keep_going);
        result.steps.push_back(r);
    }
    if (server)
        cx_server_close(server);
    // The server's time includes opening the handle as well as every step.
    result.milliseconds = since(started);
    return result;
}

// --check: one "FILE:LINE: ..." line for each mistake the catalog, the
// variables and XPath can tell without a server.
class checker
{
  public:
    checker(const corvex_runbook &book, var_map known) : book_(book), known_(std::move(known)) {}

    int run()
    {
        for (const corvex_step &step : book_.steps)
            check_step(step);
        if (mistakes_ == 0)
            printf("%s: %zu steps, no mistakes found\n", book_.path.c_str(), book_.steps.size());
        return mistakes_ ? CLI_EXIT_USAGE : CLI_EXIT_PASSED;
    }

  private:
    void say(int line, const std::string &what)
    {
        fprintf(stderr, "%s:%d: %s\n", book_.path.c_str(), line, what.c_str());
        mistakes_++;
    }
    void vars_defined(int line, const std::string &text)
    {
        for (const std::string &name : corvex_vars_used(text)) {
            // known_ starts from the run's variables and gains each capture name as steps are
            // checked, so a capture can only be used after its own step.
            if (!known_.count(name))
                say(line, "the variable ${" + name + "} is not defined (var, capture or --var)");
        }
    }
    void xpath_compiles(int line, const std::string &xpath)
    {
        vars_defined(line, xpath);
        std::string text, problem;
        // Variables are filled in before compiling; a capture's placeholder value is empty.
        corvex_vars_apply(xpath, known_, text, nullptr);
        if (!corvex_xpath_compiles(text, &problem))
            say(line, "the XPath " + xpath + " does not compile: " + problem);
    }
    void check_api(const corvex_step &step)
    {
        const api_catalog_rec *rec = api_catalog_find(api_catalog, step.api.c_str());
        if (!rec) {
            std::string nearest = cli_nearest(step.api, corvex_api_names());
            say(step.line, "the catalog has no API called \"" + step.api + "\"" +
                               (nearest.empty() ? "" : "; did you mean " + nearest + "?"));
            return;
        }
        std::vector<std::string> inputs = corvex_input_names(step.api.c_str()), given;
        for (const corvex_step_param &p : step.params) {
            given.push_back(first_name(p.text));
            // Each parameter's first name must be one of the API's inputs, with the nearest input
            // suggested when one is close.
            if (std::find(inputs.begin(), inputs.end(), given.back()) == inputs.end()) {
                std::string nearest = cli_nearest(given.back(), inputs);
                say(p.line, step.api + " has no input called \"" + given.back() + "\"" +
                                (nearest.empty() ? "" : "; did you mean " + nearest + "?"));
            }
        }
        size_t count = 0;
        const api_catalog_rec *records = api_catalog_params(rec, &count);
        for (size_t k = 0; k < count; k++) {
            // Catalog names are fixed-size fields that need not end in a zero byte, so strnlen
            // limits the read to API_CATALOG_NAME_SIZE.
            std::string name(records[k].name, strnlen(records[k].name, API_CATALOG_NAME_SIZE));
            if (api_catalog_param_kind(&records[k]) == API_PARAM_REQUIRED &&
                std::find(given.begin(), given.end(), name) == given.end())
                say(step.line, step.api + " needs the input " + name);
        }
    }
    void check_step(const corvex_step &step)
    {
        check_api(step);
        for (const corvex_step_param &p : step.params)
            vars_defined(p.line, p.text);
        for (const corvex_check &c : step.checks) {
            vars_defined(c.line, c.expected);
            if (c.kind == CORVEX_CHECK_STATUS)
                continue;
            xpath_compiles(c.line, c.xpath);
            double number = 0;
            regex_t pattern;
            // Numbers and patterns are only checked when they hold no variables, as their values
            // are not known before a run.
            if ((c.kind == CORVEX_CHECK_NUMBER || c.kind == CORVEX_CHECK_COUNT) &&
                corvex_vars_used(c.expected).empty() && !read_number(c.expected, number))
                say(c.line, "\"" + c.expected + "\" is not a number");
            if (c.kind == CORVEX_CHECK_MATCHES && corvex_vars_used(c.expected).empty()) {
                if (regcomp(&pattern, c.expected.c_str(), REG_EXTENDED | REG_NOSUB) != 0)
                    say(c.line, "the pattern " + c.expected + " does not compile");
                else
                    regfree(&pattern);
            }
        }
        for (const corvex_capture &c : step.captures) {
            xpath_compiles(c.line, c.xpath);
            // Recorded after the step's own checks, so a check in the same step cannot see this
            // capture.
            known_[c.name] = "";
        }
    }

    const corvex_runbook &book_;
    var_map known_;
    int mistakes_ = 0;
};

// --dry-run: each step's request document, the variables a server cannot
// give yet (captures) left as they are.
int dry_run(const corvex_runbook &book, var_map vars)
{
    // Only builds request documents and never contacts a server.
    cx_server_t *server = cx_server_open("dry-run", 1, 0);
    int status = server ? CLI_EXIT_PASSED : CLI_EXIT_USAGE;
    for (size_t k = 0; server && k < book.steps.size(); k++) {
        const corvex_step &step = book.steps[k];
        std::string problem;
        cx_elem_t *api = build_step(step, vars, &problem, true);
        char *document = nullptr;
        printf("# %s:%d: step %s\n", book.path.c_str(), step.line, step.name.c_str());
        // Every step is tried even after one fails to build, so all mistakes show; the status
        // becomes CLI_EXIT_USAGE on any failure.
        if (api && cx_request_document(server, api, 0, cx_request_dtd_path(CX_TYPE_VAULT),
                                       &document) == CX_REQUEST_OK)
            printf("%s\n", document);
        else
            status = CLI_EXIT_USAGE;
        VV_FREE(document);
        cx_elem_free(api);
    }
    if (server)
        cx_server_close(server);
    return status;
}

const cli_profile *profile_of(const std::vector<cli_profile> &profiles, const std::string &name)
{
    // The first profile with the name wins; no match gives null and no profile variables.
    for (const cli_profile &p : profiles) {
        if (p.name == name)
            return &p;
    }
    return nullptr;
}

// The servers of a run, handed to its threads one at a time, and what
// their runs came to.
struct run_feed {
    run_feed(const corvex_runbook &b, const corvex_args &a) : book(b), args(a) {}

    const corvex_runbook &book;
    const corvex_args &args;
    std::vector<cli_profile> profiles;
    corvex_server_list list;
    bool many = false, single_taken = false;
    corvex_password_cache passwords;
    std::mutex lock;
    int status = CLI_EXIT_PASSED;

    // The next server's target and password; false at the end.
    bool next(corvex_target &target, std::string &password)
    {
        // The lock guards the list, the password cache and status against the other worker
        // threads.
        std::lock_guard<std::mutex> held(lock);
        corvex_list_entry entry;
        for (;;) {
            if (many ? !list.next(entry) : single_taken)
                return false;
            if (!many) {
                // The one server is the second operand, else CORVEX_SERVER, else "default".
                const char *named =
                    args.operands.size() > 1 ? args.operands[1] : getenv("CORVEX_SERVER");
                entry.server = named && *named ? named : "default";
                single_taken = true;
            }
            if (corvex_list_target(entry, list, args, profiles, target) == 0 &&
                passwords.get(target, password) == 0)
                return true;
            // A server whose target or password cannot be had is counted as a usage error and the
            // loop goes on to the next one.
            status = std::max(status, static_cast<int>(CLI_EXIT_USAGE));
        }
    }

    void work(corvex_report &report)
    {
        corvex_target target;
        std::string password;
        while (next(target, password)) {
            // Each server starts from fresh variables, so captures on one server do not reach
            // another.
            var_map vars = variables(book, args, profile_of(profiles, target.label), target.label);
            corvex_server_result result = run_server(book, target, password, vars);
            // The password is wiped as soon as the server's run ends.
            cli_wipe(password);
            // Reports are written one server at a time under the lock so their lines do not mix.
            std::lock_guard<std::mutex> held(lock);
            report.server(result);
            for (const corvex_step_result &s : result.steps) {
                if (s.state == CORVEX_STEP_FAILED)
                    status = std::max(status, static_cast<int>(CLI_EXIT_FAILED));
            }
        }
    }
};

// The runbook on each server of --servers (-P at once), or on the one
// server named.
int run_on_servers(const corvex_runbook &book, const corvex_args &args, corvex_report &report)
{
    run_feed feed(book, args);
    feed.many = args.has(CORVEX_OPT_SERVERS);
    if (cli_profiles_load(feed.profiles) ||
        (feed.many && feed.list.open(args.get(CORVEX_OPT_SERVERS), feed.profiles)))
        return CLI_EXIT_USAGE;
    // With --servers the default is 8 at once; without it there is one server and one worker.
    long parallel = feed.many && args.get(CORVEX_OPT_PARALLEL) ? atol(args.get(CORVEX_OPT_PARALLEL))
                    : feed.many                                ? 8
                                                               : 1;
    if (parallel < 1 || parallel > 1024) {
        fputs("corvex run: -P is a whole number from 1 to 1024\n", stderr);
        return CLI_EXIT_USAGE;
    }
    // When the list knows its size the workers are capped at it: 3 servers with -P 8 give 3
    // workers.
    if (feed.list.total() >= 0)
        parallel = std::max(1L, std::min(parallel, feed.list.total()));
    std::vector<std::thread> threads;
    // The calling thread is one of the workers, so parallel - 1 threads are started.
    for (long k = 1; k < parallel; k++)
        threads.emplace_back([&feed, &report] { feed.work(report); });
    feed.work(report);
    for (std::thread &t : threads)
        t.join();
    return feed.status;
}

} // namespace

int corvex_run_run(const corvex_args &args)
{
    if (args.operands.empty() || args.operands.size() > 2 ||
        (args.has(CORVEX_OPT_SERVERS) && args.operands.size() > 1)) {
        fputs("corvex run: give RUNBOOK [SERVER], or RUNBOOK with --servers\n"
              "See 'corvex run --help'.\n",
              stderr);
        return CLI_EXIT_USAGE;
    }
    corvex_runbook book;
    if (corvex_runbook_read(args.operands[0], book))
        return CLI_EXIT_USAGE;
    // These variables are used only by --check and --dry-run, with the server name set to
    // "server".
    var_map vars = variables(book, args, nullptr, "server");
    // --check and --dry-run return before the report is opened and before the library starts.
    if (args.has(CORVEX_OPT_CHECK))
        return checker(book, vars).run();
    if (args.has(CORVEX_OPT_DRY_RUN))
        return dry_run(book, vars);
    std::unique_ptr<corvex_report> report =
        corvex_report_open(args.has(CORVEX_OPT_REPORT) ? args.get(CORVEX_OPT_REPORT) : "human",
                           args.get(CORVEX_OPT_REPORT_FILE));
    char message[256] = "";
    if (!report)
        return CLI_EXIT_USAGE;
    if (!cx_startup(message, sizeof message)) {
        fprintf(stderr, "corvex: the library cannot start: %s\n", message);
        return CLI_EXIT_USAGE;
    }
    int status = run_on_servers(book, args, *report);
    // A report that cannot be finished turns the run into a usage error whatever the steps did.
    return report->finish() ? CLI_EXIT_USAGE : status;
}
