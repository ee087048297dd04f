/*
 * Describes the subcommands and their options as constant tables and reads a command line against
 * them. corvex_main finds the subcommand wherever it stands among the options, drops it from the
 * arguments and hands the rest to corvex_parse. corvex_parse fills a corvex_args: a given flag and
 * a value for each option id, with the operands kept in order. Only the chosen command's own table
 * is searched, so an option of another command is unknown. The help texts, the suggestions for
 * mistyped names and corvex_option_find (used for the options on a server list's lines) all read
 * these same tables.
 */
#include "corvex_options.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cli_nearest.h"
#include "cli_outcome.h"
#include "corvex_commands.h"

namespace
{

// clang-format off
constexpr corvex_option opt_help = {CORVEX_OPT_HELP, 'h', "help", nullptr, CORVEX_HINT_NONE, nullptr, "show this help and exit"};
// Each entry holds the id, the short letter (0 for none), the long name, the value's placeholder
// (nullptr for a flag that takes no value), a hint constant with its space-separated words for
// CORVEX_HINT_WORDS, and the help line.
constexpr corvex_option opt_verbose = {CORVEX_OPT_VERBOSE, 'v', "verbose", nullptr, CORVEX_HINT_NONE, nullptr, "print the request, the reply's outline and the times on standard error"};
constexpr corvex_option opt_xml = {CORVEX_OPT_XML, 0, "xml", nullptr, CORVEX_HINT_NONE, nullptr, "print the result as indented XML (the default)"};
constexpr corvex_option opt_json = {CORVEX_OPT_JSON, 'j', "json", nullptr, CORVEX_HINT_NONE, nullptr, "print the result as JSON (the mapping of the man page)"};
constexpr corvex_option opt_table = {CORVEX_OPT_TABLE, 't', "table", nullptr, CORVEX_HINT_NONE, nullptr, "print repeated records of the result as a table, one row each"};
constexpr corvex_option opt_color = {CORVEX_OPT_COLOR, 0, "color", "WHEN", CORVEX_HINT_WORDS, "auto always never", "colour the XML: auto (on a terminal, unless NO_COLOR is set), always, never"};
constexpr corvex_option opt_no_check = {CORVEX_OPT_NO_CHECK, 0, "no-check", nullptr, CORVEX_HINT_NONE, nullptr, "send the call even when the catalog does not know its API or parameters"};
constexpr corvex_option opt_encrypt = {CORVEX_OPT_ENCRYPT, 'e', "encrypt", "NAME", CORVEX_HINT_PARAM, nullptr, "send the parameter NAME encrypted (may be repeated)"};
constexpr corvex_option opt_request = {CORVEX_OPT_REQUEST, 'r', "request", "FILE", CORVEX_HINT_FILE, nullptr, "send the API element written as XML in FILE (\"-\": standard input)"};
constexpr corvex_option opt_host = {CORVEX_OPT_HOST, 'H', "host", "HOST", CORVEX_HINT_NONE, nullptr, "the server's host name or address (overrides the profile)"};
constexpr corvex_option opt_port = {CORVEX_OPT_PORT, 'p', "port", "PORT", CORVEX_HINT_NONE, nullptr, "the server's port (default: that of the transport and type)"};
constexpr corvex_option opt_user = {CORVEX_OPT_USER, 'u', "user", "USER", CORVEX_HINT_NONE, nullptr, "the user to log in as"};
constexpr corvex_option opt_transport = {CORVEX_OPT_TRANSPORT, 'T', "transport", "NAME", CORVEX_HINT_WORDS, "https http socket rpc", "https (the default), http, socket or rpc"};
constexpr corvex_option opt_type = {CORVEX_OPT_TYPE, 0, "type", "NAME", CORVEX_HINT_WORDS, "vault relay sentry fleet ring", "the server type: vault (the default), relay, sentry, fleet or ring"};
constexpr corvex_option opt_vslice = {CORVEX_OPT_VSLICE, 0, "vslice", "NAME", CORVEX_HINT_NONE, nullptr, "run the call in this vslice"};
constexpr corvex_option opt_password_file = {CORVEX_OPT_PASSWORD_FILE, 0, "password-file", "FILE", CORVEX_HINT_FILE, nullptr, "read the password from the first line of FILE (mode 0600)"};
constexpr corvex_option opt_password_env = {CORVEX_OPT_PASSWORD_ENV, 0, "password-env", "NAME", CORVEX_HINT_ENV, nullptr, "take the password from the environment variable NAME"};
constexpr corvex_option opt_password_command = {CORVEX_OPT_PASSWORD_COMMAND, 0, "password-command", "COMMAND", CORVEX_HINT_NONE, nullptr, "run COMMAND with the shell; the first line it prints is the password"};
constexpr corvex_option opt_password_prompt = {CORVEX_OPT_PASSWORD_PROMPT, 0, "password-prompt", nullptr, CORVEX_HINT_NONE, nullptr, "ask for the password on the terminal"};
constexpr corvex_option opt_timeout = {CORVEX_OPT_TIMEOUT, 0, "timeout", "SECONDS", CORVEX_HINT_NONE, nullptr, "give up a wait for the server after SECONDS"};
constexpr corvex_option opt_max_time = {CORVEX_OPT_MAX_TIME, 'm', "max-time", "SECONDS", CORVEX_HINT_NONE, nullptr, "give up the whole call after SECONDS (fractions allowed)"};
constexpr corvex_option opt_cacert = {CORVEX_OPT_CACERT, 0, "cacert", "FILE", CORVEX_HINT_FILE, nullptr, "trust the authorities in FILE (PEM) instead of the system's"};
constexpr corvex_option opt_insecure = {CORVEX_OPT_INSECURE, 'k', "insecure", nullptr, CORVEX_HINT_NONE, nullptr, "do not check the server's certificate"};
constexpr corvex_option opt_yes = {CORVEX_OPT_YES, 'y', "yes", nullptr, CORVEX_HINT_NONE, nullptr, "trust the key without asking"};
constexpr corvex_option opt_names = {CORVEX_OPT_NAMES, 0, "names", nullptr, CORVEX_HINT_NONE, nullptr, "print only the names, one a line"};
constexpr corvex_option opt_words = {CORVEX_OPT_WORDS, 0, "words", nullptr, CORVEX_HINT_NONE, nullptr, "print the candidates for the last of the operands (used by the scripts)"};
constexpr corvex_option opt_servers = {CORVEX_OPT_SERVERS, 0, "servers", "LIST", CORVEX_HINT_FILE, nullptr, "call every server of LIST: a file (one a line), \"-\" (standard input) or a profile group"};
constexpr corvex_option opt_parallel = {CORVEX_OPT_PARALLEL, 'P', "parallel", "N", CORVEX_HINT_NONE, nullptr, "with --servers: make N calls at once (default 8)"};
constexpr corvex_option opt_ordered = {CORVEX_OPT_ORDERED, 0, "ordered", nullptr, CORVEX_HINT_NONE, nullptr, "with --servers: write the lines in the list's order"};
// A line of a server list may also set retries= for itself, and corvex_list_target checks it there
// as a whole number from 0 to 10.
constexpr corvex_option opt_retries = {CORVEX_OPT_RETRIES, 0, "retries", "N", CORVEX_HINT_NONE, nullptr, "with --servers: try a call that could not connect N more times, waiting longer each time"};
constexpr corvex_option opt_var = {CORVEX_OPT_VAR, 0, "var", "NAME=VALUE", CORVEX_HINT_NONE, nullptr, "set a runbook variable (may be repeated)"};
// "junit" takes one more argument, the report's file. parse_long stores it under
// CORVEX_OPT_REPORT_FILE, which has no entry of its own in these tables.
constexpr corvex_option opt_report = {CORVEX_OPT_REPORT, 0, "report", "FORMAT", CORVEX_HINT_WORDS, "human junit tap json", "human (the default), junit FILE, tap or json"};
constexpr corvex_option opt_check = {CORVEX_OPT_CHECK, 0, "check", nullptr, CORVEX_HINT_NONE, nullptr, "check the runbook against the catalog without calling anything"};
constexpr corvex_option opt_dry_run = {CORVEX_OPT_DRY_RUN, 'n', "dry-run", nullptr, CORVEX_HINT_NONE, nullptr, "print the request documents instead of sending them"};
// clang-format on

constexpr const corvex_option *call_options[] = {&opt_help,
                                                 &opt_verbose,
                                                 &opt_xml,
                                                 &opt_json,
                                                 &opt_table,
                                                 &opt_color,
                                                 &opt_no_check,
                                                 &opt_encrypt,
                                                 &opt_request,
                                                 &opt_host,
                                                 &opt_port,
                                                 &opt_user,
                                                 &opt_transport,
                                                 &opt_type,
                                                 &opt_vslice,
                                                 &opt_password_file,
                                                 &opt_password_env,
                                                 &opt_password_command,
                                                 &opt_password_prompt,
                                                 &opt_timeout,
                                                 &opt_max_time,
                                                 &opt_cacert,
                                                 &opt_insecure,
                                                 &opt_servers,
                                                 &opt_parallel,
                                                 &opt_ordered,
                                                 &opt_retries};
// run shares the connection options with call but has no output formats. The order of each array
// is the order of its help listing.
constexpr const corvex_option *run_options[] = {&opt_help,
                                                &opt_servers,
                                                &opt_parallel,
                                                &opt_var,
                                                &opt_report,
                                                &opt_check,
                                                &opt_dry_run,
                                                &opt_host,
                                                &opt_port,
                                                &opt_user,
                                                &opt_transport,
                                                &opt_type,
                                                &opt_vslice,
                                                &opt_password_file,
                                                &opt_password_env,
                                                &opt_password_command,
                                                &opt_password_prompt,
                                                &opt_timeout,
                                                &opt_max_time,
                                                &opt_cacert,
                                                &opt_insecure};
// --yes is in this table only, so 'corvex call --yes' is an unknown option.
constexpr const corvex_option *trust_options[] = {&opt_help, &opt_host,    &opt_port,
                                                  &opt_type, &opt_timeout, &opt_yes};
constexpr const corvex_option *help_only[] = {&opt_help};
constexpr const corvex_option *names_options[] = {&opt_help, &opt_names};
constexpr const corvex_option *completion_options[] = {&opt_help, &opt_words};

// The operand hints, in the order the usage lines name the operands: for call, SERVER, then API,
// then the parameters.
constexpr int call_hints[] = {CORVEX_HINT_SERVER, CORVEX_HINT_API, CORVEX_HINT_PARAM};
constexpr int server_hint[] = {CORVEX_HINT_SERVER};
constexpr int run_hints[] = {CORVEX_HINT_FILE, CORVEX_HINT_SERVER};
constexpr int api_hint[] = {CORVEX_HINT_API};
constexpr int shell_hint[] = {CORVEX_HINT_WORDS};
constexpr int no_hints[] = {CORVEX_HINT_NONE};

// Appended after the option list in 'corvex call --help'; corvex_command_help adds it through the
// command's more_help.
constexpr const char call_more[] =
    "SERVER is a profile of servers.ini or a HOST[:PORT]; without it, the profile\n"
    "named by CORVEX_SERVER or \"default\" is used. Options override the profile.\n"
    "\n"
    "Parameters:\n"
    "  NAME=VALUE          send VALUE as it stands (nothing in it is read specially)\n"
    "  NAME@FILE           send the bytes of FILE\n"
    "  A.B=VALUE           a nested element: <A><B>VALUE</B></A>; A is the last A\n"
    "                      given, made when there is none\n"
    "  A[N].B=VALUE        the N-th A (from 1), for repeated structures\n"
    "  NAME=V NAME=W       a name given twice is sent twice, in order\n"
    "  disks.arg=a disks.arg=b   an array of values, <disks><arg>a</arg><arg>b</arg></disks>\n"
    "Any other shape (attributes, say) is sent from an XML file with --request.\n"
    "The catalog checks the API and its parameters before sending (--no-check sends\n"
    "anyway).\n"
    "\n"
    "With --servers LIST the call goes to every server of LIST (no SERVER operand):\n"
    "a line of JSON per server on standard output as the calls finish (--table: a\n"
    "row), a summary on standard error. A line of LIST is a profile or HOST[:PORT],\n"
    "then options of that server without \"--\" (port=8580 timeout=5 ...).\n"
    "\n"
    "Exit status: 0 passed, 1 a mistake on the command line or local trouble, 2 the\n"
    "server's failed result, 3 the call did not reach the server or was refused,\n"
    "4 an answer came but no result could be read from it; with --servers, the\n"
    "highest of the calls', 130 when interrupted.\n";

constexpr const char run_more[] =
    "A runbook holds steps, each an API call with parameters that may use ${NAME},\n"
    "captures of values from the result by XPath, checks of the result, and a poll\n"
    "that repeats the call until its checks hold (see corvex(1)). Variables: the\n"
    "runbook's var lines, under the server profile's var.NAME keys, under the\n"
    "environment's CORVEX_VAR_NAME, under --var NAME=VALUE.\n"
    "\n"
    "Exit status: 0 every step passed, 1 a mistake in the runbook or on the command\n"
    "line, 2 a step failed.\n";

// Each entry holds the name, the operands for the usage line, the summary, the option table, the
// operand hints, fixed words for the operand (the shells, for completion), extra help, and the
// function corvex_main runs. This order is the order of 'corvex --help'.
constexpr corvex_command commands[] = {
    {"call", "[SERVER] API [NAME=VALUE ...]", "call an API and print its result", call_options,
     call_hints, nullptr, call_more, corvex_run_call},
    {"run", "RUNBOOK [SERVER]", "run the steps of a runbook on a server, or on each of --servers",
     run_options, run_hints, nullptr, run_more, corvex_run_run},
    {"apis", "[PATTERN ...]", "list the catalog's API names (part of a name, or a shell pattern)",
     help_only, no_hints, nullptr, nullptr, corvex_run_apis},
    {"describe", "API ...", "show an API's inputs and outputs", help_only, api_hint, nullptr,
     nullptr, corvex_run_describe},
    {"servers", "", "list the server profiles", names_options, no_hints, nullptr, nullptr,
     corvex_run_servers},
    {"trust", "SERVER", "show a server's key and pin it after confirmation", trust_options,
     server_hint, nullptr, nullptr, corvex_run_trust},
    {"version", "", "print the version", help_only, no_hints, nullptr, nullptr, corvex_run_version},
    {"completion", "bash|zsh|fish", "print the shell completion script", completion_options,
     shell_hint, "bash zsh fish", nullptr, corvex_run_completion},
};

// Matches the long name exactly. A prefix such as --verb is not accepted, but unknown_option then
// suggests a name.
const corvex_option *find_long(const corvex_command &command, const std::string &name)
{
    for (const corvex_option *o : command.options) {
        if (name == o->name)
            return o;
    }
    return nullptr;
}

// Options without a letter hold 0 and never match, because a letter taken from an argument is
// never the terminating zero.
const corvex_option *find_short(const corvex_command &command, char letter)
{
    for (const corvex_option *o : command.options) {
        if (o->letter == letter)
            return o;
    }
    return nullptr;
}

// Suggests among long names only, even for an unknown short letter. Nothing is suggested when
// cli_nearest returns an empty string.
void unknown_option(const corvex_command &command, const std::string &given)
{
    std::vector<std::string> names;
    for (const corvex_option *o : command.options)
        names.push_back(std::string("--") + o->name);
    std::string nearest = cli_nearest(given, names);
    fprintf(stderr, "corvex %s: unknown option %s", command.name, given.c_str());
    if (!nearest.empty())
        fprintf(stderr, "; did you mean %s?", nearest.c_str());
    fprintf(stderr, "\nSee 'corvex %s --help'.\n", command.name);
}

// Each option keeps only its last value, as a pointer into argv (a flag stores nullptr). --encrypt
// and --var also collect every occurrence in order, since they may be repeated.
void store(corvex_args &args, const corvex_option &option, const char *value)
{
    args.given[option.id] = true;
    args.value[option.id] = value;
    if (option.id == CORVEX_OPT_ENCRYPT)
        args.encrypt.push_back(value);
    if (option.id == CORVEX_OPT_VAR)
        args.vars.push_back(value);
}

// A long option at argv[*index]; moves *index past its value.
int parse_long(const corvex_command &command, int argc, char *const argv[], int *index,
               corvex_args &args)
{
    // Skips the "--". The name ends at '=' when there is one, so --port=8443 gives the name port
    // and the value 8443.
    const char *text = argv[*index] + 2;
    const char *equals = strchr(text, '=');
    std::string name = equals ? std::string(text, static_cast<size_t>(equals - text)) : text;
    const corvex_option *option = find_long(command, name);
    if (!option) {
        unknown_option(command, "--" + name);
        return 1;
    }
    if (!option->value) {
        if (equals) {
            fprintf(stderr, "corvex %s: --%s takes no value\n", command.name, option->name);
            return 1;
        }
        store(args, *option, nullptr);
        return 0;
    }
    const char *value = equals ? equals + 1 : nullptr;
    // Without '=', the next argument is the value whatever it looks like: --user -x takes "-x" as
    // the user. *index moves forward so the loop in corvex_parse skips that argument.
    if (!value && *index + 1 < argc)
        value = argv[++*index];
    if (!value) {
        fprintf(stderr, "corvex %s: --%s needs a value (%s)\n", command.name, option->name,
                option->value);
        return 1;
    }
    store(args, *option, value);
    // "--report junit FILE": the report's file follows its format.
    if (option->id == CORVEX_OPT_REPORT && strcmp(value, "junit") == 0 && *index + 1 < argc) {
        // The file is taken whether the format came as --report junit FILE or as --report=junit
        // FILE. When nothing follows junit, no file is set.
        args.given[CORVEX_OPT_REPORT_FILE] = true;
        args.value[CORVEX_OPT_REPORT_FILE] = argv[++*index];
    }
    return 0;
}

// A group of short options at argv[*index] ("-vk", "-p8443", "-p 8443").
int parse_short(const corvex_command &command, int argc, char *const argv[], int *index,
                corvex_args &args)
{
    // Each letter is an option. Flags go on to the next letter, and the first letter that takes a
    // value ends the group: -vp8443 sets v and then gives p "8443", while -vp 8443 takes the next
    // argument.
    for (const char *p = argv[*index] + 1; *p; p++) {
        const corvex_option *option = find_short(command, *p);
        if (!option) {
            unknown_option(command, std::string("-") + *p);
            return 1;
        }
        if (!option->value) {
            store(args, *option, nullptr);
            continue;
        }
        const char *value = p[1] ? p + 1 : (*index + 1 < argc ? argv[++*index] : nullptr);
        if (!value) {
            fprintf(stderr, "corvex %s: -%c needs a value (%s)\n", command.name, *p, option->value);
            return 1;
        }
        store(args, *option, value);
        // The rest of the group, if any, was the value, so no letters remain to read.
        return 0;
    }
    return 0;
}

} // namespace

// Finds the option an argument names without storing anything. --name=VALUE is found by the name
// before '=', and a group of short letters by its last letter. A lone "-" or a word not starting
// with '-' names no option.
const corvex_option *corvex_option_find(const corvex_command &command, const char *argument)
{
    if (argument[0] != '-' || argument[1] == '\0')
        return nullptr;
    if (argument[1] != '-')
        return find_short(command, argument[strlen(argument) - 1]);
    std::string name = argument + 2;
    return find_long(command, name.substr(0, name.find('=')));
}

std::span<const corvex_command> corvex_commands()
{
    return commands;
}

// Matches the name exactly, case included, and returns nullptr otherwise; command_index relies on
// that to tell commands from other words.
const corvex_command *corvex_command_find(const char *name)
{
    for (const corvex_command &c : commands) {
        if (strcmp(c.name, name) == 0)
            return &c;
    }
    return nullptr;
}

int corvex_parse(const corvex_command &command, int argc, char *const argv[], int first,
                 corvex_args &args)
{
    // Kept so that later lookups, such as those for a server list's lines, search this same
    // command's table.
    args.command = &command;
    bool options_end = false;
    for (int k = first; k < argc; k++) {
        const char *a = argv[k];
        int status = 0;
        // A lone "-" is an operand, and so is every argument after "--", even one starting with
        // '-'.
        if (options_end || a[0] != '-' || a[1] == '\0')
            args.operands.push_back(a);
        else if (strcmp(a, "--") == 0)
            options_end = true;
        else if (a[1] == '-')
            status = parse_long(command, argc, argv, &k, args);
        else
            status = parse_short(command, argc, argv, &k, args);
        // The first error stops parsing; its message has already been printed.
        if (status)
            return status;
    }
    return 0;
}

std::string corvex_command_help(const corvex_command &command)
{
    std::string text = std::string("Usage: corvex ") + command.name + " [OPTIONS]";
    // A command without operands has an empty string here, so nothing is added.
    if (*command.operands)
        text += std::string(" ") + command.operands;
    text += std::string("\n\n") + command.summary + ".\n\nOptions:\n";
    for (const corvex_option *o : command.options) {
        // An option without a letter gets four spaces in place of "-h, ", so the long names line
        // up.
        std::string form = o->letter ? std::string("-") + o->letter + ", " : "    ";
        form += std::string("--") + o->name + (o->value ? std::string(" ") + o->value : "");
        char line[256];
        // %-30s pads the option's form to one width, so the help texts start in the same column.
        snprintf(line, sizeof line, "  %-30s %s\n", form.c_str(), o->help);
        text += line;
    }
    if (command.more_help)
        text += std::string("\n") + command.more_help;
    return text;
}

std::string corvex_program_help()
{
    std::string text = "Usage: corvex COMMAND [OPTIONS] [OPERANDS]\n\n"
                       "Call the CORAPI of a storage server from the command line.\n\n"
                       "Commands:\n";
    for (const corvex_command &c : commands) {
        char line[256];
        snprintf(line, sizeof line, "  %-12s %s\n", c.name, c.summary);
        text += line;
    }
    text += "\nOptions may stand anywhere; 'corvex COMMAND --help' shows those of a command.\n"
            "Servers are named in $XDG_CONFIG_HOME/corvex/servers.ini (see corvex(1)).\n";
    return text;
}

namespace
{

// A word starting with '-' means command_index found no command among the arguments, so there is
// no name to suggest from.
void unknown_command(const char *word)
{
    if (word[0] == '-') {
        fprintf(stderr, "corvex: no command with %s\nSee 'corvex --help'.\n", word);
        return;
    }
    std::vector<std::string> names;
    for (const corvex_command &c : commands)
        names.push_back(c.name);
    std::string nearest = cli_nearest(word, names);
    fprintf(stderr, "corvex: unknown command %s", word);
    if (!nearest.empty())
        fprintf(stderr, "; did you mean %s?", nearest.c_str());
    fputs("\nSee 'corvex --help'.\n", stderr);
}

// Where the subcommand stands: the first word, or with options before it
// the first argument that names one; 0 when none does.
int command_index(int argc, char *const argv[])
{
    // A first word that is not an option is taken as the command even when it is unknown, so a
    // typo gets a suggestion rather than a search.
    if (argv[1][0] != '-')
        return 1;
    // With options first, the first later argument that names a command is the command. "--" stops
    // the search, because what follows it are operands.
    for (int k = 2; k < argc; k++) {
        if (strcmp(argv[k], "--") == 0)
            return 0;
        if (corvex_command_find(argv[k]))
            return k;
    }
    return 0;
}

} // namespace

int corvex_main(int argc, char *const argv[])
{
    // With no arguments, the program's help goes to standard error with the usage status. When
    // help is asked for, it goes to standard output with status 0, and 'corvex help call' shows
    // the help of call.
    if (argc < 2 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0 ||
        strcmp(argv[1], "help") == 0) {
        const corvex_command *asked = argc > 2 ? corvex_command_find(argv[2]) : nullptr;
        std::string help = asked ? corvex_command_help(*asked) : corvex_program_help();
        fputs(help.c_str(), argc < 2 ? stderr : stdout);
        return argc < 2 ? CLI_EXIT_USAGE : CLI_EXIT_PASSED;
    }
    // --version is recognised only in first place; after a command it is an unknown option.
    if (strcmp(argv[1], "--version") == 0)
        return corvex_run_version(corvex_args());
    int at = command_index(argc, argv);
    const corvex_command *command = at ? corvex_command_find(argv[at]) : nullptr;
    if (!command) {
        // When at is 0 the first argument, an option, is named in the message.
        unknown_command(argv[at ? at : 1]);
        return CLI_EXIT_USAGE;
    }
    // The options before the subcommand are read with those after it.
    std::vector<char *> rest(argv, argv + argc);
    // For example, corvex -v call api1 becomes corvex -v api1. It is parsed from index 1 with one
    // argument fewer, so -v is read as if it followed call.
    rest.erase(rest.begin() + at);
    corvex_args args;
    if (corvex_parse(*command, argc - 1, rest.data(), 1, args))
        return CLI_EXIT_USAGE;
    // Checked after parsing, so an unknown option is reported even when --help is also given.
    if (args.has(CORVEX_OPT_HELP)) {
        fputs(corvex_command_help(*command).c_str(), stdout);
        return CLI_EXIT_PASSED;
    }
    return command->run(args);
}
