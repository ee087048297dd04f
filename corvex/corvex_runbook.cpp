/*
 * Parses a runbook text file line by line into a corvex_runbook, and substitutes ${NAME} variables
 * into text. corvex_runbook_read sorts each non-blank, non-comment line by whether its raw form
 * starts with a blank or tab. Unindented lines go to read_top_line (var or step). Indented lines
 * go to read_step_line, which adds to the last step read, and an expect line is split further by
 * read_expect and find_operator. Each helper returns a message or an empty string, so reading goes
 * past a bad line and reports every one.
 */
#include "corvex_runbook.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace
{

// Strips blanks, tabs and carriage returns from both ends, so CRLF line endings parse like LF
// ones; an empty or all-blank string gives empty.
std::string trim(const std::string &text)
{
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The first word of text, and the rest trimmed.
std::string split_word(const std::string &text, std::string &rest)
{
    // Only blank and tab separate words; with neither, substr(0, npos) makes the whole text the
    // word and rest stays empty, e.g. "create volume-create" gives create and volume-create.
    size_t end = text.find_first_of(" \t");
    rest = end == std::string::npos ? "" : trim(text.substr(end));
    return text.substr(0, end);
}

// strtod stops at the first character it cannot use, so end must reach the terminator: "0.5"
// passes, while "0.5s", "0" and "" fail.
bool read_seconds(const std::string &text, double &seconds)
{
    char *end = nullptr;
    seconds = strtod(text.c_str(), &end);
    return !text.empty() && !*end && seconds > 0 && seconds <= 86400;
}

// Where " OP " stands in an expect line outside brackets and quotes: the
// first operator at the top level.
size_t find_operator(const std::string &text, std::string &op)
{
    // Each operator carries its blanks, so a character such as = inside //a[b=c] is never taken;
    // only a blank at depth zero can start a match.
    static const char *const ops[] = {" == ", " != ", " <= ", " >= ", " = ", " < ", " > ", " ~ "};
    int depth = 0;
    char quote = 0;
    for (size_t k = 0; k < text.size(); k++) {
        char c = text[k];
        // Inside quotes every character is skipped until the same quote closes them, so brackets
        // and operators in a quoted value do not count.
        if (quote) {
            quote = c == quote ? 0 : quote;
            continue;
        }
        if (c == '\'' || c == '"')
            quote = c;
        // Depth is the number of open [ and ( minus closed ones: in //vol[@size = 2] = 2 the first
        // " = " is at depth 1 and is passed over, and the second is returned.
        depth += (c == '[' || c == '(') - (c == ']' || c == ')');
        if (depth != 0 || c != ' ')
            continue;
        for (const char *o : ops) {
            if (text.compare(k, strlen(o), o) == 0) {
                op = trim(o);
                return k;
            }
        }
    }
    return std::string::npos;
}

std::string unquoted(const std::string &value)
{
    // Only one pair of surrounding double quotes comes off: "\"online\"" gives online, while 'x'
    // and a lone quote stay as written.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        return value.substr(1, value.size() - 2);
    return value;
}

// "expect ..." after the word; the message of a mistake, or empty.
std::string read_expect(const std::string &text, corvex_check &check)
{
    std::string rest;
    std::string first = split_word(text, rest);
    if (first == "status") {
        check.kind = CORVEX_CHECK_STATUS;
        // The word after status is the outcome and the rest goes to error, e.g. "failed 13040"
        // gives expected failed and error 13040.
        check.expected = split_word(rest, check.error);
        if (check.expected != "passed" && check.expected != "failed")
            return "expect status passed, or failed [ERRNO]";
        if (check.expected == "passed" && !check.error.empty())
            return "a passed status has no errno";
        return "";
    }
    // For count the word is dropped; otherwise the whole text is parsed, so in "//state = online"
    // the first word is part of the XPath.
    bool count = first == "count";
    std::string body = count ? rest : text;
    size_t at = find_operator(body, check.op);
    if (at == std::string::npos)
        return "expect XPATH OP VALUE, with OP one of = != ~ == < <= > >= between blanks";
    check.xpath = trim(body.substr(0, at));
    // The value begins after the operator and its two blanks: in "//volume-info >= 2" the operator
    // is at 13, so the value starts at 13 + 2 + 2 = 17, giving 2.
    check.expected = unquoted(trim(body.substr(at + check.op.size() + 2)));
    if (check.xpath.empty())
        return "the check names no XPath";
    if (count) {
        check.kind = CORVEX_CHECK_COUNT;
        // A count compares numbers, so the string operators = and ~ are refused, though the kind
        // is already set to COUNT.
        return check.op == "=" || check.op == "~" ? "a count compares with == != < <= > >=" : "";
    }
    check.kind = check.op == "="    ? CORVEX_CHECK_EQUALS
                 : check.op == "!=" ? CORVEX_CHECK_DIFFERS
                 : check.op == "~"  ? CORVEX_CHECK_MATCHES
                                    : CORVEX_CHECK_NUMBER;
    return "";
}

// A line inside a step; the message of a mistake, or empty.
std::string read_step_line(const std::string &line, int number, corvex_step &step)
{
    std::string rest;
    std::string word = split_word(line, rest);
    if (word == "expect") {
        corvex_check check;
        check.line = number;
        std::string problem = read_expect(rest, check);
        // The check is kept even when it has a mistake; the returned message still makes the whole
        // read return 1.
        step.checks.push_back(check);
        return problem;
    }
    if (word == "capture") {
        size_t equals = rest.find('=');
        corvex_capture capture{number, trim(rest.substr(0, equals)), ""};
        if (equals == std::string::npos || capture.name.empty())
            return "capture NAME = XPATH";
        capture.xpath = trim(rest.substr(equals + 1));
        step.captures.push_back(capture);
        return "";
    }
    if (word == "poll") {
        std::string every, each, limit;
        std::istringstream words(rest);
        std::string for_word;
        // Exactly the words every SECONDS for SECONDS are read, and any words after them are
        // ignored: "every 0.5 for 30" sets poll_every 0.5 and poll_for 30.
        if (!(words >> every >> each >> for_word >> limit) || every != "every" ||
            for_word != "for" || !read_seconds(each, step.poll_every) ||
            !read_seconds(limit, step.poll_for))
            return "poll every SECONDS for SECONDS";
        return "";
    }
    if (word == "on-failure") {
        if (rest != "stop" && rest != "continue")
            return "on-failure stop, or on-failure continue";
        step.keep_going = rest == "continue";
        return "";
    }
    // Any other line is a parameter split at its first '=', so the value may contain '=': volume =
    // "${name}" becomes volume=${name}. An empty name (= at 0) is refused.
    size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0)
        return "expected NAME = VALUE, expect, capture, poll or on-failure";
    step.params.push_back(
        {number, trim(line.substr(0, equals)) + "=" + unquoted(trim(line.substr(equals + 1)))});
    return "";
}

// A line at the top: var or step. The message of a mistake, or empty.
std::string read_top_line(const std::string &line, int number, corvex_runbook &book)
{
    std::string rest;
    std::string word = split_word(line, rest);
    if (word == "var") {
        size_t equals = rest.find('=');
        if (equals == std::string::npos || trim(rest.substr(0, equals)).empty())
            return "var NAME = VALUE";
        // A later var of the same name replaces the earlier default.
        book.defaults[trim(rest.substr(0, equals))] = unquoted(trim(rest.substr(equals + 1)));
        return "";
    }
    if (word == "step") {
        corvex_step step;
        step.line = number;
        // The name is the first word and the API the rest, which must be one word: "create
        // volume-create" passes, "create" and "create a b" fail.
        step.name = split_word(rest, step.api);
        if (step.api.empty() || step.api.find_first_of(" \t") != std::string::npos)
            return "step NAME API";
        book.steps.push_back(step);
        return "";
    }
    return "expected \"var NAME = VALUE\" or \"step NAME API\" (a step's lines are indented)";
}

} // namespace

int corvex_runbook_read(const char *path, corvex_runbook &book)
{
    std::ifstream in(path);
    if (!in) {
        fprintf(stderr, "corvex: cannot read the runbook %s: %s\n", path, strerror(errno));
        return 1;
    }
    book.path = path;
    int status = 0, number = 0;
    // number counts every physical line, blank and comment ones too, so messages point at the
    // right line of the file.
    for (std::string raw; std::getline(in, raw);) {
        number++;
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#')
            continue;
        // Indentation is judged on the raw line; the trimmed line is not empty here, so raw[0]
        // exists.
        bool indented = raw[0] == ' ' || raw[0] == '\t';
        std::string problem;
        if (!indented)
            problem = read_top_line(line, number, book);
        else if (book.steps.empty())
            problem = "an indented line before the first step";
        else
            problem = read_step_line(line, number, book.steps.back());
        if (!problem.empty()) {
            fprintf(stderr, "%s:%d: %s\n", path, number, problem.c_str());
            status = 1;
        }
    }
    // "no steps" is reported only when no line had a mistake.
    if (status == 0 && book.steps.empty()) {
        fprintf(stderr, "%s: no steps\n", path);
        status = 1;
    }
    return status;
}

std::vector<std::string> corvex_vars_used(const std::string &text)
{
    std::vector<std::string> names;
    // Each ${ pairs with the next }, without nesting, and an unterminated ${ ends the scan:
    // "${a}-${b}" gives a and b, and "${a" gives nothing.
    for (size_t at = text.find("${"); at != std::string::npos; at = text.find("${", at + 2)) {
        size_t end = text.find('}', at);
        if (end == std::string::npos)
            break;
        names.push_back(text.substr(at + 2, end - at - 2));
    }
    return names;
}

int corvex_vars_apply(const std::string &text, const std::map<std::string, std::string> &vars,
                      std::string &out, std::string *missing, bool keep_missing)
{
    out.clear();
    int status = 0;
    size_t from = 0;
    // from marks the end of what has been copied; each round copies the literal text before ${ and
    // then the value, e.g. "v-${n}" with n=1 gives v-1.
    for (size_t at = text.find("${"); at != std::string::npos; at = text.find("${", from)) {
        size_t end = text.find('}', at);
        if (end == std::string::npos)
            break;
        out.append(text, from, at - from);
        auto found = vars.find(text.substr(at + 2, end - at - 2));
        if (found != vars.end()) {
            out += found->second;
        } else {
            // Only the first missing name is reported, but later names are still replaced and the
            // status stays 1.
            if (!status && missing)
                *missing = text.substr(at + 2, end - at - 2);
            status = 1;
            // With keep_missing the ${NAME} stays in out as written; otherwise it is dropped.
            if (keep_missing)
                out.append(text, at, end + 1 - at);
        }
        from = end + 1;
    }
    // The tail, including any unterminated ${, is copied unchanged.
    out.append(text, from, std::string::npos);
    return status;
}

std::string corvex_check_text(const corvex_check &check)
{
    if (check.kind == CORVEX_CHECK_STATUS)
        return "status " + check.expected + (check.error.empty() ? "" : " " + check.error);
    return std::string(check.kind == CORVEX_CHECK_COUNT ? "count " : "") + check.xpath + " " +
           check.op + " " + check.expected;
}
