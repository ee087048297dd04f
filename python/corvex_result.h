// The results of calls as Python sees them: a read-only element tree
// (Elem) and the Result of one call, with its failure sorted into the
// kinds a script handles differently.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "corvex/cx_elem.h"

namespace corvex_py
{

namespace py = pybind11;

// A whole element tree, released with its last reference.
class tree
{
  public:
    explicit tree(cx_elem_t *root) : root_(root) {}
    ~tree() { cx_elem_free(root_); }
    tree(const tree &) = delete;
    tree &operator=(const tree &) = delete;
    const cx_elem_t *root() const { return root_; }

  private:
    cx_elem_t *root_;
};
using tree_ptr = std::shared_ptr<const tree>;

// One element of a tree, keeping the tree alive.
struct elem_ref {
    tree_ptr owner;
    const cx_elem_t *elem;
};

// What one call gave: the results element and what is known about a
// failure. kind is empty for a passed call, otherwise one of "connect",
// "auth", "timeout", "cancelled", "server" (the server's own failed
// result) or "failed" (any other failure the library reports).
struct call_result {
    tree_ptr results;
    std::string kind;
    std::string explanation;
    std::string host;
    std::string api;
    double seconds = 0;
};

// A failed result made here (for a call that could not be made at all).
call_result failed_result(const std::string &host, const std::string &api,
                          const std::string &reason, int error_number);

// The text of a stored attribute value, its references read as characters.
std::string attribute_text(const char *value);

// Register Elem and Result in the module.
void bind_result(py::module_ &module);

} // namespace corvex_py
