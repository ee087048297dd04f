/*
 * The default words: reqtool's name, its hints, and a blank as the separator.
 */
#include "cli_program.h"

cli_program_words cli_program = {"reqtool", "reqtool --list-apis", "reqtool HOST USER PASSWORD",
                                 ' '};
