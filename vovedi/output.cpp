// Output of the libraries' texts through a function a program can set.

#include "vovedi/output.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "vovedi/pool.h"

namespace
{

struct OutputTarget {
    vv_output_fn fn;
    void *context;
};

std::mutex target_lock;
OutputTarget process_target{vv_output_stdio, nullptr};

OutputTarget current_target()
{
    // The target is copied while the lock is held, so a concurrent vv_output_set never yields a
    // function paired with another target's context.
    std::lock_guard<std::mutex> hold(target_lock);
    return process_target;
}

OutputTarget choose(vv_output_fn fn, void *context)
{
    // A non-null fn replaces the process-wide target for this one call only.
    return fn ? OutputTarget{fn, context} : current_target();
}

} // namespace

void vv_output_stdio(void *, int stream, const char *text, size_t length)
{
    FILE *file = stream == VV_OUTPUT_STDERR ? stderr : stdout;
    // A zero length is the flush signal; vv_output_flush_via sends "" with length 0 to ask for it.
    if (length == 0) {
        fflush(file);
        return;
    }
    fwrite(text, 1, length, file);
}

void vv_output_set(vv_output_fn fn, void *context)
{
    std::lock_guard<std::mutex> hold(target_lock);
    process_target = fn ? OutputTarget{fn, context} : OutputTarget{vv_output_stdio, nullptr};
}

void vv_output_write_via(vv_output_fn fn, void *context, int stream, const char *text,
                         size_t length)
{
    // Empty text is dropped here so that a write can never reach a target as a flush request.
    if (!text || length == 0)
        return;
    OutputTarget target = choose(fn, context);
    target.fn(target.context, stream, text, length);
}

void vv_output_write(int stream, const char *text, size_t length)
{
    vv_output_write_via(nullptr, nullptr, stream, text, length);
}

void vv_output_flush_via(vv_output_fn fn, void *context, int stream)
{
    OutputTarget target = choose(fn, context);
    target.fn(target.context, stream, "", 0);
}

void vv_output_printf_via(vv_output_fn fn, void *context, int stream, const char *format, ...)
{
    char buffer[8192];
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf consumes args, so a copy is kept for a second formatting pass.
    va_copy(again, args);
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return;
    }
    size_t length = static_cast<size_t>(n);
    // If the text needs 9000 characters, the 8192-byte buffer is too small, so 9001 bytes are
    // allocated and the text is formatted again. Should that fail, the first 8191 characters are
    // written instead.
    if (length < sizeof buffer) {
        va_end(again);
        vv_output_write_via(fn, context, stream, buffer, length);
        return;
    }
    char *whole = static_cast<char *>(VV_MALLOC(length + 1));
    if (whole && vsnprintf(whole, length + 1, format, again) == n)
        vv_output_write_via(fn, context, stream, whole, length);
    else
        vv_output_write_via(fn, context, stream, buffer, sizeof buffer - 1);
    va_end(again);
    VV_FREE(whole);
}
