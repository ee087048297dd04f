/*
 * Shared declarations for every public header of the kit: the C-linkage
 * guard, the export macro, the printf-format checker and the
 * release-function type.
 *
 * The libraries are built with hidden symbols by default; what a public
 * header declares between VV_BEGIN_DECL and VV_END_DECL is exported from
 * the shared libraries, and nothing else is. So the public headers are the
 * interface, and a header meant only for the library's own files must not
 * use the guard (its declarations would become part of the interface).
 * VV_EXPORT marks a single declaration outside the guard. A shared library
 * that compiles some of the kit's modules into itself without offering them
 * (the administration library) defines VV_NO_EXPORT.
 */
#ifndef VOVEDI_COMMON_H
#define VOVEDI_COMMON_H

#if (defined(__GNUC__) || defined(__clang__)) && !defined(VV_NO_EXPORT)
#define VV_EXPORT __attribute__((visibility("default")))
#define VV_VISIBILITY_PUSH _Pragma("GCC visibility push(default)")
#define VV_VISIBILITY_POP _Pragma("GCC visibility pop")
#else
#define VV_EXPORT
#define VV_VISIBILITY_PUSH
#define VV_VISIBILITY_POP
#endif

#ifdef __cplusplus
#define VV_BEGIN_DECL                                                                              \
    extern "C" {                                                                                   \
    VV_VISIBILITY_PUSH
#define VV_END_DECL                                                                                \
    VV_VISIBILITY_POP                                                                              \
    }
#else
#define VV_BEGIN_DECL VV_VISIBILITY_PUSH
#define VV_END_DECL VV_VISIBILITY_POP
#endif

#if defined(__GNUC__) || defined(__clang__)
#define VV_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define VV_PRINTF(fmt_index, first_arg)
#endif

VV_BEGIN_DECL

/* A one-argument release function, as kept in tables of release functions. */
typedef void (*vv_release_fn)(void *object);

/*
 * Results of the table operations (string tables, arrays): success, an index
 * out of range, exhausted memory. A missing argument gives EINVAL.
 */
enum { VV_TABLE_OK = 0, VV_TABLE_RANGE = 1, VV_TABLE_NOMEM = 3 };

/*
 * Negative errno-style results of the opening operations (connections,
 * sockets), beside 0 for success and the negated socket error of a failed
 * system call: an invalid argument (-EINVAL), exhausted memory (-ENOMEM), a
 * failure that left no error code (-EAGAIN), no privileged local port could
 * be bound (-EPERM).
 */
enum {
    VV_OPEN_INVALID = -22,
    VV_OPEN_NOMEM = -12,
    VV_OPEN_NO_ERROR_CODE = -11,
    VV_OPEN_NO_PRIVILEGED_PORT = -1
};

VV_END_DECL

#endif
