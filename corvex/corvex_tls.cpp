#define CORVEX_TLS_TABLE_ITSELF
#include "corvex_tls.h"

#include <cstdio>
#include <dlfcn.h>

corvex_tls_table corvex_tls;

namespace
{

#define CORVEX_TLS_TEXT(x) #x
#define CORVEX_TLS_LIBRARY(major) "libssl.so." CORVEX_TLS_TEXT(major)
// The TLS library of the version the headers describe; its crypto library
// comes along, and its functions are found through it.
constexpr const char library_name[] = CORVEX_TLS_LIBRARY(OPENSSL_VERSION_MAJOR);

bool fill()
{
    void *library = dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "corvex: cannot load the TLS library: %s\n", dlerror());
        return false;
    }
    bool complete = true;
#define CORVEX_TLS_FIND(name)                                                                      \
    corvex_tls.name = reinterpret_cast<decltype(corvex_tls.name)>(dlsym(library, #name));          \
    if (!corvex_tls.name) {                                                                        \
        fprintf(stderr, "corvex: the TLS library %s lacks %s\n", library_name, #name);             \
        complete = false;                                                                          \
    }
    CORVEX_TLS_FUNCTIONS(CORVEX_TLS_FIND)
#undef CORVEX_TLS_FIND
    return complete;
}

} // namespace

bool corvex_tls_load()
{
    // One thread: trust and the pin messages run before and after calls.
    static const bool loaded = fill();
    return loaded;
}
