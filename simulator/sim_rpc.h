// The RPC side of the simulator: the administration library that goes with
// it (cxadmin/) hands each call over a Unix domain socket in one
// length-prefixed frame (cxadmin/cxadmin_frame.h). The caller must run as
// the simulator's own user, as the peer credentials of the socket show;
// that stands in for the integrated login of a real server, so no password
// travels. Malformed frames, and frames over the body bound, are refused
// with the system error 1783, callers of another user with 5 (access
// denied), requests not received whole in time with 1460.
#pragma once

#include <string>

#include "sim_http.h"
#include "sim_stream.h"

namespace sim
{

// Listen at path: a stale socket left there by a simulator that has gone
// is replaced; a live one, or any other file, is not. The socket's folder
// must not let other users swap the file (writable by others only when
// sticky); the default path's folder (default_path) is made private to
// this user, or must be so already. The socket file can be reached by
// every user who may enter its folder, so that callers of other users are
// refused by name rather than by the file's mode; its mode is set while
// binding, never by its path afterwards. Returns the non-blocking listening
// descriptor, or -1 with the reason in error.
int rpc_listen(const std::string &path, bool default_path, std::string &error);

// The caller at the other end of fd, for the log: "pid:P,uid:U".
std::string rpc_peer_name(int fd);

// Whether the bytes received so far on fd are a whole request, or one
// refused already: no more need to be received.
bool rpc_whole(int fd, const std::string &received, const http_settings &settings);

// Serve one accepted connection (non-blocking descriptor fd, the caller's
// to close) whose request was received as received and after say,
// answering with handler as over HTTP (timeout and max_body of settings
// apply). Waits give up when abort_fd becomes readable. Returns the text of
// the connection's log line.
std::string rpc_serve(int fd, int abort_fd, std::string received, reception after,
                      const http_settings &settings, const http_handler &handler);

} // namespace sim
