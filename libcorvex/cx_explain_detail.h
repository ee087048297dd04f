// The note a call keeps in its handle for the explanation: what the
// transport saw where the call stopped.
#pragma once

#include <stdint.h>

#include "corvex/cx_server.h"

namespace cx_detail
{

// A call begins: nothing seen yet.
void note_begin(cx_server_t *server);

// The call stopped at stage: keep the socket last error and what the TLS
// layer said (cause, its kind, the server's version).
void note_stop(cx_server_t *server, int stage);

// The reply body: bytes received and announced (negative: not announced).
void note_body(cx_server_t *server, uint64_t received, long announced);

} // namespace cx_detail
