/*
 * Failures in plain words: what went wrong with a call, where, and what to
 * do about it, for a person reading an error box or standard error. The
 * result's reason attribute stays as it is; the explanation adds what the
 * handle saw of its last call (cx_call_note_t in cx_server.h).
 */
#ifndef CORVEX_CX_EXPLAIN_H
#define CORVEX_CX_EXPLAIN_H

#include "corvex/cx_elem.h"
#include "corvex/cx_server.h"
#include "vovedi/common.h"

VV_BEGIN_DECL

/*
 * A plain-words explanation and remedy of a failed result of a call made
 * on server (host and port named), e.g. "cannot connect to
 * 127.0.0.1:8580: connection refused (is the server running, and is this
 * its port?)". It reads the handle's note of its last call, so explain a
 * result before the handle makes another call. Newly allocated through the
 * tracked allocator (free with VV_FREE); null with errno EINVAL for a null
 * or passed result (or a null server), ENOMEM. Reads the handle and the
 * result only: the thread rules are theirs (one thread at a time).
 */
char *cx_result_explain(const cx_server_t *server, const cx_elem_t *result);

VV_END_DECL

#endif
