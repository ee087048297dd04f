// The socket side of the platform layer: last error, error numbers and
// texts, the deadline clock, waiting on one socket, SIGPIPE-free transfers.

#include "vovedi/sockerr.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace
{

// Per-thread last error, in Windows Sockets numbers whenever it came through sockerr_from_errno.
// Each thread reads and writes only its own copy, so a failure in one thread never overwrites
// another's code. It starts at 0.
thread_local int last_error;

// The calling thread's call scope: what every wait also watches.
struct call_bounds {
    // Descriptor that every wait polls for input next to its socket; any input on it makes
    // sockerr_wait fail with SOCKERR_ECANCELLED. The value -1 means none, because poll skips
    // negative descriptors. Nothing here closes it.
    int wake_fd = -1;
    // Absolute deadline for the whole call, on the sockerr_clock_ms clock; negative means none.
    // Each wait inside the call stops at the earlier of this and its own deadline.
    int64_t deadline_ms = -1;
    bool active = false;
    // Set by sockerr_wait only when the limit that ran out equals the call's deadline. Only
    // sockerr_call_begin clears it, so it stays readable after sockerr_call_end.
    bool deadline_passed = false;
    // Microsecond clock reading taken at sockerr_call_begin; every phase time is an offset from
    // it.
    int64_t started_us = 0;
    // Keep one -1 here for each of the SOCKERR_PHASE_COUNT phases. An entry left out would start
    // at 0, which sockerr_call_mark treats as already marked.
    int64_t phase_end_us[SOCKERR_PHASE_COUNT] = {-1, -1, -1, -1};
};

thread_local call_bounds call;

struct errno_mapping {
    int posix;
    int windows;
};

// POSIX errno to Windows Sockets numbers. EPIPE: this kit never shuts down
// its own sending side, so a broken pipe always means the peer has reset or
// closed the connection, which Windows reports as WSAECONNRESET (WSAESHUTDOWN
// would blame a local shutdown that never happened).
constexpr errno_mapping errno_table[] = {
    {EPERM, SOCKERR_EACCES},
    {EINTR, SOCKERR_EINTR},
    {EBADF, SOCKERR_EBADF},
    {EAGAIN, SOCKERR_EWOULDBLOCK},
#if EWOULDBLOCK != EAGAIN
    {EWOULDBLOCK, SOCKERR_EWOULDBLOCK},
#endif
    {ENOMEM, SOCKERR_ENOBUFS},
    {EACCES, SOCKERR_EACCES},
    {EFAULT, SOCKERR_EFAULT},
    {EINVAL, SOCKERR_EINVAL},
    {ENFILE, SOCKERR_EMFILE},
    {EMFILE, SOCKERR_EMFILE},
    {EPIPE, SOCKERR_ECONNRESET},
    {ENAMETOOLONG, SOCKERR_ENAMETOOLONG},
    {ELOOP, SOCKERR_ELOOP},
    {EINPROGRESS, SOCKERR_EINPROGRESS},
    {EALREADY, SOCKERR_EALREADY},
    {ENOTSOCK, SOCKERR_ENOTSOCK},
    {EDESTADDRREQ, SOCKERR_EDESTADDRREQ},
    {EMSGSIZE, SOCKERR_EMSGSIZE},
    {EPROTOTYPE, SOCKERR_EPROTOTYPE},
    {ENOPROTOOPT, SOCKERR_ENOPROTOOPT},
    {EPROTONOSUPPORT, SOCKERR_EPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, SOCKERR_ESOCKTNOSUPPORT},
    {EOPNOTSUPP, SOCKERR_EOPNOTSUPP},
#if ENOTSUP != EOPNOTSUPP
    {ENOTSUP, SOCKERR_EOPNOTSUPP},
#endif
    {EPFNOSUPPORT, SOCKERR_EPFNOSUPPORT},
    {EAFNOSUPPORT, SOCKERR_EAFNOSUPPORT},
    {EADDRINUSE, SOCKERR_EADDRINUSE},
    {EADDRNOTAVAIL, SOCKERR_EADDRNOTAVAIL},
    {ENETDOWN, SOCKERR_ENETDOWN},
    {ENETUNREACH, SOCKERR_ENETUNREACH},
    {ENETRESET, SOCKERR_ENETRESET},
    {ECONNABORTED, SOCKERR_ECONNABORTED},
    {ECONNRESET, SOCKERR_ECONNRESET},
    {ENOBUFS, SOCKERR_ENOBUFS},
    {EISCONN, SOCKERR_EISCONN},
    {ENOTCONN, SOCKERR_ENOTCONN},
    {ESHUTDOWN, SOCKERR_ESHUTDOWN},
    {ETOOMANYREFS, SOCKERR_ETOOMANYREFS},
    {ETIMEDOUT, SOCKERR_ETIMEDOUT},
    {ECONNREFUSED, SOCKERR_ECONNREFUSED},
    {EHOSTDOWN, SOCKERR_EHOSTDOWN},
    {EHOSTUNREACH, SOCKERR_EHOSTUNREACH},
    {EUSERS, SOCKERR_EUSERS},
    {EDQUOT, SOCKERR_EDQUOT},
    {ESTALE, SOCKERR_ESTALE},
    {EREMOTE, SOCKERR_EREMOTE},
};

struct system_text {
    unsigned code;
    const char *text;
};

// The system's own English texts, line end included, for the codes the kit
// can meet: file and access errors, logon and RPC failures of the
// administration library, and the socket and resolver errors.
constexpr system_text system_texts[] = {
    {2, "The system cannot find the file specified.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is invalid.\r\n"},
    {8, "Not enough memory resources are available to process this command.\r\n"},
    {53, "The network path was not found.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {1326, "The user name or password is incorrect.\r\n"},
    {1460, "This operation returned because the timeout period expired.\r\n"},
    {1722, "The RPC server is unavailable.\r\n"},
    {1726, "The remote procedure call failed.\r\n"},
    {1727, "The remote procedure call failed and did not execute.\r\n"},
    {1753, "There are no more endpoints available from the endpoint mapper.\r\n"},
    {1783, "The stub received bad data.\r\n"},
    {10022, "An invalid argument was supplied.\r\n"},
    {10047, "An address incompatible with the requested protocol was used.\r\n"},
    {10051, "A socket operation was attempted to an unreachable network.\r\n"},
    {10054, "An existing connection was forcibly closed by the remote host.\r\n"},
    {10060, "A connection attempt failed because the connected party did not properly "
            "respond after a period of time, or established connection failed because "
            "connected host has failed to respond.\r\n"},
    {10061, "No connection could be made because the target machine actively refused it.\r\n"},
    {10065, "A socket operation was attempted to an unreachable host.\r\n"},
    {10109, "The specified class was not found.\r\n"},
    {11001, "No such host is known.\r\n"},
    {11002, "This is usually a temporary error during hostname resolution and means that "
            "the local server did not receive a response from an authoritative server.\r\n"},
    {11003, "A non-recoverable error occurred during a database lookup.\r\n"},
    {11004, "The requested name is valid, but no data of the requested type was found.\r\n"},
};

// Other bits in want are ignored. With want 0 nothing is requested, and only the error or hang-up
// conditions that poll always reports can end the wait.
short poll_events(int want)
{
    short events = 0;
    if (want & SOCKERR_READABLE)
        events |= POLLIN;
    if (want & SOCKERR_WRITABLE)
        events |= POLLOUT;
    return events;
}

// Error, hang-up and invalid-descriptor conditions all fold into SOCKERR_EXCEPTION. For example,
// revents POLLIN|POLLHUP gives SOCKERR_READABLE|SOCKERR_EXCEPTION.
int readiness(short revents)
{
    int ready = 0;
    if (revents & POLLIN)
        ready |= SOCKERR_READABLE;
    if (revents & POLLOUT)
        ready |= SOCKERR_WRITABLE;
    if (revents & (POLLERR | POLLHUP | POLLNVAL))
        ready |= SOCKERR_EXCEPTION;
    return ready;
}

// Milliseconds poll may wait before the deadline; -1 when there is none.
int poll_budget(int64_t deadline_ms, int64_t now)
{
    if (deadline_ms < 0)
        return -1;
    // The result is never negative here, because sockerr_wait stops once now > limit. When now ==
    // limit the budget is 0, a poll that returns at once.
    int64_t left = deadline_ms - now;
    // poll takes an int, so the budget is clamped to INT_MAX ms (about 24.8 days). A farther
    // deadline simply costs another pass of the loop.
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// The earlier of two deadlines, negative ones meaning none.
int64_t earlier(int64_t a, int64_t b)
{
    if (a < 0)
        return b;
    // For example, earlier(-1, 5000) is 5000, earlier(3000, 5000) is 3000 and earlier(3000, -1) is
    // 3000.
    return b < 0 || a < b ? a : b;
}

} // namespace

int sockerr_get(void)
{
    return last_error;
}

void sockerr_set(int code)
{
    last_error = code;
}

void sockerr_reset(void)
{
    last_error = 0;
}

// Linear search; an errno missing from the table is returned unchanged, so callers can also see
// raw POSIX numbers.
int sockerr_from_errno(int posix_errno)
{
    for (const errno_mapping &entry : errno_table) {
        if (entry.posix == posix_errno)
            return entry.windows;
    }
    return posix_errno;
}

int sockerr_set_errno(int posix_errno)
{
    last_error = sockerr_from_errno(posix_errno);
    return last_error;
}

// Returns null for any code not listed, so callers need their own fallback text. Each text ends in
// "\r\n".
const char *sockerr_system_message(unsigned code)
{
    for (const system_text &entry : system_texts) {
        if (entry.code == code)
            return entry.text;
    }
    return nullptr;
}

// Uses CLOCK_MONOTONIC, so wall-clock changes never move a deadline. Its zero point is arbitrary:
// compare its values only with deadlines built from this same clock. For example, tv_sec 12 and
// tv_nsec 345678901 give 12345.
int64_t sockerr_clock_ms(void)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits until fd is ready, the call's wake descriptor has input, or the earlier deadline passes.
// It returns 1 with *ready filled, 0 on timeout with last_error set to SOCKERR_ETIMEDOUT, and -1
// on error or cancellation.
int sockerr_wait(int fd, int want, int64_t deadline_ms, int *ready)
{
    if (fd < 0) { // poll would skip it and wait for nothing
        last_error = SOCKERR_ENOTSOCK;
        return -1;
    }
    pollfd entries[2]{};
    entries[0].fd = fd;
    entries[0].events = poll_events(want);
    entries[1].fd = call.active ? call.wake_fd : -1; // poll skips a negative one
    entries[1].events = POLLIN;
    // For example, a wait deadline of 5000 inside a call with deadline 3000 gives a limit of 3000.
    int64_t limit = call.active ? earlier(deadline_ms, call.deadline_ms) : deadline_ms;
    for (;;) {
        // Without a limit the clock is not read: poll_budget returns -1 and ignores now.
        int64_t now = limit < 0 ? 0 : sockerr_clock_ms();
        // The test is > and not >=, so at now == limit one more zero-timeout poll still reports
        // readiness that is already present.
        if (limit >= 0 && now > limit)
            break;
        // After EINTR the loop reads the clock again, so the remaining budget shrinks instead of
        // starting over.
        int count = poll(entries, 2, poll_budget(limit, now));
        // The wake descriptor is checked first, so cancellation wins when both descriptors are
        // ready. Nothing here reads from it, so its input stays pending for later waits.
        if (count > 0 && entries[1].revents != 0) {
            last_error = SOCKERR_ECANCELLED;
            return -1;
        }
        if (count > 0) {
            if (ready)
                *ready = readiness(entries[0].revents);
            return 1;
        }
        if (count == 0)
            break;
        // Only an interrupted poll is retried; any other failure is translated and returned.
        if (errno != EINTR) {
            sockerr_set_errno(errno);
            return -1;
        }
    }
    // With a wait deadline of 3000 and a call deadline of 5000, the limit is 3000, which differs
    // from 5000, so the flag stays clear.
    if (call.active && limit == call.deadline_ms && limit >= 0)
        call.deadline_passed = true;
    last_error = SOCKERR_ETIMEDOUT;
    return 0;
}

// The monotonic clock in microseconds, for the phases of a call.
static int64_t clock_us()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Replaces any earlier scope outright, including its phase times and deadline_passed, so two
// begins without an end in between need no cleanup.
void sockerr_call_begin(int wake_fd, int64_t deadline_ms)
{
    call = call_bounds{};
    call.wake_fd = wake_fd;
    call.deadline_ms = deadline_ms;
    call.active = true;
    call.started_us = clock_us();
}

void sockerr_call_mark(int phase)
{
    if (!call.active || phase < 0 || phase >= SOCKERR_PHASE_COUNT)
        return;
    // Only the first mark of a phase counts. Marks outside a scope or with an out-of-range phase
    // are ignored.
    if (call.phase_end_us[phase] < 0)
        call.phase_end_us[phase] = clock_us() - call.started_us;
}

// Still readable after sockerr_call_end, which keeps the phase times. Returns -1 for a phase never
// marked or out of range.
int64_t sockerr_call_phase_us(int phase)
{
    if (phase < 0 || phase >= SOCKERR_PHASE_COUNT)
        return -1;
    return call.phase_end_us[phase];
}

void sockerr_call_end(void)
{
    // Clears only the scope itself; the deadline, phase times and deadline_passed stay for later
    // queries.
    call.active = false;
    call.wake_fd = -1;
}

int sockerr_call_active(void)
{
    return call.active ? 1 : 0;
}

int sockerr_call_deadline_passed(void)
{
    return call.deadline_passed ? 1 : 0;
}

// MSG_NOSIGNAL turns a closed peer into EPIPE, which the table reports as SOCKERR_ECONNRESET,
// rather than a SIGPIPE. A short count is returned as is, so the caller must loop. Only EINTR is
// retried.
int sockerr_send(int fd, const char *data, int length)
{
    // A negative length is rejected before the cast to size_t would turn it into a huge size.
    if (length < 0) {
        last_error = SOCKERR_EINVAL;
        return -1;
    }
    for (;;) {
        ssize_t sent = send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
        if (sent >= 0)
            return static_cast<int>(sent);
        if (errno != EINTR) {
            sockerr_set_errno(errno);
            return -1;
        }
    }
}

// A return of 0 means the peer closed in order, or that size was 0.
int sockerr_recv(int fd, char *buffer, int size)
{
    if (size < 0) {
        last_error = SOCKERR_EINVAL;
        return -1;
    }
    for (;;) {
        ssize_t got = recv(fd, buffer, static_cast<size_t>(size), 0);
        if (got >= 0)
            return static_cast<int>(got);
        if (errno != EINTR) {
            sockerr_set_errno(errno);
            return -1;
        }
    }
}

int sockerr_set_nonblocking(int fd, int nonblocking)
{
    // Reads, changes and writes back the status flags, so the other flags survive. errno comes
    // from whichever fcntl call failed.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        flags = nonblocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
        if (fcntl(fd, F_SETFL, flags) == 0)
            return 0;
    }
    sockerr_set_errno(errno);
    return -1;
}

int sockerr_pending(int fd, int *code)
{
    int value = 0;
    socklen_t size = sizeof value;
    // SO_ERROR reads and clears the socket's pending error. Here *code is 0 when there was none,
    // otherwise the translated number.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &size) != 0) {
        sockerr_set_errno(errno);
        return -1;
    }
    if (code)
        *code = sockerr_from_errno(value);
    return 0;
}
