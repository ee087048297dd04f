// Client-library functions corvex uses that come with the next library
// release; pending_lib.cpp holds stand-ins until then.
#pragma once

#include <stdint.h>

#include "corvex/cx_elem.h"
#include "corvex/cx_server.h"

VV_BEGIN_DECL

/* A plain-words explanation of a failed result of a call on server (VV_FREE). */
char *cx_result_explain(const cx_server_t *server, const cx_elem_t *result);

/* Accept exactly this key (SHA-256 of the DER SubjectPublicKeyInfo, hex) on HTTPS. */
int cx_server_set_pinned_key(cx_server_t *server, const char *sha256_hex);

/* A limit on the whole call in milliseconds; 0 = none. */
int cx_server_set_deadline(cx_server_t *server, int64_t milliseconds);

VV_END_DECL
