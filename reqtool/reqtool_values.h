// Parameters taken as they stand (--literal, --value-file): the checks of
// the module shared with corvex (cli_values.h), and the options' reading.
#pragma once

#include "cli_values.h"
#include "reqtool_inputs.h"

inline const char *reqtool_value_refusal(const char *text, size_t length, size_t *at)
{
    return cli_value_refusal(text, length, at);
}

// The largest value a file may give.
constexpr size_t reqtool_value_file_limit = cli_value_file_limit;

inline char *reqtool_file_text(const char *path, size_t limit, size_t *length)
{
    return cli_file_text(path, limit, true, length);
}
