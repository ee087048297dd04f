/*
 * Prints a reply element as XML, JSON or a table, and helps read reply attributes.
 * corvex_print_result picks cli_json_write, write_table or write_xml by format. write_xml either
 * streams the element, or renders it to a string that colored paints with ANSI escapes.
 * write_table lays out the records found by corvex_table_records, or falls back to NAME/VALUE
 * pairs of the result's children.
 */
#include "corvex_output.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli_json.h"
#include "corvex/cx_xml_sink.h"
#include "vovedi/pool.h"
#include "vovedi/stab.h"

namespace
{

// Blue for tag names and brackets, cyan for attribute names, green for quoted values; color_off
// after each tag leaves element text uncoloured.
constexpr const char color_tag[] = "\033[34m", color_attr[] = "\033[36m",
                     color_value[] = "\033[32m", color_off[] = "\033[0m";

// The indented XML with its tag names, attribute names and values coloured.
std::string colored(const char *xml)
{
    std::string out;
    bool in_tag = false, in_value = false, in_name = false;
    // '<' opens a tag in its name, a space in the name turns to attribute colour, a quote starts a
    // value and the next quote ends it, and '>' or "/>" closes and resets: <a b="1"/> becomes tag
    // "<a", attribute " b=", value "\"1\"", tag "/>", reset.
    for (const char *p = xml; *p; p++) {
        char c = *p;
        if (!in_tag && c == '<') {
            out += color_tag;
            out += c;
            in_tag = in_name = true;
            continue;
        }
        if (in_tag && !in_value && c == '"') {
            out += color_value;
            out += c;
            in_value = true;
            continue;
        }
        if (in_value) {
            out += c;
            if (c == '"') {
                out += color_attr;
                in_value = false;
            }
            continue;
        }
        if (in_tag && in_name && c == ' ') {
            out += color_attr;
            in_name = false;
        }
        if (in_tag && (c == '>' || (c == '/' && p[1] == '>'))) {
            out += color_tag;
            out += c;
            if (c == '/')
                out += *++p;
            out += color_off;
            in_tag = false;
            continue;
        }
        out += c;
    }
    return out;
}

bool write_xml(FILE *out, const cx_elem_t *result, bool color)
{
    if (color) {
        char *text = cx_elem_to_string(result);
        if (!text)
            return false;
        std::string painted = colored(text);
        VV_FREE(text);
        return fwrite(painted.data(), 1, painted.size(), out) == painted.size();
    }
    cx_xml_stream_t stream;
    if (!cx_xml_stream_open(&stream, out))
        return false;
    bool written = cx_elem_write_stream(result, 0, "", &stream);
    // The stream is closed even after a failed write; either failure makes the result false.
    return cx_xml_stream_close(&stream) && written;
}

bool has_children(const cx_elem_t *elem)
{
    return elem->first_child != nullptr;
}

// The text of a record's cell: the child's content, or how many elements
// it holds.
std::string cell(const cx_elem_t *child)
{
    // A leaf gives its content, or empty when null; a parent gives the count of its direct
    // children, e.g. "(3 elements)".
    if (!has_children(child))
        return child->content ? child->content : "";
    size_t count = 0;
    for (const cx_elem_t *c = child->first_child; c; c = c->next_sibling)
        count++;
    return "(" + std::to_string(count) + " elements)";
}

// Replace line breaks and tabs so that a cell stays on its line.
std::string one_line(std::string text)
{
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\n' || c == '\t' || c == '\r'; }, ' ');
    return text;
}

bool write_table(FILE *out, const cx_elem_t *result)
{
    const cx_elem_t *records = corvex_table_records(result);
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
    if (!records) {
        // No repeated records: one row of the result's own values.
        columns = {"NAME", "VALUE"};
        for (const cx_elem_t *c = result->first_child; c; c = c->next_sibling)
            rows.push_back({c->name, one_line(cell(c))});
    } else {
        // Columns are the union of child names over all records, in the order first seen, so
        // records with differing fields share one header.
        for (const cx_elem_t *r = records->first_child; r; r = r->next_sibling) {
            for (const cx_elem_t *c = r->first_child; c; c = c->next_sibling) {
                if (std::find(columns.begin(), columns.end(), c->name) == columns.end())
                    columns.push_back(c->name);
            }
        }
        for (const cx_elem_t *r = records->first_child; r; r = r->next_sibling) {
            // A record missing a column leaves that cell empty; a name repeated within one record
            // keeps its last value.
            std::vector<std::string> row(columns.size());
            for (const cx_elem_t *c = r->first_child; c; c = c->next_sibling) {
                size_t at = static_cast<size_t>(std::find(columns.begin(), columns.end(), c->name) -
                                                columns.begin());
                row[at] = one_line(cell(c));
            }
            rows.push_back(row);
        }
    }
    std::vector<size_t> widths(columns.size());
    for (size_t k = 0; k < columns.size(); k++) {
        widths[k] = columns[k].size();
        for (const auto &row : rows)
            widths[k] = std::max(widths[k], row[k].size());
    }
    rows.insert(rows.begin(), columns);
    for (const auto &row : rows) {
        std::string line;
        for (size_t k = 0; k < row.size(); k++) {
            line += row[k];
            if (k + 1 < row.size())
                line += std::string(widths[k] - row[k].size() + 2, ' ');
        }
        line += "\n";
        if (fwrite(line.data(), 1, line.size(), out) != line.size())
            return false;
    }
    return true;
}

} // namespace

bool corvex_want_color(FILE *out, const char *when)
{
    if (when && strcmp(when, "always") == 0)
        return true;
    if (when && strcmp(when, "never") == 0)
        return false;
    // Any other word, "auto" or null included, gives colour only on a terminal with NO_COLOR unset
    // or empty.
    const char *no_color = getenv("NO_COLOR");
    return isatty(fileno(out)) && !(no_color && *no_color);
}

const cx_elem_t *corvex_table_records(const cx_elem_t *result)
{
    for (const cx_elem_t *c = result->first_child; c; c = c->next_sibling) {
        // c qualifies when its first child has children and all its children share that child's
        // name; a childless c never does. The search then recurses into c, so the first match
        // depth first wins and result itself is never tested.
        bool records = has_children(c->first_child ? c->first_child : c);
        for (const cx_elem_t *r = c->first_child; r && records; r = r->next_sibling)
            records = strcmp(r->name, c->first_child->name) == 0;
        if (c->first_child && records)
            return c;
        if (const cx_elem_t *deeper = corvex_table_records(c))
            return deeper;
    }
    return nullptr;
}

int corvex_print_result(FILE *out, const cx_elem_t *result, int format, bool color)
{
    bool written = format == CORVEX_FORMAT_JSON    ? cli_json_write(out, result) == 0
                   : format == CORVEX_FORMAT_TABLE ? write_table(out, result)
                                                   : write_xml(out, result, color);
    // The flush runs even after a failed write, and its own failure also counts.
    written = fflush(out) == 0 && written;
    if (written)
        return 0;
    fprintf(stderr, "corvex: cannot write the result: %s\n", strerror(errno));
    return 1;
}

std::string corvex_readable(const char *stored)
{
    std::string text;
    for (const char *p = stored; p && *p;) {
        char unit[4];
        size_t length = 0;
        // cli_attr_char decodes one stored character into up to four bytes of unit and advances p;
        // null gives an empty string.
        p = cli_attr_char(p, unit, &length);
        text.append(unit, length);
    }
    return text;
}

std::string corvex_attribute_text(const cx_elem_t *elem, const char *name)
{
    return corvex_readable(
        elem && elem->attributes ? stab_get_default(elem->attributes, name, nullptr) : nullptr);
}

const cx_elem_t *corvex_results_of(const cx_elem_t *result)
{
    if (result && strcmp(result->name, "results") != 0) {
        if (const cx_elem_t *inner = cx_elem_child_get(result, "results"))
            return inner;
    }
    return result;
}
