/*
 * Reads the servers of a call to many and turns each one into a target. corvex_server_list::open
 * picks the source: standard input, a file (counted up front when it is a regular file), or the
 * profiles whose groups hold the list's name. After that, next hands out one entry at a time,
 * reusing one line buffer. corvex_list_target lays a line's NAME=VALUE options over a copy of the
 * command line's args and resolves them. corvex_password_cache lets servers that share a password
 * source fetch the password once.
 */
#include "corvex_list.h"

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <sys/stat.h>

#include "cli_password.h"
#include "corvex_target.h"

namespace
{

// A profile's groups are whitespace-separated words, and only an exact word matches: group "db" is
// not found in "db2 dbx".
bool in_group(const cli_profile &profile, const std::string &group)
{
    std::istringstream words(profile.groups);
    for (std::string word; words >> word;) {
        if (word == group)
            return true;
    }
    return false;
}

// The servers a regular file lists: its lines that are neither blank nor
// comments, counted in one quick pass.
long count_servers(FILE *file)
{
    long count = 0;
    bool blank = true, comment = false;
    // A line counts when some character other than space, tab or CR comes before its end and the
    // first such character is not '#'. So "  # x" is a comment and "a # x" is a server, just as
    // next() reads them.
    for (int c; (c = getc(file)) != EOF;) {
        if (c == '\n') {
            count += !blank && !comment;
            blank = true;
            comment = false;
        } else if (blank && c == '#') {
            comment = true;
        } else if (c != ' ' && c != '\t' && c != '\r') {
            blank = false;
        }
    }
    // A last line without a newline still counts.
    count += !blank && !comment;
    // Goes back to the start so that next() reads the lines just counted.
    rewind(file);
    return count;
}

// These are the options a list line may set for its own server. Any other option (host, json, ...)
// is refused by corvex_list_target.
bool line_option(int id)
{
    switch (id) {
    case CORVEX_OPT_PORT:
    case CORVEX_OPT_USER:
    case CORVEX_OPT_TRANSPORT:
    case CORVEX_OPT_TYPE:
    case CORVEX_OPT_VSLICE:
    case CORVEX_OPT_PASSWORD_FILE:
    case CORVEX_OPT_PASSWORD_ENV:
    case CORVEX_OPT_PASSWORD_COMMAND:
    case CORVEX_OPT_PASSWORD_PROMPT:
    case CORVEX_OPT_TIMEOUT:
    case CORVEX_OPT_MAX_TIME:
    case CORVEX_OPT_CACERT:
    case CORVEX_OPT_INSECURE:
    case CORVEX_OPT_RETRIES:
        return true;
    default:
        return false;
    }
}

bool is_password_option(int id)
{
    return id == CORVEX_OPT_PASSWORD_FILE || id == CORVEX_OPT_PASSWORD_ENV ||
           id == CORVEX_OPT_PASSWORD_COMMAND || id == CORVEX_OPT_PASSWORD_PROMPT;
}

// The target of a list's line: the command line's options with the line's
// own over them. 1 after a message.
} // namespace

corvex_server_list::~corvex_server_list()
{
    // Standard input is used but not owned, so only a file opened here is closed. buffer_ belongs
    // to getline and is freed whatever the source.
    if (owned_ && file_)
        fclose(file_);
    free(buffer_);
}

int corvex_server_list::open(const char *list, const std::vector<cli_profile> &profiles)
{
    // "-" leaves total_ at -1, because standard input cannot be counted without being consumed.
    if (strcmp(list, "-") == 0) {
        file_ = stdin;
        name_ = "standard input";
        return 0;
    }
    struct stat st;
    // A path that exists wins over a group of the same name.
    if (stat(list, &st) == 0) {
        // The "e" in the mode sets close-on-exec on the descriptor (a glibc extension).
        file_ = fopen(list, "re");
        if (!file_) {
            fprintf(stderr, "corvex: cannot read the list of servers %s: %s\n", list,
                    strerror(errno));
            return 1;
        }
        owned_ = true;
        name_ = list;
        // A pipe or other special file can be read only once, so it stays uncounted and total_
        // stays at -1.
        if (S_ISREG(st.st_mode))
            total_ = count_servers(file_);
        return 0;
    }
    // Every profile whose groups hold the name joins the list, in the order of profiles.
    for (const cli_profile &p : profiles) {
        if (in_group(p, list))
            group_.push_back(p.name);
    }
    if (group_.empty()) {
        fprintf(stderr,
                "corvex: --servers %s is neither a file nor a group of profiles "
                "(\"groups = %s\" in %s)\n",
                list, list, cli_servers_path().c_str());
        return 1;
    }
    name_ = std::string("group ") + list;
    total_ = static_cast<long>(group_.size());
    return 0;
}

bool corvex_server_list::next(corvex_list_entry &entry)
{
    entry.options.clear();
    if (!file_) {
        if (at_ >= group_.size())
            return false;
        // For a group, line is the entry's 1-based place in the group.
        entry.server = group_[at_++];
        entry.line = static_cast<long>(at_);
        return true;
    }
    // getline grows buffer_ as needed and reuses it, so memory follows the longest line.
    while (getline(&buffer_, &size_, file_) >= 0) {
        // Every physical line is counted, skipped or not, so messages name the file's own line
        // number.
        line_++;
        std::istringstream words(buffer_);
        std::string word;
        if (!(words >> word) || word[0] == '#')
            continue;
        entry.server = word;
        entry.line = line_;
        // A word starting with '#' ends the options, because the rest of the line is a comment.
        while (words >> word && word[0] != '#')
            entry.options.push_back(word);
        return true;
    }
    return false;
}

int corvex_list_target(const corvex_list_entry &entry, const corvex_server_list &list,
                       const corvex_args &args, const std::vector<cli_profile> &profiles,
                       corvex_target &target)
{
    // Works on a copy, so one line's options never leak into the next server's.
    corvex_args own = args;
    std::vector<std::string> values;
    values.reserve(entry.options.size()); // the texts stay where own points
    for (const std::string &o : entry.options) {
        size_t equals = o.find('=');
        const corvex_option *option =
            equals == std::string::npos
                ? nullptr
                : corvex_option_find(*args.command, ("--" + o.substr(0, equals)).c_str());
        if (!option || !line_option(option->id)) {
            fprintf(stderr,
                    "corvex: %s:%ld: \"%s\" is not a server's option (port=, user=, "
                    "transport=, timeout=, max-time=, password-env=, ...)\n",
                    list.name().c_str(), entry.line, o.c_str());
            return 1;
        }
        // A line's password source replaces the command line's instead of adding to it. With
        // --password-env=A on the command line and password-file=f on the line, only the file is
        // used.
        if (is_password_option(option->id)) {
            for (int id : {CORVEX_OPT_PASSWORD_FILE, CORVEX_OPT_PASSWORD_ENV,
                           CORVEX_OPT_PASSWORD_COMMAND, CORVEX_OPT_PASSWORD_PROMPT})
                own.given[id] = false;
        }
        values.push_back(o.substr(equals + 1));
        const std::string &v = values.back();
        // For a flag such as insecure, the word decides: insecure=yes sets it, and insecure=no
        // clears a -k given on the command line. An option with a value takes the text after '='
        // as it stands.
        bool yes = v == "yes" || v == "true" || v == "on" || v == "1";
        own.given[option->id] = option->value ? true : yes;
        own.value[option->id] = option->value ? v.c_str() : nullptr;
    }
    if (corvex_target_resolve_in(entry.server.c_str(), own, profiles, target))
        return 1;
    const char *retries = own.get(CORVEX_OPT_RETRIES);
    // When the line gave no retries=, the pointer is still the command line's, so nothing more is
    // done here. Only a line's own count is checked.
    if (!retries || retries == args.get(CORVEX_OPT_RETRIES))
        return 0;
    char *end = nullptr;
    long count = strtol(retries, &end, 10);
    // Refuses empty text, trailing characters, or a count outside 0 to 10. For "3x", end stops at
    // "x"; for "", *retries is zero.
    if (!*retries || *end || count < 0 || count > 10) {
        fprintf(stderr, "corvex: %s:%ld: retries is a whole number from 0 to 10, not \"%s\"\n",
                list.name().c_str(), entry.line, retries);
        return 1;
    }
    target.retries = static_cast<int>(count);
    return 0;
}

int corvex_password_cache::get(const corvex_target &target, std::string &password)
{
    // The key joins the option and its value. Two servers with password-env=A share one entry,
    // while password-env=B is fetched anew.
    std::string source = target.password_key + '\n' + target.password_value;
    for (const auto &[known_source, known_password] : known_) {
        if (known_source == source) {
            password = known_password;
            return 0;
        }
    }
    char buffer[cli_password_size];
    if (corvex_target_password(target, buffer, sizeof buffer))
        return 1;
    password = buffer;
    // The stack copy is wiped once the string holds the password.
    explicit_bzero(buffer, sizeof buffer);
    // At most 64 sources are kept; past that, a new source is fetched each time it is met.
    if (known_.size() < 64)
        known_.emplace_back(source, password);
    return 0;
}
