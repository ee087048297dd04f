// The option scanner of reqtool.

#include "reqtool_scan.h"

#include <cstring>

namespace
{

// Take the next letter of the group being scanned, or -1 when there is none
// and the options end here (the argument stays as the first operand, unless
// it was a lone "-" or "--", which only marks the end of the options); 1
// for a long option, which is no group.
int next_group(reqtool_scanner &scanner, int argc, char *const argv[])
{
    if (scanner.group && *++scanner.group)
        return 0;
    scanner.group = nullptr;
    if (scanner.index >= argc)
        return -1;
    const char *argument = argv[scanner.index++];
    if (!argument || (argument[0] != '-' && argument[0] != '/') || strcmp(argument, "/") == 0) {
        scanner.index--;
        return -1;
    }
    if (strcmp(argument, "-") == 0 || strcmp(argument, "--") == 0)
        return -1;
    if (strncmp(argument, "--", 2) == 0) {
        scanner.optarg = argument;
        return 1;
    }
    scanner.group = argument + 1;
    return 0;
}

} // namespace

int reqtool_parse_options(reqtool_scanner &scanner, int argc, char *const argv[],
                          const char *optstring)
{
    scanner.optarg = nullptr;
    if (int next = next_group(scanner, argc, argv))
        return next < 0 ? -1 : REQTOOL_LONG_OPTION;
    const char letter = *scanner.group;
    if (letter == ':')
        return '?';
    const char *option = strchr(optstring, letter);
    if (!option) {
        scanner.group = nullptr;
        return '?';
    }
    if (option[1] != ':')
        return letter;
    // An option with an argument ends the group: the argument is the rest of
    // the group (-p8080) or the next whole argument (-p 8080).
    const char *rest = scanner.group + 1;
    scanner.group = nullptr;
    if (*rest) {
        scanner.optarg = rest;
    } else if (scanner.index < argc && argv[scanner.index]) {
        scanner.optarg = argv[scanner.index++];
    } else {
        return '?';
    }
    return letter;
}
