// Tables and comparisons of results.

#include "result_views.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "corvex/cx_xml.h"
#include "vovedi/stab.h"

namespace
{

// An element with no child elements is a leaf here, whatever text it holds.
bool HasChildren(const cx_elem_t *elem)
{
    return elem->first_child != nullptr;
}

// The text of a leaf, or the texts of an element's leaves joined by ", ".
std::string TextOf(const cx_elem_t *elem)
{
    // Empty parts are skipped so no stray separators appear: <a><b>1</b><c/><d>2</d></a> gives "1,
    // 2".
    if (!HasChildren(elem))
        return elem->content ? elem->content : "";
    std::string text;
    for (const cx_elem_t *c = elem->first_child; c; c = c->next_sibling) {
        std::string part = TextOf(c);
        if (!part.empty())
            text += (text.empty() ? "" : ", ") + part;
    }
    return text;
}

bool HasLeafChild(const cx_elem_t *elem)
{
    for (const cx_elem_t *c = elem->first_child; c; c = c->next_sibling) {
        if (!HasChildren(c))
            return true;
    }
    return false;
}

// Children of one name, each a record: an element with fields of its own.
// A wrapper of one list (results holding volumes) is none.
bool IsRecordList(const cx_elem_t *elem)
{
    // A results element holding only a volumes element fails here, because volumes has no leaf
    // child. The search then goes on into volumes, whose volume-info children qualify; a single
    // such child is a list of one.
    const cx_elem_t *first = elem->first_child;
    if (!first)
        return false;
    for (const cx_elem_t *c = first; c; c = c->next_sibling) {
        if (strcmp(c->name, first->name) != 0 || !HasLeafChild(c))
            return false;
    }
    return true;
}

const cx_elem_t *FindRecordList(const cx_elem_t *elem)
{
    // Checks the element itself before its children, depth first, so the outermost qualifying list
    // is returned.
    if (IsRecordList(elem))
        return elem;
    for (const cx_elem_t *c = elem->first_child; c; c = c->next_sibling) {
        if (const cx_elem_t *found = FindRecordList(c))
            return found;
    }
    return nullptr;
}

std::string CsvField(const std::string &text)
{
    // Only a field with a comma, a quote, CR or LF is quoted; a"b becomes "a""b".
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// The children of elem by their path step, in document order.
using Steps = std::vector<std::pair<std::string, const cx_elem_t *>>;

Steps StepsOf(const cx_elem_t *elem)
{
    // The first pass counts siblings per name so a position is added only when a name repeats: two
    // unnamed quota elements give quota[1] and quota[2], a lone one gives quota.
    std::map<std::string, int> count, seen;
    for (const cx_elem_t *c = elem->first_child; c; c = c->next_sibling)
        count[c->name]++;
    Steps steps;
    for (const cx_elem_t *c = elem->first_child; c; c = c->next_sibling) {
        std::string step = c->name;
        const cx_elem_t *key = cx_elem_child_get(c, "name");
        int place = ++seen[c->name];
        // A leaf "name" child wins over position, so a record is matched by its name even after
        // reordering: volume-info[vol0].
        if (key && !HasChildren(key) && key->content)
            step += "[" + std::string(key->content) + "]";
        else if (count[c->name] > 1)
            step += "[" + std::to_string(place) + "]";
        steps.emplace_back(step, c);
    }
    return steps;
}

const cx_elem_t *StepIn(const Steps &steps, const std::string &step)
{
    // Linear search that returns the first step with that text.
    for (const auto &[name, elem] : steps) {
        if (name == step)
            return elem;
    }
    return nullptr;
}

void CompareAttributes(const cx_elem_t *a, const cx_elem_t *b, const std::string &path,
                       std::vector<Difference> &out)
{
    // Merging both attribute sets in a map pairs values by name and yields them in name order. A
    // value-initialised pair leaves a side null when that element lacks the attribute.
    std::map<std::string, std::pair<const char *, const char *>> values;
    stab_iter_t cursor;
    for (const char *k = stab_first(a->attributes, &cursor); k;
         k = stab_next(a->attributes, &cursor))
        values[k].first = stab_iter_value(&cursor);
    for (const char *k = stab_first(b->attributes, &cursor); k;
         k = stab_next(b->attributes, &cursor))
        values[k].second = stab_iter_value(&cursor);
    for (const auto &[name, pair] : values) {
        std::string at = path + "/@" + name;
        if (!pair.second)
            out.push_back({Difference::Removed, at, pair.first, ""});
        else if (!pair.first)
            out.push_back({Difference::Added, at, "", pair.second});
        else if (strcmp(pair.first, pair.second) != 0)
            out.push_back({Difference::Changed, at, pair.first, pair.second});
    }
}

void CompareElements(const cx_elem_t *a, const cx_elem_t *b, const std::string &path,
                     std::vector<Difference> &out)
{
    CompareAttributes(a, b, path, out);
    // Only when both sides are leaves is their text compared. If only one side has children, the
    // leaf side has no steps, so the other side's children are reported as added or removed.
    if (!HasChildren(a) && !HasChildren(b)) {
        std::string before = TextOf(a), after = TextOf(b);
        if (before != after)
            out.push_back({Difference::Changed, path, before, after});
        return;
    }
    Steps steps_a = StepsOf(a), steps_b = StepsOf(b);
    for (const auto &[step, child] : steps_a) {
        const cx_elem_t *other = StepIn(steps_b, step);
        if (other)
            CompareElements(child, other, path + "/" + step, out);
        else
            out.push_back({Difference::Removed, path + "/" + step, TextOf(child), ""});
    }
    for (const auto &[step, child] : steps_b) {
        if (!StepIn(steps_a, step))
            out.push_back({Difference::Added, path + "/" + step, "", TextOf(child)});
    }
}

} // namespace

ElemTree ParseResult(const char *text)
{
    // The parser state is created and destroyed here, and a tree is kept only when parsing
    // succeeded and the state records no error; ElemTree frees it with cx_elem_free.
    cx_xml_state_t *state = xml_create();
    if (!state)
        return nullptr;
    ElemTree tree;
    if (xml_parse_string(text, state) && !state->error)
        tree.reset(cx_xml_take_root(state));
    xml_destroy(state);
    return tree;
}

bool RecordsOf(const cx_elem_t *result, RecordTable &table)
{
    // The table is reset first, so a false return leaves it empty.
    table = RecordTable{};
    const cx_elem_t *list = result ? FindRecordList(result) : nullptr;
    if (!list)
        return false;
    table.recordName = list->first_child->name;
    std::map<std::string, size_t> column_of;
    for (const cx_elem_t *record = list->first_child; record; record = record->next_sibling) {
        // Each row starts as wide as the columns known so far and grows when a record brings a new
        // field. With name,size then name,owner, the columns are name,size,owner and the second
        // row is name, empty size, owner.
        std::vector<std::string> row(table.columns.size());
        for (const cx_elem_t *field = record->first_child; field; field = field->next_sibling) {
            auto [it, added] = column_of.emplace(field->name, table.columns.size());
            if (added)
                table.columns.emplace_back(field->name);
            if (row.size() <= it->second)
                row.resize(it->second + 1);
            // A field repeated within one record keeps its last text.
            row[it->second] = TextOf(field);
        }
        table.rows.push_back(std::move(row));
    }
    for (auto &row : table.rows)
        row.resize(table.columns.size());
    return true;
}

std::string TableCsv(const RecordTable &table)
{
    std::string csv;
    auto line = [&csv](const std::vector<std::string> &fields) {
        for (size_t k = 0; k < fields.size(); k++)
            csv += (k ? "," : "") + CsvField(fields[k]);
        // Each line, the header included, ends in CRLF.
        csv += "\r\n";
    };
    line(table.columns);
    for (const auto &row : table.rows)
        line(row);
    return csv;
}

std::string HumanBytes(const std::string &value)
{
    // Only plain digit strings of up to 19 characters are converted; anything else gives an empty
    // text.
    if (value.empty() || value.size() > 19 ||
        value.find_first_not_of("0123456789") != std::string::npos)
        return "";
    double bytes = std::stod(value);
    static const char *const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    int unit = 0;
    // The loop divides by 1024 until below 1024, stopping at EiB: 1536 gives "1.5 KiB", while 500
    // stays "500 bytes" with no decimals.
    while (bytes >= 1024 && unit < 6) {
        bytes /= 1024;
        unit++;
    }
    char text[32];
    snprintf(text, sizeof text, unit ? "%.1f %s" : "%.0f %s", bytes, units[unit]);
    return text;
}

std::vector<Difference> CompareResults(const cx_elem_t *before, const cx_elem_t *after)
{
    std::vector<Difference> out;
    // A null tree on either side gives no differences.
    if (!before || !after)
        return out;
    // Roots with different names are one Changed entry at the first root's name, holding both
    // joined texts.
    if (strcmp(before->name, after->name) != 0) {
        out.push_back({Difference::Changed, before->name, TextOf(before), TextOf(after)});
        return out;
    }
    CompareElements(before, after, before->name, out);
    return out;
}

std::string DifferenceLine(const Difference &d)
{
    switch (d.kind) {
    case Difference::Added:
        // The labels are padded to nine characters so the paths line up.
        return "added    " + d.path + ": " + d.after;
    case Difference::Removed:
        return "removed  " + d.path + ": " + d.before;
    case Difference::Changed:
        break;
    }
    return "changed  " + d.path + ": " + d.before + " -> " + d.after;
}
