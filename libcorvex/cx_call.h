// The call in progress on a server handle: its cancel wake-up, its
// whole-call deadline and where its texts go. Internal to the client
// library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "corvex/cx_server.h"
#include "vovedi/common.h"

namespace cx_detail
{

// A handle's call control: a lock, whether a call is in progress, whether
// it was cancelled, and the wake-up descriptor its waits watch. Null with
// errno ENOMEM, or the system's reason when no descriptor can be made.
cx_call_control_s *call_control_new();
void call_control_free(cx_call_control_s *control);

// Cancel the call in progress, if any (see cx_server_cancel).
void call_control_cancel(cx_call_control_s *control);

// One call on the calling thread, from its start to its end: marks the
// call in progress, bounds every socket wait of the thread by the handle's
// wake-up and deadline, and sends the call's texts to the handle's output.
class call_scope
{
  public:
    explicit call_scope(cx_server_t *server);
    ~call_scope();
    call_scope(const call_scope &) = delete;
    call_scope &operator=(const call_scope &) = delete;

    // Mark the call done; whether it was cancelled while in progress.
    bool finish();

  private:
    cx_server_t *server_;
    const cx_server_t *outer_;
    bool finished_ = false;
    int64_t started_us_ = 0;
};

// Whether a wait of the calling thread's call ended at its whole-call deadline.
bool call_deadline_passed();

// Write text meant for stream (VV_OUTPUT_STDOUT or VV_OUTPUT_STDERR)
// through the output of the calling thread's call, or the process-wide
// one outside a call.
void call_write(int stream, const char *text, size_t length);
void call_print(int stream, const char *text);
void call_printf(int stream, const char *format, ...) VV_PRINTF(2, 3);
void call_flush(int stream);

} // namespace cx_detail
