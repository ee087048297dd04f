// A weak stand-in for the client-library function of pending_lib.h, so
// that corvex builds and runs before it comes; the library's own
// definition replaces it.
#include "pending_lib.h"

#include <cerrno>

extern "C" {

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
