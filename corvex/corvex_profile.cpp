/*
 * Reads the user's server profiles from an INI-style servers.ini, keeps the known_servers list of
 * host:port keys, and prints the profiles for the servers command. The config folder comes from
 * XDG_CONFIG_HOME when it is absolute, else from HOME, and every path here is built from it.
 * Loading goes line by line through read_line, which opens a profile at each [NAME] section and
 * hands each key to set_key. A plain password in the file makes the file's mode matter.
 * known_servers is rewritten in full through a temporary file on each record.
 */
#include "corvex_profile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "corvex_commands.h"
#include "corvex_options.h"

namespace
{

// The keys a profile accepts, used only to suggest the nearest name when a line holds an unknown
// key.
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
                                      "insecure"};

std::string trimmed(const std::string &text)
{
    // Spaces, tabs and carriage returns are trimmed, so a file with CRLF line ends reads the same
    // as one with LF.
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return "";
    size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

bool is_yes(const std::string &value)
{
    // Only these four exact lowercase words count as yes; "Yes" or "y" count as no.
    return value == "yes" || value == "true" || value == "on" || value == "1";
}

bool is_password_key(const std::string &key)
{
    // The five ways of giving a password share one slot in the profile, so the last of them in a
    // section wins.
    return key == "password-prompt" || key == "password-file" || key == "password-env" ||
           key == "password-command" || key == "password";
}

// Store key = value in profile; false for an unknown key.
bool set_key(corvex_profile &profile, const std::string &key, const std::string &value)
{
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
        profile.cacert = corvex_expand_home(value);
    else if (key == "insecure")
        profile.insecure = is_yes(value);
    else if (is_password_key(key)) {
        // "password-prompt = no" is accepted but changes nothing, so an earlier password key in
        // the same section stays.
        if (key == "password-prompt" && !is_yes(value))
            return true;
        profile.password_key = key;
        // Only a file path gets "~/" expanded; a literal password, variable name or command is
        // stored as written.
        profile.password_value = key == "password-file" ? corvex_expand_home(value) : value;
    } else
        return false;
    return true;
}

int bad_line(const std::string &path, int line, const std::string &what)
{
    // Messages take the form "corvex: PATH:LINE: what", for example "corvex:
    // /home/u/.config/corvex/servers.ini:7: expected key = value".
    fprintf(stderr, "corvex: %s:%d: %s\n", path.c_str(), line, what.c_str());
    // Returns 1 so callers can return its result directly as their failure status.
    return 1;
}

// One line of servers.ini; 0 or 1 after a message.
int read_line(const std::string &path, int number, const std::string &raw,
              std::vector<corvex_profile> &profiles)
{
    std::string line = trimmed(raw);
    // Blank lines and lines starting with # or ; are comments.
    if (line.empty() || line[0] == '#' || line[0] == ';')
        return 0;
    if (line[0] == '[') {
        // "[]" has size 2 and is refused, so a section needs at least one character between the
        // brackets, though "[ ]" passes and trims to an empty name.
        if (line.back() != ']' || line.size() < 3)
            return bad_line(path, number, "a section is [NAME]");
        profiles.push_back(corvex_profile());
        // Later key lines go to this newest profile through profiles.back(); a repeated section
        // name makes a second profile.
        profiles.back().name = trimmed(line.substr(1, line.size() - 2));
        return 0;
    }
    // The first "=" splits key from value, so a value may itself hold "=".
    size_t equals = line.find('=');
    if (equals == std::string::npos)
        return bad_line(path, number, "expected key = value");
    // Checked after the "=" test, so a line without "=" is reported that way even before any
    // section.
    if (profiles.empty())
        return bad_line(path, number, "a key before the first [SERVER] section");
    std::string key = trimmed(line.substr(0, equals));
    std::string value = trimmed(line.substr(equals + 1));
    if (set_key(profiles.back(), key, value))
        return 0;
    std::vector<std::string> keys(std::begin(known_keys), std::end(known_keys));
    // Suggests a known key only when corvex_nearest finds one close enough; otherwise the message
    // ends after the key.
    std::string nearest = corvex_nearest(key, keys);
    return bad_line(path, number,
                    "unknown key \"" + key + "\"" +
                        (nearest.empty() ? "" : "; did you mean \"" + nearest + "\"?"));
}

// Make path and the folders above it that are missing, private to the user.
void make_folders(const std::string &path)
{
    // The search starts at 1 so the leading "/" of an absolute path does not make an empty prefix;
    // for "/h/u/.config/corvex" mkdir runs on "/h", "/h/u", "/h/u/.config" and then the whole path
    // once find returns npos.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        // The result of mkdir is not looked at, so folders that exist already are passed over;
        // mode 0700 applies only to folders made here.
        mkdir(path.substr(0, slash).c_str(), 0700);
        if (slash == std::string::npos)
            return;
    }
}

} // namespace

std::string corvex_config_dir()
{
    const char *xdg = getenv("XDG_CONFIG_HOME");
    // A relative or empty XDG_CONFIG_HOME is not used and HOME decides instead.
    if (xdg && *xdg == '/')
        return std::string(xdg) + "/corvex";
    const char *home = getenv("HOME");
    // With HOME unset the folder becomes "/.config/corvex".
    return std::string(home ? home : "") + "/.config/corvex";
}

std::string corvex_servers_path()
{
    return corvex_config_dir() + "/servers.ini";
}

std::string corvex_known_servers_path()
{
    return corvex_config_dir() + "/known_servers";
}

std::string corvex_expand_home(const std::string &path)
{
    const char *home = getenv("HOME");
    // Only a leading "~/" is expanded: "~/ca.pem" becomes HOME + "/ca.pem", while "~other/x" and a
    // "~" inside the path stay as they are.
    if (path.rfind("~/", 0) == 0 && home)
        return home + path.substr(1);
    return path;
}

int corvex_check_private(const char *path, const char *what)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        fprintf(stderr, "corvex: cannot read %s %s: %s\n", what, path, strerror(errno));
        return 1;
    }
    // Any group or other permission bit (mask 077) fails the check, so 0600 and 0400 pass and 0640
    // does not.
    if ((st.st_mode & 077) == 0)
        return 0;
    fprintf(stderr,
            "corvex: %s %s holds a password but others may read it (mode %04o).\n"
            "Make it private with:  chmod 600 %s\n",
            what, path, static_cast<unsigned>(st.st_mode & 07777), path);
    return 1;
}

int corvex_profiles_load(std::vector<corvex_profile> &profiles)
{
    std::string path = corvex_servers_path();
    std::ifstream in(path);
    // A missing or unreadable servers.ini is not an error: the run goes on with no profiles.
    if (!in)
        return 0;
    std::string line;
    int number = 0, status = 0;
    // Stops at the first bad line, so one message is printed per load and profiles keeps the
    // sections read before it.
    while (status == 0 && std::getline(in, line))
        status = read_line(path, ++number, line, profiles);
    if (status)
        return status;
    for (const corvex_profile &p : profiles) {
        // The mode check runs only when some profile stores a literal password; the first failure
        // ends the loop.
        if (p.password_key == "password" && corvex_check_private(path.c_str(), "the profile file"))
            return 1;
    }
    return 0;
}

std::string corvex_known_key(const std::string &host, int port)
{
    std::ifstream in(corvex_known_servers_path());
    // known_servers lines read "HOST:PORT KEY", for example "db1:443 ABC".
    std::string wanted = host + ":" + std::to_string(port), line;
    while (std::getline(in, line)) {
        size_t blank = line.find(' ');
        // The key before the blank must equal host:port exactly, so looking for "db1:443" does not
        // match a line for "db1:4430".
        if (blank != std::string::npos && line.compare(0, blank, wanted) == 0 &&
            blank == wanted.size())
            return trimmed(line.substr(blank + 1));
    }
    // An unknown server, or no known_servers file, gives an empty key.
    return "";
}

int corvex_known_record(const std::string &host, int port, const std::string &key)
{
    std::string path = corvex_known_servers_path();
    std::string wanted = host + ":" + std::to_string(port) + " ";
    std::string kept, line;
    {
        std::ifstream in(path);
        while (std::getline(in, line)) {
            // Every line for this host:port is dropped and a single new one is added at the end,
            // so recording a server again replaces its key.
            if (line.rfind(wanted, 0) != 0)
                kept += line + "\n";
        }
    }
    kept += wanted + key + "\n";
    // The config folder may not exist yet when the first server is recorded.
    make_folders(corvex_config_dir());
    std::string temporary = path + ".new";
    // The new content goes to "known_servers.new" first; rename then puts it in place in one step,
    // so the old file stays whole if the write fails.
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool written =
        fd >= 0 && write(fd, kept.data(), kept.size()) == static_cast<ssize_t>(kept.size());
    // close can also report a write error, so its result joins the success flag.
    if (fd >= 0)
        written = close(fd) == 0 && written;
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "corvex: cannot write %s: %s\n", path.c_str(), strerror(errno));
        // The temporary file is removed on any failure so a later run starts from the old list.
        unlink(temporary.c_str());
        return 1;
    }
    return 0;
}

int corvex_run_servers(const corvex_args &args)
{
    std::vector<corvex_profile> profiles;
    // A bad servers.ini has already printed its message, so only the exit status is left to give.
    if (corvex_profiles_load(profiles))
        return 1;
    for (const corvex_profile &p : profiles) {
        // With the names option each profile prints just its name, one per line, suitable for
        // other commands to read.
        if (args.has(CORVEX_OPT_NAMES)) {
            printf("%s\n", p.name.c_str());
            continue;
        }
        std::string where = (p.transport.empty() ? "https" : p.transport) + "://" + p.host +
                            (p.port.empty() ? "" : ":" + p.port);
        printf("%-16s %-32s %-12s %s\n", p.name.c_str(), where.c_str(),
               p.user.empty() ? "-" : p.user.c_str(),
               p.password_key.empty() ? "-" : p.password_key.c_str());
    }
    // The note about an empty list goes to standard error and is left out in names mode, so that
    // output stays empty.
    if (profiles.empty() && !args.has(CORVEX_OPT_NAMES))
        fprintf(stderr, "corvex: no servers in %s (see corvex(1) for its format)\n",
                corvex_servers_path().c_str());
    return 0;
}
