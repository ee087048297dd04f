// Failures in plain words, from the result and the note its call left in
// the handle.

#include "corvex/cx_explain.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "corvex/cx_invoke.h"
#include "cx_explain_detail.h"
#include "vovedi/pool.h"
#include "vovedi/shttpc.h"
#include "vovedi/str.h"
#include "vovedi/sockerr.h"
#include "vovedi/str.h"

namespace
{

// Caps the decoded reason: decode_reason keeps at most 511 characters of the reason attribute and
// drops the rest.
constexpr size_t text_size = 512;

// What an explanation is made from.
struct failure_facts {
    const cx_server_t *server;
    // cx_result_explain may overwrite stage, socket_error and tls_kind in this copy for a
    // socket-mode reason, and the handle's own note stays as the call left it.
    cx_call_note_t note;    // a copy, to adjust for the transport
    // Holds "host:port", or "[host]:port" for a host containing ':', or the bare host when the
    // handle's port is not positive; longer text is cut at 299 characters.
    char where[300];        // "host:port"
    char reason[text_size]; // the reason attribute, entities decoded
    int error_number;       // the errno attribute, -1 without one
};

// The reason attribute with the five XML entities turned back.
void decode_reason(const char *from, char *to, size_t size)
{
    // Stops one short of size so the terminator always fits; an '&' that xml_entity_at does not
    // recognise is copied as is, so "a &lt; b &x" becomes "a < b &x".
    size_t used = 0;
    while (*from && used + 1 < size) {
        const xml_entity_t *entity = *from == '&' ? xml_entity_at(from) : nullptr;
        to[used++] = entity ? entity->character : *from;
        from += entity ? entity->length : 1;
    }
    to[used] = '\0';
}

// A count with thousands separators: "5,120".
const char *grouped(uint64_t value, char *buffer, size_t size)
{
    char digits[32];
    // Groups from the right: for 5120, digits is "5120" and n is 4; at i = 1, (4 - 1) % 3 is 0, so
    // a comma goes before the '1', giving "5,120".
    int n = snprintf(digits, sizeof digits, "%" PRIu64, value);
    size_t used = 0;
    // used + 2 < size leaves room for a comma, a digit and the terminator; a 20-digit maximum plus
    // 6 commas fits the 32-byte buffers the callers pass.
    for (int i = 0; i < n && used + 2 < size; i++) {
        if (i > 0 && (n - i) % 3 == 0)
            buffer[used++] = ',';
        buffer[used++] = digits[i];
    }
    buffer[used] = '\0';
    return buffer;
}

// Maps the protocol version numbers recorded by note_stop to names; any other value gives nullptr,
// and the caller then uses text that names no version.
const char *version_name(int version)
{
    switch (version) {
    case 0x0300:
        return "SSL 3.0";
    case 0x0301:
        return "TLS 1.0";
    case 0x0302:
        return "TLS 1.1";
    case 0x0303:
        return "TLS 1.2";
    case 0x0304:
        return "TLS 1.3";
    default:
        return nullptr;
    }
}

bool reason_starts(const failure_facts &f, const char *text)
{
    // Compares only the first strlen(text) characters, so a reason that merely begins with text
    // matches.
    return strncmp(f.reason, text, strlen(text)) == 0;
}

// A TLS failure of the handshake, by its kind.
char *explain_tls(const failure_facts &f)
{
    const cx_call_note_t &n = f.note;
    // An empty cause from the TLS layer is shown as "no cause given", so the parenthesis is never
    // empty.
    const char *cause = n.tls_cause[0] ? n.tls_cause : "no cause given";
    switch (n.tls_kind) {
    case SHTTPC_TLS_CAUSE_NOT_TLS:
        return str_printf(
            "the TLS handshake with %s failed: the server did not answer in TLS (%s). "
            "Is this port plain HTTP? Then call it without HTTPS, or use its HTTPS "
            "port.",
            f.where, cause);
    case SHTTPC_TLS_CAUSE_VERSION: {
        const char *theirs = version_name(n.tls_version);
        // If legacy versions are already allowed, suggesting them would not help, so only the
        // mismatch is reported.
        if (f.server->tls_legacy)
            return str_printf("the TLS handshake with %s failed: no protocol version both sides "
                              "accept, even with TLS 1.0 and 1.1 allowed (%s).",
                              f.where, cause);
        // A version the server named is quoted; otherwise the text falls back to saying the server
        // speaks only older versions.
        if (theirs)
            return str_printf("the TLS handshake with %s failed: the server offers only %s, which "
                              "this kit refuses; it offers TLS 1.2 and 1.3 (%s). To reach an old "
                              "server, allow TLS 1.0 and 1.1 with CORVEX_TLS_LEGACY=1 "
                              "(cx_server_set_tls_legacy).",
                              f.where, theirs, cause);
        return str_printf("the TLS handshake with %s failed: the server accepts none of the "
                          "versions this kit offers, TLS 1.2 and 1.3; it speaks only older ones, "
                          "such as TLS 1.0 (%s). To reach an old server, allow TLS 1.0 and 1.1 "
                          "with CORVEX_TLS_LEGACY=1 (cx_server_set_tls_legacy).",
                          f.where, cause);
    }
    case SHTTPC_TLS_CAUSE_CLIENT_CERT:
        return str_printf("the server at %s asks for a client certificate, which this kit does not "
                          "send (%s). Allow calls without one on the server.",
                          f.where, cause);
    case SHTTPC_TLS_CAUSE_REFUSED:
        // With a pinned key, a refused certificate is read as a key mismatch, and the TLS cause is
        // left out of the text.
        if (f.server->key_pinned)
            return str_printf("the server at %s presents another key than the pinned one: the "
                              "server's key has changed, or another server answers. Check the "
                              "server, then pin its new key (CORVEX_PINNED_KEY).",
                              f.where);
        // Quotes f.reason rather than the TLS cause, because for HTTPS the reason carries the
        // refusal text that post_and_read appends after "Can't connect to host (err=N)".
        return str_printf(
            "the certificate of the server at %s was refused (%s). Name the "
            "authority that signed it with CORVEX_CA_FILE (cx_server_set_tls_verify).",
            f.where, f.reason);
    default:
        return str_printf("the TLS handshake with %s failed: %s.", f.where, cause);
    }
}

char *explain_timeout(const failure_facts &f, const char *while_doing)
{
    // The handle's timeout is shown in seconds, followed by while_doing, which names the step that
    // waited.
    return str_printf("no answer from %s within %" PRIu32 " s %s. The server may be busy or stuck, "
                      "or a firewall drops the packets; raise the time-out if it is just slow.",
                      f.where, f.server->timeout, while_doing);
}

// Connecting failed: refused, unreachable, late, or the handshake.
char *explain_connect(const failure_facts &f)
{
    const cx_call_note_t &n = f.note;
    // At the resolve stage, post_and_read has stored the positive resolver return code in
    // socket_error, so that code is printed rather than an errno.
    if (n.stage == CX_STAGE_RESOLVE)
        return str_printf("the host name %s was not found (resolver code %d). Check its spelling, "
                          "or give its address.",
                          f.server->host, n.socket_error);
    // A TLS cause or a refused certificate sends the failure to explain_tls, unless the handshake
    // simply ran out of time.
    if (strstr(f.reason, "certificate was refused") || n.tls_kind != SHTTPC_TLS_CAUSE_NONE) {
        if (n.socket_error != SOCKERR_ETIMEDOUT)
            return explain_tls(f);
        return explain_timeout(f, "during the TLS handshake (is this port plain HTTP?)");
    }
    switch (n.socket_error) {
    case SOCKERR_ECONNREFUSED:
        return str_printf("cannot connect to %s: connection refused (is the server running, and is "
                          "this its port?)",
                          f.where);
    case SOCKERR_ETIMEDOUT:
        return explain_timeout(f, "while connecting");
    case SOCKERR_EHOSTUNREACH:
    case SOCKERR_ENETUNREACH:
        return str_printf("cannot connect to %s: no route to the host (check the address and the "
                          "network)",
                          f.where);
    default: {
        // A system message is looked up for any other error number; when there is none, a generic
        // phrase is printed with the number.
        const char *text = sockerr_system_message(static_cast<unsigned>(n.socket_error));
        return str_printf("cannot connect to %s: %s (error %d)", f.where,
                          text ? text : "the connection failed", n.socket_error);
    }
    }
}

// After connecting: the request, the reply's head and body.
char *explain_exchange(const failure_facts &f)
{
    const cx_call_note_t &n = f.note;
    char got[32], whole[32];
    // The reason-text checks come first: a 401 reply leaves "HTTP POST - Authorization failed" as
    // the reason whatever the note says.
    if (strstr(f.reason, "Authorization failed"))
        return str_printf("the server at %s refused the login of user %s (401): wrong user or "
                          "password. Check both.",
                          f.where, f.server->user ? f.server->user : "(none)");
    // The limit comes from the handle, not the reply, and "the server announced more" is added
    // only when a Content-Length was known.
    if (reason_starts(f, "The reply is larger than the limit"))
        return str_printf("the reply from %s is larger than the limit of %s bytes on the reply "
                          "body (cx_server_set_reply_limit)%s.",
                          f.where, grouped(f.server->reply_limit, got, sizeof got),
                          n.body_announced >= 0 ? "; the server announced more" : "");
    // Both counts must be known: note_body leaves body_received at -1 unless the connection has
    // ended, so 1024 received of 5120 announced reads "cut short after 1,024 of 5,120 bytes".
    if (n.stage == CX_STAGE_BODY && n.body_announced >= 0 && n.body_received >= 0 &&
        n.body_received < n.body_announced)
        return str_printf("the reply from %s was cut short after %s of %s bytes: the server or the "
                          "network dropped the connection%s%s.",
                          f.where, grouped(static_cast<uint64_t>(n.body_received), got, sizeof got),
                          grouped(static_cast<uint64_t>(n.body_announced), whole, sizeof whole),
                          n.tls_cause[0] ? "; TLS: " : "", n.tls_cause);
    if (n.tls_kind == SHTTPC_TLS_CAUSE_CLIENT_CERT)
        return explain_tls(f);
    if (n.socket_error == SOCKERR_ETIMEDOUT)
        return explain_timeout(f, n.stage == CX_STAGE_BODY ? "while reading the reply"
                                                           : "while waiting for the reply's head");
    // The "(err=" marker comes from the status-500 text "Unable to send the API request(err=N).",
    // which the HTTP post failure path produces.
    if (n.stage == CX_STAGE_REQUEST && f.reason[0] && strstr(f.reason, "(err="))
        return str_printf("the connection to %s broke while sending the request or reading the "
                          "reply's head%s%s.",
                          f.where, n.tls_cause[0] ? ": " : "", n.tls_cause);
    if (reason_starts(f, "Parsing error"))
        return str_printf("the reply from %s is not the XML this kit expects (%s).", f.where,
                          f.reason);
    if (strstr(f.reason, "URL not found"))
        return str_printf("the server at %s has no API at the call's address (404): is it the "
                          "right kind of server, and the right port?",
                          f.where);
    // Returns nullptr with errno untouched, so cx_result_explain falls back to its generic text.
    return nullptr;
}

} // namespace

void cx_detail::note_begin(cx_server_t *server)
{
    // Zeroing clears the stage, the errors and the TLS fields of the previous call; the two body
    // counts then use -1 for "unknown", because 0 is a real count.
    memset(&server->note, 0, sizeof server->note);
    server->note.body_received = -1;
    server->note.body_announced = -1;
}

void cx_detail::note_stop(cx_server_t *server, int stage)
{
    cx_call_note_t &n = server->note;
    n.stage = stage;
    // Must run right after the failing transport step, before any other socket call changes the
    // last error.
    n.socket_error = sockerr_get();
    n.tls_kind = shttpc_tls_cause_kind();
    n.tls_version = shttpc_tls_server_version();
    const char *cause = shttpc_tls_cause();
    // A null cause is stored as an empty string; a longer cause is cut to the size of tls_cause.
    snprintf(n.tls_cause, sizeof n.tls_cause, "%s", cause ? cause : "");
}

void cx_detail::note_body(cx_server_t *server, shttpc_t *conn, uint64_t head_taken, long announced)
{
    server->note.body_announced = announced;
    // Reset first, so each early return below leaves the received count unknown.
    server->note.body_received = -1;
    if (!conn)
        return;
    // The bytes of the body alone: taken 6000 with head_taken 880 gives 5120.
    uint64_t received = conn->taken - head_taken;
    // Has the peer gone? Asked without waiting, with a deadline passed (a
    // blocking handle cannot ask so, and counts as ended).
    if (announced >= 0 && received < static_cast<uint64_t>(announced) && conn->timeout_ms != 0) {
        int error = sockerr_get();
        char probe;
        // A zero-wait read of one byte; any nonzero result means the connection has not ended, so
        // the short count is not kept.
        int got = shttpc_read_until(conn, &probe, 1, 0);
        // Restores the last error, so the probe read leaves the value note_stop saved for this
        // call unchanged.
        sockerr_set(error);
        if (got != 0)
            return;
    }
    server->note.body_received = static_cast<int64_t>(received);
}

char *cx_result_explain(const cx_server_t *server, const cx_elem_t *result)
{
    // Rejects a null argument or a result whose status is "passed" with EINVAL.
    if (!server || !result || strcmp(stab_get(result->attributes, "status"), "passed") == 0) {
        errno = EINVAL;
        return nullptr;
    }
    failure_facts f{server, server->note, "", "", -1};
    const char *host = server->host ? server->host : "";
    // A host containing ':' is bracketed, so the port stays readable: "[::1]:443".
    if (server->port > 0)
        snprintf(f.where, sizeof f.where, strchr(host, ':') ? "[%s]:%d" : "%s:%d", host,
                 static_cast<int>(server->port));
    else // the transport's own port
        snprintf(f.where, sizeof f.where, "%s", host);
    decode_reason(stab_get(result->attributes, "reason"), f.reason, sizeof f.reason);
    const char *number = stab_get(result->attributes, "errno");
    // An empty errno attribute gives -1; otherwise atoi takes its leading number.
    f.error_number = *number ? atoi(number) : -1;
    char *text = nullptr;
    // Cleared so that an ENOMEM seen below can only come from this function's own formatting.
    errno = 0;
    // Socket mode names its socket error in the reason: "... (10061)".
    long qsm_error = 0;
    // Matches reasons such as "QSM - Can't connect to host (10061)": the number becomes the socket
    // error of a connect-stage note with no TLS cause.
    if (sscanf(f.reason, "QSM - Can't connect to host (%ld)", &qsm_error) == 1) {
        f.note.stage = CX_STAGE_CONNECT;
        f.note.socket_error = static_cast<int32_t>(qsm_error);
        f.note.tls_kind = SHTTPC_TLS_CAUSE_NONE;
        text = explain_connect(f);
    } else if (reason_starts(f, "Can't connect to host") ||
               server->note.stage == CX_STAGE_RESOLVE || server->note.stage == CX_STAGE_CONNECT)
        text = explain_connect(f);
    else
        text = explain_exchange(f);
    // No specific explanation without an out-of-memory error means no case matched, so the reason
    // is quoted as it is.
    if (!text && errno != ENOMEM)
        text = str_printf("the call to %s failed: %s", f.where,
                          f.reason[0] ? f.reason : "no reason given");
    // Still no text: the generic formatting failed too, so out of memory is reported.
    if (!text)
        errno = ENOMEM;
    return text;
}
