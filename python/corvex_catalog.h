// The API catalog for Python: the names of the APIs and what one takes
// and gives, as plain Python values (corvex/catalog.py shapes them).
#pragma once

#include <pybind11/pybind11.h>

namespace corvex_py
{

// Register _catalog_names and _catalog_describe in the module.
void bind_catalog(pybind11::module_ &module);

} // namespace corvex_py
