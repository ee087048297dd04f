// The listening sockets of the simulator's services.

#include "sim_listener.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim_log.h"

namespace sim
{

namespace
{

// A burst of callers waits in the kernel's queue until accepted.
constexpr int listen_backlog = 1024;

// The listening socket: -1 with the reason in error.
int open_listening_socket(const std::string &address, int port, std::string &endpoint,
                          std::string &error)
{
    // AF_UNSPEC accepts an IPv4 or IPv6 literal or name, and AI_NUMERICSERV skips any service-name
    // lookup since the port is passed as digits.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
    addrinfo *found = nullptr;
    std::string service = std::to_string(port);
    if (int rc = getaddrinfo(address.c_str(), service.c_str(), &hints, &found)) {
        error = "address " + address + ": " + gai_strerror(rc);
        return -1;
    }
    // Only the first address getaddrinfo returns is tried; SOCK_CLOEXEC keeps the socket out of
    // executed child processes.
    int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int yes = 1;
    // The chain stops at the first failing call, so errno names that call; SO_REUSEADDR allows
    // rebinding while old connections linger in TIME_WAIT.
    bool ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0 &&
              bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, listen_backlog) == 0;
    freeaddrinfo(found);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // Reading the bound address back makes port 0 show the port the kernel picked.
    if (ok)
        ok = getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length) == 0;
    if (!ok) {
        error = address + " port " + service + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    endpoint = address_text(reinterpret_cast<sockaddr *>(&bound));
    return fd;
}

} // namespace

// Address and port are captured by value; each call of the returned function opens a new listening
// socket.
open_fn tcp_opener(std::string address, int port)
{
    return [address = std::move(address), port](std::string &endpoint, std::string &error) {
        return open_listening_socket(address, port, endpoint, error);
    };
}

} // namespace sim
