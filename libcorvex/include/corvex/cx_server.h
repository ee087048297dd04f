/*
 * Server handle: the settings of one session with one server. Opening and
 * configuring a handle does no network work.
 *
 * Threads: a handle is used by one thread at a time (open, setters, calls,
 * close), except cx_server_cancel, which any thread may call at any time
 * while the handle is open. Separate handles may be used by separate
 * threads at the same time.
 */
#ifndef CORVEX_CX_SERVER_H
#define CORVEX_CX_SERVER_H

#include <stdint.h>
#include "vovedi/common.h"
#include "vovedi/output.h"
#include "vovedi/shttpc.h"

VV_BEGIN_DECL

/* Authentication styles. */
enum {
    CX_AUTH_LOGIN = 0,     /* HTTP(S) with Basic authorisation */
    CX_AUTH_RPC = 1,       /* the administration library's RPC entry */
    CX_AUTH_HOSTEQUIV = 2, /* HTTP(S) from a privileged local port, no credentials */
    CX_AUTH_QSM = 3        /* socket mode; follows from a socket-mode transport */
};

/* Transports. */
enum {
    CX_TRANSPORT_HTTP = 0,
    CX_TRANSPORT_HTTPS = 1,
    CX_TRANSPORT_QSM = 2,
    CX_TRANSPORT_QSM_S = 3
};

/* Server types: they choose the endpoint URL and the DTD of requests. */
enum {
    CX_TYPE_VAULT = 0,
    CX_TYPE_RELAY = 1,
    CX_TYPE_SENTRY = 2,
    CX_TYPE_FLEET = 3,
    CX_TYPE_RING = 4
};

/* Trace modes. */
enum {
    CX_TRACE_OFF = 0, /* the reply is parsed into a result */
    CX_TRACE_RAW = 1  /* request and raw reply go to standard output, unparsed */
};

/* How far the handle's last call got (cx_call_note_t's stage). */
enum {
    CX_STAGE_NONE = 0,    /* no call made, or it failed before connecting */
    CX_STAGE_RESOLVE = 1, /* looking the host name up (socket_error: the resolver's code) */
    CX_STAGE_CONNECT = 2, /* connecting, with the TLS handshake */
    CX_STAGE_REQUEST = 3, /* sending the request and reading the reply's head */
    CX_STAGE_BODY = 4     /* reading the reply's body, or done with it */
};

/*
 * What the handle's last HTTP(S) call saw where it stopped, for
 * cx_result_explain (cx_explain.h); every call starts it afresh.
 */
/* The phases of a call whose ends cx_call_note_t.phase_us records: the host
 * name looked up, the TCP connection made, the TLS handshake done, the first
 * byte of the reply received, the call returned. */
enum {
    CX_PHASE_RESOLVE = 0,
    CX_PHASE_CONNECT = 1,
    CX_PHASE_TLS = 2,
    CX_PHASE_FIRST_BYTE = 3,
    CX_PHASE_TOTAL = 4,
    CX_PHASE_COUNT = 5
};

typedef struct cx_call_note_s {
    int32_t stage;          /* CX_STAGE_* */
    int32_t socket_error;   /* the socket last error where it stopped */
    int32_t tls_kind;       /* SHTTPC_TLS_CAUSE_* of a TLS failure */
    int32_t tls_version;    /* the version the server chose (0x0301 = TLS 1.0), 0 unseen */
    int64_t body_received;  /* bytes of reply body received; -1 before the body */
    int64_t body_announced; /* the reply's Content-Length; -1 when none */
    char tls_cause[160];    /* the TLS library's words for its failure, or empty */
    int64_t phase_us[5];    /* microseconds from the call's start to the end of each
                               CX_PHASE_*, -1 for a phase the call did not reach */
} cx_call_note_t;

typedef struct cx_server_s {
    char *host;            /* owned */
    int32_t resolve_names; /* socket mode may look host names up */
    int32_t major;         /* API version announced in requests */
    int32_t minor;
    uint32_t auth_style;    /* CX_AUTH_* */
    uint32_t trace;         /* CX_TRACE_* (other values stored unchecked) */
    char *user;             /* owned, or null */
    char *password;         /* owned, or null */
    const char *url_format; /* endpoint URL format of the server type */
    int32_t transport;      /* CX_TRANSPORT_* */
    int32_t port;
    char *name_prefix;              /* owned; prefix of element names when not empty */
    uint32_t server_type;           /* CX_TYPE_* */
    uint32_t timeout;               /* seconds; 0 = none */
    shttpc_t *qsm_conn;             /* socket-mode connection while a call runs */
    const char *vslice;             /* borrowed: the caller's text must outlive the handle */
    char *app_name;                 /* owned, or null */
    char *api_intent;               /* owned, or null */
    int32_t tls_verify;             /* 1: HTTPS calls check the server's certificate */
    char *tls_ca_file;              /* owned, or null: trusted authorities for that check */
    uint64_t reply_limit;           /* most bytes of reply body taken; 0 = no limit */
    int64_t deadline_ms;            /* whole-call deadline in milliseconds; 0 = none */
    uint64_t reply_memory;          /* most memory a reply's tree may take; 0 = no limit */
    vv_output_fn output;            /* the handle's output function, or null */
    void *output_context;           /* its context */
    struct cx_call_control_s *call; /* internal: the call in progress and its wake-up */

    /* TLS options, and what the last call saw (cx_explain.h) */
    int32_t tls_legacy;           /* 1: HTTPS also offers TLS 1.0 and 1.1 */
    int32_t key_pinned;           /* 1: HTTPS accepts exactly the server key pinned_key */
    unsigned char pinned_key[32]; /* SHA-256 of the server's DER SubjectPublicKeyInfo */
    cx_call_note_t note;          /* what the last call saw where it stopped */
} cx_server_t;

/* The reply limit of a new handle: 1 GiB. */
#define CX_REPLY_LIMIT_DEFAULT (1024ull * 1024 * 1024)

/* The reply memory limit of a new handle: 256 MiB, which keeps a call's
 * peak memory well under 2 GB whatever the server sends. */
#define CX_REPLY_MEMORY_DEFAULT (256ull * 1024 * 1024)

/*
 * A new handle for host with API version major.minor: port 80, HTTP, login
 * style, vault type, no time-out, no deadline, no credentials, the default
 * reply and reply memory limits, the process-wide output. Null with errno
 * EINVAL for a null host, ENOMEM when memory runs out, or the system's
 * reason when no wake-up descriptor can be made (nothing left allocated).
 * Released with cx_server_close.
 */
cx_server_t *cx_server_open(const char *host, int major, int minor);

/* Close any open socket-mode connection and release the handle. 1, or 0
 * with EINVAL. No call may be in progress and no cancel running on it. */
int cx_server_close(cx_server_t *server);

/*
 * Store copies of user and password; an empty text is stored as absent.
 * 1 on success; 0 with EINVAL for a missing argument or ENOMEM (nothing
 * changed).
 */
int cx_server_set_login(cx_server_t *server, const char *user, const char *password);

/* Store the style unchecked; style 3 chooses the socket-mode transport. */
void cx_server_set_auth_style(cx_server_t *server, int style);

/* Store the trace mode unchecked. */
void cx_server_set_trace(cx_server_t *server, int mode);

/*
 * Choose a transport: 1 on success, 0 with EINVAL for an unknown one or
 * HTTPS after a time-out was set. Socket-mode transports also set port 0,
 * the socket-mode style and numeric hosts only.
 */
int cx_server_set_transport(cx_server_t *server, int transport);
int cx_server_get_transport(const cx_server_t *server);

/*
 * Whether socket mode may look a host name up (on, not 0) or takes dotted
 * IPv4 addresses only (0); choosing a socket-mode transport turns it off.
 * 1, or 0 with errno EINVAL for a null server.
 */
int cx_server_set_resolve_names(cx_server_t *server, int on);

/* Ports 1 to 65535: 1; others: 0 with EINVAL, the old port staying. */
int cx_server_set_port(cx_server_t *server, int port);

/* Seconds, 0 for none: 1; negative: 0 with EINVAL. */
int cx_server_set_timeout(cx_server_t *server, int seconds);
int cx_server_get_timeout(const cx_server_t *server);

/*
 * The most bytes of reply body a call takes (0: no limit). A reply announced
 * longer, or going on past it, ends the call with a failed result whose
 * reason says the reply is larger than the limit, after reading no more
 * than the limit (and one byte to tell). 1; 0 with EINVAL for a null handle.
 */
int cx_server_set_reply_limit(cx_server_t *server, uint64_t bytes);
uint64_t cx_server_get_reply_limit(const cx_server_t *server);

/*
 * The most memory the element tree of one reply may take, in bytes (0: no
 * limit): names, texts and attributes with their bookkeeping, counted as
 * the reply is parsed. A reply that needs more (a never-ending run of
 * empty elements, say) ends the call with a failed result whose reason
 * names this limit, once at most one more read piece (8 KiB) was parsed.
 * 1; 0 with EINVAL for a null handle.
 */
int cx_server_set_reply_memory(cx_server_t *server, uint64_t bytes);
uint64_t cx_server_get_reply_memory(const cx_server_t *server);

/*
 * A deadline for each whole call, in milliseconds from the moment
 * cx_server_invoke_elem is entered (0: none; the time-out still bounds each
 * operation). Every wait of the call ends by then, and the call returns
 * the failure of a time-out at that point: "Timeout. Could not read API
 * response." (errno 60) in the reply body, "HTTP POST - Timed out" in an
 * HTTP reply head, the status of the step cut short in socket mode (such
 * as "QSM - Can't read reply header (line 1)"), a failed connect with the
 * time-out's number (10060). Not bounded by it:
 * resolving a host name (the system resolver cannot be interrupted) and
 * the administration library of the RPC style, which the call waits for.
 * 1; 0 with EINVAL for a null handle or a negative value.
 */
int cx_server_set_deadline(cx_server_t *server, int64_t milliseconds);
int64_t cx_server_get_deadline(const cx_server_t *server);

/*
 * End the call in progress on the handle from any thread: every wait of
 * the call (connect, TLS handshake, writing, the reply head and body, over
 * HTTP, HTTPS and socket mode) ends at once, and cx_server_invoke_elem
 * returns a failed result with the reason "The call was cancelled." and
 * errno CX_ERRNO_CANCELLED (cx_invoke.h), having released everything. Not
 * interrupted: resolving a host name (the call ends at its first wait
 * after it) and the administration library of the RPC style (the call
 * ends, cancelled, when the library returns; the server may have acted).
 * The handle stays usable. A cancel with no call in progress has no
 * effect, also not on later calls. A cancel and the start or end of a
 * call are ordered by the handle's lock: one that comes before the call is
 * marked in progress, or after it is marked done, changes nothing; one
 * in between cancels that call, even when its reply had already come
 * (the reply is then dropped). 1; 0 with EINVAL for a null handle.
 */
int cx_server_cancel(cx_server_t *server);

/*
 * The output function for the texts of calls made on this handle (trace
 * and debug output, socket-mode messages) and of its setters; a null fn
 * goes back to the process-wide function (vovedi/output.h). 1; 0 with
 * EINVAL for a null handle.
 */
int cx_server_set_output(cx_server_t *server, vv_output_fn fn, void *context);

/* Types 0 to 4: 1; others: 0 with EINVAL and nothing changed. */
int cx_server_set_type(cx_server_t *server, int type);

/*
 * Name the vslice calls run in; the text is borrowed, not copied. Needs API
 * version 1.7 or later (otherwise a message on standard error and 0).
 */
int cx_server_set_vslice(cx_server_t *server, const char *vslice);

/*
 * Application name and API intent sent with every request; null or empty
 * removes them. 1, or 0 with EINVAL or ENOMEM (nothing changed).
 */
int cx_server_set_app_name(cx_server_t *server, const char *name);
int cx_server_set_api_intent(cx_server_t *server, const char *intent);

/*
 * Check the server's certificate on HTTPS calls: its chain must lead to an
 * authority in ca_file (PEM), or in the system's trusted store when ca_file
 * is null, and it must name the host. Off on a new handle (appliances ship
 * self-signed certificates). A refused certificate fails the call with a
 * reason that says why. 1, or 0 with EINVAL (null handle) or ENOMEM
 * (nothing changed).
 */
int cx_server_set_tls_verify(cx_server_t *server, const char *ca_file);

/*
 * Accept exactly this server key on HTTPS: sha256_hex is the SHA-256 of
 * the server's DER SubjectPublicKeyInfo (as i2d_PUBKEY writes it), 64 hex
 * digits in either case, colons between them allowed; null clears. When
 * set, it is checked instead of the certificate chain, and a server with
 * another key fails the call with a reason saying the key changed. 1, or
 * 0 with EINVAL (null handle, or not 64 hex digits; nothing changed).
 */
int cx_server_set_pinned_key(cx_server_t *server, const char *sha256_hex);

/*
 * On (non-zero): HTTPS calls also offer TLS 1.0 and 1.1, at the TLS
 * library's lowest security level, to reach old servers that speak
 * nothing newer. Off on a new handle. 1, or 0 with EINVAL (null handle).
 */
int cx_server_set_tls_legacy(cx_server_t *server, int on);

VV_END_DECL

#endif
