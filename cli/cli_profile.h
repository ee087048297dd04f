// Servers by name: the profile file servers.ini and the known-servers file
// of pinned keys, both in the configuration folder $XDG_CONFIG_HOME/corvex
// (or ~/.config/corvex), read by corvex and meant for the dialog too.
//
// servers.ini holds one section per server; lines are "key = value",
// blank lines and lines starting with "#" or ";" are skipped:
//
//   [storage1]
//   host = 192.0.2.10          # the only key that must be there
//   port = 443                 # default: that of the transport and type
//   transport = https          # https (default), http, socket, rpc
//   type = vault               # vault (default), relay, sentry, fleet, ring
//   vslice = vs0
//   user = admin
//   password-prompt = yes      # one of the password sources:
//   password-file = ~/.config/corvex/storage1.pw   (mode 0600)
//   password-env = STORAGE1_PASSWORD
//   password-command = pass show storage1
//   password = secret          # only when servers.ini itself is mode 0600
//   cacert = /etc/corvex/ca.pem
//   insecure = no
//   groups = lab east          # groups the profile belongs to, for many at once
//   var.pool = pool0           # a runbook variable for this server
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

// Overwrite the bytes of a text that held a secret.
inline void cli_wipe(std::string &text)
{
    explicit_bzero(text.data(), text.size());
}

struct cli_profile {
    std::string name;
    std::string host;
    std::string port, transport, type, vslice, user;
    std::string password_key; // the password key given ("password-file", ...), or empty
    std::string password_value;
    std::string cacert;
    std::string groups; // the names of its groups, separated by blanks
    std::vector<std::pair<std::string, std::string>> vars; // var.NAME = VALUE
    bool insecure = false;

    cli_profile() = default;
    cli_profile(const cli_profile &) = default;
    cli_profile &operator=(const cli_profile &) = default;
    ~cli_profile() { cli_wipe(password_value); }
};

// The configuration folder, without a trailing "/".
std::string cli_config_dir();

// The path of servers.ini and of the known-servers file.
std::string cli_servers_path();
std::string cli_known_servers_path();

// "~/" at the start of path made the home folder.
std::string cli_expand_home(const std::string &path);

// Read servers.ini into profiles; a missing file is an empty list. Returns
// 0; 1 after a "FILE:LINE: ..." message on standard error for a line that
// is not understood (an unknown key names the nearest known one), and for
// a password kept in a file that others may read.
int cli_profiles_load(std::vector<cli_profile> &profiles);

// The pinned key (64 hex digits) of host and port in the known-servers
// file, or an empty text.
std::string cli_known_key(const std::string &host, int port);

// Record key as the pin of host and port, replacing an earlier one.
// Returns 0; 1 after a message when the file cannot be written.
int cli_known_record(const std::string &host, int port, const std::string &key);

// Whether path may hold a secret: readable and writable by its owner only.
// Returns 0; 1 after a message saying how to make it so.
int cli_check_private(const char *path, const char *what);
