// The TLS library loaded when the first TLS connection needs it.

#define VV_SSL_LIB_LOADER
#include "ssl_lib.h"

#include <dlfcn.h>

#include "vovedi/log.h"
#include "vovedi/zthread.h"

ssl_lib_table ssl_lib_functions;

namespace
{

#define VV_SSL_LIB_TEXT(x) #x
#define VV_SSL_LIB_NAME(major) "libssl.so." VV_SSL_LIB_TEXT(major)
// The TLS library of the version the headers describe; it brings its
// crypto library along, whose functions are found through it too.
constexpr const char *library_name = VV_SSL_LIB_NAME(OPENSSL_VERSION_MAJOR);

zthread_once_t load_once = ZTHREAD_ONCE_INIT;
int loaded = 0;

template <typename Entry>
bool find(void *library, Entry &entry, const char *name)
{
    entry = reinterpret_cast<Entry>(dlsym(library, name));
    if (!entry)
        log_report(LOG_LEVEL_ERROR, "The TLS library %s lacks %s", library_name, name);
    return entry != nullptr;
}

void load()
{
    // Never unloaded: its state lives as long as the process.
    void *library = dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        log_report(LOG_LEVEL_ERROR, "The TLS library cannot be loaded: %s", dlerror());
        return;
    }
    bool complete = true;
#define VV_SSL_LIB_FIND(name) complete = find(library, ssl_lib_functions.name, #name) && complete;
    VV_SSL_LIB_FUNCTIONS(VV_SSL_LIB_FIND)
    VV_CRYPTO_LIB_FUNCTIONS(VV_SSL_LIB_FIND)
#undef VV_SSL_LIB_FIND
    loaded = complete ? 1 : 0;
}

} // namespace

int ssl_lib_load(void)
{
    zthread_once(&load_once, load);
    return loaded;
}
