// The result on standard output: indented XML (coloured on a terminal),
// the JSON mapping shared with reqtool, or a table of repeated records.
#pragma once

#include <cstdio>
#include <string>

#include "corvex/cx_elem.h"

enum corvex_format { CORVEX_FORMAT_XML, CORVEX_FORMAT_JSON, CORVEX_FORMAT_TABLE };

// Whether XML to out gets colours: "always", "never", or by default (null
// or "auto") when out is a terminal and NO_COLOR is unset or empty.
bool corvex_want_color(FILE *out, const char *when);

// Write result to out in format. Returns 0; 1 after a message on standard
// error when it cannot be written.
int corvex_print_result(FILE *out, const cx_elem_t *result, int format, bool color);

// The element of result whose children are its repeated records: the
// first one, depth first, with at least one child that has children of
// its own and all of its children of one name. Null when there is none.
const cx_elem_t *corvex_table_records(const cx_elem_t *result);

// A stored attribute value as it reads: character references made characters.
std::string corvex_readable(const char *stored);

// The attribute name of elem as it reads; empty when elem or it is missing.
std::string corvex_attribute_text(const cx_elem_t *elem, const char *name);

// The results element of a reply: result itself, or its results child when
// the reply root held more than one child. Null for null.
const cx_elem_t *corvex_results_of(const cx_elem_t *result);
