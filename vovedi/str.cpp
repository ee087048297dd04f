// Dynamic strings, splitting and replacing at regular expressions, XML escaping.

#include "vovedi/str.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string.h>
#include <regex.h>

#include "vovedi/log.h"
#include "vovedi/pool.h"

namespace
{

// str_vappend first makes sure the buffer can hold this many characters plus a NUL, so short
// output needs only one vsnprintf pass.
constexpr size_t first_format_size = 4096;
// Used when str_split gets no pattern: a run of spaces and tabs counts as one separator, so "a
// \tb" splits into "a" and "b".
constexpr const char *default_separator = "([ \t]+)";

// Compiles pattern as an extended, case-insensitive expression and frees it
// at the end of the scope; a pattern that does not compile is logged.
class compiled_pattern
{
  public:
    explicit compiled_pattern(const char *pattern)
    {
        int rc = regcomp(&re_, pattern, REG_EXTENDED | REG_ICASE);
        if (rc != 0) {
            char why[256];
            regerror(rc, &re_, why, sizeof why);
            log_report(LOG_LEVEL_ERROR, "regcomp failed: %d: %s\n", rc, why);
            return;
        }
        ok_ = true;
    }
    ~compiled_pattern()
    {
        // Only a pattern that regcomp accepted is freed; ok_ stays false after a failed compile.
        if (ok_)
            regfree(&re_);
    }
    compiled_pattern(const compiled_pattern &) = delete;
    compiled_pattern &operator=(const compiled_pattern &) = delete;
    bool ok() const { return ok_; }

    // Find the next non-empty match in text[from..]. Empty matches separate
    // nothing and are searched past, so callers always advance.
    bool find(const char *text, size_t from, int flags, size_t *start, size_t *end) const
    {
        size_t length = strlen(text);
        for (size_t at = from; at <= length;) {
            regmatch_t m[1];
            m[0].rm_so = static_cast<regoff_t>(at);
            m[0].rm_eo = static_cast<regoff_t>(length);
            // REG_STARTEND makes regexec search only text[at..length] and report offsets from the
            // start of text; REG_NOTBOL stops ^ from matching at a later start, so it anchors only
            // at the true beginning.
            if (regexec(&re_, text, 1, m, flags | REG_STARTEND | (at > 0 ? REG_NOTBOL : 0)) != 0)
                return false;
            if (m[0].rm_eo > m[0].rm_so) {
                *start = static_cast<size_t>(m[0].rm_so);
                *end = static_cast<size_t>(m[0].rm_eo);
                return true;
            }
            // After an empty match at p the search restarts at p + 1; the pattern "x*" on "ab"
            // matches empty at 0, 1 and 2, and find gives up once at passes the end.
            at = static_cast<size_t>(m[0].rm_so) + 1;
        }
        return false;
    }

  private:
    regex_t re_{};
    bool ok_ = false;
};

// Copies n bytes from from as a new piece; if the append fails, the copy is freed here, so the
// caller only has to free the array.
bool append_piece(array_t *pieces, const char *from, size_t n)
{
    char *piece = str_ndup(from, n);
    if (!piece)
        return false;
    if (array_append(pieces, piece) != VV_TABLE_OK) {
        VV_FREE(piece);
        return false;
    }
    return true;
}

// Size the buffer must double to so that `needed` more bytes fit after `used`.
size_t doubled_size(size_t size, size_t used, size_t needed)
{
    // Doubles until the room after used, less one byte for the NUL, exceeds needed: size 4097,
    // used 4000, needed 200 gives room 96, then 8194 with room 4193. Returns 0 rather than
    // overflow.
    while (size - used - 1 <= needed) {
        if (size > SIZE_MAX / 2)
            return 0;
        size *= 2;
    }
    return size;
}

void drop_buffer(char **buffer, size_t *size)
{
    VV_FREE(*buffer);
    *buffer = nullptr;
    *size = 0;
}

} // namespace

void str_ensure(char **buffer, size_t *size, size_t n)
{
    // A buffer already larger than n characters is left alone and never shrinks. A fresh buffer
    // comes from calloc, so it starts as an empty string that can be appended to.
    if (*buffer && n < *size)
        return;
    char *grown = *buffer ? static_cast<char *>(VV_REALLOC(*buffer, n + 1))
                          : static_cast<char *>(VV_CALLOC(n + 1));
    if (!grown) {
        // On failure the old buffer is freed as well and *buffer becomes null, which is what
        // callers test.
        drop_buffer(buffer, size);
        return;
    }
    *buffer = grown;
    *size = n + 1;
}

char *str_vappend(char **buffer, size_t *size, const char *format, va_list args)
{
    // Appending starts at the current NUL, so an existing buffer must hold a string; a null buffer
    // is created empty.
    str_ensure(buffer, size, first_format_size);
    if (!*buffer)
        return nullptr;
    size_t used = strlen(*buffer);
    for (;;) {
        size_t room = *size - used - 1;
        va_list again;
        va_copy(again, args);
        // vsnprintf consumes a va_list, so each attempt formats from a fresh copy of args; when it
        // truncates, it still returns the full length wanted.
        int n = vsnprintf(*buffer + used, room + 1, format, again);
        va_end(again);
        if (n < 0) {
            // A format the C library cannot render would never fit.
            drop_buffer(buffer, size);
            errno = EINVAL;
            return nullptr;
        }
        // Only output strictly shorter than the room is accepted; otherwise the buffer grows and
        // the loop formats again.
        if (static_cast<size_t>(n) < room)
            return *buffer;
        size_t grown_size = doubled_size(*size, used, static_cast<size_t>(n));
        char *grown = grown_size ? static_cast<char *>(VV_REALLOC(*buffer, grown_size)) : nullptr;
        if (!grown) {
            log_nomem("str_vappend realloc");
            drop_buffer(buffer, size);
            errno = ENOMEM;
            return nullptr;
        }
        // The failed attempt left truncated text after used; cutting it off restores the string as
        // it was before the call.
        grown[used] = '\0';
        *buffer = grown;
        *size = grown_size;
    }
}

char *str_append_printf(char **buffer, size_t *size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char *result = str_vappend(buffer, size, format, args);
    va_end(args);
    return result;
}

// Starting from a null buffer makes the result a new allocation that the caller owns.
char *str_vprintf(const char *format, va_list args)
{
    char *buffer = nullptr;
    size_t size = 0;
    return str_vappend(&buffer, &size, format, args);
}

char *str_printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char *result = str_vprintf(format, args);
    va_end(args);
    return result;
}

// Copies exactly n bytes, so text must have n readable bytes; embedded NULs are copied, and the
// result is always terminated at n.
char *str_ndup(const char *text, size_t n)
{
    auto *copy = static_cast<char *>(VV_MALLOC(n + 1));
    if (!copy) {
        errno = ENOMEM;
        return nullptr;
    }
    memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

// The argument list ends at the first null. One pass measures and a second copies, so there is a
// single allocation: ("a", "bc", nullptr) allocates 4 bytes.
char *str_concat(const char *first, ...)
{
    size_t total = 0;
    va_list args;
    va_start(args, first);
    for (const char *t = first; t; t = va_arg(args, const char *))
        total += strlen(t);
    va_end(args);
    auto *joined = static_cast<char *>(VV_MALLOC(total + 1));
    if (!joined) {
        errno = ENOMEM;
        return nullptr;
    }
    char *at = joined;
    va_start(args, first);
    for (const char *t = first; t; t = va_arg(args, const char *)) {
        size_t n = strlen(t);
        memcpy(at, t, n);
        at += n;
    }
    va_end(args);
    *at = '\0';
    return joined;
}

// With maximum > 0 at most maximum pieces come out, and the last one holds the rest: "a b c" with
// maximum 2 gives "a" and "b c". The match is extended and case-insensitive.
array_t *str_split(const char *text, const char *pattern, int maximum)
{
    if (!text) {
        errno = EINVAL;
        return nullptr;
    }
    array_t *pieces = array_new(pool_release);
    if (!pieces)
        return nullptr;
    compiled_pattern re(pattern ? pattern : default_separator);
    if (!re.ok()) {
        array_free(pieces);
        errno = EINVAL;
        return nullptr;
    }
    size_t at = 0, start, end;
    if (re.find(text, 0, 0, &start, &end) && start == 0)
        at = end; // leading separators give no piece
    // With maximum 1 this loop stops at once, so everything after any leading separators becomes
    // one piece.
    while ((maximum <= 0 || array_count(pieces) < maximum - 1) &&
           re.find(text, at, 0, &start, &end)) {
        if (!append_piece(pieces, text + at, start - at))
            goto fail;
        at = end;
    }
    // A separator at the very end leaves text[at] at the NUL, so there is no empty trailing piece;
    // an empty text yields an empty array.
    if (text[at] && !append_piece(pieces, text + at, strlen(text + at)))
        goto fail;
    return pieces;
// The compiled pattern is freed by its destructor on every return path, this one included.
fail:
    array_free(pieces);
    errno = ENOMEM;
    return nullptr;
}

char *str_replace(const char *text, const char *pattern, const char *replacement)
{
    if (!text || !pattern || !replacement) {
        errno = EINVAL;
        return nullptr;
    }
    compiled_pattern re(pattern);
    if (!re.ok()) {
        errno = EINVAL;
        return nullptr;
    }
    size_t size = 0;
    char *result = nullptr;
    // A zeroed starting buffer gives str_append_printf an empty string to append to.
    str_ensure(&result, &size, 9);
    size_t at = 0, start, end;
    // With REG_NOTBOL and REG_NOTEOL, ^ and $ never match here. Each match is swapped for the
    // replacement text as given: "a1b22c" with "[0-9]+" and "#" gives "a#b#c".
    while (result && re.find(text, at, REG_NOTBOL | REG_NOTEOL, &start, &end)) {
        str_append_printf(&result, &size, "%.*s%s", static_cast<int>(start - at), text + at,
                          replacement);
        at = end;
    }
    if (result && text[at])
        str_append_printf(&result, &size, "%s", text + at);
    // A failed append frees the result and leaves it null, which ends the loop; the failure is
    // reported as ENOMEM.
    if (!result)
        errno = ENOMEM;
    return result;
}

void str_free_secret(char *text)
{
    if (!text)
        return;
    // Zeroes the text before its memory goes back to the allocator; explicit_bzero is not dropped
    // as a dead store the way a memset before free can be.
    explicit_bzero(text, strlen(text));
    VV_FREE(text);
}

// Each entry pairs a character with its reference and that reference's length without the NUL.
const xml_entity_t xml_entities[XML_ENTITY_COUNT] = {
    {'&', "&amp;", 5}, {'"', "&quot;", 6}, {'\'', "&apos;", 6}, {'<', "&lt;", 4}, {'>', "&gt;", 4}};

const xml_entity_t *xml_entity_for(char c)
{
    for (const xml_entity_t &e : xml_entities) {
        if (e.character == c)
            return &e;
    }
    return nullptr;
}

const xml_entity_t *xml_entity_at(const char *text)
{
    if (!text || *text != '&')
        return nullptr;
    for (const xml_entity_t &e : xml_entities) {
        // Only the reference's length is compared, so "&lt;b" matches '<' and the caller can step
        // length bytes past it.
        if (strncmp(text, e.reference, e.length) == 0)
            return &e;
    }
    return nullptr;
}

char *xml_escape(const char *text)
{
    if (!text) {
        errno = EINVAL;
        return nullptr;
    }
    // The first pass sizes the output exactly, so the second writes with no bounds checks: "a<b"
    // needs 1 + 4 + 1 = 6 bytes plus the NUL.
    size_t n = 0;
    for (const char *p = text; *p; p++) {
        const xml_entity_t *e = xml_entity_for(*p);
        n += e ? e->length : 1;
    }
    auto *escaped = static_cast<char *>(VV_MALLOC(n + 1));
    if (!escaped) {
        errno = ENOMEM;
        return nullptr;
    }
    char *out = escaped;
    for (const char *p = text; *p; p++) {
        if (const xml_entity_t *e = xml_entity_for(*p)) {
            memcpy(out, e->reference, e->length);
            out += e->length;
        } else {
            *out++ = *p;
        }
    }
    *out = '\0';
    return escaped;
}
