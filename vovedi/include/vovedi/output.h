/*
 * Where the libraries' text goes. The libraries never write to a stream
 * themselves: traces, debug dumps and messages go through an output
 * function, standard output and standard error by default, so that a program
 * can capture them (a dialog, a test, a program running many calls at once).
 *
 * Threads: every function here may be called from any thread at any time.
 * vv_output_set swaps the process-wide function under a lock; a write that
 * already started finishes with the function it found.
 */
#ifndef VOVEDI_OUTPUT_H
#define VOVEDI_OUTPUT_H

#include <stddef.h>

#include "common.h"

VV_BEGIN_DECL

/* The two streams a text is meant for. */
enum { VV_OUTPUT_STDOUT = 1, VV_OUTPUT_STDERR = 2 };

/*
 * An output function: receives length bytes of text (not NUL-terminated) meant
 * for stream. A call with length 0 asks for what was written to stream so
 * far to be delivered now (a flush). It must not call back into the output
 * functions of this header.
 */
typedef void (*vv_output_fn)(void *context, int stream, const char *text, size_t length);

/* Sets the process-wide output function and its context; a null fn restores
 * the default (standard output and standard error through stdio). */
void vv_output_set(vv_output_fn fn, void *context);

/* The default output function: fwrite to stdout or stderr, fflush on a flush. */
void vv_output_stdio(void *context, int stream, const char *text, size_t length);

/* Writes text through fn when it is not null (a per-handle function), else
 * through the process-wide function. A null text writes nothing. */
void vv_output_write_via(vv_output_fn fn, void *context, int stream, const char *text,
                         size_t length);

/* vv_output_write_via with the process-wide function. */
void vv_output_write(int stream, const char *text, size_t length);

/* Formats into a bounded buffer (8 KiB; longer texts are written in full
 * through a tracked heap copy, or cut to the buffer when that fails) and
 * writes it through fn or the process-wide function as vv_output_write_via. */
void vv_output_printf_via(vv_output_fn fn, void *context, int stream, const char *format, ...)
    VV_PRINTF(4, 5);

/* Delivers what was written to stream so far (a call with length 0). */
void vv_output_flush_via(vv_output_fn fn, void *context, int stream);

VV_END_DECL

#endif
