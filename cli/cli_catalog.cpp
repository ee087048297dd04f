/*
 * Lists and describes the APIs of the shipped catalog for the command line. The list function
 * walks every header with api_catalog_first and api_catalog_next, turns its name into a display
 * name in a 65-byte buffer, and prints the name if any pattern matches. The describe function
 * looks an API up by display or catalog name, then prints its inputs, its outputs, and a call line
 * built from its required inputs. Program and command words in the messages come from cli_program.
 */
#include "cli_catalog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fnmatch.h>
#include <strings.h>

#include "catalog/api_catalog.h"
#include "cli_program.h"

namespace
{

// Room for any display name of the catalog's 64-byte fields.
constexpr size_t name_size = API_CATALOG_NAME_SIZE + 1;

bool case_blind_part(const char *name, const char *part)
{
    // Checks for a case-blind substring at each position. An empty part matches every name,
    // including an empty one, through the final return; for example, "VERSION" matches
    // "system-get-version".
    size_t length = strlen(part);
    for (const char *p = name; *p; p++) {
        if (strncasecmp(p, part, length) == 0)
            return true;
    }
    return length == 0;
}

bool matches(const char *name, const char *pattern)
{
    // A pattern with a glob character must match the whole display name, ignoring case; any other
    // pattern matches as a substring.
    if (strpbrk(pattern, "*?["))
        return fnmatch(pattern, name, FNM_CASEFOLD) == 0;
    return case_blind_part(name, pattern);
}

const char *kind_text(const api_catalog_rec *param)
{
    // Outputs give an empty string; print_params calls this only for inputs.
    switch (api_catalog_param_kind(param)) {
    case API_PARAM_REQUIRED:
        return "required";
    case API_PARAM_OPTIONAL:
        return "optional";
    default:
        return "";
    }
}

// Print the inputs or the outputs of an API in aligned columns.
void print_params(const api_catalog_rec *params, size_t count, bool outputs)
{
    int name_width = 0, type_width = 0;
    size_t shown = 0;
    // The first pass only measures column widths over the chosen kind. strnlen and the %.64s
    // precisions keep reads inside fields that may lack a terminator.
    for (size_t k = 0; k < count; k++) {
        if ((api_catalog_param_kind(&params[k]) == API_PARAM_OUTPUT) != outputs)
            continue;
        name_width = std::max(name_width, static_cast<int>(strnlen(params[k].name, 64)));
        type_width = std::max(type_width, static_cast<int>(strnlen(params[k].type, 64)));
        shown++;
    }
    printf("%s:%s\n", outputs ? "Outputs" : "Inputs", shown ? "" : " none");
    for (size_t k = 0; k < count; k++) {
        const api_catalog_rec &p = params[k];
        if ((api_catalog_param_kind(&p) == API_PARAM_OUTPUT) != outputs)
            continue;
        if (outputs)
            printf("  %-*.64s  %.64s\n", name_width, p.name, p.type);
        else
            printf("  %-*.64s  %-*.64s  %s%s\n", name_width, p.name, type_width, p.type,
                   kind_text(&p), p.attribute == API_ATTR_PASSWORD ? ", password" : "");
    }
}

} // namespace

int cli_catalog_list(char *const patterns[], int count)
{
    int shown = 0;
    for (const api_catalog_rec *api = api_catalog_first(api_catalog); api;
         api = api_catalog_next(api)) {
        char name[name_size];
        api_catalog_record_display_name(api, name, sizeof name);
        // With no patterns every API is listed; otherwise one matching pattern is enough.
        bool wanted = count == 0;
        for (int k = 0; k < count && !wanted; k++)
            wanted = matches(name, patterns[k]);
        if (wanted) {
            puts(name);
            shown++;
        }
    }
    // Exit status 1 means no name was printed, with the pattern quoted when there was only one.
    if (shown > 0)
        return 0;
    if (count == 1)
        fprintf(stderr, "%s: no API name matches \"%s\"\n", cli_program.name, patterns[0]);
    else
        fprintf(stderr, "%s: no API name matches the patterns\n", cli_program.name);
    fprintf(stderr, "%s alone lists every name.\n", cli_program.list_command);
    return 1;
}

int cli_catalog_describe(const char *name)
{
    const api_catalog_rec *api = api_catalog_find(api_catalog, name);
    if (!api) {
        fprintf(stderr, "%s: the catalog has no API called \"%s\"\n", cli_program.name, name);
        fprintf(stderr, "%s %s lists the names holding that word.\n", cli_program.list_command,
                name);
        return 1;
    }
    char display[name_size];
    api_catalog_record_display_name(api, display, sizeof display);
    printf("%s (%.64s)\n", display, api->name);
    size_t count = 0;
    const api_catalog_rec *params = api_catalog_params(api, &count);
    print_params(params, count, false);
    print_params(params, count, true);
    printf("Call:\n  %s %s", cli_program.call_command, display);
    // The call line names only required inputs, each written as name, separator, VALUE. Optional
    // inputs and outputs are left out.
    for (size_t k = 0; k < count; k++) {
        if (api_catalog_param_kind(&params[k]) == API_PARAM_REQUIRED)
            printf(" %.64s%cVALUE", params[k].name, cli_program.pair_separator);
    }
    printf("\n");
    return 0;
}
