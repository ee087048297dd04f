/*
 * Turns NAME=VALUE and NAME@FILE operands into child elements of an API request, and checks them
 * against the API catalog. A dotted path with optional [N] indices is walked segment by segment
 * through step, which reuses an existing child or makes the next one, so several parameters can
 * fill one nested structure. The leaf is added as a plain, file-read or encrypted value.
 * corvex_request_read instead takes a whole request from an XML file.
 */
#include "corvex_params.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "cli_nearest.h"
#include "cli_values.h"
#include "corvex/cx_xml.h"
#include "corvex_options.h"
#include "catalog/api_catalog.h"
#include "vovedi/pool.h"

namespace
{

// Where the path of a parameter ends: at the first "=" or "@".
size_t path_length(const char *param)
{
    // The path ends at the first '=' or '@', so a value may hold more of either: "a.b=x=y" gives
    // path "a.b" and value "x=y".
    return strcspn(param, "=@");
}

// The first name of a parameter's path.
std::string first_name(const char *param)
{
    // The top-level name used for catalog checks: "a.b[2].c=1" gives "a".
    return std::string(param, strcspn(param, "=@.["));
}

// The index-th (from 1) child of parent called name, or the last one when
// index is 0; *count receives how many there are.
cx_elem_t *child_named(cx_elem_t *parent, const std::string &name, long index, long *count)
{
    cx_elem_t *found = nullptr;
    *count = 0;
    for (cx_elem_t *c = parent->first_child; c; c = c->next_sibling) {
        if (name != c->name)
            continue;
        ++*count;
        // With index 0 every match overwrites found, so the last one is kept.
        if (index == 0 || *count == index)
            found = c;
    }
    return found;
}

int bad_param(const char *param, const char *why)
{
    fprintf(stderr, "corvex: parameter %s: %s\n", param, why);
    return 1;
}

// The element one segment ("A" or "A[N]") of a path stands for under
// parent, made when it is the next one; null after a message.
cx_elem_t *step(cx_elem_t *parent, const char *param, const std::string &segment)
{
    size_t bracket = segment.find('[');
    std::string name = segment.substr(0, bracket);
    long index = 0;
    if (bracket != std::string::npos) {
        char *end = nullptr;
        // The index must be a number from 1 followed only by "]"; "[0]", "[x]" and "[2]x" are
        // refused.
        index = strtol(segment.c_str() + bracket + 1, &end, 10);
        if (index < 1 || strcmp(end, "]") != 0) {
            bad_param(param, "an index is [N] with N from 1");
            return nullptr;
        }
    }
    if (name.empty()) {
        bad_param(param, "a name in the path is empty");
        return nullptr;
    }
    long count = 0;
    if (cx_elem_t *found = child_named(parent, name, index, &count))
        return found;
    // A missing element may only be the next one: with two "item" children, "item[3]" makes a
    // third but "item[5]" is refused; index 0 with none present makes the first.
    if (index > count + 1) {
        bad_param(param, "give the elements of a repeated structure in order, from [1]");
        return nullptr;
    }
    cx_elem_t *made = cx_elem_create(name.c_str());
    if (!made || !cx_elem_child_add(parent, made)) {
        cx_elem_free(made);
        bad_param(param, "out of memory");
        return nullptr;
    }
    return made;
}

bool encrypted(const std::string &path, const std::vector<const char *> &encrypt)
{
    for (const char *name : encrypt) {
        if (path == name)
            return true;
    }
    return false;
}

// Add one parameter to api; 0 or 1 after a message.
int add_param(cx_elem_t *api, const char *param, const std::vector<const char *> &encrypt)
{
    size_t length = path_length(param);
    if (param[length] == '\0')
        return bad_param(param, "give NAME=VALUE or NAME@FILE");
    std::string path(param, length);
    cx_elem_t *parent = api;
    size_t start = 0;
    // Every segment but the last is stepped into; as step reuses children, "a.x=1" and "a.y=2"
    // fill the same a element.
    for (size_t dot; (dot = path.find('.', start)) != std::string::npos; start = dot + 1) {
        parent = step(parent, param, path.substr(start, dot - start));
        if (!parent)
            return 1;
    }
    const char *leaf = param + start;
    size_t leaf_length = length - start;
    // Refuses an empty leaf, as in "a.=1", and an indexed one.
    if (leaf_length == 0 || memchr(leaf, '[', leaf_length))
        return bad_param(param, "the last name of a path is a plain NAME");
    // An @FILE value goes to cli_value_add_file before the --encrypt names are looked at.
    if (param[length] == '@')
        return cli_value_add_file(parent, "parameter", leaf, leaf_length, param + length + 1);
    const char *value = param + length + 1;
    // The whole path is compared, indices included, so --encrypt must name it as written, e.g.
    // "a[2].pw".
    if (!encrypted(path, encrypt))
        return cli_value_add(parent, "parameter", leaf, leaf_length, value, strlen(value));
    std::string name(leaf, leaf_length);
    if (!cx_elem_child_add_encrypted(parent, name.c_str(), value, nullptr))
        return bad_param(param, "the value cannot be encrypted");
    return 0;
}

std::string display_name(const api_catalog_rec *rec)
{
    char name[API_CATALOG_NAME_SIZE + 1];
    api_catalog_record_display_name(rec, name, sizeof name);
    return name;
}

std::string field(const char *text, size_t size)
{
    // A fixed-size catalog field is read up to its first NUL or its full size, whichever comes
    // first.
    return std::string(text, strnlen(text, size));
}

} // namespace

cx_elem_t *corvex_params_build(const char *api, std::span<const char *const> params,
                               const std::vector<const char *> &encrypt)
{
    cx_elem_t *root = cx_elem_create(api);
    if (!root) {
        fprintf(stderr, "corvex: cannot make the element %s\n", api);
        return nullptr;
    }
    // The partly built root is freed, so the caller gets null after the message.
    if (corvex_params_add(root, params, encrypt)) {
        cx_elem_free(root);
        return nullptr;
    }
    return root;
}

int corvex_params_add(cx_elem_t *api, std::span<const char *const> params,
                      const std::vector<const char *> &encrypt)
{
    // Stops at the first failing parameter; those added before it stay in api.
    for (const char *param : params) {
        if (add_param(api, param, encrypt))
            return 1;
    }
    return 0;
}

cx_elem_t *corvex_request_read(const char *path)
{
    size_t length = 0;
    char *text = cli_file_text(strcmp(path, "-") == 0 ? "/dev/stdin" : path, cli_value_file_limit,
                               false, &length);
    // Each stage runs only when the one before succeeded, so later stages and the frees may see
    // null.
    cx_xml_source_t *source = text ? cx_xml_source_new(text) : nullptr;
    cx_xml_state_t *state = source ? cx_xml_request_state_new() : nullptr;
    cx_elem_t *root = nullptr;
    if (text && !state)
        fputs("corvex: out of memory reading the request\n", stderr);
    if (state) {
        // A parse error, an empty document and a found root are told apart; std::swap moves the
        // root out and leaves null in the state before it is freed.
        cx_xml_request_parse(state, cx_xml_source_read, source);
        if (state->error)
            fprintf(stderr, "corvex: the request in %s is not XML: %s\n", path, state->error);
        else if (!state->stack[0].element)
            fprintf(stderr, "corvex: the request in %s holds no element\n", path);
        else
            std::swap(root, state->stack[0].element);
    }
    cx_xml_request_state_free(state);
    cx_xml_source_free(source);
    VV_FREE(text);
    return root;
}

bool corvex_api_known(const char *api)
{
    if (api_catalog_find(api_catalog, api))
        return true;
    std::string nearest = cli_nearest(api, corvex_api_names());
    fprintf(stderr, "corvex: the catalog has no API called \"%s\"", api);
    if (!nearest.empty())
        fprintf(stderr, "; did you mean %s?", nearest.c_str());
    fprintf(stderr, "\n'corvex apis WORD' lists the names holding a word; --no-check sends "
                    "it anyway.\n");
    return false;
}

std::vector<std::string> corvex_api_names()
{
    std::vector<std::string> names;
    for (const api_catalog_rec *api = api_catalog_first(api_catalog); api;
         api = api_catalog_next(api))
        names.push_back(display_name(api));
    return names;
}

std::vector<std::string> corvex_input_names(const char *api)
{
    std::vector<std::string> names;
    size_t count = 0;
    const api_catalog_rec *params = api_catalog_params(api_catalog_find(api_catalog, api), &count);
    for (size_t k = 0; k < count; k++) {
        // Every parameter that is not an output counts as an input.
        if (api_catalog_param_kind(&params[k]) != API_PARAM_OUTPUT)
            names.push_back(field(params[k].name, API_CATALOG_NAME_SIZE));
    }
    return names;
}

int corvex_params_check(const char *api, std::span<const char *const> params,
                        const std::vector<const char *> &encrypt)
{
    if (!corvex_api_known(api))
        return 1;
    const api_catalog_rec *rec = api_catalog_find(api_catalog, api);
    std::vector<std::string> inputs = corvex_input_names(api);
    std::vector<std::string> given;
    int status = 0;
    // Only the first name of each path is checked; status keeps going so every problem is reported
    // in one run.
    for (const char *param : params) {
        std::string name = first_name(param);
        given.push_back(name);
        if (std::find(inputs.begin(), inputs.end(), name) != inputs.end())
            continue;
        std::string nearest = cli_nearest(name, inputs);
        fprintf(stderr, "corvex: %s has no input called \"%s\"", display_name(rec).c_str(),
                name.c_str());
        if (!nearest.empty())
            fprintf(stderr, "; did you mean %s?", nearest.c_str());
        fputs("\n", stderr);
        status = 1;
    }
    size_t count = 0;
    const api_catalog_rec *records = api_catalog_params(rec, &count);
    for (size_t k = 0; k < count; k++) {
        std::string name = field(records[k].name, API_CATALOG_NAME_SIZE);
        // A required input counts as given when any path starts with its name, e.g. "a.b=1"
        // supplies a.
        if (api_catalog_param_kind(&records[k]) != API_PARAM_REQUIRED ||
            std::find(given.begin(), given.end(), name) != given.end())
            continue;
        fprintf(stderr, "corvex: %s needs the input %s (%s)\n", display_name(rec).c_str(),
                name.c_str(), field(records[k].type, API_CATALOG_TYPE_SIZE).c_str());
        status = 1;
    }
    for (const char *name : encrypt) {
        bool found = false;
        for (const char *param : params)
            found = found || std::string(param, path_length(param)) == name;
        if (!found) {
            fprintf(stderr, "corvex: --encrypt %s names no parameter given\n", name);
            status = 1;
        }
    }
    if (status)
        fprintf(stderr, "'corvex describe %s' shows its inputs; --no-check sends it anyway.\n",
                display_name(rec).c_str());
    return status;
}
