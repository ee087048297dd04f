#include "corvex_catalog.h"

#include <cstring>

#include "catalog/api_catalog.h"

namespace corvex_py
{

namespace py = pybind11;

namespace
{

// Room for any display name of the catalog's 64-byte fields.
constexpr size_t name_size = API_CATALOG_NAME_SIZE + 1;

py::str field(const char *text)
{
    return py::str(text, strnlen(text, API_CATALOG_NAME_SIZE));
}

py::str display_name(const api_catalog_rec *record)
{
    char name[name_size];
    api_catalog_record_display_name(record, name, sizeof name);
    return py::str(name);
}

// The display names of every API, in the catalog's order.
py::list catalog_names()
{
    py::list names;
    for (const api_catalog_rec *api = api_catalog_first(api_catalog); api;
         api = api_catalog_next(api))
        names.append(display_name(api));
    return names;
}

const char *kind_text(const api_catalog_rec *param)
{
    switch (api_catalog_param_kind(param)) {
    case API_PARAM_REQUIRED:
        return "required";
    case API_PARAM_OPTIONAL:
        return "optional";
    default:
        return "output";
    }
}

// (display name, catalog name, [(name, type, kind, password), ...]) of
// the API called name, or None.
py::object catalog_describe(const std::string &name)
{
    const api_catalog_rec *api = api_catalog_find(api_catalog, name.c_str());
    if (!api)
        return py::none();
    size_t count = 0;
    const api_catalog_rec *params = api_catalog_params(api, &count);
    py::list described;
    for (size_t k = 0; k < count; k++) {
        const api_catalog_rec &p = params[k];
        described.append(py::make_tuple(field(p.name), field(p.type), kind_text(&p),
                                        p.attribute == API_ATTR_PASSWORD));
    }
    return py::make_tuple(display_name(api), field(api->name), described);
}

} // namespace

void bind_catalog(py::module_ &module)
{
    module.def("_catalog_names", &catalog_names);
    module.def("_catalog_describe", &catalog_describe, py::arg("name"));
}

} // namespace corvex_py
