// Parameters taken as they stand, from the command line or from a file:
// the programs promise the server reads back exactly those bytes, so a
// value XML cannot carry unchanged is refused rather than sent altered.
#pragma once

#include <cstddef>

#include "corvex/cx_elem.h"

// Why length bytes of text cannot travel in a request as they are: null
// when they can (well-formed UTF-8 without control characters other than
// tab and line feed), otherwise a description naming the first byte that
// cannot (its offset in *at). A carriage return is refused too: the
// server's XML parser would read it as a line feed.
const char *cli_value_refusal(const char *text, size_t length, size_t *at);

// The largest value a file may give: a server takes no larger request.
constexpr size_t cli_value_file_limit = size_t{16} << 20;

// The file at path as a NUL-terminated text of *length bytes, which the
// caller releases with VV_FREE; null after a message on standard error
// naming the file when it cannot be read (errno tells why), holds more than
// limit bytes (EFBIG), or memory runs out. With values, reading stops at the
// first byte that cannot travel (see cli_value_refusal): the text then ends a
// few bytes after it, so that a device such as /dev/zero is refused at once.
char *cli_file_text(const char *path, size_t limit, bool values, size_t *length);

// Append the parameter named by the first name_length bytes of argument
// (the command-line text, named in messages with option) with the value
// (length bytes) to api. Returns 0; 1 after a message on standard error
// when the value cannot travel as it is, the name is too long or memory
// runs out.
int cli_value_add(cx_elem_t *api, const char *option, const char *argument, size_t name_length,
                  const char *value, size_t length);

// As cli_value_add with the file at path as the value (at most
// cli_value_file_limit bytes); 1 after a message naming the file when it
// cannot be read or is too large.
int cli_value_add_file(cx_elem_t *api, const char *option, const char *argument, size_t name_length,
                       const char *path);
