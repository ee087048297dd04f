// Servers from the profile file.

#include "servers.h"

#include <cstdio>
#include <cstring>

#include "cli_password.h"
#include "cli_profile.h"

std::vector<ServerChoice> LoadServers()
{
    std::vector<cli_profile> profiles;
    cli_profiles_load(profiles);
    std::vector<ServerChoice> servers;
    for (const cli_profile &p : profiles) {
        // The profile's password value becomes passwordFrom, and its transport is mapped to a
        // display connection type.
        servers.push_back(ServerChoice{p.name, p.host, p.port,
                                       ConnectionTypeOfTransport(p.transport), p.user, p.type,
                                       p.password_key, p.password_value});
    }
    return servers;
}

std::string ConnectionTypeOfTransport(const std::string &transport)
{
    // The comparison is exact and case-sensitive. Any other transport, including an empty one,
    // gives "HTTPS".
    if (transport == "http")
        return "HTTP";
    if (transport == "socket")
        return "Socket mode";
    if (transport == "rpc")
        return "DCE/RPC";
    return "HTTPS";
}

bool PasswordFromSource(const ServerChoice &server, std::string &password)
{
    char buffer[cli_password_size] = "";
    // Starting at failure means an empty or unrecognised passwordKey returns false and leaves
    // password untouched.
    int failed = 1;
    const char *from = server.passwordFrom.c_str();
    if (server.passwordKey == "password-file")
        failed = cli_password_from_file(cli_expand_home(server.passwordFrom).c_str(), buffer,
                                        sizeof buffer);
    else if (server.passwordKey == "password-env")
        failed = cli_password_from_environment(from, buffer, sizeof buffer);
    else if (server.passwordKey == "password-command")
        failed = cli_password_from_command(from, buffer, sizeof buffer);
    else if (server.passwordKey == "password")
        failed = snprintf(buffer, sizeof buffer, "%s", from) >= static_cast<int>(sizeof buffer);
    if (!failed)
        password = buffer;
    // The buffer is wiped on every path, whether the call failed or not.
    explicit_bzero(buffer, sizeof buffer);
    return !failed;
}
