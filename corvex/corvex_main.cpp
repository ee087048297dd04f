// corvex: call the CORAPI of a storage server from the command line, with
// subcommands, server profiles and exit statuses that tell how a call went.
#include "cli_program.h"
#include "corvex_options.h"

int main(int argc, char *argv[])
{
    cli_program = {"corvex", "corvex apis", "corvex call SERVER", '='};
    return corvex_main(argc, argv);
}
