// The call in progress on a server handle: cancel, whole-call deadline and
// the call's output.

#include "cx_call.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include "vovedi/output.h"
#include "vovedi/pool.h"
#include "vovedi/sockerr.h"

// A cancel and the start and end of a call take the lock, so that a cancel
// belongs to exactly one call or to none. The descriptor is readable from
// the cancel until the call ends, so every later wait of that call ends at
// once too.
struct cx_call_control_s {
    std::mutex lock;
    bool in_progress = false;
    bool cancelled = false;
    int wake_fd = -1;
};

namespace
{

// The handle whose call runs on this thread, for the call's output.
thread_local const cx_server_t *current_call = nullptr;

void drain(int fd)
{
    uint64_t count;
    while (read(fd, &count, sizeof count) > 0) {
    }
}

int64_t monotonic_us()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Where the time of the call went: the phases its scope marked, and the whole.
void record_phases(cx_call_note_t &note, int64_t started_us)
{
    static_assert(int{SOCKERR_PHASE_COUNT} == int{CX_PHASE_TOTAL},
                  "a mark per phase but the total");
    for (int phase = 0; phase < SOCKERR_PHASE_COUNT; phase++)
        note.phase_us[phase] = sockerr_call_phase_us(phase);
    note.phase_us[CX_PHASE_TOTAL] = monotonic_us() - started_us;
}

} // namespace

cx_call_control_s *cx_detail::call_control_new()
{
    void *memory = VV_CALLOC(sizeof(cx_call_control_s));
    if (!memory) {
        errno = ENOMEM;
        return nullptr;
    }
    auto *control = new (memory) cx_call_control_s;
    control->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (control->wake_fd < 0) {
        int reason = errno;
        call_control_free(control);
        errno = reason;
        return nullptr;
    }
    return control;
}

void cx_detail::call_control_free(cx_call_control_s *control)
{
    if (!control)
        return;
    if (control->wake_fd >= 0)
        close(control->wake_fd);
    control->~cx_call_control_s();
    VV_FREE(control);
}

void cx_detail::call_control_cancel(cx_call_control_s *control)
{
    std::lock_guard<std::mutex> hold(control->lock);
    if (!control->in_progress || control->cancelled)
        return;
    control->cancelled = true;
    uint64_t one = 1;
    // An eventfd write of 1 fails only when the counter is full, which
    // one write per call never makes it.
    [[maybe_unused]] ssize_t written = write(control->wake_fd, &one, sizeof one);
}

cx_detail::call_scope::call_scope(cx_server_t *server) : server_(server), outer_(current_call)
{
    cx_call_control_s *control = server->call;
    {
        std::lock_guard<std::mutex> hold(control->lock);
        drain(control->wake_fd);
        control->in_progress = true;
        control->cancelled = false;
    }
    int64_t deadline = server->deadline_ms > 0 ? sockerr_clock_ms() + server->deadline_ms : -1;
    sockerr_call_begin(control->wake_fd, deadline);
    started_us_ = monotonic_us();
    current_call = server;
}

cx_detail::call_scope::~call_scope()
{
    finish();
}

bool cx_detail::call_scope::finish()
{
    if (finished_)
        return false;
    finished_ = true;
    record_phases(server_->note, started_us_);
    sockerr_call_end();
    current_call = outer_;
    cx_call_control_s *control = server_->call;
    std::lock_guard<std::mutex> hold(control->lock);
    control->in_progress = false;
    drain(control->wake_fd);
    return control->cancelled;
}

bool cx_detail::call_deadline_passed()
{
    return sockerr_call_deadline_passed() != 0;
}

void cx_detail::call_write(int stream, const char *text, size_t length)
{
    const cx_server_t *server = current_call;
    vv_output_write_via(server ? server->output : nullptr,
                        server ? server->output_context : nullptr, stream, text, length);
}

void cx_detail::call_print(int stream, const char *text)
{
    call_write(stream, text, strlen(text));
}

void cx_detail::call_printf(int stream, const char *format, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof buffer) {
        call_write(stream, buffer, static_cast<size_t>(n));
        return;
    }
    // A longer text (a whole request document) in a copy of its size.
    va_start(args, format);
    char *whole = static_cast<char *>(VV_MALLOC(static_cast<size_t>(n) + 1));
    if (whole && vsnprintf(whole, static_cast<size_t>(n) + 1, format, args) == n)
        call_write(stream, whole, static_cast<size_t>(n));
    else
        call_write(stream, buffer, sizeof buffer - 1);
    va_end(args);
    VV_FREE(whole);
}

void cx_detail::call_flush(int stream)
{
    const cx_server_t *server = current_call;
    vv_output_flush_via(server ? server->output : nullptr,
                        server ? server->output_context : nullptr, stream);
}
