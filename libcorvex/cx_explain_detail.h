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

// The reply body read from conn: the bytes it took since head_taken (its
// count of bytes taken when the body began), and those announced
// (negative: not announced). A body short of its announced length counts
// as received only when the connection has ended, so that a parse that
// stopped early is not taken for a reply cut short. Keeps the socket last
// error as it was.
void note_body(cx_server_t *server, shttpc_t *conn, uint64_t head_taken, long announced);

} // namespace cx_detail
