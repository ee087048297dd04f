// The servers of one call to many: a file of servers (or standard input),
// one a line, read a line at a time so that a list of any length takes the
// memory of one line; or the profiles of a group of servers.ini.
//
//   # comments and blank lines are skipped
//   storage1                          a profile
//   192.0.2.10:8580 transport=http    HOST[:PORT] with options of its own
//   storage2 timeout=5 user=admin     any connection option without "--"
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cli_profile.h"
#include "corvex_options.h"
#include "corvex_target.h"

// One server of the list: the profile or HOST[:PORT], its own options
// ("NAME=VALUE") and where it stands.
struct corvex_list_entry {
    std::string server;
    std::vector<std::string> options;
    long line = 0;
};

class corvex_server_list
{
  public:
    corvex_server_list() = default;
    corvex_server_list(const corvex_server_list &) = delete;
    corvex_server_list &operator=(const corvex_server_list &) = delete;
    ~corvex_server_list();

    // Open list: "-" (standard input), a file, or the name of a group of
    // profiles. Returns 0; 1 after a message when it is none of them.
    int open(const char *list, const std::vector<cli_profile> &profiles);

    // The next server into entry; false at the end.
    bool next(corvex_list_entry &entry);

    // How many servers the list holds, when that is cheap to know (a group
    // or a regular file, counted once); -1 otherwise.
    long total() const { return total_; }

    // The list's name for messages ("FILE", "standard input", "group NAME").
    const std::string &name() const { return name_; }

  private:
    FILE *file_ = nullptr;
    bool owned_ = false;
    char *buffer_ = nullptr;
    size_t size_ = 0;
    long line_ = 0, total_ = -1;
    std::vector<std::string> group_;
    size_t at_ = 0;
    std::string name_;
};

// The target of a list's line: the options of args with the line's own
// over them, the profiles read already. Returns 0; 1 after a message
// naming the list and line.
int corvex_list_target(const corvex_list_entry &entry, const corvex_server_list &list,
                       const corvex_args &args, const std::vector<cli_profile> &profiles,
                       corvex_target &target);

class corvex_password_cache
{
  public:
    ~corvex_password_cache()
    {
        for (auto &[source, password] : known_)
            cli_wipe(password);
    }
    // The password of target into password, from its source the first
    // time. Returns 0; 1 after a message.
    int get(const corvex_target &target, std::string &password);

  private:
    std::vector<std::pair<std::string, std::string>> known_;
};
