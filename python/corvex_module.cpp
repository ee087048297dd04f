// The extension module corvex._corvex: the client library started once,
// its handles, results and catalog, and the library's live-block count
// (with the allocation-failure hooks in builds with tests).
#include <pybind11/pybind11.h>

#include <cstdint>
#include <new>

#include "corvex/cx_startup.h"
#include "corvex/cx_version.h"
#include "corvex_catalog.h"
#include "corvex_handle.h"
#include "corvex_result.h"
#include "vovedi/pool.h"
#include "vovedi/testpoint.h"
#include "vovedi/zthread.h"

namespace py = pybind11;

namespace
{

#ifdef CORVEX_PY_TEST_HOOKS
// The test point of the allocation failures; set and read under the
// interpreter lock, as the functions below run.
testpoint_t *failing_point;

// Make the nth tracked allocation of this thread from now on fail.
void fail_allocation(uint64_t nth)
{
    zthread_init();
    pool_record_count(nullptr); // the default pool's one-time set-up
    testpoint_clear();
    failing_point = testpoint_define("^mem$", "alloc", nullptr);
    if (!failing_point)
        throw std::bad_alloc();
    testpoint_set_nth(failing_point, nth);
    testpoint_set_thread(failing_point, zthread_self());
    testpoint_set_replacement(failing_point, 0, nullptr);
    testpoint_enable(1);
}

// Stop failing allocations; how many were made to fail.
uint64_t allocation_failures_end()
{
    testpoint_enable(0);
    uint64_t hits = failing_point ? testpoint_hits(failing_point) : 0;
    testpoint_clear();
    failing_point = nullptr;
    return hits;
}
#endif

} // namespace

PYBIND11_MODULE(_corvex, module)
{
    module.doc() = "The client library of the storage management API (see the corvex package).";
    char message[256] = "";
    if (!cx_startup(message, sizeof message))
        throw py::import_error(std::string("the client library did not start: ") + message);
    module.attr("__version__") = CX_VERSION;
    corvex_py::bind_result(module);
    corvex_py::bind_handle(module);
    corvex_py::bind_catalog(module);
    module.def("_failed_result", &corvex_py::failed_result, py::arg("host"), py::arg("api"),
               py::arg("reason"), py::arg("errno"));
    module.def("_live_blocks", &pool_live_blocks,
               "Blocks of the library's tracked allocator not yet released.");
#ifdef CORVEX_PY_TEST_HOOKS
    module.def("_fail_allocation", &fail_allocation, py::arg("nth"));
    module.def("_allocation_failures_end", &allocation_failures_end);
#endif
}
