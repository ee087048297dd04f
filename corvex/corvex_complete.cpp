/*
 * Works out completion candidates for a partial corvex command line: it finds the subcommand,
 * sorts the later words into options, option values and operands, and picks candidates by what the
 * last word must be. corvex_complete then keeps those that begin with the word being typed, plus
 * any ":file" or ":env" marker. The three embedded shell scripts call "corvex completion --words
 * -- WORD ..." and expand the markers with the shell's own file and variable completion.
 * corvex_run_completion either prints those candidates one per line or prints one shell's script.
 */
#include "corvex_complete.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include "cli_outcome.h"
#include "corvex_commands.h"
#include "corvex_params.h"
#include "cli_profile.h"
#include "catalog/api_catalog.h"

namespace
{

using words_t = std::vector<std::string>;

words_t split(const char *text)
{
    words_t words;
    std::istringstream in(text ? text : "");
    // Splits on whitespace; a null choices string yields no words.
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

words_t server_names()
{
    std::vector<cli_profile> profiles;
    words_t names;
    // A profile file that cannot be loaded just offers no server names instead of failing
    // completion.
    if (cli_profiles_load(profiles) == 0) {
        for (const cli_profile &p : profiles)
            names.push_back(p.name);
    }
    return names;
}

bool is_api(const std::string &word)
{
    return api_catalog_find(api_catalog, word.c_str()) != nullptr;
}

// "NAME=" for each input of api; after "NAME=", the values its type
// suggests (true and false for booleans).
words_t param_words(const std::string &api, const std::string &current)
{
    words_t words;
    // With no '=' typed yet, every input parameter is offered as "NAME="; once '=' is typed,
    // values are offered only for a boolean whose name equals the whole text before it, so
    // "force=t" gives force=true and force=false, later narrowed to force=true.
    size_t equals = current.find('=');
    size_t count = 0;
    const api_catalog_rec *params =
        api_catalog_params(api_catalog_find(api_catalog, api.c_str()), &count);
    for (size_t k = 0; k < count; k++) {
        if (api_catalog_param_kind(&params[k]) == API_PARAM_OUTPUT)
            continue;
        // strnlen bounds each name and type by its fixed field size, so a field that fills its
        // buffer without a terminating NUL is still read correctly.
        std::string name(params[k].name, strnlen(params[k].name, API_CATALOG_NAME_SIZE));
        std::string type(params[k].type, strnlen(params[k].type, API_CATALOG_TYPE_SIZE));
        if (equals == std::string::npos)
            words.push_back(name + "=");
        else if (current.compare(0, equals, name) == 0 && type == "boolean")
            words.insert(words.end(), {name + "=true", name + "=false"});
    }
    return words;
}

words_t hint_words(int hint, const char *choices)
{
    switch (hint) {
    case CORVEX_HINT_FILE:
        return {":file"};
    case CORVEX_HINT_ENV:
        return {":env"};
    case CORVEX_HINT_WORDS:
        return split(choices);
    case CORVEX_HINT_SERVER:
        return server_names();
    case CORVEX_HINT_API:
        return corvex_api_names();
    default:
        return {};
    }
}

// The operands of call: [SERVER] API, then parameters of the API.
words_t call_operand_words(const words_t &operands, const std::string &current)
{
    std::string api;
    for (const std::string &o : operands) {
        // Words holding '=' or '@' are never taken for the API; when several operands name APIs,
        // the last one wins.
        if (o.find_first_of("=@") == std::string::npos && is_api(o))
            api = o;
    }
    if (!api.empty())
        return param_words(api, current);
    words_t words = corvex_api_names();
    // Server names are offered only while no operand has been typed, the one place where SERVER
    // may stand before the API.
    if (operands.empty()) {
        words_t servers = server_names();
        words.insert(words.begin(), servers.begin(), servers.end());
    }
    return words;
}

words_t operand_words(const corvex_command &command, const words_t &operands,
                      const std::string &current)
{
    if (strcmp(command.name, "call") == 0)
        return call_operand_words(operands, current);
    if (command.operand_hints.empty())
        return {};
    // The last hint serves every later operand: with hints {SERVER, API} and three operands, the
    // index is min(3, 1) = 1.
    size_t at = std::min(operands.size(), command.operand_hints.size() - 1);
    return hint_words(command.operand_hints[at], command.operand_words);
}

words_t option_words(const corvex_command &command)
{
    words_t words;
    for (const corvex_option *o : command.options)
        words.push_back(std::string("--") + o->name);
    return words;
}

// The API among the operands, for --encrypt's parameter names.
std::string api_among(const words_t &operands)
{
    for (const std::string &o : operands) {
        if (is_api(o))
            return o;
    }
    return "";
}

words_t candidates(const words_t &words)
{
    const std::string &current = words.back();
    // Flags may stand before the command, too.
    size_t at = 0;
    // Leading flags are skipped to find the command word, but never the last word, which is the
    // one being typed.
    while (at + 1 < words.size() && words[at][0] == '-')
        at++;
    if (at + 1 == words.size()) {
        words_t names;
        for (const corvex_command &c : corvex_commands())
            names.push_back(c.name);
        return names;
    }
    const corvex_command *command = corvex_command_find(words[at].c_str());
    if (!command)
        return {};
    words_t operands;
    const corvex_option *wants_value = nullptr;
    bool options_end = false;
    // Stops before the last word, so the word being typed is never counted as an operand.
    for (size_t k = at + 1; k + 1 < words.size(); k++) {
        const std::string &w = words[k];
        const corvex_option *o = options_end ? nullptr : corvex_option_find(*command, w.c_str());
        wants_value = nullptr;
        if (w == "--" && !options_end)
            options_end = true;
        else if (o && o->value && w.find('=') == std::string::npos &&
                 (w[1] == '-' || w.back() == o->letter))
            wants_value = o, k++; // the next word is its value
        else if (!o && (options_end || w[0] != '-'))
            operands.push_back(w);
    }
    // The loop stepped over the word being typed when it is the value.
    if (wants_value && words.size() >= 2) {
        const std::string &last_option = words[words.size() - 2];
        // wants_value can outlive its option when the option was third from last, so it counts
        // only when the option is the word just before the one being typed.
        if (corvex_option_find(*command, last_option.c_str()) == wants_value) {
            if (wants_value->hint == CORVEX_HINT_PARAM)
                return param_words(api_among(operands), "");
            return hint_words(wants_value->hint, wants_value->choices);
        }
    }
    // For "--name=partial", the option's hint values get the "--name=" prefix so they match the
    // typed word; ":file" and ":env" markers stay bare.
    if (!options_end && current.rfind("--", 0) == 0 && current.find('=') != std::string::npos) {
        const corvex_option *o = corvex_option_find(*command, current.c_str());
        words_t values = o ? hint_words(o->hint, o->choices) : words_t();
        std::string prefix = current.substr(0, current.find('=') + 1);
        for (std::string &v : values)
            v = v[0] == ':' ? v : prefix + v;
        return values;
    }
    // An empty current word reads as '\0' here, so it falls through to operands rather than
    // options.
    if (!options_end && current[0] == '-')
        return option_words(*command);
    return operand_words(*command, operands, current);
}

} // namespace

std::vector<std::string> corvex_complete(const std::vector<std::string> &words)
{
    if (words.empty())
        return {};
    words_t found = candidates(words);
    const std::string &current = words.back();
    words_t kept;
    for (const std::string &w : found) {
        // Markers always pass; other words pass when current is their prefix, and an empty current
        // keeps every word.
        if (w[0] == ':' || w.compare(0, current.size(), current) == 0)
            kept.push_back(w);
    }
    return kept;
}

namespace
{

// The bash script cuts the line at the cursor and adds an empty word when the line ends in a
// space. It strips everything up to the last '=' or ':' from each candidate, so the reply fills in
// only the rest of the word. A lone reply ending in '=' gets no trailing space.
constexpr const char bash_script[] =
    R"(# bash completion of corvex: 'source <(corvex completion bash)'
_corvex_complete() {
    local line=${COMP_LINE:0:COMP_POINT} w strip
    local -a words found
    read -ra words <<< "$line"
    [[ -z $line || $line == *[[:space:]] ]] && words+=("")
    local cur=${words[${#words[@]}-1]}
    strip=${cur%"${cur##*[=:]}"}
    local IFS=$'\n'
    found=($(command corvex completion --words -- "${words[@]:1}" 2>/dev/null))
    COMPREPLY=()
    for w in "${found[@]}"; do
        case $w in
        :file) COMPREPLY+=($(compgen -f -- "$cur")); compopt -o filenames 2>/dev/null ;;
        :env) COMPREPLY+=($(compgen -v -- "$cur")) ;;
        *) COMPREPLY+=("${w#"$strip"}") ;;
        esac
    done
    if [[ ${#COMPREPLY[@]} == 1 && ${COMPREPLY[0]} == *= ]]; then
        compopt -o nospace 2>/dev/null
    fi
}
complete -F _corvex_complete corvex
)";

// The zsh script passes the words up to the cursor. Either marker switches to zsh's own file or
// parameter completion. Candidates ending in '=' are added with no suffix, so typing continues
// straight into the value.
constexpr const char zsh_script[] = R"(#compdef corvex
# zsh completion of corvex: 'source <(corvex completion zsh)'
_corvex() {
    local -a found
    found=("${(@f)$(command corvex completion --words -- "${(@)words[2,CURRENT]}" 2>/dev/null)}")
    if (( ${found[(I):file]} )); then _files; return; fi
    if (( ${found[(I):env]} )); then _parameters; return; fi
    compadd -Q -S '' -- ${(M)found:#*=}
    compadd -Q -- ${found:#*=}
}
compdef _corvex corvex
)";

// The fish script uses the tokens before the cursor plus the token being typed; -f turns off
// fish's default file completion unless :file asks for it.
constexpr const char fish_script[] =
    R"(# fish completion of corvex: 'corvex completion fish | source'
function __corvex_complete
    set -l words (commandline -opc) (commandline -ct)
    for w in (command corvex completion --words -- $words[2..-1] 2>/dev/null)
        switch $w
            case :file
                __fish_complete_path (commandline -ct)
            case :env
                set -n
            case '*'
                echo $w
        end
    end
end
complete -c corvex -f -a '(__corvex_complete)'
)";

} // namespace

std::string corvex_completion_script(const std::string &shell)
{
    if (shell == "bash")
        return bash_script;
    if (shell == "zsh")
        return zsh_script;
    if (shell == "fish")
        return fish_script;
    // An unknown shell yields the empty string, which corvex_run_completion reports as a usage
    // error.
    return "";
}

int corvex_run_completion(const corvex_args &args)
{
    // With --words, the operands are the command line after the program's name; with none there is
    // no word being typed, so it is a usage error.
    if (args.has(CORVEX_OPT_WORDS)) {
        std::vector<std::string> words(args.operands.begin(), args.operands.end());
        if (words.empty())
            return CLI_EXIT_USAGE;
        for (const std::string &w : corvex_complete(words))
            printf("%s\n", w.c_str());
        return CLI_EXIT_PASSED;
    }
    // Exactly one operand is accepted; none or several leave the script empty.
    std::string script =
        args.operands.size() == 1 ? corvex_completion_script(args.operands[0]) : "";
    if (script.empty()) {
        fputs("corvex completion: name the shell: bash, zsh or fish\n", stderr);
        return CLI_EXIT_USAGE;
    }
    fputs(script.c_str(), stdout);
    return CLI_EXIT_PASSED;
}
