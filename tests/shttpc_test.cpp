// The socket client on real loopback connections. SIGPIPE keeps its default
// action here: a write that raised it would end the test program.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "alloc_failure.h"
#include "corvex/cx_invoke.h"
#include "corvex/cx_request.h"
#include "corvex/cx_server.h"
#include "fixture_server.h"
#include "short_deadlines.h"
#include "tls_material.h"
#include "tls_peer.h"
#include "vovedi/shttpc.h"
#include "vovedi/ssl_util.h"

#include <openssl/ssl.h>
#include "vovedi/sockerr.h"
#include "vovedi/testpoint.h"
#include "vovedi/zthread.h"

namespace
{

// Deleter for handle_ptr. It passes the handle to shttpc_close when the unique_ptr is reset or
// leaves scope, and unique_ptr never calls it for a null pointer.
struct handle_closer {
    void operator()(shttpc_t *conn) const { shttpc_close(conn); }
};
using handle_ptr = std::unique_ptr<shttpc_t, handle_closer>;

// A descriptor closed at the end of its scope.
class fd_owner
{
  public:
    // The default of -1 means the object owns nothing. A -1 returned by a failed socket(), open()
    // or accept() can be stored directly, because reset only closes descriptors that are zero or
    // above.
    explicit fd_owner(int fd = -1) : fd_(fd) {}
    // Copies are forbidden so that two owners can never close the same descriptor number.
    fd_owner(const fd_owner &) = delete;
    fd_owner &operator=(const fd_owner &) = delete;
    // The moved-from object is left at -1, so only the new owner closes the descriptor. This
    // matters because connection is returned by value from connect_to.
    fd_owner(fd_owner &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    ~fd_owner() { reset(); }
    int get() const { return fd_; }
    // Closes the descriptor held now, if there is one, then adopts fd. A bare reset() closes early
    // and leaves the object empty, which the tests use to drop a peer in the middle of a test.
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// A listening socket on a loopback address.
struct listener {
    fd_owner fd;
    sockaddr_storage address{};
    socklen_t length = 0;

    // false when the family is not available on this machine.
    bool open(int family, int backlog = 8)
    {
        // reset closes any socket from an earlier open, so one listener object can be reopened.
        // The function returns false here when the kernel refuses the family, for example AF_INET6
        // on a machine without IPv6.
        fd.reset(socket(family, SOCK_STREAM, 0));
        if (fd.get() < 0)
            return false;
        // The address is cleared so its port stays zero, which makes bind pick a free ephemeral
        // port on the loopback address.
        address = {};
        if (family == AF_INET6) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            length = sizeof(sockaddr_in6);
        } else {
            auto *in4 = reinterpret_cast<sockaddr_in *>(&address);
            in4->sin_family = AF_INET;
            in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof(sockaddr_in);
        }
        // The backlog goes straight to listen. The full-backlog test passes 0 so that a few
        // pending handshakes are enough to fill the queue.
        if (bind(fd.get(), addr(), length) != 0 || listen(fd.get(), backlog) != 0)
            return false;
        // getsockname writes the port the kernel chose back into address and length, so addr() and
        // length can be handed to clients as a real destination.
        return getsockname(fd.get(), reinterpret_cast<sockaddr *>(&address), &length) == 0;
    }

    const sockaddr *addr() const { return reinterpret_cast<const sockaddr *>(&address); }

    // The next connection, or -1 after five seconds.
    int accept_one() const
    {
        // Waits up to 5000 ms for a pending connection. On a timeout or a poll error the function
        // returns -1 without calling accept, so a test never blocks forever on a client that did
        // not connect.
        pollfd entry{fd.get(), POLLIN, 0};
        if (poll(&entry, 1, 5000) != 1)
            return -1;
        return accept(fd.get(), nullptr, nullptr);
    }
};

// An IPv4 loopback address where nothing listens: the port stays bound, so
// no one else can take it, but the socket never listens.
struct dead_port {
    // The socket is created during member initialisation, before the constructor body binds it.
    fd_owner fd{socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in address{};
    // Binds to a kernel-chosen loopback port but never calls listen. The kernel therefore answers
    // a connection attempt with a reset, and the port cannot be reused by another socket while
    // this object lives.
    dead_port()
    {
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr *>(&address), length), 0);
        EXPECT_EQ(getsockname(fd.get(), reinterpret_cast<sockaddr *>(&address), &length), 0);
    }
};

// Whole milliseconds since the given point, truncated, measured on the steady clock so wall-clock
// changes cannot affect it.
long elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - since)
                                 .count());
}

// A connected handle to the listener and the accepted peer.
struct connection {
    handle_ptr client;
    fd_owner peer;
};

// Creates a plain handle (mode 0), connects it to the listener, then accepts the server side as
// peer. Failed EXPECTs do not return early, so callers must check client for null, and peer is -1
// if accept timed out. A failed connect reports the library's last socket error.
connection connect_to(const listener &server, int timeout_ms)
{
    connection result;
    result.client.reset(shttpc_socket_new(0, timeout_ms));
    EXPECT_NE(result.client, nullptr);
    if (!result.client)
        return result;
    EXPECT_EQ(shttpc_connect(result.client.get(), server.addr(), static_cast<int>(server.length)),
              0)
        << sockerr_get();
    result.peer.reset(server.accept_one());
    EXPECT_GE(result.peer.get(), 0);
    return result;
}

// Loops because recv may return fewer bytes than asked for. It stops early on end of stream (0) or
// error (-1) and shrinks the string to the bytes that arrived, so a short read shows up as a
// shorter string in comparisons.
std::string read_peer(int fd, size_t count)
{
    std::string text(count, '\0');
    size_t got = 0;
    while (got < count) {
        ssize_t n = recv(fd, &text[got], count - got, 0);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    return text;
}

// True when O_NONBLOCK is clear. If fcntl fails it returns -1, which has every bit set, so a
// failure reads as non-blocking.
bool is_blocking(int fd)
{
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0;
}

} // namespace

// Checks a freshly made plain handle field by field: no TLS state, a real socket, and the time-out
// stored as given.
TEST(Shttpc, HandlesAreMadeAsAsked)
{
    handle_ptr timed(shttpc_socket_new(0, 1500));
    ASSERT_NE(timed, nullptr);
    EXPECT_EQ(timed->mode, 0);
    EXPECT_GE(timed->sock, 0);
    EXPECT_EQ(timed->ssl, nullptr);
    EXPECT_EQ(timed->ctx, nullptr);
    EXPECT_EQ(timed->timeout_ms, 1500u);

    // A negative time-out is stored as 0, the same value the blocking-handle test expects for -1.
    handle_ptr negative(shttpc_socket_new(0, -5));
    ASSERT_NE(negative, nullptr);
    EXPECT_EQ(negative->timeout_ms, 0u) << "a negative time-out means none";

    // errno is cleared first, so the EINVAL checked below can only come from rejecting mode 2 and
    // then from new_ipv6 receiving a null entry.
    errno = 0;
    EXPECT_EQ(shttpc_socket_new(2, 100), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(shttpc_new_ipv6(0, 100, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);

    // Null handles make read and write return -1. A null address makes connect fail with
    // SOCKERR_EINVAL as the last error, and shttpc_close must accept null without crashing.
    EXPECT_EQ(shttpc_read(nullptr, nullptr, 1), -1);
    EXPECT_EQ(shttpc_write(nullptr, "x", 1), -1);
    EXPECT_EQ(shttpc_connect(timed.get(), nullptr, 16), -1);
    EXPECT_EQ(sockerr_get(), SOCKERR_EINVAL);
    shttpc_close(nullptr);
}

// The family in the address entry decides the socket family. SO_DOMAIN reads back which family the
// socket was actually created with.
TEST(Shttpc, NewIpv6FollowsTheEntryFamily)
{
    addrinfo entry{};
    int domain = 0;
    socklen_t size = sizeof domain;

    entry.ai_family = AF_UNSPEC;
    handle_ptr unspecified(shttpc_new_ipv6(0, 100, &entry));
    ASSERT_NE(unspecified, nullptr);
    // With AF_UNSPEC the handle still gets a socket, and that socket is IPv4.
    ASSERT_EQ(getsockopt(unspecified->sock, SOL_SOCKET, SO_DOMAIN, &domain, &size), 0);
    EXPECT_EQ(domain, AF_INET);

    entry.ai_family = AF_UNIX;
    // The last error is reset first, so the EAFNOSUPPORT checked next is known to come from
    // rejecting AF_UNIX.
    sockerr_reset();
    EXPECT_EQ(shttpc_new_ipv6(0, 100, &entry), nullptr);
    EXPECT_EQ(sockerr_get(), SOCKERR_EAFNOSUPPORT);
    EXPECT_EQ(errno, EAFNOSUPPORT);
}

// A refused connect must be reported as ECONNREFUSED and returned quickly, well under 2000 ms
// against a 3000 ms budget, rather than waiting out the time-out.
TEST(Shttpc, ConnectToAClosedPortIsRefusedNotTimedOut)
{
    dead_port port;
    auto *address = reinterpret_cast<const sockaddr *>(&port.address);

    handle_ptr timed(shttpc_socket_new(0, 3000));
    ASSERT_NE(timed, nullptr);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(shttpc_connect(timed.get(), address, sizeof port.address), -1);
    EXPECT_EQ(sockerr_get(), SOCKERR_ECONNREFUSED);
    EXPECT_LT(elapsed_ms(start), 2000);

    // The same refusal on a blocking handle (time-out 0), whose connect takes no timed wait.
    handle_ptr blocking(shttpc_socket_new(0, 0));
    ASSERT_NE(blocking, nullptr);
    EXPECT_EQ(shttpc_connect(blocking.get(), address, sizeof port.address), -1);
    EXPECT_EQ(sockerr_get(), SOCKERR_ECONNREFUSED);
}

TEST(Shttpc, ConnectTimesOutAgainstAFullBacklog)
{
    // A listener that never accepts, its backlog filled: the kernel drops
    // further handshakes, so a connect stays in progress.
    listener server;
    // With a backlog of 0 and nothing ever accepted, a few connections fill the accept queue.
    ASSERT_TRUE(server.open(AF_INET, 0));
    std::vector<std::unique_ptr<fd_owner>> fillers;
    // Three non-blocking connects that are expected to stay in progress, so their results are not
    // checked. The fillers are kept alive until the end of the test so the queue stays full.
    for (int i = 0; i < 3; i++) {
        auto filler = std::make_unique<fd_owner>(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        connect(filler->get(), server.addr(), server.length);
        fillers.push_back(std::move(filler));
    }
    // Gives the filler handshakes time to settle before the timed connect begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    handle_ptr conn(shttpc_socket_new(0, 200));
    ASSERT_NE(conn, nullptr);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(shttpc_connect(conn.get(), server.addr(), static_cast<int>(server.length)), -1);
    long waited = elapsed_ms(start);
    EXPECT_EQ(sockerr_get(), SOCKERR_ETIMEDOUT);
    // The lower bound allows 10 ms of clock slack below the 200 ms budget. The upper bound only
    // catches a wait that ignores the budget.
    EXPECT_GE(waited, 190);
    EXPECT_LT(waited, 3000);

    // With the deadline already passed when the wait begins, it fails at
    // once, although the handle's own budget is long.
    warm_up_allocator();
    // The testpoint is armed only between testpoint_enable(1) and testpoint_enable(0). The
    // replacement makes the connect's deadline already passed when its wait starts, and exactly
    // one hit is expected.
    testpoint_t *tp = testpoint_define("^shttpc$", "deadline", nullptr);
    ASSERT_NE(tp, nullptr);
    testpoint_set_every(tp, 1);
    testpoint_set_thread(tp, zthread_self());
    testpoint_set_replacement(tp, -1, nullptr);
    testpoint_enable(1);
    handle_ptr late(shttpc_socket_new(0, 10000));
    ASSERT_NE(late, nullptr);
    start = std::chrono::steady_clock::now();
    int rc = shttpc_connect(late.get(), server.addr(), static_cast<int>(server.length));
    waited = elapsed_ms(start);
    testpoint_enable(0);
    EXPECT_EQ(testpoint_hits(tp), 1u);
    // Clears the testpoint definitions so later tests run without them.
    testpoint_clear();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(sockerr_get(), SOCKERR_ETIMEDOUT);
    // Finishing well under 1000 ms, against a 10000 ms handle budget, shows that the replaced
    // deadline ended the wait.
    EXPECT_LT(waited, 1000);
}

TEST(Shttpc, ReadTimesOutOnASilentPeerAndSeesTheClose)
{
    listener server;
    ASSERT_TRUE(server.open(AF_INET));
    connection link = connect_to(server, 200);
    ASSERT_NE(link.client, nullptr);
    // A handle with a time-out leaves its socket in non-blocking mode after connecting.
    EXPECT_FALSE(is_blocking(link.client->sock));

    char buffer[64];
    auto start = std::chrono::steady_clock::now();
    // The peer sends nothing, so the read waits about 200 ms and then fails with ETIMEDOUT.
    EXPECT_EQ(shttpc_read(link.client.get(), buffer, sizeof buffer), -1);
    long waited = elapsed_ms(start);
    EXPECT_EQ(sockerr_get(), SOCKERR_ETIMEDOUT);
    EXPECT_GE(waited, 190);
    EXPECT_LT(waited, 3000);

    // Data that arrives during the wait ends it.
    std::thread late_writer([&] {
        // Sends 50 ms into a 200 ms wait. MSG_NOSIGNAL keeps this helper's own send from raising
        // SIGPIPE.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        send(link.peer.get(), "pong", 4, MSG_NOSIGNAL);
    });
    int got = shttpc_read(link.client.get(), buffer, sizeof buffer);
    // Joined before the checks, so the thread has finished with link by the time the assertions
    // may return.
    late_writer.join();
    ASSERT_EQ(got, 4);
    EXPECT_EQ(std::string(buffer, 4), "pong");

    // An orderly close with nothing unread sends FIN, and the client's read reports it as 0 (end
    // of stream).
    link.peer.reset();
    EXPECT_EQ(shttpc_read(link.client.get(), buffer, sizeof buffer), 0);
}

TEST(Shttpc, WriteIntoAPeerThatNeverReadsTimesOutWithAShortCount)
{
    listener server;
    ASSERT_TRUE(server.open(AF_INET));
    connection link = connect_to(server, 200);
    ASSERT_NE(link.client, nullptr);

    // 32 MiB is far more than the socket buffers hold. Because the peer never reads, the write
    // fills them, waits out its 200 ms, and returns the partial count with ETIMEDOUT as the last
    // error.
    std::string block(32 << 20, 'x');
    auto start = std::chrono::steady_clock::now();
    int written = shttpc_write(link.client.get(), block.data(), static_cast<int>(block.size()));
    long waited = elapsed_ms(start);
    EXPECT_GT(written, 0);
    EXPECT_LT(written, static_cast<int>(block.size()));
    EXPECT_EQ(sockerr_get(), SOCKERR_ETIMEDOUT);
    EXPECT_GE(waited, 190);
    EXPECT_LT(waited, 5000);

    // Once nothing more fits (the buffers may still grow a little), a write
    // times out having sent nothing.
    int rc = -2;
    // Each 1 MiB attempt must return less than it was given and time out. The loop runs at most 10
    // times and stops at the first write that sends nothing.
    for (int attempt = 0; attempt < 10 && rc != 0; attempt++) {
        sockerr_reset();
        rc = shttpc_write(link.client.get(), block.data(), 1 << 20);
        EXPECT_GE(rc, 0);
        EXPECT_LT(rc, 1 << 20);
        EXPECT_EQ(sockerr_get(), SOCKERR_ETIMEDOUT);
    }
    EXPECT_EQ(rc, 0);

    // The peer goes away with data unread: writes fail, the process lives.
    link.peer.reset();
    // The peer closed with data unread, so the kernel resets the connection. Writes may still
    // succeed until the reset arrives, so the loop retries every 20 ms for about one second until
    // one returns -1.
    for (int attempt = 0; attempt < 50 && rc != -1; attempt++) {
        rc = shttpc_write(link.client.get(), block.data(), 4096);
        if (rc != -1)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(sockerr_get(), SOCKERR_ECONNRESET);
}

TEST(Shttpc, WriteToAClosedPeerFailsWithoutSigpipe)
{
    listener server;
    ASSERT_TRUE(server.open(AF_INET));
    connection link = connect_to(server, 1000);
    ASSERT_NE(link.client, nullptr);
    // An orderly close: nothing was sent, so nothing is left unread.
    link.peer.reset(); // an orderly close, nothing unread

    int rc = 0;
    // The first writes can still succeed, because the client only learns of the close when the
    // peer's stack rejects that data. The loop retries every 20 ms, up to 50 times.
    for (int attempt = 0; attempt < 50 && rc != -1; attempt++) {
        rc = shttpc_write(link.client.get(), "data", 4);
        if (rc != -1)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(rc, -1);
    int code = sockerr_get();
    // Both reset and abort are accepted as the way the closed connection is reported.
    EXPECT_TRUE(code == SOCKERR_ECONNRESET || code == SOCKERR_ECONNABORTED) << code;
}

TEST(Shttpc, BlockingHandleConnectsReadsAndWrites)
{
    listener server;
    ASSERT_TRUE(server.open(AF_INET));
    // A time-out of -1 is stored as 0, which gives a blocking socket.
    connection link = connect_to(server, -1);
    ASSERT_NE(link.client, nullptr);
    EXPECT_EQ(link.client->timeout_ms, 0u);
    EXPECT_TRUE(is_blocking(link.client->sock));

    std::string request(200000, 'r');
    // The echo thread drains the whole request, so the blocking write can complete, then sends
    // back the first 5 bytes for the read below.
    std::thread echo([&] {
        std::string got = read_peer(link.peer.get(), request.size());
        send(link.peer.get(), got.data(), 5, MSG_NOSIGNAL);
    });
    EXPECT_EQ(shttpc_write(link.client.get(), request.data(), static_cast<int>(request.size())),
              static_cast<int>(request.size()));
    char buffer[16];
    EXPECT_EQ(shttpc_read(link.client.get(), buffer, sizeof buffer), 5);
    echo.join();
    // A zero-length write returns 0 and is not treated as a failure.
    EXPECT_EQ(shttpc_write(link.client.get(), buffer, 0), 0) << "nothing to write is no failure";
}

TEST(Shttpc, OptionsAndBinding)
{
    handle_ptr conn(shttpc_socket_new(0, 100));
    ASSERT_NE(conn, nullptr);
    int on = 1;
    // A valid option is passed through to the socket and returns 0.
    EXPECT_EQ(shttpc_setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on), 0);
    // The kernel rejects unknown option 12345 at SOL_SOCKET, and the failure is reported as
    // SOCKERR_ENOPROTOOPT.
    EXPECT_EQ(shttpc_setsockopt(conn.get(), SOL_SOCKET, 12345, &on, sizeof on), -1);
    EXPECT_EQ(sockerr_get(), SOCKERR_ENOPROTOOPT);

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto *address = reinterpret_cast<const sockaddr *>(&local);
    // Port 0 takes an ephemeral loopback port. The second bind fails with EINVAL because the
    // socket already has an address.
    EXPECT_EQ(shttpc_bind(conn.get(), address, sizeof local), 0);
    EXPECT_EQ(shttpc_bind(conn.get(), address, sizeof local), -1) << "already bound";
    EXPECT_EQ(sockerr_get(), SOCKERR_EINVAL);
}

TEST(Shttpc, Ipv6Loopback)
{
    listener server;
    // Skipped rather than failed where the kernel has no IPv6 loopback.
    if (!server.open(AF_INET6))
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    // An addrinfo entry filled by hand with the listener's IPv6 address, shaped like one a
    // resolver returns. new_ipv6 takes its family and connect_ipv6 takes its address.
    addrinfo entry{};
    entry.ai_family = AF_INET6;
    entry.ai_socktype = SOCK_STREAM;
    entry.ai_addr = reinterpret_cast<sockaddr *>(&server.address);
    entry.ai_addrlen = server.length;

    handle_ptr conn(shttpc_new_ipv6(0, 1000, &entry));
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(shttpc_connect_ipv6(conn.get(), &entry, static_cast<int>(entry.ai_addrlen)), 0)
        << sockerr_get();
    fd_owner peer(server.accept_one());
    ASSERT_GE(peer.get(), 0);
    EXPECT_EQ(shttpc_write(conn.get(), "six", 3), 3);
    EXPECT_EQ(read_peer(peer.get(), 3), "six");
    send(peer.get(), "ok", 2, MSG_NOSIGNAL);
    char buffer[8];
    EXPECT_EQ(shttpc_read(conn.get(), buffer, sizeof buffer), 2);
}

TEST(Shttpc, DescriptorsAbove1024Work)
{
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    // 1400 leaves room for the 1100 fillers plus the descriptors the test framework and this test
    // open.
    const rlim_t wanted = 1400;
    // The soft limit is raised only when it is too low. The test skips when the hard limit is
    // finite and below 1400.
    if (original.rlim_cur < wanted) {
        if (original.rlim_max != RLIM_INFINITY && original.rlim_max < wanted)
            GTEST_SKIP() << "cannot open enough descriptors here";
        rlimit raised = original;
        raised.rlim_cur = wanted;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    std::vector<std::unique_ptr<fd_owner>> fillers;
    // 1100 descriptors on /dev/null push every later descriptor past 1024. That is beyond what
    // select()'s fd_set covers on common systems, so the timed read and write waits run on a high
    // descriptor.
    for (int i = 0; i < 1100; i++)
        fillers.push_back(std::make_unique<fd_owner>(open("/dev/null", O_RDONLY | O_CLOEXEC)));
    ASSERT_GE(fillers.back()->get(), 1024);

    {
        // The inner scope closes the listener and both ends of the link before the fillers are
        // released and the limit is restored.
        listener server;
        ASSERT_TRUE(server.open(AF_INET));
        connection link = connect_to(server, 200);
        ASSERT_NE(link.client, nullptr);
        EXPECT_GT(link.client->sock, 1024);

        char buffer[16];
        EXPECT_EQ(shttpc_read(link.client.get(), buffer, sizeof buffer), -1);
        EXPECT_EQ(sockerr_get(), SOCKERR_ETIMEDOUT);
        // The second read must be woken by data arriving 30 ms into its wait on the high
        // descriptor.
        std::thread late_writer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            send(link.peer.get(), "high", 4, MSG_NOSIGNAL);
        });
        EXPECT_EQ(shttpc_read(link.client.get(), buffer, sizeof buffer), 4);
        late_writer.join();
        EXPECT_EQ(shttpc_write(link.client.get(), "fine", 4), 4);
        EXPECT_EQ(read_peer(link.peer.get(), 4), "fine");

        // Checks the timed write wait on the high descriptor: the peer does not read, so the large
        // write ends short with ETIMEDOUT.
        std::string block(32 << 20, 'x');
        int written = shttpc_write(link.client.get(), block.data(), static_cast<int>(block.size()));
        EXPECT_LT(written, static_cast<int>(block.size()));
        EXPECT_EQ(sockerr_get(), SOCKERR_ETIMEDOUT);
    }
    // The fillers are closed before the original limit is restored.
    fillers.clear();
    setrlimit(RLIMIT_NOFILE, &original);
}

TEST(Shttpc, OutOfMemoryGivesNoHandle)
{
    // The lambda reports whether a handle was made.
    alloc_failure_sweep([] {
        handle_ptr conn(shttpc_socket_new(0, 100));
        // When no handle is made, errno is ENOMEM and the last socket error is SOCKERR_ENOBUFS.
        if (!conn) {
            EXPECT_EQ(errno, ENOMEM);
            EXPECT_EQ(sockerr_get(), SOCKERR_ENOBUFS);
        }
        return conn != nullptr;
    });
    alloc_failure_sweep([] {
        addrinfo entry{};
        entry.ai_family = AF_INET;
        // The same for new_ipv6 with mode 1 and an IPv4 entry, where only whether a handle was
        // made is reported.
        handle_ptr conn(shttpc_new_ipv6(1, 100, &entry));
        return conn != nullptr;
    });
}

// ---------------------------------------------------------------------------
// TLS, against a TLS stack we did not write: openssl s_server.

namespace
{

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// Connects through the ordinary connect entry. For a TLS handle that connect also performs the
// handshake, as the failure cases below show.
int tls_connect(shttpc_t *conn, int port)
{
    sockaddr_in address = loopback(port);
    return shttpc_connect(conn, reinterpret_cast<sockaddr *>(&address), sizeof address);
}

} // namespace

// A whole call over TLS 1.2 and TLS 1.3: the server receives exactly the
// request a plain call sends, the host name travels in the handshake
// (not an address), and the server's certificate checks out against its
// authority.
TEST(ShttpcTls, WholeCallsInteroperateWithOpenSslServer)
{
    ASSERT_TRUE(tls_files().ok);
    // Two cases for each TLS version with a host name, and one with an IP literal, for which no
    // server name is expected in the handshake.
    struct tls_case {
        const char *version;
        const char *host;
        bool sni;
    } cases[] = {{"-tls1_2", "localhost", true},
                 {"-tls1_3", "localhost", true},
                 {"-tls1_3", "127.0.0.1", false}};
    for (const tls_case &c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.host);
        const tls_material &files = tls_files();
        // The server's second certificate and key are offered under the server name localhost, so
        // a handshake naming localhost gets a certificate that verifies against the authority
        // file.
        tls_peer server({c.version, "-servername", "localhost", "-cert2", files.server_cert,
                         "-key2", files.server_key});
        ASSERT_TRUE(server.ready());
        cx_server_t *handle = cx_server_open(c.host, 1, 0);
        cx_server_set_login(handle, "root", "secret");
        ASSERT_EQ(cx_server_set_transport(handle, CX_TRANSPORT_HTTPS), 1);
        cx_server_set_port(handle, server.port());
        cx_server_set_timeout(handle, 10);
        // Verification against the authority file must be accepted, or the call below would not
        // exercise verification.
        ASSERT_EQ(cx_server_set_tls_verify(handle, files.ca.c_str()), 1);
        cx_elem_t *api = cx_elem_create("system-get-version");
        cx_elem_t *result = nullptr;
        // The call runs on its own thread because this thread has to play the server: read the
        // request, then send the reply.
        std::thread call([&] { result = cx_server_invoke_elem(handle, api); });

        // Collects the server's output until the request body's closing tag, waiting up to 10000
        // ms.
        std::string seen = server.read_until("</corvex>", 10000);
        server.send(http_reply(200, "OK", corvex_reply("<results status=\"passed\"/>")));
        call.join();
        ASSERT_NE(result, nullptr);
        EXPECT_STREQ(stab_get(result->attributes, "status"), "passed")
            << stab_get(result->attributes, "reason");
        std::string document =
            "<?xml version='1.0' encoding='utf-8' ?>\n"
            "<!DOCTYPE corvex SYSTEM 'file:/etc/corvex_vault.dtd'>\n"
            "<corvex xmlns=\"" CX_REQUEST_XMLNS "\" version=\"1.0\"><system-get-version/></corvex>";
        // The exact request expected on the wire. The Host header carries the host as given, IP
        // literal included, together with the server's port.
        std::string request = "POST /servlets/corvex.servlets.admin.XMLrequest_vault HTTP/1.1\r\n"
                              "Authorization: Basic cm9vdDpzZWNyZXQ=\r\n"
                              "Host: " +
                              std::string(c.host) + ":" + std::to_string(server.port()) +
                              "\r\nContent-Length: " + std::to_string(document.size()) +
                              "\r\n\r\n" + document;
        // The server prints its own diagnostics before the received data, so the comparison starts
        // at the request line. If "POST " is missing, the whole output is compared so the failure
        // shows everything.
        size_t start = seen.find("POST ");
        EXPECT_EQ(start == std::string::npos ? seen : seen.substr(start), request);
        // The server reports the name it received in the handshake. It must appear for the
        // localhost cases and not for the IP literal.
        EXPECT_EQ(seen.find("Hostname in TLS extension: \"localhost\"") != std::string::npos, c.sni)
            << seen;
        cx_elem_free(result);
        cx_elem_free(api);
        cx_server_close(handle);
    }
}

// Handshakes that cannot succeed end within the connect's time-out: one
// that is never answered at the time-out, the others at once with the
// TLS library's error code; a blocking handle (no time-out) as well.
TEST(ShttpcTls, FailedHandshakesEndWithinTheTimeout)
{
    struct handshake_case {
        const char *what;
        fixture_server::handler peer;
        int timeout_ms;
        // A nonzero code must match exactly. Zero accepts any code from SSL_ERROR_SSL through
        // SSL_ERROR_ZERO_RETURN.
        int code; // the last error; 0: one of the TLS library's codes
    } cases[] = {
        {"never answers", [](fixture_conn &c) { c.hold_open(); }, 300, SOCKERR_ETIMEDOUT},
        {"closes during the handshake",
         [](fixture_conn &c) {
             // The peer reads the start of the handshake before closing, so the close lands in the
             // middle of the handshake.
             c.read_some(2000);
             c.close();
         },
         700, 0},
        {"resets during the handshake", // the socket's own error
         [](fixture_conn &c) {
             c.read_some(2000);
             c.close(true);
         },
         700, SOCKERR_ECONNRESET},
        {"answers in plain HTTP",
         [](fixture_conn &c) {
             c.read_some(2000);
             c.send(http_reply(400, "Bad Request", "not TLS"));
             c.close();
         },
         700, 0},
        {"closes, blocking handle",
         [](fixture_conn &c) {
             c.read_some(2000);
             c.close();
         },
         0, 0},
    };
    for (handshake_case &c : cases) {
        SCOPED_TRACE(c.what);
        fixture_server server(c.peer);
        // Each case gets a fresh TLS handle and a fresh server.
        handle_ptr conn(shttpc_socket_new(SHTTPC_MODE_TLS, c.timeout_ms));
        ASSERT_NE(conn, nullptr);
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(tls_connect(conn.get(), server.port()), -1);
        long took = elapsed_ms(started);
        int code = sockerr_get();
        // Only the unanswered case must last its time-out: at least 50 ms less than the budget and
        // under the budget plus 1500 ms. Every other case must end within 1500 ms.
        if (c.code == SOCKERR_ETIMEDOUT) {
            EXPECT_GE(took, c.timeout_ms - 50);
            EXPECT_LT(took, c.timeout_ms + 1500);
        } else {
            EXPECT_LT(took, 1500);
        }
        if (c.code != 0)
            EXPECT_EQ(code, c.code);
        else
            EXPECT_TRUE(code >= SSL_ERROR_SSL && code <= SSL_ERROR_ZERO_RETURN) << code;
        // None of these failures involves a certificate, so no refusal is recorded.
        EXPECT_EQ(shttpc_tls_refusal(), nullptr); // no certificate was refused
        server.stop();
    }

    // A TLS handle that never finished a handshake cannot be read or written.
    handle_ptr unconnected(shttpc_socket_new(SHTTPC_MODE_TLS, 500));
    // A TLS handle that never connected reports ENOTCONN on read, and its write also fails.
    char buffer[4];
    EXPECT_EQ(shttpc_read(unconnected.get(), buffer, sizeof buffer), -1);
    EXPECT_EQ(sockerr_get(), SOCKERR_ENOTCONN);
    EXPECT_EQ(shttpc_write(unconnected.get(), "x", 1), -1);

    // A whole call says what happened, within its time-out (one second,
    // shortened here to 300 ms for every wait).
    short_deadlines budget(300);
    // A server that holds the connection open and never answers the handshake.
    fixture_server silent([](fixture_conn &c) { c.hold_open(); });
    cx_server_t *handle = cx_server_open("127.0.0.1", 1, 0);
    cx_server_set_transport(handle, CX_TRANSPORT_HTTPS);
    cx_server_set_port(handle, silent.port());
    cx_server_set_timeout(handle, 1);
    cx_elem_t *api = cx_elem_create("system-get-version");
    auto started = std::chrono::steady_clock::now();
    cx_elem_t *result = cx_server_invoke_elem(handle, api);
    // The 300 ms waits keep the whole call under 2500 ms.
    EXPECT_LT(elapsed_ms(started), 2500);
    ASSERT_NE(result, nullptr);
    // The failure is reported in the result's attributes, with the reason text escaped and the
    // code repeated under errno.
    EXPECT_STREQ(stab_get(result->attributes, "reason"), "Can&apos;t connect to host (err=10060).");
    EXPECT_STREQ(stab_get(result->attributes, "errno"), "10060");
    cx_elem_free(result);
    cx_elem_free(api);
    cx_server_close(handle);
}

// A server that goes away while a TLS write is under way fails the write
// with the TLS library's code; SIGPIPE, whose default action would end
// this program, is never raised.
TEST(ShttpcTls, WriteToAVanishedServerFailsWithoutSigpipe)
{
    ASSERT_TRUE(tls_files().ok);
    tls_peer server;
    ASSERT_TRUE(server.ready());
    handle_ptr conn(shttpc_socket_new(SHTTPC_MODE_TLS, 3000));
    // The handshake must succeed before anything is written.
    ASSERT_EQ(tls_connect(conn.get(), server.port()), 0) << sockerr_get();
    std::string hello = "hello";
    // A write on the live connection returns its full length.
    EXPECT_EQ(shttpc_write(conn.get(), hello.data(), static_cast<int>(hello.size())), 5);
    server.stop();
    std::string block(1 << 20, 'x');
    int rc = 0;
    // Writes may keep succeeding while the kernel still buffers them after the server is gone. The
    // loop retries up to 50 times, 1 MiB each, until one fails.
    for (int attempt = 0; attempt < 50 && rc != -1; attempt++)
        rc = shttpc_write(conn.get(), block.data(), static_cast<int>(block.size()));
    EXPECT_EQ(rc, -1);
    int code = sockerr_get();
    // Either TLS library code is accepted for a write that fails on the connection.
    EXPECT_TRUE(code == SSL_ERROR_SYSCALL || code == SSL_ERROR_SSL) << code;
}

// Only a TLS connect starts the TLS library: checked in a fresh run of this
// program, where nothing has started it before.
TEST(ShttpcTls, PlainHandlesNeverStartTheTlsLibrary)
{
    // The parent runs this same executable again through /proc/<pid>/exe, with the variable set
    // and only this test selected, discards its output, and checks only its exit status.
    if (!getenv("SHTTPC_FRESH_RUN")) {
        std::string command = "SHTTPC_FRESH_RUN=1 /proc/" + std::to_string(getpid()) +
                              "/exe --gtest_filter=ShttpcTls.PlainHandlesNeverStartTheTlsLibrary"
                              " >/dev/null 2>&1";
        EXPECT_EQ(system(command.c_str()), 0);
        return;
    }
    // In the fresh process nothing may have started the TLS library yet, or the checks below would
    // prove nothing.
    ASSERT_EQ(ssl_util_initialised(), 0);
    fixture_server server(answer_with(http_reply(200, "OK", "")));
    // A plain handle does a full exchange: connect, write a request, read a reply.
    handle_ptr plain(shttpc_socket_new(SHTTPC_MODE_PLAIN, 1000));
    ASSERT_EQ(tls_connect(plain.get(), server.port()), 0);
    EXPECT_EQ(shttpc_write(plain.get(), "GET / HTTP/1.0\r\n\r\n", 18), 18);
    char buffer[64];
    EXPECT_GT(shttpc_read(plain.get(), buffer, sizeof buffer), 0);
    // Closes the plain handle before the TLS handle is made.
    plain.reset();
    handle_ptr unconnected(shttpc_socket_new(SHTTPC_MODE_TLS, 200));
    EXPECT_EQ(ssl_util_initialised(), 0); // making a TLS handle is not connecting it

    // The first TLS connect does, even when the handshake then fails.
    EXPECT_EQ(tls_connect(unconnected.get(), server.port()), -1);
    // The failed handshake against a plain HTTP server still leaves the TLS library started.
    EXPECT_EQ(ssl_util_initialised(), 1);
}

// Lines read through the read-ahead: one system call takes what is there,
// later reads (lines or not) hand out the rest first, in order, and a line
// longer than the room leaves its remainder. Without read-ahead a line
// read leaves everything after it on the socket.
TEST(Shttpc, ReadThroughKeepsWhatItReadAhead)
{
    listener server;
    ASSERT_TRUE(server.open(AF_INET));
    connection link = connect_to(server, 1000);
    ASSERT_NE(link.client, nullptr);
    shttpc_t *conn = link.client.get();
    // 17 bytes of status line, 19 of header, 2 for the empty line, then a 7-byte body and 50 more
    // bytes: 95 in all.
    std::string sent = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nabcdefg" + std::string(50, 'z');
    ASSERT_EQ(write(link.peer.get(), sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    // Shutting down the peer's sending side lets reads reach end of stream once the 95 bytes are
    // used up.
    shutdown(link.peer.get(), SHUT_WR);

    // Read-ahead must be turned on before the first line read. It is off by default, as the second
    // connection below shows.
    EXPECT_EQ(shttpc_set_read_ahead(conn, 1), 0);
    char line[64];
    int64_t deadline = shttpc_deadline(conn);
    // One system call takes what is available, and the read hands out only through the first
    // newline: 17 bytes. The rest stays buffered.
    EXPECT_EQ(shttpc_read_through(conn, line, sizeof line, '\n', deadline), 17);
    EXPECT_EQ(std::string(line, 17), "HTTP/1.1 200 OK\r\n");
    // With room for only 5 bytes, the read returns "Conte" without a newline, and the next read
    // continues from there.
    EXPECT_EQ(shttpc_read_through(conn, line, 5, '\n', deadline), 5); // no room for the rest
    EXPECT_EQ(std::string(line, 5), "Conte");
    // 5 plus 14 bytes make up the 19-byte header line.
    EXPECT_EQ(shttpc_read_through(conn, line, sizeof line, '\n', deadline), 14);
    EXPECT_EQ(std::string(line, 14), "nt-Length: 7\r\n");
    // The empty line ending the headers: the 2 bytes "\r\n".
    EXPECT_EQ(shttpc_read_through(conn, line, sizeof line, '\n', deadline), 2);
    std::string rest;
    char piece[16];
    int n;
    // Plain reads hand out the 57 buffered bytes first, 16 at a time, then return 0 at end of
    // stream.
    while ((n = shttpc_read(conn, piece, sizeof piece)) > 0)
        rest.append(piece, static_cast<size_t>(n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(rest, "abcdefg" + std::string(50, 'z'));
    // After the stream is drained, taken equals all 95 bytes sent.
    EXPECT_EQ(conn->taken, sent.size());
    // At the end of the stream a line read gets nothing.
    EXPECT_EQ(shttpc_read_through(conn, line, sizeof line, '\n', deadline), 0);

    // A second connection without read-ahead.
    connection plain = connect_to(server, 1000);
    ASSERT_NE(plain.client, nullptr);
    ASSERT_EQ(write(plain.peer.get(), "one\ntwo\n", 8), 8);
    // The line read without read-ahead returns only "one\n" (4 bytes). The rest of the data stays
    // on the socket.
    EXPECT_EQ(shttpc_read_through(plain.client.get(), line, sizeof line, '\n', deadline), 4);
    char left[8] = "";
    // Reading the socket directly finds "two\n", which shows the line read took nothing beyond the
    // newline.
    EXPECT_EQ(recv(plain.client->sock, left, sizeof left, 0), 4);
    EXPECT_EQ(std::string(left, 4), "two\n");
}
