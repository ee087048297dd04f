// Library start-up and shut-down.

#include "corvex/cx_startup.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

#include "corvex/cx_xml.h"
#include "vovedi/path.h"
#include "vovedi/zthread.h"

namespace
{

// Process-wide. Taken by one exchange, so that of two threads starting the
// library at once exactly one succeeds and the other is told it is in use;
// not a once-control, since the library may be started again after a
// shut-down.
std::atomic<bool> started{false};
// Found once, when the first RPC call asks for it: a process that makes no
// RPC call never loads the administration library.
std::atomic<cx_rpc_entry_fn> rpc_entry{nullptr};
zthread_once_t rpc_once = ZTHREAD_ONCE_INIT;

constexpr const char *rpc_library = "libcxadmin.so";
constexpr const char *rpc_symbol = "RovaInvoke";

// Find the RPC entry when the administration library is installed. The
// library stays loaded for the life of the process.
void load_rpc_entry()
{
    void *library = dlopen(rpc_library, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return;
    rpc_entry = reinterpret_cast<cx_rpc_entry_fn>(dlsym(library, rpc_symbol));
}

} // namespace

int cx_startup(char *message, size_t size)
{
    if (!message) {
        errno = EINVAL;
        return 0;
    }
    if (started.exchange(true)) {
        snprintf(message, size, "cx_startup failed: already in use");
        return 0;
    }
    path_init(0);
    cx_xml_init();
    if (atexit(cx_shutdown) != 0) {
        snprintf(message, size, "Failed to register cx_shutdown with atexit.");
        return 0;
    }
    return 1;
}

void cx_shutdown(void)
{
    if (!started.load())
        return;
    cx_xml_cleanup();
    started.store(false);
}

cx_rpc_entry_fn cx_rpc_entry(void)
{
    if (!started.load() && !rpc_entry)
        return nullptr;
    zthread_once(&rpc_once, load_rpc_entry);
    return rpc_entry;
}
