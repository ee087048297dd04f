// The command line of corvex: one table of options per subcommand, from
// which the parser, the help texts and the shell completions are all made.
// Options may stand anywhere among the operands; "--" ends them.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

// Every option any subcommand knows.
enum corvex_option_id {
    CORVEX_OPT_HELP,
    CORVEX_OPT_VERBOSE,
    CORVEX_OPT_XML,
    CORVEX_OPT_JSON,
    CORVEX_OPT_TABLE,
    CORVEX_OPT_COLOR,
    CORVEX_OPT_NO_CHECK,
    CORVEX_OPT_ENCRYPT,
    CORVEX_OPT_REQUEST,
    CORVEX_OPT_HOST,
    CORVEX_OPT_PORT,
    CORVEX_OPT_USER,
    CORVEX_OPT_TRANSPORT,
    CORVEX_OPT_TYPE,
    CORVEX_OPT_VSLICE,
    CORVEX_OPT_PASSWORD_FILE,
    CORVEX_OPT_PASSWORD_ENV,
    CORVEX_OPT_PASSWORD_COMMAND,
    CORVEX_OPT_PASSWORD_PROMPT,
    CORVEX_OPT_TIMEOUT,
    CORVEX_OPT_MAX_TIME,
    CORVEX_OPT_CACERT,
    CORVEX_OPT_INSECURE,
    CORVEX_OPT_YES,
    CORVEX_OPT_NAMES,
    CORVEX_OPT_WORDS,
    CORVEX_OPT_SERVERS,
    CORVEX_OPT_PARALLEL,
    CORVEX_OPT_ORDERED,
    CORVEX_OPT_RETRIES,
    CORVEX_OPT_VAR,
    CORVEX_OPT_REPORT,
    CORVEX_OPT_REPORT_FILE, // the FILE after "--report junit"
    CORVEX_OPT_CHECK,
    CORVEX_OPT_DRY_RUN,
    CORVEX_OPT_COUNT
};

// What completion offers for an option's value or an operand.
enum corvex_hint {
    CORVEX_HINT_NONE,   // free text
    CORVEX_HINT_FILE,   // a file name
    CORVEX_HINT_WORDS,  // one of the words in the option's choices
    CORVEX_HINT_SERVER, // a profile name
    CORVEX_HINT_API,    // an API name of the catalog
    CORVEX_HINT_PARAM,  // a parameter of the API named before it
    CORVEX_HINT_ENV     // an environment variable
};

struct corvex_option {
    int id;              // CORVEX_OPT_*
    char letter;         // the short form, or 0
    const char *name;    // the long form without "--"
    const char *value;   // the value's placeholder in help, or null for a flag
    int hint;            // CORVEX_HINT_* of the value
    const char *choices; // the words of CORVEX_HINT_WORDS, separated by blanks
    const char *help;    // one line
};

struct corvex_args;

// A subcommand: its name, operands and summary for help, its options, the
// hints of its operands in order (the last one repeats) and what runs it.
struct corvex_command {
    const char *name;
    const char *operands;
    const char *summary;
    std::span<const corvex_option *const> options;
    std::span<const int> operand_hints;
    const char *operand_words; // the words of a CORVEX_HINT_WORDS operand, or null
    const char *more_help;     // paragraphs after the options, or null
    int (*run)(const corvex_args &args);
};

// What the command line says: the options given (the last value of each;
// every --encrypt in encrypt, every --var in vars) and the operands in order.
struct corvex_args {
    const corvex_command *command = nullptr;
    const char *value[CORVEX_OPT_COUNT] = {};
    bool given[CORVEX_OPT_COUNT] = {};
    std::vector<const char *> encrypt;
    std::vector<const char *> vars; // every --var
    std::vector<const char *> operands;

    bool has(int id) const { return given[id]; }
    const char *get(int id) const { return value[id]; }
};

// The subcommands, in the order help lists them.
std::span<const corvex_command> corvex_commands();

// The subcommand called name; null when there is none.
const corvex_command *corvex_command_find(const char *name);

// Read argv (argc arguments) after the subcommand's name, starting at
// first, into args by command's table. Returns 0; 1 after a message on
// standard error naming an unknown option (with the nearest known one) or
// one missing its value or given one it does not take.
int corvex_parse(const corvex_command &command, int argc, char *const argv[], int first,
                 corvex_args &args);

// The help text of a subcommand, and of the program (all subcommands).
std::string corvex_command_help(const corvex_command &command);
std::string corvex_program_help();

// The option of command called by argument ("--name", "--name=value" or
// "-x", the last letter of a group), or null.
const corvex_option *corvex_option_find(const corvex_command &command, const char *argument);

// The whole run of the program; returns the exit status.
int corvex_main(int argc, char *const argv[]);
