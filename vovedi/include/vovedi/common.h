/*
 * Shared declarations for every public header of the kit: the C-linkage
 * guard, the printf-format checker and the release-function type.
 */
#ifndef VOVEDI_COMMON_H
#define VOVEDI_COMMON_H

#ifdef __cplusplus
#define VV_BEGIN_DECL extern "C" {
#define VV_END_DECL }
#else
#define VV_BEGIN_DECL
#define VV_END_DECL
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
