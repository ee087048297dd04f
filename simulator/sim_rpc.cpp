// The RPC side of the simulator.

#include "sim_rpc.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "cxadmin/cxadmin_frame.h"
#include "sim_stream.h"

namespace sim
{

namespace
{

using namespace cxadmin;

std::string user_text(uid_t uid)
{
    // The effective user is named as "this user", and any other uid is given by number.
    return uid == geteuid() ? "this user" : "user " + std::to_string(uid);
}

std::string folder_of(const std::string &path)
{
    // This returns the part before the last slash: "sock" gives ".", "/sock" gives "/" and
    // "/run/x/sock" gives "/run/x".
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Make the default folder of the socket, or take it as it is when it is
// this user's own and private; "" or what is wrong with it.
std::string make_private_folder(const std::string &folder)
{
    // An existing folder (EEXIST) is no error here; the checks below decide whether it will do.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return strerror(errno);
    struct stat status;
    // lstat rather than stat, so a symbolic link at the folder's path fails the S_ISDIR test
    // instead of being followed.
    if (lstat(folder.c_str(), &status) != 0)
        return strerror(errno);
    if (!S_ISDIR(status.st_mode))
        return "not a folder";
    if (status.st_uid != geteuid())
        return "owned by " + user_text(status.st_uid);
    // Any group or other bit, whether read, write or enter, makes the folder unacceptable: 0700
    // passes, 0750 does not.
    if ((status.st_mode & 077) != 0)
        return "other users may enter it";
    return "";
}

// Whether another user could swap the socket's file for something else:
// its folder is writable by others and not sticky. "" or what is wrong.
std::string unsafe_folder(const std::string &folder)
{
    struct stat status;
    // Unlike lstat above, stat follows a link to the folder it names.
    if (stat(folder.c_str(), &status) != 0)
        return strerror(errno);
    // A folder writable by group or others is accepted only with the sticky bit, as /tmp is
    // (1777); 0775 without it is refused.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0)
        return "other users may write in it, and it is not sticky";
    // The owner must be this user or root; any other owner could change the folder's mode.
    if (status.st_uid != geteuid() && status.st_uid != 0)
        return "owned by " + user_text(status.st_uid);
    return "";
}

// What to do about a socket file found at address: "" when it was left
// behind by a simulator that has gone (it may be replaced), else why not.
std::string socket_in_the_way(const sockaddr_un &address, const struct stat &status)
{
    // A probe connects to the file. Success means a live server, and ECONNREFUSED means nothing
    // listens there. The empty answer that allows replacing the file comes only with ECONNREFUSED,
    // and only when the file is this user's or the process runs as root.
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return strerror(errno);
    std::string why;
    if (connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
        ucred peer{};
        socklen_t length = sizeof peer;
        // The live listener's process and user are read from its credentials, only for the
        // message.
        getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &peer, &length);
        why = "another server listens there (process " + std::to_string(peer.pid) + " of " +
              user_text(peer.uid) + ")";
    } else if (errno == EACCES || errno == EPERM) {
        // A permission error on connect means the socket's mode shuts this user out, so the file
        // is left alone.
        why = "a socket of " + user_text(status.st_uid) + " that this user may not use is there";
    } else if (errno != ECONNREFUSED) {
        why = std::string("a socket that cannot be tried is there: ") + strerror(errno);
    } else if (status.st_uid != geteuid() && geteuid() != 0) {
        why = "a socket of " + user_text(status.st_uid) + " is left there";
    }
    close(probe);
    return why;
}

// Bind fd to address with the socket file open to every user. The mode
// comes from the process's mask while binding, so no file is ever changed
// by its path, which another user might have swapped in the meantime.
bool bind_open_to_all(int fd, const sockaddr_un &address)
{
    // A mask of 0111 strips only the execute bits, so the socket file is created with read and
    // write for everyone. bind's errno is saved across the second umask, so the caller's strerror
    // reports the bind.
    mode_t old = umask(0111);
    bool bound = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    int error = errno;
    umask(old);
    errno = error;
    return bound;
}

std::string reply_frame(uint32_t status, const std::string &document)
{
    // The magic comes first, the status at offset 4, the document's length at offset 8, then the
    // document.
    unsigned char head[reply_head_size];
    memcpy(head, magic, sizeof magic);
    put_u32(head + 4, status);
    put_u32(head + 8, static_cast<uint32_t>(document.size()));
    return std::string(reinterpret_cast<char *>(head), sizeof head) + document;
}

// Works like the socket-mode exchange, except that the caller's credentials are checked before any
// byte is read. A refusal carries a system error code in a reply frame, and a drop sends nothing.
class exchange
{
  public:
    exchange(int fd, int abort_fd, std::string received, reception after,
             const http_settings &settings, const http_handler &handler)
        : conn_(fd, abort_fd, std::move(received), after), settings_(settings), handler_(handler)
    {
    }

    std::string run()
    {
        conn_.deadline_in(settings_.timeout);
        // check_caller runs first, so a caller of another user is refused before its frame is
        // read.
        if (check_caller() && read_request())
            answer();
        else if (refusal_ != 0)
            deliver(refusal_, "");
        return log_;
    }

    // Whether no more bytes are needed: the request is whole, or refused.
    bool whole()
    {
        (void)(check_caller() && read_request());
        // Only starved() counts. A refused caller or frame needs no more bytes, so it reads as
        // whole too.
        return !conn_.starved();
    }

  private:
    // Answer with a system error code (once the request is read); always
    // false, to end the exchange.
    bool refuse(uint32_t code, const std::string &detail)
    {
        log_ = "RPC error " + std::to_string(code) + " (" + detail + ")";
        refusal_ = code;
        return false;
    }

    bool drop(const std::string &why)
    {
        log_ = "RPC dropped (" + why + ")";
        return false;
    }

    bool read_failed(const std::string &what)
    {
        // Only a time-out is answered, with error_timeout. A closed, stopped or failed connection,
        // or a starved look, ends without a reply. There is no too-long case, because frames are
        // read by count, not by line.
        if (conn_.timed_out())
            return refuse(error_timeout, "timed out reading the " + what);
        return drop(conn_.why() + " while reading the " + what);
    }

    void deliver(uint32_t status, const std::string &document)
    {
        // A fresh deadline gives the reply its own full timeout.
        conn_.deadline_in(settings_.timeout);
        if (!conn_.send_all(reply_frame(status, document)))
            log_ += "; reply not delivered: " + conn_.why();
    }

    bool check_caller()
    {
        ucred peer{};
        socklen_t length = sizeof peer;
        // The kernel's peer credentials of the Unix socket decide. The uid must equal this
        // process's effective uid exactly, so a root caller is refused too when the server runs as
        // another user.
        if (getsockopt(conn_.fd(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
            return refuse(error_access_denied, "caller unknown");
        if (peer.uid != geteuid())
            return refuse(error_access_denied, "caller of user " + std::to_string(peer.uid) +
                                                   ", not " + std::to_string(geteuid()));
        return true;
    }

    bool read_request()
    {
        std::string head;
        // The fixed head is read whole before anything in it is looked at.
        if (!conn_.read_bytes(head, request_head_size))
            return read_failed("request frame");
        if (memcmp(head.data(), magic, sizeof magic) != 0)
            return refuse(rpc_bad_stub_data, "not a request frame");
        uint32_t size = get_u32(reinterpret_cast<const unsigned char *>(head.data()) + 4);
        // The size is held against both max_body and the frame library's payload_limit before any
        // document byte is read. For example, with max_body 1000 a size of 1001 is refused at
        // once.
        if (size > settings_.max_body || size > payload_limit)
            return refuse(rpc_bad_stub_data, "request of " + std::to_string(size) +
                                                 " bytes over the limit of " +
                                                 std::to_string(settings_.max_body));
        if (!conn_.read_bytes(document_, size))
            return read_failed("request document");
        // A zero byte is refused with the same code as a malformed frame, so the handler never
        // sees such a document.
        if (document_.find('\0') != std::string::npos)
            return refuse(rpc_bad_stub_data, "a zero byte in the request document");
        return true;
    }

    void answer()
    {
        // Handler statuses map onto the frame: 200 sends 0 with the body, 500 sends
        // error_not_enough_memory, and any other status sends rpc_call_failed. Both error replies
        // carry no document.
        http_answer a = handler_(document_);
        log_ = "RPC " + a.summary;
        if (a.status == 200)
            deliver(0, a.body);
        else
            deliver(a.status == 500 ? error_not_enough_memory : rpc_call_failed, "");
    }

    stream conn_;
    const http_settings &settings_;
    const http_handler &handler_;
    std::string document_;
    std::string log_;
    // This is 0 while nothing is refused; run sends a nonzero code with an empty document.
    uint32_t refusal_ = 0;
};

} // namespace

// The steps run in order. The path must fit, then the folder is made private (default path only)
// and checked. A file already at path is probed and removed only when stale. Then a new socket is
// bound and listened on.
int rpc_listen(const std::string &path, bool default_path, std::string &error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path also needs room for the terminating zero, so a path of exactly sizeof sun_path
    // bytes is refused.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = "RPC socket path " + path + ": empty or too long";
        return -1;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    std::string folder = folder_of(path);
    // A folder given by the caller is never created or changed; unsafe_folder only checks it.
    std::string wrong = default_path ? make_private_folder(folder) : "";
    if (wrong.empty())
        wrong = unsafe_folder(folder);
    if (!wrong.empty()) {
        error = "RPC socket folder " + folder + ": " + wrong +
                "; choose a folder of your own with CORAPI_SIM_RPC_SOCKET";
        return -1;
    }
    struct stat status;
    // lstat, so a symbolic link at path counts as a file in the way rather than being followed to
    // a socket elsewhere.
    if (lstat(path.c_str(), &status) == 0) {
        if (!S_ISSOCK(status.st_mode)) {
            error = "RPC socket " + path + ": a file that is not a socket (owned by " +
                    user_text(status.st_uid) + ") is in the way";
            return -1;
        }
        if (std::string why = socket_in_the_way(address, status); !why.empty()) {
            error = "RPC socket " + path + ": " + why;
            return -1;
        }
        // This is reached only for a stale socket. Unlinking it frees the name so that bind can
        // create it anew.
        unlink(path.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    bool bound = fd >= 0 && bind_open_to_all(fd, address);
    // If listen fails after a successful bind, the socket file just made is unlinked, so the next
    // start finds no leftover file at path.
    if (!bound || listen(fd, 1024) != 0) {
        error = "RPC socket " + path + ": " + strerror(errno);
        if (bound)
            unlink(path.c_str());
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

std::string rpc_peer_name(int fd)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    // If the credentials cannot be read, question marks keep the log entry's shape.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return "pid:?,uid:?";
    return "pid:" + std::to_string(peer.pid) + ",uid:" + std::to_string(peer.uid);
}

bool rpc_whole(int fd, const std::string &received, const http_settings &settings)
{
    // The peer check runs here too, on fd itself, so a connection of another user is judged whole
    // at once, before its frame arrives.
    exchange x(fd, -1, received, reception::more, settings, {});
    return x.whole();
}

std::string rpc_serve(int fd, int abort_fd, std::string received, reception after,
                      const http_settings &settings, const http_handler &handler)
{
    // Only run reads beyond received, as after says, and sends a reply.
    exchange x(fd, abort_fd, std::move(received), after, settings, handler);
    return x.run();
}

} // namespace sim
