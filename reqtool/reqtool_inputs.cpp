/*
 * Turns the long settings into a password and extra request parameters. reqtool_password_obtain
 * picks the cli_password reader for the chosen source, and reqtool_values_add walks the saved
 * argument vector again to hand each --literal and --value-file NAME=VALUE to the cli_values
 * adders.
 */
#include "reqtool_inputs.h"

#include <cstring>

#include "cli_password.h"
#include "cli_values.h"
#include "reqtool_options.h"

int reqtool_password_obtain(const reqtool_long_settings &settings, const char *user,
                            const char *host, char *password, size_t size)
{
    switch (settings.password_source) {
    case REQTOOL_PASSWORD_FILE:
        return cli_password_from_file(settings.password_from, password, size);
    case REQTOOL_PASSWORD_ENV:
        return cli_password_from_environment(settings.password_from, password, size);
    case REQTOOL_PASSWORD_PROMPT:
        return cli_password_prompt(user, host, password, size);
    default:
        // The operand source and any other value land here: the buffer is left as an empty,
        // terminated string and 0 comes back.
        password[0] = '\0';
        return 0;
    }
}

int reqtool_values_add(cx_elem_t *api, const reqtool_long_settings &settings)
{
    // A fresh scanner walks the whole command line again from the start, so parameters are
    // appended in the order given. Short options are passed over.
    reqtool_scanner scanner;
    int letter;
    while ((letter = reqtool_parse_options(scanner, settings.argc, settings.argv,
                                           reqtool_optstring)) != -1) {
        if (letter != REQTOOL_LONG_OPTION)
            continue;
        const char *argument;
        int id = reqtool_long_take(scanner, settings.argc, settings.argv, &argument);
        if (id == REQTOOL_LONG_LITERAL) {
            // This relies on reqtool_long_scan having refused, through named_value, any value
            // without a name before an '='. The name runs up to the first '=' and the value is
            // everything after it, so --literal a=b=c gives name a and value b=c.
            const char *equals = strchr(argument, '=');
            if (cli_value_add(api, "--literal", argument, static_cast<size_t>(equals - argument),
                              equals + 1, strlen(equals + 1)))
                return 1;
        } else if (id == REQTOOL_LONG_VALUE_FILE) {
            const char *equals = strchr(argument, '=');
            if (cli_value_add_file(api, "--value-file", argument,
                                   static_cast<size_t>(equals - argument), equals + 1))
                return 1;
        }
    }
    return 0;
}
