// reqtool's password sources under their former names: they live in the
// module shared with corvex (cli_password.h); the choice among them by the
// long options is reqtool_password_obtain (reqtool_inputs.h).
#pragma once

#include "cli_password.h"
#include "reqtool_inputs.h"

inline constexpr size_t reqtool_password_size = cli_password_size;

inline int reqtool_password_from_file(const char *path, char *password, size_t size)
{
    return cli_password_from_file(path, password, size);
}

inline int reqtool_password_from_environment(const char *name, char *password, size_t size)
{
    return cli_password_from_environment(name, password, size);
}

inline int reqtool_password_prompt(const char *user, const char *host, char *password, size_t size)
{
    return cli_password_prompt(user, host, password, size);
}
