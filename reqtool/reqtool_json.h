// The JSON mapping of results (--json), shared with corvex: see cli_json.h.
#pragma once

#include "cli_json.h"

inline int reqtool_json_write(FILE *out, const cx_elem_t *elem)
{
    return cli_json_write(out, elem);
}
