// The catalog subcommands (apis, describe) and version.
#include <cstdio>
#include <string>

#include "cli_nearest.h"
#include "cli_catalog.h"
#include "cli_outcome.h"
#include "corvex/cx_version.h"
#include "corvex_commands.h"
#include "corvex_params.h"
#include "catalog/api_catalog.h"

int corvex_run_version(const corvex_args &)
{
    printf("corvex %s\n", CX_VERSION);
    return CLI_EXIT_PASSED;
}

int corvex_run_apis(const corvex_args &args)
{
    // The operands go to cli_catalog_list as an argument array and count; with no operands the
    // count is zero.
    return cli_catalog_list(const_cast<char *const *>(args.operands.data()),
                            static_cast<int>(args.operands.size()));
}

int corvex_run_describe(const corvex_args &args)
{
    if (args.operands.empty()) {
        fputs("corvex describe: name an API\n", stderr);
        return CLI_EXIT_USAGE;
    }
    int status = 0;
    for (size_t k = 0; k < args.operands.size(); k++) {
        if (k)
            printf("\n");
        // nearest stays empty for a name the catalog has, so only unknown names are reported; an
        // unknown name with no suggestion from cli_nearest still goes on to cli_catalog_describe.
        std::string nearest = api_catalog_find(api_catalog, args.operands[k])
                                  ? ""
                                  : cli_nearest(args.operands[k], corvex_api_names());
        if (!nearest.empty()) {
            fprintf(stderr, "corvex: the catalog has no API called \"%s\"; did you mean %s?\n",
                    args.operands[k], nearest.c_str());
            status = 1;
            continue;
        }
        // Each status is ORed in, so a single failing or unknown name leaves the result nonzero
        // even when later names succeed.
        status |= cli_catalog_describe(args.operands[k]);
    }
    return status;
}
