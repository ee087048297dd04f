/*
 * Builds a corvex_target from a server word, the command-line options and the servers.ini
 * profiles, reads its password, and opens a cx_server_t handle from it. corvex_target_resolve_in
 * layers values in order: the named profile (or a HOST[:PORT] word), then the command-line options
 * over them, then the time options. Port, transport and type are held as text until all layers are
 * applied, so an option can replace a profile value before it is checked. corvex_target_password
 * then reads from the source named by password_key, and corvex_target_open applies the target to a
 * new handle, closing it on any failure.
 */
#include "corvex_target.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli_password.h"
#include "cli_profile.h"

namespace
{

struct named_number {
    const char *name;
    int number;
};

// rpc maps to -1, which resolve turns into the HTTP transport with RPC authentication.
constexpr named_number transports[] = {{"https", CX_TRANSPORT_HTTPS},
                                       {"http", CX_TRANSPORT_HTTP},
                                       {"socket", CX_TRANSPORT_QSM},
                                       {"rpc", -1}};
constexpr named_number types[] = {{"vault", CX_TYPE_VAULT},
                                  {"relay", CX_TYPE_RELAY},
                                  {"sentry", CX_TYPE_SENTRY},
                                  {"fleet", CX_TYPE_FLEET},
                                  {"ring", CX_TYPE_RING}};

// The match is exact and case-sensitive; number is left unchanged when the name is absent.
template <size_t N>
bool lookup(const named_number (&table)[N], const std::string &name, int *number)
{
    for (const named_number &n : table) {
        if (name == n.name) {
            *number = n.number;
            return true;
        }
    }
    return false;
}

// tls is true only for the HTTPS transport. Fleet and sentry types have their own pair of ports,
// and every other type uses 443 or 80.
int default_port(int server_type, bool tls)
{
    switch (server_type) {
    case CX_TYPE_FLEET:
        return tls ? 8488 : 8088;
    case CX_TYPE_SENTRY:
        return tls ? 4093 : 4092;
    default:
        return tls ? 443 : 80;
    }
}

// "8443" gives 8443, while "0", "65536", "80x" and "" are refused and *port is not touched.
bool read_port(const std::string &text, int *port)
{
    char *end = nullptr;
    long value = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || value < 1 || value > 65535)
        return false;
    *port = static_cast<int>(value);
    return true;
}

int bad(const char *what, const std::string &value, const char *expected)
{
    fprintf(stderr, "corvex: %s \"%s\" is not %s\n", what, value.c_str(), expected);
    return 1;
}

// HOST, HOST:PORT, [V6ADDRESS] or [V6ADDRESS]:PORT; a bare IPv6 address
// (more than one colon) is a host.
void split_host_port(const std::string &server, std::string *host, std::string *port)
{
    // "h:8443" gives h and 8443, "[::1]:8443" gives ::1 and 8443, and "fe80::1" has two colons, so
    // all of it is the host and port stays unset.
    size_t colon = server.rfind(':');
    size_t bracket = server[0] == '[' ? server.find(']') : std::string::npos;
    if (bracket != std::string::npos) {
        *host = server.substr(1, bracket - 1);
        if (server.size() > bracket + 1 && server[bracket + 1] == ':')
            *port = server.substr(bracket + 2);
        return;
    }
    *host = server;
    if (colon != std::string::npos && server.find(':') == colon) {
        *host = server.substr(0, colon);
        *port = server.substr(colon + 1);
    }
}

// The profile or the HOST[:PORT] the server word names.
int apply_server(const char *server, const std::vector<cli_profile> &profiles,
                 corvex_target &target, std::string *port, std::string *transport,
                 std::string *type)
{
    // An explicit word wins over CORVEX_SERVER; with neither, or an empty one, the profile named
    // default is looked up.
    const char *wanted = server ? server : getenv("CORVEX_SERVER");
    if (!wanted || !*wanted)
        wanted = "default";
    for (const cli_profile &p : profiles) {
        if (p.name != wanted)
            continue;
        target.label = p.name;
        target.host = p.host;
        *port = p.port;
        *transport = p.transport;
        *type = p.type;
        target.vslice = p.vslice;
        target.user = p.user;
        target.password_key = p.password_key;
        target.password_value = p.password_value;
        target.cacert = p.cacert;
        target.insecure = p.insecure;
        return 0;
    }
    if (!server)
        return 0; // the host may still come from --host
    // A word that names no profile is read as an address and also becomes the label.
    target.label = server;
    split_host_port(server, &target.host, port);
    return 0;
}

// The password options and the profile keys that mean the same.
struct password_option {
    int id;
    const char *key;
};
constexpr password_option password_options[] = {{CORVEX_OPT_PASSWORD_FILE, "password-file"},
                                                {CORVEX_OPT_PASSWORD_ENV, "password-env"},
                                                {CORVEX_OPT_PASSWORD_COMMAND, "password-command"},
                                                {CORVEX_OPT_PASSWORD_PROMPT, "password-prompt"}};

// A password option of the command line over the profile's source.
int apply_password_option(const corvex_args &args, corvex_target &target)
{
    // Each option given overwrites key and value in turn, and more than one is refused after the
    // loop; a single one replaces the profile's source, and a missing argument becomes empty.
    int given = 0;
    for (const password_option &o : password_options) {
        if (!args.has(o.id))
            continue;
        given++;
        target.password_key = o.key;
        target.password_value = args.get(o.id) ? args.get(o.id) : "";
    }
    if (given <= 1)
        return 0;
    fputs("corvex: give one password source, not several\n", stderr);
    return 1;
}

// The connection options and password source of the command line.
int apply_options(const corvex_args &args, corvex_target &target, std::string *port,
                  std::string *transport, std::string *type)
{
    // Each option given overrides the profile; port, transport and type stay text until resolve
    // checks them.
    if (args.has(CORVEX_OPT_HOST))
        target.host = args.get(CORVEX_OPT_HOST);
    if (args.has(CORVEX_OPT_PORT))
        *port = args.get(CORVEX_OPT_PORT);
    if (args.has(CORVEX_OPT_TRANSPORT))
        *transport = args.get(CORVEX_OPT_TRANSPORT);
    if (args.has(CORVEX_OPT_TYPE))
        *type = args.get(CORVEX_OPT_TYPE);
    if (args.has(CORVEX_OPT_VSLICE))
        target.vslice = args.get(CORVEX_OPT_VSLICE);
    if (args.has(CORVEX_OPT_USER))
        target.user = args.get(CORVEX_OPT_USER);
    if (args.has(CORVEX_OPT_CACERT))
        target.cacert = args.get(CORVEX_OPT_CACERT);
    if (args.has(CORVEX_OPT_INSECURE))
        target.insecure = true;
    return apply_password_option(args, target);
}

// --timeout and --max-time.
int apply_times(const corvex_args &args, corvex_target &target)
{
    // --timeout takes whole seconds only: with "1.5" strtol leaves end at the dot, so it fails.
    if (const char *text = args.get(CORVEX_OPT_TIMEOUT)) {
        char *end = nullptr;
        long seconds = strtol(text, &end, 10);
        if (!*text || *end || seconds < 1 || seconds > 86400)
            return bad("--timeout", text, "a whole number of seconds from 1 to 86400");
        target.timeout_seconds = static_cast<int>(seconds);
    }
    if (const char *text = args.get(CORVEX_OPT_MAX_TIME)) {
        char *end = nullptr;
        double seconds = strtod(text, &end);
        if (!*text || *end || !(seconds > 0) || seconds > 86400)
            return bad("--max-time", text, "a number of seconds above 0, at most 86400");
        // Whole milliseconds, rounded up (without libm, which start-up would search for).
        target.max_time_ms = static_cast<int64_t>(seconds * 1000);
        // 0.0015 s gives 1.5 ms, truncated to 1 and raised to 2; 2.5 s gives exactly 2500 and
        // stays.
        if (static_cast<double>(target.max_time_ms) < seconds * 1000)
            target.max_time_ms++;
    }
    return 0;
}

} // namespace

// Loads the profiles, then resolves against them; the _in form takes its profiles from the caller
// instead.
int corvex_target_resolve(const char *server, const corvex_args &args, corvex_target &target)
{
    std::vector<cli_profile> profiles;
    if (cli_profiles_load(profiles))
        return 1;
    return corvex_target_resolve_in(server, args, profiles, target);
}

int corvex_target_resolve_in(const char *server, const corvex_args &args,
                             const std::vector<cli_profile> &profiles, corvex_target &target)
{
    std::string port, transport, type;
    if (apply_server(server, profiles, target, &port, &transport, &type) ||
        apply_options(args, target, &port, &transport, &type) || apply_times(args, target))
        return 1;
    // This also catches a missing default profile when no server word and no --host were given.
    if (target.host.empty()) {
        fprintf(stderr,
                "corvex: no server named%s%s: give one (a profile or HOST[:PORT]) or "
                "a [default] profile in %s\n",
                server ? " " : "", server ? server : "", cli_servers_path().c_str());
        return 1;
    }
    if (target.label.empty())
        target.label = target.host;
    // Without transport text HTTPS is kept; rpc's -1 gives HTTP with RPC authentication, socket
    // gives QSM authentication, and the others use login.
    int number = CX_TRANSPORT_HTTPS;
    if (!transport.empty() && !lookup(transports, transport, &number))
        return bad("the transport", transport, "https, http, socket or rpc");
    target.transport = number < 0 ? CX_TRANSPORT_HTTP : number;
    target.auth_style = number < 0                   ? CX_AUTH_RPC
                        : number == CX_TRANSPORT_QSM ? CX_AUTH_QSM
                                                     : CX_AUTH_LOGIN;
    // With no type text, target.server_type keeps the value it had.
    if (!type.empty() && !lookup(types, type, &target.server_type))
        return bad("the server type", type, "vault, relay, sentry, fleet or ring");
    if (!port.empty() && !read_port(port, &target.port))
        return bad("the port", port, "a number from 1 to 65535");
    if (port.empty() && target.transport == CX_TRANSPORT_QSM) {
        fputs("corvex: socket mode has no default port: give --port\n", stderr);
        return 1;
    }
    // For example, fleet over https with no port gives 8488, and over http or rpc 8088.
    if (port.empty())
        target.port = default_port(target.server_type, target.transport == CX_TRANSPORT_HTTPS);
    return 0;
}

int corvex_target_password(const corvex_target &target, char *password, size_t size)
{
    const std::string &key = target.password_key;
    const char *value = target.password_value.c_str();
    // The buffer is emptied first, so an unknown or empty key returns 0 with an empty password.
    password[0] = '\0';
    if (key == "password-file") {
        // The path passes through cli_check_private before it is read, and a nonzero result stops
        // there.
        if (cli_check_private(value, "the password file"))
            return 1;
        return cli_password_from_file(value, password, size);
    }
    if (key == "password-env")
        return cli_password_from_environment(value, password, size);
    if (key == "password-command")
        return cli_password_from_command(value, password, size);
    if (key == "password-prompt")
        return cli_password_prompt(target.user.c_str(), target.host.c_str(), password, size);
    if (key == "password") {
        // The copy includes the terminator, so the password must be shorter than size: a size of
        // 64 takes at most 63 characters.
        if (target.password_value.size() >= size) {
            fputs("corvex: the password of the profile is too long\n", stderr);
            return 1;
        }
        memcpy(password, value, target.password_value.size() + 1);
    }
    return 0;
}

namespace
{

// Certificate checks for HTTPS: the pin, or the chain.
bool apply_tls(cx_server_t *server, const corvex_target &target, std::string *pin)
{
    *pin = cli_known_key(target.host, target.port);
    // A stored key for host:port wins over both insecure and the chain check; without one,
    // insecure skips checking and otherwise the chain is checked against cacert, or nullptr when
    // cacert is empty.
    if (!pin->empty()) {
        if (cx_server_set_pinned_key(server, pin->c_str()))
            return true;
        fprintf(stderr, "corvex: cannot use the pinned key of %s:%d in %s: %s\n",
                target.host.c_str(), target.port, cli_known_servers_path().c_str(),
                strerror(errno));
        return false;
    }
    if (target.insecure)
        return true;
    if (cx_server_set_tls_verify(server, target.cacert.empty() ? nullptr : target.cacert.c_str()))
        return true;
    fprintf(stderr, "corvex: cannot set up the certificate check: %s\n", strerror(errno));
    return false;
}

} // namespace

cx_server_t *corvex_target_open(const corvex_target &target, const char *password, std::string *pin)
{
    // pin is cleared here, so it is empty unless apply_tls finds a stored key.
    pin->clear();
    cx_server_t *server = cx_server_open(target.host.c_str(), 1, target.vslice.empty() ? 0 : 7);
    if (!server) {
        fprintf(stderr, "corvex: cannot make a handle for %s: %s\n", target.host.c_str(),
                strerror(errno));
        return nullptr;
    }
    cx_server_set_auth_style(server, target.auth_style);
    bool ready = cx_server_set_login(server, target.user.c_str(), password) &&
                 cx_server_set_type(server, target.server_type) &&
                 (target.vslice.empty() || cx_server_set_vslice(server, target.vslice.c_str()));
    // RPC authentication skips transport and port; each later step runs only while ready holds, so
    // the first failing setter stops the rest.
    if (ready && target.auth_style != CX_AUTH_RPC)
        ready = cx_server_set_transport(server, target.transport) &&
                cx_server_set_port(server, target.port);
    // resolve_names is set for QSM whether or not the earlier setters succeeded.
    if (target.auth_style == CX_AUTH_QSM)
        server->resolve_names = 1;
    // Zero timeout_seconds and max_time_ms mean unset and leave the handle's own values.
    if (ready && target.timeout_seconds)
        ready = cx_server_set_timeout(server, target.timeout_seconds);
    if (ready && target.max_time_ms)
        ready = cx_server_set_deadline(server, target.max_time_ms);
    if (!ready)
        fprintf(stderr, "corvex: cannot set up the handle for %s: %s\n", target.host.c_str(),
                strerror(errno));
    // Only HTTPS with login authentication reaches apply_tls, so socket and rpc targets get no
    // certificate check here.
    if (ready && target.transport == CX_TRANSPORT_HTTPS && target.auth_style == CX_AUTH_LOGIN)
        ready = apply_tls(server, target, pin);
    // On failure the handle is closed, so the caller gets either a fully set handle or nullptr.
    if (!ready) {
        cx_server_close(server);
        return nullptr;
    }
    return server;
}
