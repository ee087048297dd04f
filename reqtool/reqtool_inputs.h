// Where reqtool's password and its values taken as they stand come from:
// the long options read into the settings.
#pragma once

#include <cstddef>

#include "corvex/cx_elem.h"
#include "reqtool_long.h"

// The password from the source settings name into password (size bytes):
// the first line of a file, an environment variable, or the terminal; an
// empty password for the operand, which the caller passes itself.
int reqtool_password_obtain(const reqtool_long_settings &settings, const char *user,
                            const char *host, char *password, size_t size);

// Append the --literal NAME=VALUE (VALUE as it is: "@" and "{" are not
// read) and --value-file NAME=FILE (the bytes of FILE) parameters of the
// command line in settings to api, in the order given. Returns 0; 1 after a
// message on standard error naming the option when a file cannot be read, a
// value cannot travel as it is, or memory runs out (api may then hold some
// of the parameters).
int reqtool_values_add(cx_elem_t *api, const reqtool_long_settings &settings);
