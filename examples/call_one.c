/*
 * One call with complete error handling: ask a server for its version.
 *
 *   call_one HOST PORT USER PASSWORD
 *
 * Build with pkg-config:
 *   cc call_one.c $(pkg-config --cflags --libs corvex) -o call_one
 *
 * Every call returns a result element; a failure on the way (no
 * connection, refused login, a reply that does not parse) is a result too,
 * with status "failed", a reason and an error number. Exit status: 0 when
 * the call passed, 1 when it failed, 2 for a wrong command line or when the
 * library could not start.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "corvex/cx_elem.h"
#include "corvex/cx_invoke.h"
#include "corvex/cx_server.h"
#include "corvex/cx_startup.h"
#include "corvex/cx_version.h"

/* A handle for host:port over HTTP with a login; null after a message. */
static cx_server_t *open_server(const char *host, int port, const char *user, const char *password)
{
    cx_server_t *server = cx_server_open(host, 1, 0);
    if (!server) {
        fprintf(stderr, "cannot open a server handle: %s\n", strerror(errno));
        return NULL;
    }
    if (!cx_server_set_login(server, user, password) ||
        !cx_server_set_transport(server, CX_TRANSPORT_HTTP) || !cx_server_set_port(server, port) ||
        !cx_server_set_timeout(server, 10)) {
        fprintf(stderr, "cannot set up the server handle: %s\n", strerror(errno));
        cx_server_close(server);
        return NULL;
    }
    return server;
}

/* Print what a result says; 0 when it passed, 1 when it failed. */
static int report(cx_elem_t *result)
{
    const char *status = stab_get_default(result->attributes, "status", "");
    if (strcmp(status, "passed") == 0) {
        cx_elem_t *version = cx_elem_child_get(result, "version");
        printf("passed: %s\n", version && version->content ? version->content : "(no version)");
        return 0;
    }
    /* The reason in plain text, and the error number the library or the server gave. */
    long error_number = stab_get_int(result->attributes, "errno", 0);
    const char *reason = cx_result_failure_text(result);
    fprintf(stderr, "%s: %s (errno %ld)\n", status, reason ? reason : "Unknown", error_number);
    return 1;
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s HOST PORT USER PASSWORD\n", argv[0]);
        return 2;
    }
    char message[256];
    if (!cx_startup(message, sizeof message)) {
        fprintf(stderr, "the client library (%s) did not start: %s\n", CX_VERSION, message);
        return 2;
    }
    cx_server_t *server = open_server(argv[1], atoi(argv[2]), argv[3], argv[4]);
    if (!server)
        return 2;

    int status = 2;
    cx_elem_t *api = cx_elem_create("system-get-version");
    if (!api) {
        fprintf(stderr, "cannot build the request: %s\n", strerror(errno));
    } else {
        /* Null only when not even a failure result could be made. */
        cx_elem_t *result = cx_server_invoke_elem(server, api);
        if (!result) {
            fprintf(stderr, "the call failed without a result: %s\n", strerror(errno));
        } else {
            status = report(result);
            cx_elem_free(result);
        }
        cx_elem_free(api);
    }
    cx_server_close(server);
    return status;
}
