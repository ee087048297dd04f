// Weak stand-ins for the client-library functions of pending_lib.h, so
// that corvex builds and runs before they come; the library's own
// definitions replace them.
#include "pending_lib.h"

#include <cerrno>
#include <cstdio>

#include "vovedi/pool.h"
#include "vovedi/stab.h"

extern "C" {

// "HOST:PORT: REASON" from the result's reason (as stored, references and all).
__attribute__((weak)) char *cx_result_explain(const cx_server_t *server, const cx_elem_t *result)
{
    if (!server || !result) {
        errno = EINVAL;
        return nullptr;
    }
    const char *reason =
        result->attributes ? stab_get_default(result->attributes, "reason", nullptr) : nullptr;
    int length = snprintf(nullptr, 0, "%s:%d: %s", server->host, server->port,
                          reason ? reason : "the call failed");
    char *text = static_cast<char *>(VV_MALLOC(static_cast<size_t>(length) + 1));
    if (!text) {
        errno = ENOMEM;
        return nullptr;
    }
    snprintf(text, static_cast<size_t>(length) + 1, "%s:%d: %s", server->host, server->port,
             reason ? reason : "the call failed");
    return text;
}

// Pins need the library's check: without it, say so.
__attribute__((weak)) int cx_server_set_pinned_key(cx_server_t *server, const char *sha256_hex)
{
    (void)server;
    (void)sha256_hex;
    errno = ENOSYS;
    return 0;
}

// The nearest the handle can do: every wait limited to the whole time.
__attribute__((weak)) int cx_server_set_deadline(cx_server_t *server, int64_t milliseconds)
{
    if (!server || milliseconds < 0) {
        errno = EINVAL;
        return 0;
    }
    return cx_server_set_timeout(server, static_cast<int>((milliseconds + 999) / 1000));
}
}
