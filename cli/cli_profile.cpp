/*
 * Reads the per-user servers.ini into a list of cli_profile records, and keeps the known-servers
 * file of pinned keys; both live in the folder cli_config_dir picks. cli_profiles_load reads the
 * whole file once with read_whole and cuts it into line views over that one buffer. Each line goes
 * to read_line, which opens a profile on a [NAME] header and passes key = value lines to set_key
 * for the last profile opened. The first failing line stops the load, and the buffer is wiped
 * afterwards because it may hold a password. cli_known_key scans the pin file for a "host:port
 * key" line, and cli_known_record rewrites that file through a temporary file and a rename.
 */
#include "cli_profile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "cli_nearest.h"
#include "cli_program.h"

namespace
{

// Every key set_key accepts except var.NAME. read_line suggests the nearest of these for a key it
// does not understand, so a new key belongs both here and in set_key.
constexpr const char *known_keys[] = {"host",
                                      "port",
                                      "transport",
                                      "type",
                                      "vslice",
                                      "user",
                                      "password-prompt",
                                      "password-file",
                                      "password-env",
                                      "password-command",
                                      "password",
                                      "cacert",
                                      "insecure",
                                      "groups"};

// The lines of servers.ini are looked at in place, never copied whole, so
// that a password in it leaves no copies behind in released memory.
std::string_view trimmed(std::string_view text)
{
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    size_t last = text.find_last_not_of(" \t\r");
    // For "  host = a \r", first is 2 and last is 9 (the "a"), so the result is substr(2, 8),
    // which is "host = a". Only blanks, tabs and carriage returns are cut, so CRLF files read the
    // same.
    return text.substr(first, last - first + 1);
}

// Only these four lowercase spellings are true; "Yes", "no" or anything else gives false, so
// "insecure = Yes" leaves insecure off.
bool is_yes(std::string_view value)
{
    return value == "yes" || value == "true" || value == "on" || value == "1";
}

bool is_password_key(std::string_view key)
{
    return key == "password-prompt" || key == "password-file" || key == "password-env" ||
           key == "password-command" || key == "password";
}

// Store key = value in profile; false for an unknown key.
bool set_key(cli_profile &profile, std::string_view key, std::string_view value)
{
    // Each value is a view into the file buffer and is copied into the profile here. A repeated
    // key overwrites the earlier value, except var. keys, which accumulate in order.
    if (key == "host")
        profile.host = value;
    else if (key == "port")
        profile.port = value;
    else if (key == "transport")
        profile.transport = value;
    else if (key == "type")
        profile.type = value;
    else if (key == "vslice")
        profile.vslice = value;
    else if (key == "user")
        profile.user = value;
    else if (key == "cacert")
        profile.cacert = cli_expand_home(std::string(value));
    else if (key == "insecure")
        profile.insecure = is_yes(value);
    else if (key == "groups")
        profile.groups = value;
    else if (key.substr(0, 4) == "var." && key.size() > 4)
        profile.vars.emplace_back(key.substr(4), value);
    else if (is_password_key(key)) {
        // "password-prompt = no" is accepted but changes nothing, so an earlier password source in
        // the section stays.
        if (key == "password-prompt" && !is_yes(value))
            return true;
        // A later password key replaces an earlier one: only the last source in the section is
        // kept, and password_key tells how password_value is to be used.
        profile.password_key = key;
        profile.password_value = value;
        // Only a file path gets "~/" expanded; an environment name, a command or a literal
        // password is kept exactly as written.
        if (key == "password-file")
            profile.password_value = cli_expand_home(profile.password_value);
    } else
        return false;
    return true;
}

// Prints "NAME: PATH:LINE: WHAT" and returns 1, so callers can return its result directly as the
// failing status.
int bad_line(const std::string &path, int line, const std::string &what)
{
    fprintf(stderr, "%s: %s:%d: %s\n", cli_program.name, path.c_str(), line, what.c_str());
    return 1;
}

// One line of servers.ini; 0 or 1 after a message.
int read_line(const std::string &path, int number, std::string_view raw,
              std::vector<cli_profile> &profiles)
{
    std::string_view line = trimmed(raw);
    // Blank lines and lines whose first non-blank character is # or ; are skipped.
    if (line.empty() || line[0] == '#' || line[0] == ';')
        return 0;
    if (line[0] == '[') {
        // The line needs a closing bracket and at least one character inside, so "[]" is refused;
        // "[ ]" passes and gives an empty name after trimming.
        if (line.back() != ']' || line.size() < 3)
            return bad_line(path, number, "a section is [NAME]");
        // Every header starts a new profile, even one with a name used before.
        profiles.push_back(cli_profile());
        profiles.back().name = trimmed(line.substr(1, line.size() - 2));
        return 0;
    }
    // Only the first = splits the line, so a value may itself contain = and a password such as
    // "a=b" stays whole.
    size_t equals = line.find('=');
    if (equals == std::string_view::npos)
        return bad_line(path, number, "expected key = value");
    if (profiles.empty())
        return bad_line(path, number, "a key before the first [SERVER] section");
    std::string_view key = trimmed(line.substr(0, equals));
    // The pair goes into the most recently opened section.
    if (set_key(profiles.back(), key, trimmed(line.substr(equals + 1))))
        return 0;
    // The suggestion list is built only on this error path, and var.NAME is not among its
    // candidates.
    std::vector<std::string> keys(std::begin(known_keys), std::end(known_keys));
    std::string nearest = cli_nearest(std::string(key), keys);
    return bad_line(path, number,
                    "unknown key \"" + std::string(key) + "\"" +
                        (nearest.empty() ? "" : "; did you mean \"" + nearest + "\"?"));
}

// Make path and the folders above it that are missing, private to the user.
void make_folders(const std::string &path)
{
    // The search starts at index 1 so a leading / gives no empty prefix. For
    // /home/u/.config/corvex this makes /home, /home/u and /home/u/.config, then the whole path
    // once find returns npos. Failures such as EEXIST are ignored.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0700);
        if (slash == std::string::npos)
            return;
    }
}

// The whole of the file at path into text, sized once so that no copy of
// it is left behind; a missing file is empty. 0, or 1 after a message.
int read_whole(const std::string &path, std::string &text)
{
    // A missing file returns 0 with text unchanged, which cli_profiles_load reads as no profiles.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        return 0;
    struct stat st;
    // A file of 1 MiB or more, or one whose size cannot be taken, is refused before any read. From
    // here on, fits also serves as the success flag.
    bool fits = fd >= 0 && fstat(fd, &st) == 0 && st.st_size < (1 << 20);
    if (fits)
        text.assign(static_cast<size_t>(st.st_size), '\0');
    size_t used = 0;
    // Reads until the buffer is full, the file ends (n == 0) or a read fails (n < 0, which clears
    // fits). The break skips the loop's increment, so a negative n is never added to used.
    for (ssize_t n = 1; fits && used < text.size() && n > 0; used += static_cast<size_t>(n)) {
        n = read(fd, text.data() + used, text.size() - used);
        fits = n >= 0;
        if (n <= 0)
            break;
    }
    // errno is saved before close can change it.
    int error = errno;
    if (fd >= 0)
        close(fd);
    // If the file shrank after fstat, the text is cut to the bytes actually read.
    text.resize(std::min(used, text.size()));
    if (fits)
        return 0;
    fprintf(stderr, "%s: cannot read %s: %s\n", cli_program.name, path.c_str(),
            fd < 0 ? strerror(error) : "not a file of at most 1 MiB that can be read");
    return 1;
}

} // namespace

// Only an absolute XDG_CONFIG_HOME is used; a relative or empty one falls back to HOME. With HOME
// unset, the result is /.config/corvex.
std::string cli_config_dir()
{
    const char *xdg = getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg == '/')
        return std::string(xdg) + "/corvex";
    const char *home = getenv("HOME");
    return std::string(home ? home : "") + "/.config/corvex";
}

std::string cli_servers_path()
{
    return cli_config_dir() + "/servers.ini";
}

std::string cli_known_servers_path()
{
    return cli_config_dir() + "/known_servers";
}

// With HOME=/home/u, "~/a" becomes "/home/u/a". A bare "~" or "~user/x" is returned unchanged, and
// so is every path when HOME is unset.
std::string cli_expand_home(const std::string &path)
{
    const char *home = getenv("HOME");
    if (path.rfind("~/", 0) == 0 && home)
        return home + path.substr(1);
    return path;
}

// Passes only when no group or other permission bit is set: 0600 and 0400 pass, 0640 fails. A file
// that cannot be stat'ed also fails.
int cli_check_private(const char *path, const char *what)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        fprintf(stderr, "%s: cannot read %s %s: %s\n", cli_program.name, what, path,
                strerror(errno));
        return 1;
    }
    if ((st.st_mode & 077) == 0)
        return 0;
    fprintf(stderr,
            "%s: %s %s holds a password but others may read it (mode %04o).\n"
            "Make it private with:  chmod 600 %s\n",
            cli_program.name, what, path, static_cast<unsigned>(st.st_mode & 07777), path);
    return 1;
}

// Profiles are appended as lines are read, so after a bad line the profiles read before it stay in
// the vector.
int cli_profiles_load(std::vector<cli_profile> &profiles)
{
    std::string path = cli_servers_path();
    std::string text;
    if (read_whole(path, text))
        return 1;
    int number = 0, status = 0;
    std::string_view rest = text;
    while (status == 0 && !rest.empty()) {
        // A last line without a newline runs to the end of the text: find returns npos, and min
        // turns it into rest.size().
        size_t end = std::min(rest.find('\n'), rest.size());
        status = read_line(path, ++number, rest.substr(0, end), profiles);
        // end + 1 steps past the newline; min stops the last line from overrunning, which leaves
        // rest empty and ends the loop.
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    // The buffer is wiped whether or not a line failed, before the early return, because it may
    // hold a literal password.
    cli_wipe(text);
    if (status)
        return status;
    // The file's mode is checked only when some profile keeps its password in the file itself
    // ("password ="); other password sources leave servers.ini free to be readable by others.
    for (const cli_profile &p : profiles) {
        if (p.password_key == "password" && cli_check_private(path.c_str(), "the profile file"))
            return 1;
    }
    return 0;
}

// Lines are "host:port key". The part before the first blank must equal host:port exactly, so
// example.org:443 does not match a line for example.org:4430. A missing file yields no lines and
// an empty result.
std::string cli_known_key(const std::string &host, int port)
{
    std::ifstream in(cli_known_servers_path());
    std::string wanted = host + ":" + std::to_string(port), line;
    while (std::getline(in, line)) {
        size_t blank = line.find(' ');
        if (blank != std::string::npos && line.compare(0, blank, wanted) == 0 &&
            blank == wanted.size())
            return std::string(trimmed(std::string_view(line).substr(blank + 1)));
    }
    return "";
}

// Every line that does not start with "host:port " is kept in order and the new pin is appended,
// so afterwards the host and port have exactly one line.
int cli_known_record(const std::string &host, int port, const std::string &key)
{
    std::string path = cli_known_servers_path();
    // The trailing blank keeps a pin for host:443 from also removing lines for host:4430.
    std::string wanted = host + ":" + std::to_string(port) + " ";
    std::string kept, line;
    {
        std::ifstream in(path);
        while (std::getline(in, line)) {
            if (line.rfind(wanted, 0) != 0)
                kept += line + "\n";
        }
    }
    kept += wanted + key + "\n";
    // The configuration folder is created (mode 0700) in case this is the first pin.
    make_folders(cli_config_dir());
    std::string temporary = path + ".new";
    // The text is written to PATH.new and renamed over the file, so a reader sees either the old
    // list or the whole new one.
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool written =
        fd >= 0 && write(fd, kept.data(), kept.size()) == static_cast<ssize_t>(kept.size());
    // close can report a delayed write failure, so its result counts toward success too.
    if (fd >= 0)
        written = close(fd) == 0 && written;
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "%s: cannot write %s: %s\n", cli_program.name, path.c_str(),
                strerror(errno));
        // The temporary file is removed after a failed write or rename, so it does not linger.
        unlink(temporary.c_str());
        return 1;
    }
    return 0;
}
