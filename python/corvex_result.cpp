/*
 * Exposes a call's element tree to Python as Elem and Result without copying it. Every Elem holds
 * a shared_ptr to the tree, so the tree is freed only after the Result and every Elem taken from
 * it are gone. Text becomes a Python str on each access. find, findall and findtext run a small
 * path walker (select, then path_step, then add_descendants) over the tree, while xml and to_dict
 * go through the library's serialisers. passed and kind come from call_result.kind, set by
 * handle::call or failed_result; reason, errno and status are read from the root element's
 * attributes.
 */
#include "corvex_result.h"

#include <pybind11/stl.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "corvex/cx_invoke.h"
#include "cli_json.h"
#include "vovedi/pool.h"
#include "vovedi/stab.h"

namespace corvex_py
{

namespace
{

// Text from the tree as a Python string; bytes that are not UTF-8 (which no
// parsed reply holds) become U+FFFD, as in the JSON mapping.
py::str to_str(const char *text, size_t length)
{
    // The "replace" handler maps bad bytes to U+FFFD; the new reference is then stolen, not
    // borrowed.
    PyObject *object = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(length), "replace");
    if (!object)
        throw py::error_already_set();
    return py::reinterpret_steal<py::str>(object);
}

py::str to_str(const char *text)
{
    return to_str(text, strlen(text));
}
py::str to_str(const std::string &text)
{
    return to_str(text.data(), text.size());
}

const char *attribute(const cx_elem_t *elem, const char *name)
{
    // Gives "" when the element has no attribute table, so callers test *value for absence.
    return elem->attributes ? stab_get(elem->attributes, name) : "";
}

// ---------------------------------------------------------------------------
// Paths: the simple ones ElementTree knows ("tag", "*", ".", "a/b", ".//b",
// "a//b").

using elem_list = std::vector<const cx_elem_t *>;

void add_descendants(const cx_elem_t *elem, std::string_view name, elem_list &out)
{
    // Depth-first pre-order that leaves out elem itself: for a with children b (holding c) and d,
    // the order is b, c, d.
    for (const cx_elem_t *c = elem->first_child; c; c = c->next_sibling) {
        if (name == "*" || name == c->name)
            out.push_back(c);
        add_descendants(c, name, out);
    }
}

// One step of a path from each element of from, keeping the first of any
// element reached twice.
elem_list path_step(const elem_list &from, std::string_view name, bool descendants)
{
    elem_list out;
    // A plain "." keeps the set. After "//" it yields each element followed by all of its
    // descendants.
    if (name == ".") {
        if (!descendants)
            return from;
        for (const cx_elem_t *e : from) {
            out.push_back(e);
            add_descendants(e, "*", out);
        }
    } else {
        for (const cx_elem_t *e : from) {
            if (descendants) {
                add_descendants(e, name, out);
                continue;
            }
            for (const cx_elem_t *c = e->first_child; c; c = c->next_sibling) {
                if (name == "*" || name == c->name)
                    out.push_back(c);
            }
        }
    }
    // Duplicates can arise only in a descendant step from two or more elements when one contains
    // another. From {a, b}, with b a child of a, the step //c reaches each c under b twice.
    if (!descendants || from.size() < 2)
        return out;
    std::unordered_set<const cx_elem_t *> seen;
    elem_list unique;
    for (const cx_elem_t *e : out) {
        if (seen.insert(e).second)
            unique.push_back(e);
    }
    return unique;
}

elem_list select(const cx_elem_t *start, std::string_view path)
{
    // Absolute paths, predicates, attributes, "{}" names and ".." are refused.
    if (path.empty() || path.front() == '/')
        throw py::value_error("a path is relative to the element and not empty: " +
                              std::string(path));
    if (path.find_first_of("[]@{}") != std::string_view::npos || path.find("..") != path.npos)
        throw py::value_error("only simple paths (tag, *, ., a/b, .//b) are supported: " +
                              std::string(path));
    elem_list current{start};
    bool descendants = false;
    while (!path.empty()) {
        // An empty step comes from "//" and marks the next step as a descendant step. ".//b" runs
        // ".", then "", then "b", collecting every b below start; "a//" ends with descendants
        // still set and is refused.
        size_t slash = path.find('/');
        std::string_view step = path.substr(0, slash);
        path = slash == path.npos ? std::string_view() : path.substr(slash + 1);
        if (step.empty()) {
            descendants = true;
            continue;
        }
        current = path_step(current, step, descendants);
        descendants = false;
    }
    if (descendants)
        throw py::value_error("a path cannot end in //");
    return current;
}

// ---------------------------------------------------------------------------
// Elem

py::dict attributes_of(const cx_elem_t *elem)
{
    py::dict attrs;
    if (!elem->attributes)
        return attrs;
    stab_iter_t cursor;
    for (const char *name = stab_first(elem->attributes, &cursor); name;
         name = stab_next(elem->attributes, &cursor))
        attrs[to_str(name)] = to_str(attribute_text(stab_iter_value(&cursor)));
    return attrs;
}

py::list children_of(const elem_ref &e)
{
    py::list children;
    for (const cx_elem_t *c = e.elem->first_child; c; c = c->next_sibling)
        children.append(py::cast(elem_ref{e.owner, c}));
    return children;
}

size_t child_count(const elem_ref &e)
{
    size_t count = 0;
    for (const cx_elem_t *c = e.elem->first_child; c; c = c->next_sibling)
        count++;
    return count;
}

py::object find(const elem_ref &e, const std::string &path)
{
    // The whole match list is built, and the first element in walk order is returned.
    elem_list found = select(e.elem, path);
    if (found.empty())
        return py::none();
    return py::cast(elem_ref{e.owner, found.front()});
}

py::list findall(const elem_ref &e, const std::string &path)
{
    py::list out;
    for (const cx_elem_t *f : select(e.elem, path))
        out.append(py::cast(elem_ref{e.owner, f}));
    return out;
}

py::object findtext(const elem_ref &e, const std::string &path, py::object fallback)
{
    elem_list found = select(e.elem, path);
    if (found.empty())
        return fallback;
    const char *content = found.front()->content;
    // A match without content gives "", not the fallback.
    return content ? py::object(to_str(content)) : py::object(py::str(""));
}

std::string elem_repr(const elem_ref &e)
{
    std::string text = "<corvex.Elem '" + std::string(e.elem->name) + "'";
    size_t attrs = e.elem->attributes ? stab_count(e.elem->attributes) : 0;
    if (attrs)
        text += " attrs=" + std::to_string(attrs);
    // Text is shown only for an element without children: for example <corvex.Elem 'x' attrs=2
    // children=3>.
    if (size_t children = child_count(e))
        text += " children=" + std::to_string(children);
    else if (e.elem->content)
        text += " text=" + std::string(py::repr(to_str(e.elem->content)));
    return text + ">";
}

// The indented XML of an element and its subtree.
py::str xml_of(const cx_elem_t *elem)
{
    char *text = cx_elem_to_string(elem);
    if (!text)
        throw std::bad_alloc();
    py::str out;
    try {
        // to_str can throw, so the library's text is freed on both paths.
        out = to_str(text);
    } catch (...) {
        VV_FREE(text);
        throw;
    }
    VV_FREE(text);
    return out;
}

// The JSON mapping of reqtool --json, read back into Python objects.
py::object dict_of(const cx_elem_t *elem)
{
    char *buffer = nullptr;
    size_t size = 0;
    // open_memstream sets buffer and size only at fclose, so the copy is made after fclose and the
    // buffer is then released with free.
    FILE *out = open_memstream(&buffer, &size);
    if (!out)
        throw std::bad_alloc();
    int written = cli_json_write(out, elem);
    fclose(out);
    std::string text(buffer ? buffer : "", size);
    free(buffer);
    // A write error is reported only after the buffer has been freed.
    if (written != 0)
        throw std::bad_alloc();
    return py::module_::import("json").attr("loads")(to_str(text));
}

// ---------------------------------------------------------------------------
// Result

const cx_elem_t *root_of(const call_result &r)
{
    return r.results->root();
}

bool passed(const call_result &r)
{
    // Goes by kind, not by the status attribute, which the status property reads on its own.
    return r.kind.empty();
}

py::object reason_of(const call_result &r)
{
    if (passed(r))
        return py::none();
    const char *reason = attribute(root_of(r), "reason");
    // A failure without a reason reads as "Unknown".
    return to_str(*reason ? attribute_text(reason) : std::string("Unknown"));
}

py::object errno_of(const call_result &r)
{
    const char *number = attribute(root_of(r), "errno");
    if (!*number)
        return py::none();
    char *end = nullptr;
    // Base 10 with no trailing text: "12" gives 12, and "12x" gives None.
    long value = strtol(number, &end, 10);
    return *end ? py::none() : py::object(py::int_(value));
}

std::string result_repr(const call_result &r)
{
    std::string text = "<corvex.Result " + r.api + " on " + r.host;
    if (passed(r))
        return text + ": passed>";
    text += ": failed (" + r.kind + ")";
    py::object number = errno_of(r);
    if (!number.is_none())
        text += " errno=" + std::string(py::str(number));
    return text + " " + std::string(py::repr(reason_of(r))) + ">";
}

} // namespace

std::string attribute_text(const char *value)
{
    std::string text;
    while (*value) {
        char unit[4];
        size_t length = 0;
        // cli_attr_char decodes one character into at most four bytes and returns the position
        // after it.
        value = cli_attr_char(value, unit, &length);
        text.append(unit, length);
    }
    return text;
}

call_result failed_result(const std::string &host, const std::string &api,
                          const std::string &reason, int error_number)
{
    // The result gets kind "failed", zero seconds and no explanation, so explain falls back to the
    // reason.
    cx_elem_t *results = cx_results_new("failed", reason.c_str(), error_number);
    if (!results)
        throw std::bad_alloc();
    call_result r;
    r.results = std::make_shared<const tree>(results);
    r.kind = "failed";
    r.host = host;
    r.api = api;
    return r;
}

void bind_result(py::module_ &module)
{
    py::class_<elem_ref>(module, "Elem",
                         "A read-only element of a result: name, attributes, text, children.")
        .def_property_readonly(
            "name", [](const elem_ref &e) { return to_str(e.elem->name); }, "The element's name.")
        .def_property_readonly(
            "attrs", [](const elem_ref &e) { return attributes_of(e.elem); },
            "The attributes as a new dict of texts, in the order the JSON mapping gives them.")
        .def_property_readonly(
            "text",
            [](const elem_ref &e) -> py::object {
                return e.elem->content ? py::object(to_str(e.elem->content)) : py::none();
            },
            "The text content, or None when the element has none.")
        .def_property_readonly("children", &children_of, "The child elements, in order.")
        .def("find", &find, py::arg("path"),
             "The first element the path selects, or None. Paths as ElementTree's simple "
             "ones: 'tag', '*', '.', 'a/b', './/tag', 'a//tag'.")
        .def("findall", &findall, py::arg("path"), "Every element the path selects, in order.")
        .def("findtext", &findtext, py::arg("path"), py::arg("default") = py::none(),
             "The text of the first element the path selects ('' when it has none), or "
             "default when there is no such element.")
        .def_property_readonly(
            "xml", [](const elem_ref &e) { return xml_of(e.elem); },
            "The element and its subtree as indented XML text.")
        .def(
            "to_dict", [](const elem_ref &e) { return dict_of(e.elem); },
            "The element as the lossless mapping of reqtool --json: {name: value}.")
        .def("__len__", &child_count)
        .def("__iter__", [](const elem_ref &e) { return py::iter(children_of(e)); })
        .def("__getitem__",
             [](const elem_ref &e, long index) {
                 // Indexing a Python list gives negative indexes and IndexError by the list's own
                 // rules.
                 py::list children = children_of(e);
                 return children[py::int_(index)];
             })
        .def("__repr__", &elem_repr);

    py::class_<call_result>(module, "Result", "The result of one call, passed or failed.")
        .def_property_readonly("passed", &passed, "Whether the call passed.")
        .def_property_readonly(
            "status", [](const call_result &r) { return to_str(attribute(root_of(r), "status")); },
            "The status attribute of the results element ('passed' or 'failed').")
        .def_property_readonly("reason", &reason_of,
                               "Why the call failed, as plain text; None when it passed.")
        .def_property_readonly("errno", &errno_of,
                               "The error number of a failure, or None when there is none.")
        .def_property_readonly(
            "kind",
            [](const call_result &r) -> py::object {
                return passed(r) ? py::none() : py::object(py::str(r.kind));
            },
            "None when passed, else how the call failed: 'connect', 'auth', 'timeout', "
            "'cancelled', 'server' (the server's own failed result) or 'failed'.")
        .def_property_readonly(
            "host", [](const call_result &r) { return r.host; }, "The server the call went to.")
        .def_property_readonly(
            "api", [](const call_result &r) { return r.api; }, "The API called.")
        .def_property_readonly(
            "seconds", [](const call_result &r) { return r.seconds; },
            "How long the call took, in seconds.")
        .def_property_readonly(
            "elem",
            [](const call_result &r) {
                // The Elem shares r.results, so it can outlive the Result.
                return elem_ref{r.results, root_of(r)};
            },
            "The results element (with the outputs as its children).")
        .def_property_readonly(
            "xml", [](const call_result &r) { return xml_of(root_of(r)); },
            "The results element as indented XML text.")
        .def(
            "to_dict", [](const call_result &r) { return dict_of(root_of(r)); },
            "The result as the lossless mapping of reqtool --json: {'results': {...}}.")
        .def(
            "explain",
            [](const call_result &r) -> py::object {
                if (passed(r))
                    return py::none();
                // An empty explanation falls back to the reason text.
                if (r.explanation.empty())
                    return reason_of(r);
                return to_str(r.explanation);
            },
            "What went wrong and what to do about it, in plain words; None when passed.")
        .def("__repr__", &result_repr);
}

} // namespace corvex_py
