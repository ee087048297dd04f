// A client-library function corvex uses that comes with the next library
// release; pending_lib.cpp holds a stand-in until then.
#pragma once

#include <stdint.h>

#include "corvex/cx_server.h"

VV_BEGIN_DECL

/* A limit on the whole call in milliseconds; 0 = none. */
int cx_server_set_deadline(cx_server_t *server, int64_t milliseconds);

VV_END_DECL
