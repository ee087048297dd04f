// corvex servers: the profiles of servers.ini.
#include <cstdio>

#include "cli_outcome.h"
#include "cli_profile.h"
#include "corvex_commands.h"

// With the names option only profile names are printed, one per line; otherwise each profile
// prints a row of name, address, user and password source, with "-" for an empty user or source.
int corvex_run_servers(const corvex_args &args)
{
    std::vector<cli_profile> profiles;
    if (cli_profiles_load(profiles))
        return 1;
    for (const cli_profile &p : profiles) {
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
    // An empty list still returns 0, and the hint goes to stderr only without the names option.
    if (profiles.empty() && !args.has(CORVEX_OPT_NAMES))
        fprintf(stderr, "corvex: no servers in %s (see corvex(1) for its format)\n",
                cli_servers_path().c_str());
    return 0;
}
