/*
 * Builds the API element of a request and sends it. The input mode picks one of three sources for
 * the element: XML in the API operand, XML read whole from standard input, or an API name followed
 * by name/value pairs. In the pairs form, a value in braces becomes an array of "arg" children,
 * and a value starting with '@' is added encrypted. reqtool_build_and_invoke adds the values from
 * the long options and hands script output to reqtool_script_call. Otherwise it prints the input
 * and result as the print mode asks, and when fail is set it turns the result into the exit
 * status. unique_ptr deleters hold elements and buffers until they are handed to the caller.
 */
#include "reqtool_request.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "corvex/cx_invoke.h"
#include "corvex/cx_xml.h"
#include "reqtool_options.h"
#include "reqtool_script.h"
#include "reqtool_inputs.h"
#include "vovedi/pool.h"

namespace
{

// These deleters free elements and text buffers on every early return; release() hands ownership
// to the caller.
struct elem_release {
    void operator()(cx_elem_t *elem) const { cx_elem_free(elem); }
};
using elem_ptr = std::unique_ptr<cx_elem_t, elem_release>;

struct text_release {
    void operator()(char *text) const { VV_FREE(text); }
};
using text_ptr = std::unique_ptr<char, text_release>;

int no_elem(const char *name)
{
    fprintf(stderr, "Error: couldn't create elem %s\n", name);
    return reqtool_status_no_elem;
}

// Values are separated by runs of these characters.
constexpr const char values_separators[] = ", ";

bool is_separator(char c)
{
    // The '\0' test is needed because strchr also finds the string's terminator, which would make
    // the end of the text count as a separator.
    return c != '\0' && strchr(values_separators, c) != nullptr;
}

// Copy a values-array argument into copy (of reqtool_values_size bytes),
// without its closing brace. An argument too long for the copy is cut with a
// warning; a value that the cut falls into is left out rather than sent
// shortened.
void copy_values(char *copy, const char *argument)
{
    // At most reqtool_values_size - 1 bytes are copied, which leaves room for the terminator.
    size_t length = strnlen(argument, reqtool_values_size - 1);
    memcpy(copy, argument, length);
    const char after = argument[length];
    if (after != '\0') {
        fputs("Warning: values array is too long\n", stderr);
        // The cut fell inside a value, so length steps back to just after the last separator,
        // stopping at 1 to keep the leading brace; for example, a cut of "{ab,cdef" after "cd"
        // keeps "{ab,".
        if (!is_separator(after) && after != '}') {
            while (length > 1 && !is_separator(copy[length - 1]))
                length--;
        }
    } else if (length > 1 && copy[length - 1] == '}') {
        // Only an argument that was not cut loses a final '}': "{a,b}" becomes "{a,b".
        length--;
    }
    copy[length] = '\0';
}

// Add one child "arg" per value in values. Only the first value may start
// with '}'; a later one ends the list.
bool add_values(cx_elem_t *array, char *values)
{
    bool first = true;
    for (char *cursor = values;;) {
        // Runs of commas and spaces are skipped, so "a,, b" gives two values and no empty value is
        // ever added.
        cursor += strspn(cursor, values_separators);
        if (*cursor == '\0' || (!first && *cursor == '}'))
            return true;
        char *end = cursor + strcspn(cursor, values_separators);
        // last is read before the separator is overwritten, because after that end always holds
        // '\0'.
        const bool last = *end == '\0';
        *end = '\0';
        if (!cx_elem_child_add_string(array, "arg", cursor))
            return false;
        if (last)
            return true;
        first = false;
        cursor = end + 1;
    }
}

} // namespace

cx_elem_t *reqtool_values_array(const char *name, const char *argument)
{
    elem_ptr array(cx_elem_create(name));
    if (!array) {
        no_elem(name);
        return nullptr;
    }
    char copy[reqtool_values_size];
    copy_values(copy, argument);
    // The first character is skipped (the '{' when called from reqtool_add_pair); an empty copy is
    // passed as it is and adds no child.
    if (!add_values(array.get(), copy[0] ? copy + 1 : copy)) {
        no_elem("arg");
        // The partly filled array is freed by elem_ptr on this return.
        return nullptr;
    }
    return array.release();
}

int reqtool_add_pair(cx_elem_t *api, const char *name, const char *argument)
{
    // Example: "{a,b}" gives a child named name with two "arg" children, "@text" adds "text"
    // through cx_elem_child_add_encrypted, and anything else is added as a plain string.
    if (argument[0] == '{') {
        cx_elem_t *array = reqtool_values_array(name, argument);
        if (!array)
            return reqtool_status_no_elem;
        cx_elem_child_add(api, array);
        return 0;
    }
    cx_elem_t *child = argument[0] == '@'
                           ? cx_elem_child_add_encrypted(api, name, argument + 1, nullptr)
                           : cx_elem_child_add_string(api, name, argument);
    return child ? 0 : no_elem(name);
}

int reqtool_build_from_pairs(char *const operands[], int count, cx_elem_t **api)
{
    *api = nullptr;
    elem_ptr root(cx_elem_create(operands[0]));
    if (!root)
        return no_elem(operands[0]);
    // Pairs start after the API name in operands[0]; the test i + 1 < count leaves out an odd
    // trailing name.
    for (int i = 1; i + 1 < count; i += 2) {
        if (int status = reqtool_add_pair(root.get(), operands[i], operands[i + 1]))
            return status;
    }
    *api = root.release();
    return 0;
}

char *reqtool_read_stream(FILE *in)
{
    // The buffer starts at 512 bytes and doubles, so that a long input is
    // copied a few times in all, not once per 512 bytes.
    size_t size = 512;
    text_ptr buffer(static_cast<char *>(VV_MALLOC(size)));
    if (!buffer) {
        fputs("Unable to allocate memory for buffer\n", stderr);
        return nullptr;
    }
    size_t length = 0;
    int c;
    while ((c = getc(in)) != EOF) {
        // The + 1 keeps a byte free for the terminator that is written after the loop.
        if (length + 1 >= size) {
            // The size <= SIZE_MAX / 2 test keeps 2 * size from wrapping.
            auto *grown = size <= SIZE_MAX / 2
                              ? static_cast<char *>(VV_REALLOC(buffer.get(), 2 * size))
                              : nullptr;
            if (!grown) {
                fputs("Fatal logic error, buffp shouldn't be NULL!\n", stderr);
                return nullptr;
            }
            (void)buffer.release();
            buffer.reset(grown);
            size *= 2;
        }
        buffer.get()[length++] = static_cast<char>(c);
    }
    if (ferror(in)) {
        fprintf(stderr, "Unable to read standard input: %s\n", strerror(errno));
        return nullptr;
    }
    buffer.get()[length] = '\0';
    return buffer.release();
}

char *reqtool_read_stdin(void)
{
    return reqtool_read_stream(stdin);
}

cx_elem_t *cx_request_from_xml(const char *xml)
{
    cx_xml_source_t *source = cx_xml_source_new(xml);
    // The state is created only if the source was; otherwise state stays null, and the single
    // ENOMEM message covers both failures.
    cx_xml_state_t *state = source ? cx_xml_request_state_new() : nullptr;
    cx_elem_t *root = nullptr;
    if (!state) {
        fprintf(stderr, "Parse error: %s\n", strerror(ENOMEM));
    } else {
        cx_xml_request_parse(state, cx_xml_source_read, source);
        // A parse failure is seen through state->error, not through the result of the parse call.
        if (state->error) {
            fprintf(stderr, "Parse error: %s\n", state->error);
        } else if (!(root = cx_xml_take_root(state))) {
            fputs("No elements in API request\n", stderr);
        }
    }
    cx_xml_request_state_free(state);
    cx_xml_source_free(source);
    return root;
}

namespace
{

int build_request(char *const operands[], int count, int input_mode, cx_elem_t **api)
{
    *api = nullptr;
    // -i parses only the API operand; any operands after it are not used here.
    if (input_mode == REQTOOL_INPUT_XML_ARG) {
        *api = cx_request_from_xml(operands[0]);
    } else if (input_mode == REQTOOL_INPUT_XML_STDIN) {
        text_ptr text(reqtool_read_stdin());
        if (text)
            *api = cx_request_from_xml(text.get());
    } else {
        return reqtool_build_from_pairs(operands, count, api);
    }
    // The XML paths return 1 when no element came out; the reader or the parser has already
    // printed why.
    return *api ? 0 : 1;
}

// Print heading and the element written with indentation, then a line
// end, straight to standard output. 0; 1 after a message on standard error
// when standard output cannot be written.
int print_elem(const char *heading, const cx_elem_t *elem)
{
    fputs(heading, stdout);
    cx_xml_stream_t out;
    if (!cx_xml_stream_open(&out, stdout)) {
        fputs("Memory allocation error in cx_elem_to_string\n", stdout);
        return 0;
    }
    bool written = cx_elem_write_stream(elem, 0, "", &out) && cx_xml_stream_write(&out, "\n", 1);
    // The close is evaluated first, so the stream is closed even when writing failed.
    if (cx_xml_stream_close(&out) && written)
        return 0;
    fprintf(stderr, "reqtool: cannot write the result: %s\n", strerror(errno));
    return 1;
}

} // namespace

int reqtool_build_and_invoke(cx_server_t *server, char *const operands[], int count, int print_mode,
                             int input_mode, const reqtool_long_settings *longs)
{
    // Raw tracing is switched on before the request is built and sent.
    if (print_mode == REQTOOL_PRINT_RAW)
        cx_server_set_trace(server, CX_TRACE_RAW);
    cx_elem_t *built;
    if (int status = build_request(operands, count, input_mode, &built))
        return status;
    elem_ptr api(built);
    if (longs && longs->values && reqtool_values_add(api.get(), *longs) != 0)
        return 1;
    if (longs && longs->output != REQTOOL_OUTPUT_PLAIN)
        return reqtool_script_call(server, api.get(), print_mode, *longs);
    // Without fail, the run ends with status 0 whether or not a result came back.
    const bool fail = longs && longs->fail;
    // Without a place to print the result, the call is not made.
    if (print_mode == REQTOOL_PRINT_HEADED && print_elem("INPUT:\n", api.get()) != 0)
        return REQTOOL_EXIT_USAGE;
    elem_ptr result(cx_server_invoke_elem(server, api.get()));
    if (!result) {
        fputs("Memory allocation error in cx_server_invoke_elem\n", stdout);
        return fail ? REQTOOL_EXIT_NO_RESULT : 0;
    }
    // The result is printed before reqtool_explain and reqtool_outcome look at it.
    if (print_elem(print_mode == REQTOOL_PRINT_HEADED ? "OUTPUT:\n" : "", result.get()) != 0)
        return REQTOOL_EXIT_USAGE;
    if (fail)
        reqtool_explain(server, result.get());
    return fail ? reqtool_outcome(result.get()) : 0;
}
