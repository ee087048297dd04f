#include "cli_outcome.h"

#include <cstdlib>
#include <cstring>

#include "cli_json.h"
#include "corvex/cx_invoke.h"
#include "vovedi/stab.h"

namespace
{

// A failure result the library makes: how its reason starts, the error
// numbers it comes with (0 ends the list; none listed: any, or none), and
// what it means for the call.
struct library_failure {
    const char *reason;
    int status;
    int errnos[5];
};

// The first matching row counts, so the narrower rows come first.
constexpr library_failure library_failures[] = {
    // Reading the reply failed here, after the server had it.
    {"QSM - Call succeeded, but ", CLI_EXIT_NO_RESULT, {CX_ERR_REPLY_NOMEM, CX_ERR_READ}},
    {"QSM - Can't allocate request XML buffer", CLI_EXIT_NO_RESULT, {CX_ERR_REPLY_NOMEM}},
    {"Parsing error in results: ", CLI_EXIT_NO_RESULT, {CX_ERR_INTERNAL}},
    {"Memory allocation failure", CLI_EXIT_NO_RESULT, {CX_ERR_INTERNAL}},
    {"No elements in response", CLI_EXIT_NO_RESULT, {CX_ERR_RESPONSE}},
    {"No corvex element in response", CLI_EXIT_NO_RESULT, {CX_ERR_RESPONSE}},
    {"No results element in response", CLI_EXIT_NO_RESULT, {CX_ERR_RESPONSE}},
    {"The reply is larger than the limit of ", CLI_EXIT_NO_RESULT, {CX_ERR_RESPONSE}},
    {"The reply needs more memory than the limit of ", CLI_EXIT_NO_RESULT, {CX_ERR_RESPONSE}},
    {"debugging bypassed xml parsing", CLI_EXIT_NO_RESULT, {CX_ERR_INTERNAL, CX_ERR_RESPONSE}},
    {"Unable to allocate memory", CLI_EXIT_NO_RESULT, {12}},
    // The call did not get through, or the server (or the way to it) refused it.
    {"HTTP POST - ", CLI_EXIT_UNREACHED, {CX_ERR_AUTH, CX_ERR_RESPONSE}},
    {"QSM - ", CLI_EXIT_UNREACHED, {CX_ERR_AUTH, CX_ERR_RESPONSE, CX_ERR_CONNECT, CX_ERR_READ}},
    {"Can't connect to host (err=", CLI_EXIT_UNREACHED, {}},
    {"No permission to use 'hostsequiv' authentication", CLI_EXIT_UNREACHED, {1}},
    {"Timeout. Could not read API response.", CLI_EXIT_UNREACHED, {60}},
    {"RPC Error - ", CLI_EXIT_UNREACHED, {CX_ERR_RESPONSE}},
    {"Failed to load cxadmin.dll", CLI_EXIT_UNREACHED, {CX_ERR_RESPONSE}},
    {"Error in RovaInvoke RPC", CLI_EXIT_UNREACHED, {CX_ERR_RESPONSE}},
    {"Unrecognized server authentication style", CLI_EXIT_UNREACHED, {CX_ERR_AUTH}},
    {"The call was cancelled.", CLI_EXIT_UNREACHED, {CX_ERRNO_CANCELLED}},
};

bool errno_fits(const library_failure &row, long number)
{
    if (row.errnos[0] == 0)
        return true;
    for (int listed : row.errnos) {
        if (listed != 0 && listed == number)
            return true;
    }
    return false;
}

const char *attribute(const cx_elem_t *elem, const char *name)
{
    return elem->attributes ? stab_get_default(elem->attributes, name, nullptr) : nullptr;
}

} // namespace

int cli_outcome(const cx_elem_t *result)
{
    if (!result)
        return CLI_EXIT_NO_RESULT;
    // A reply root with more than one child comes back whole.
    if (strcmp(result->name, "results") != 0) {
        if (const cx_elem_t *inner = cx_elem_child_get(result, "results"))
            result = inner;
    }
    const char *status = attribute(result, "status");
    if (status && strcmp(status, "passed") == 0)
        return CLI_EXIT_PASSED;
    const char *reason = attribute(result, "reason");
    const char *number = attribute(result, "errno");
    long error = number ? strtol(number, nullptr, 10) : -1;
    if (!reason)
        return error == CX_ERR_INTERNAL ? CLI_EXIT_NO_RESULT : CLI_EXIT_FAILED;
    for (const library_failure &row : library_failures) {
        if (cli_attr_starts_with(reason, row.reason) && errno_fits(row, error))
            return row.status;
    }
    return CLI_EXIT_FAILED;
}
