// Other views of a result than its text: the table of its repeated records
// (one row per record, one column per field) and the differences between
// two results, element by element. Plain logic on element trees.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvex/cx_elem.h"

struct ElemDeleter {
    void operator()(cx_elem_t *elem) const { cx_elem_free(elem); }
};
using ElemTree = std::unique_ptr<cx_elem_t, ElemDeleter>;

// The tree of a result's text (as cx_elem_to_string wrote it), or null
// when it does not parse.
ElemTree ParseResult(const char *text);

// The records of a result: the first element, depth first, whose children
// all have one name and each have fields, leaf elements, of their own (the
// volume-info elements of a volumes list, also a list of one). Columns are the records' fields in
// the order first seen; a field a record lacks is empty, a field with children of its own holds
// their texts joined by ", ".
struct RecordTable {
    std::string recordName; // "volume-info"
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
};
bool RecordsOf(const cx_elem_t *result, RecordTable &table);

// The table as comma-separated values: a header line, then one line per
// row, a field in double quotes when it holds a comma, a quote or a line
// break (quotes doubled), lines ending in "\r\n".
std::string TableCsv(const RecordTable &table);

// A number of bytes for people: "1.5 GiB"; empty for a text that is not a
// whole number.
std::string HumanBytes(const std::string &value);

// One difference between two results. The path names each element from
// the root by name, a record by the text of its "name" field when it has
// one ("volume-info[vol0]") and otherwise by its place among siblings of
// its name when there are several ("quota[2]"); an attribute is "@name".
struct Difference {
    enum Kind { Added, Removed, Changed } kind;
    std::string path;
    std::string before; // empty when added
    std::string after;  // empty when removed
};

// Every value that differs, in document order of the first result and
// then of what the second adds: the texts of leaf elements and the
// attributes. A record present in one result only is one difference.
std::vector<Difference> CompareResults(const cx_elem_t *before, const cx_elem_t *after);

// "changed  results/volumes/volume-info[vol0]/size-used: 10 -> 20".
std::string DifferenceLine(const Difference &difference);
