/*
 * Runs one reqtool call in script mode and works out its exit status. With the headed print mode,
 * the request is first echoed to standard error. While the call runs, anything the library prints
 * is kept off standard output. The result then goes to standard output as XML or JSON. A failure
 * that happened on the way is explained on standard error, and an unwritable result overrides the
 * status.
 */
#include "reqtool_script.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "corvex/cx_explain.h"
#include "corvex/cx_invoke.h"
#include "cli_json.h"
#include "cli_outcome.h"
#include "cli_stdout.h"
#include "reqtool_options.h"
#include "vovedi/pool.h"

int reqtool_outcome(const cx_elem_t *result)
{
    return cli_outcome(result);
}

void reqtool_explain(const cx_server_t *server, const cx_elem_t *result)
{
    int outcome = reqtool_outcome(result);
    // Passed results and the server's own failed results get no explanation; only failures on the
    // way are explained.
    if (outcome == REQTOOL_EXIT_PASSED || outcome == REQTOOL_EXIT_FAILED)
        return;
    char *text = cx_result_explain(server, result);
    if (text)
        fprintf(stderr, "reqtool: %s\n", text);
    VV_FREE(text);
}

namespace
{

// Write elem as indented XML to out as it is formatted, not built whole
// first; false when it cannot be (errno set).
bool write_xml(FILE *out, const cx_elem_t *elem)
{
    cx_xml_stream_t stream;
    if (!cx_xml_stream_open(&stream, out))
        return false;
    bool written = cx_elem_write_stream(elem, 0, "", &stream);
    // The stream is closed even when writing failed, and the outcome is false if either step
    // failed.
    return cx_xml_stream_close(&stream) && written;
}

} // namespace

int reqtool_script_call(cx_server_t *server, cx_elem_t *api, int print_mode,
                        const reqtool_long_settings &settings)
{
    bool headed = print_mode == REQTOOL_PRINT_HEADED;
    if (headed) {
        fputs("INPUT:\n", stderr);
        if (!write_xml(stderr, api))
            fputs("Memory allocation error in cx_elem_to_string\n", stderr);
        fputs("\n", stderr);
    }
    cx_elem_t *result;
    {
        // While aside lives, the library's printing stays off standard output, so standard output
        // carries only the result written below.
        cli_stdout_aside aside;
        result = cx_server_invoke_elem(server, api);
    }
    if (!result) {
        fputs("Memory allocation error in cx_server_invoke_elem\n", stderr);
        return settings.fail ? REQTOOL_EXIT_NO_RESULT : 0;
    }
    if (headed)
        fputs("OUTPUT:\n", stderr);
    bool written = settings.output == REQTOOL_OUTPUT_JSON ? cli_json_write(stdout, result) == 0
                                                          : write_xml(stdout, result);
    // This is taken before the result is freed; without --fail the status stays 0 unless writing
    // fails.
    int status = settings.fail ? reqtool_outcome(result) : 0;
    reqtool_explain(server, result);
    if (!written) {
        fprintf(stderr, "reqtool: cannot write the result: %s\n", strerror(errno));
        status = REQTOOL_EXIT_USAGE;
    }
    cx_elem_free(result);
    return status;
}
