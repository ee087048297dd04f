// The servers of the profile file that corvex reads (servers.ini in the
// corvex configuration folder), as choices for the connection fields. The
// dialog never stores a password: one comes from the profile's source or
// is typed.
#pragma once

#include <string>
#include <vector>

struct ServerChoice {
    std::string name;
    std::string host;
    std::string port; // empty: the default of the connection type
    std::string connectionType;
    std::string user;
    std::string type;         // server type: vault (or empty), relay, sentry, fleet, ring
    std::string passwordKey;  // "password-env", "password-file", ...; empty: typed
    std::string passwordFrom; // the variable, file or command named
};

// The servers of the profile file, in its order; none when there is no
// file. Lines it does not understand are named on standard error.
std::vector<ServerChoice> LoadServers();

// The connection type of a profile's transport: https (also when not
// given) "HTTPS", http "HTTP", socket "Socket mode", rpc "DCE/RPC".
std::string ConnectionTypeOfTransport(const std::string &transport);

// The password from the server's source (a file, a variable, a command's
// output, or the profile itself). False when it has none but the terminal,
// which the dialog replaces by its password field, or the source fails.
bool PasswordFromSource(const ServerChoice &server, std::string &password);
