/*
 * Checks parameter values and attaches them unchanged to a request element. cli_value_refusal
 * walks the bytes one UTF-8 sequence at a time and names the first one that cannot be carried as
 * it is. cli_file_text reads a file into a heap buffer that doubles as needed and, for values,
 * uses that check to stop reading early. add_value runs the check, copies the parameter name into
 * a bounded buffer and adds the child element. cli_value_add and cli_value_add_file are the public
 * entries; the second reads its value through cli_file_text, capped at cli_value_file_limit.
 */
#include "cli_values.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cli_json.h"
#include "cli_program.h"
#include "vovedi/pool.h"

const char *cli_value_refusal(const char *text, size_t length, size_t *at)
{
    // *at is set before every test, so whichever test refuses, it holds the offset of the first
    // byte of the offending sequence.
    for (size_t k = 0; k < length;) {
        *at = k;
        auto c = static_cast<unsigned char>(text[k]);
        // Single bytes are tested before cli_utf8_sequence, so a zero, carriage-return or control
        // byte gets its own message.
        if (c == '\0')
            return "a zero byte, which ends a text";
        if (c == '\r')
            return "a carriage return, which the server would read as a line feed";
        if (c < 0x20 && c != '\t' && c != '\n')
            return "a control character, which XML cannot hold";
        // cli_utf8_sequence returns the byte length of the sequence at k, or 0 when that sequence
        // is refused as not UTF-8; k then advances by whole sequences.
        size_t size = cli_utf8_sequence(text + k, length - k);
        if (size == 0)
            return "not UTF-8 text";
        if (size == 3 && memcmp(text + k, "\xef\xbf", 2) == 0 &&
            (text[k + 2] == '\xbe' || text[k + 2] == '\xbf'))
            return "the start of U+FFFE or U+FFFF, which XML cannot hold";
        k += size;
    }
    return nullptr;
}

namespace
{

// Whether reading may stop early: the bytes from *checked on hold one that
// cannot travel (a sequence cut at the end of what came may yet complete).
bool holds_refused_byte(const char *text, size_t used, size_t *checked, bool at_end)
{
    // Only the bytes from *checked onward are scanned, so each read checks only the new bytes,
    // together with any held-back refused byte.
    size_t at;
    if (!cli_value_refusal(text + *checked, used - *checked, &at)) {
        *checked = used;
        return false;
    }
    *checked += at;
    // A refusal within the last three bytes may be a sequence cut by the read, so reading goes on
    // unless the file has ended. Four or more bytes from the refused byte onward make the refusal
    // final, since a UTF-8 sequence is at most four bytes. *checked stays on the refused byte so
    // that the next call checks it again.
    return at_end || used - *checked >= 4;
}

} // namespace

char *cli_file_text(const char *path, size_t limit, bool values, size_t *length)
{
    *length = 0;
    FILE *in = fopen(path, "rb");
    if (!in) {
        fprintf(stderr, "%s: cannot open %s: %s\n", cli_program.name, path, strerror(errno));
        return nullptr;
    }
    // The buffer starts at 4096 bytes and doubles when full; one byte is always kept free for the
    // closing NUL.
    size_t size = 4096, used = 0, checked = 0;
    char *text = static_cast<char *>(VV_MALLOC(size));
    while (text) {
        used += fread(text + used, 1, size - used - 1, in);
        bool at_end = ferror(in) || feof(in);
        // Stop at the first byte that cannot be sent, or past the limit:
        // a device or a huge file is never read whole.
        if (used > limit || (values && holds_refused_byte(text, used, &checked, at_end)) || at_end)
            break;
        // A read that left room in the buffer loops to read again without growing it.
        if (used + 1 < size)
            continue;
        // Growth stops at SIZE_MAX / 2 so that 2 * size cannot overflow. On failure the old buffer
        // is freed and text becomes null, which ends the loop and is reported below as ENOMEM.
        char *grown =
            size <= SIZE_MAX / 2 ? static_cast<char *>(VV_REALLOC(text, 2 * size)) : nullptr;
        if (!grown)
            VV_FREE(text);
        text = grown;
        size *= 2;
    }
    int error = ferror(in) ? errno : 0;
    fclose(in);
    if (!text || error) {
        fprintf(stderr, "%s: cannot read %s: %s\n", cli_program.name, path,
                strerror(text ? error : ENOMEM));
        VV_FREE(text);
        return nullptr;
    }
    // The limit is checked as data arrives, so a file only needs to pass limit, not reach its end,
    // for it to be refused.
    if (used > limit) {
        fprintf(stderr, "%s: %s is over the limit of %zu bytes\n", cli_program.name, path, limit);
        VV_FREE(text);
        errno = EFBIG;
        return nullptr;
    }
    // With values, the text may stop a few bytes after a refused byte; add_value then finds that
    // byte again and reports it.
    text[used] = '\0';
    *length = used;
    return text;
}

namespace
{

// Add one NAME=VALUE parameter whose value is value (length bytes).
int add_value(cx_elem_t *api, const char *option, const char *argument, size_t name_length,
              const char *value, size_t length)
{
    size_t at;
    // The value is checked before the name, and at is the offset within the value, printed
    // together with the byte found there.
    if (const char *why = cli_value_refusal(value, length, &at)) {
        fprintf(stderr, "%s: %s %s: byte %zu (0x%02x) is %s\n", cli_program.name, option, argument,
                at, static_cast<unsigned char>(value[at]), why);
        fputs("Only such values can be sent as they stand; encode the others, for example in "
              "base64.\n",
              stderr);
        return 1;
    }
    char name[256];
    // The name and its NUL must fit in 256 bytes, so a name of 256 bytes or more is refused.
    if (name_length >= sizeof name) {
        fprintf(stderr, "%s: %s %s: the name is too long\n", cli_program.name, option, argument);
        return 1;
    }
    memcpy(name, argument, name_length);
    name[name_length] = '\0';
    if (!cx_elem_child_add_string(api, name, value)) {
        fprintf(stderr, "Error: couldn't create elem %s\n", name);
        return 1;
    }
    return 0;
}

} // namespace

int cli_value_add(cx_elem_t *api, const char *option, const char *argument, size_t name_length,
                  const char *value, size_t length)
{
    return add_value(api, option, argument, name_length, value, length);
}

int cli_value_add_file(cx_elem_t *api, const char *option, const char *argument, size_t name_length,
                       const char *path)
{
    size_t length;
    char *text = cli_file_text(path, cli_value_file_limit, true, &length);
    // A file that could not be read has already produced its message, so only status 1 is passed
    // on.
    int status = text ? add_value(api, option, argument, name_length, text, length) : 1;
    VV_FREE(text);
    return status;
}
