#include "corvex_list.h"

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <sys/stat.h>

namespace
{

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
    count += !blank && !comment;
    rewind(file);
    return count;
}

} // namespace

corvex_server_list::~corvex_server_list()
{
    if (owned_ && file_)
        fclose(file_);
    free(buffer_);
}

int corvex_server_list::open(const char *list, const std::vector<cli_profile> &profiles)
{
    if (strcmp(list, "-") == 0) {
        file_ = stdin;
        name_ = "standard input";
        return 0;
    }
    struct stat st;
    if (stat(list, &st) == 0) {
        file_ = fopen(list, "re");
        if (!file_) {
            fprintf(stderr, "corvex: cannot read the list of servers %s: %s\n", list,
                    strerror(errno));
            return 1;
        }
        owned_ = true;
        name_ = list;
        if (S_ISREG(st.st_mode))
            total_ = count_servers(file_);
        return 0;
    }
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
        entry.server = group_[at_++];
        entry.line = static_cast<long>(at_);
        return true;
    }
    while (getline(&buffer_, &size_, file_) >= 0) {
        line_++;
        std::istringstream words(buffer_);
        std::string word;
        if (!(words >> word) || word[0] == '#')
            continue;
        entry.server = word;
        entry.line = line_;
        while (words >> word && word[0] != '#')
            entry.options.push_back(word);
        return true;
    }
    return false;
}
