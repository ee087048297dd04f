// corapi-sim under crowds, run as a child process: connections held idle
// or trickling bytes, bursts opened and closed at once, many TLS clients,
// and a stop in the middle of it all. The service must keep answering
// callers over every transport and stop at the first signal.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <vector>

#include "corvex/cx_invoke.h"
#include "elem_helpers.h"
#include "fixture_server.h"
#include "sim_process.h"

namespace
{

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Whether the programs were built with a sanitizer, which slows them down.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool under_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool under_sanitizer = true;
#else
constexpr bool under_sanitizer = false;
#endif
#else
constexpr bool under_sanitizer = false;
#endif

enum class transport { http, https, qsm, rpc };

const char *name_of(transport t)
{
    static const char *const names[] = {"HTTP", "HTTPS", "socket mode", "RPC"};
    return names[static_cast<int>(t)];
}

// A fresh folder for the RPC socket, named to the simulator and the library.
struct socket_folder {
    std::string dir, path;
    socket_folder()
    {
        char name[] = "/tmp/sim-burst-XXXXXX";
        dir = mkdtemp(name);
        path = dir + "/rpc.sock";
        setenv("CORAPI_SIM_RPC_SOCKET", path.c_str(), 1);
    }
    ~socket_folder()
    {
        unlink(path.c_str());
        rmdir(dir.c_str());
        unsetenv("CORAPI_SIM_RPC_SOCKET");
    }
};

// One simulator for HTTPS, socket mode and RPC, one for plain HTTP.
struct simulators {
    socket_folder folder;
    sim_process plain{CORAPI_SIM};
    sim_process secure{CORAPI_SIM, {"-s", "-q", "0", "-r"}};

    int port(transport t) const
    {
        return t == transport::http  ? plain.port()
               : t == transport::qsm ? secure.qsm_port()
                                     : secure.port();
    }

    int connect(transport t) const
    {
        if (t != transport::rpc)
            return connect_loopback(port(t));
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", folder.path.c_str());
        if (connect_unix(fd, a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    static int connect_unix(int fd, const sockaddr_un &a)
    {
        return ::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a);
    }

    // One call that must pass, given at most two seconds for each step (a
    // caller kept waiting behind a crowd would take the whole time-out).
    bool call(transport t) const
    {
        if (t == transport::rpc)
            return rpc_call();
        cx_server_t *s = cx_server_open("127.0.0.1", 1, 0);
        cx_server_set_login(s, "root", "secret");
        cx_server_set_transport(s, t == transport::https ? CX_TRANSPORT_HTTPS
                                   : t == transport::qsm ? CX_TRANSPORT_QSM
                                                         : CX_TRANSPORT_HTTP);
        cx_server_set_port(s, port(t));
        cx_server_set_timeout(s, 2);
        cx_elem_t *request = api("system-get-version");
        elem_ptr result(cx_server_invoke_elem(s, request));
        cx_elem_free(request);
        cx_server_close(s);
        return result && std::string(stab_get(result->attributes, "status")) == "passed";
    }

    // The same call as one frame over the RPC socket.
    bool rpc_call() const
    {
        const std::string document = "<corvex version='1.0'><system-get-version/></corvex>";
        std::string frame = "CXA1";
        for (int shift : {24, 16, 8, 0})
            frame += static_cast<char>(document.size() >> shift);
        frame += document;
        int fd = connect(transport::rpc);
        if (fd < 0 || send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0)
            return false;
        std::string got;
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        ssize_t n;
        while (poll(&p, 1, 2000) > 0 && (n = recv(fd, buf, sizeof buf, 0)) > 0)
            got.append(buf, static_cast<size_t>(n));
        close(fd);
        return got.compare(0, 8, std::string("CXA1\0\0\0\0", 8)) == 0 &&
               got.find("status=\"passed\"") != std::string::npos;
    }
};

const transport every_transport[] = {transport::http, transport::https, transport::qsm,
                                     transport::rpc};

// Connections held open on every transport; some send a byte now and then.
class crowd
{
  public:
    crowd(const simulators &sims, size_t per_transport, bool trickle)
    {
        for (transport t : every_transport) {
            for (size_t i = 0; i < per_transport; i++) {
                int fd = sims.connect(t);
                if (fd >= 0)
                    fds_.push_back(fd);
            }
        }
        if (trickle)
            trickler_ = std::thread([this] { run(); });
    }
    ~crowd() { release(); }

    size_t size() const { return fds_.size(); }

    // Close every connection at once.
    void release()
    {
        done_ = true;
        if (trickler_.joinable())
            trickler_.join();
        for (int fd : fds_)
            close(fd);
        fds_.clear();
    }

  private:
    // Every other connection gets one byte of a head that never ends, every 50 ms.
    void run()
    {
        while (!done_) {
            for (size_t i = 0; i < fds_.size(); i += 2)
                send(fds_[i], "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(50ms);
        }
    }

    std::vector<int> fds_;
    std::atomic<bool> done_{false};
    std::thread trickler_;
};

} // namespace

TEST(SimBurst, CallersGetThroughACrowdOfIdleAndTricklingConnections)
{
    simulators sims;
    ASSERT_GT(sims.secure.qsm_port(), 0);
    crowd held(sims, 500, true);
    EXPECT_EQ(held.size(), 2000u);
    std::this_thread::sleep_for(100ms); // every connection accepted and trickling
    for (transport t : every_transport) {
        auto started = clock_type::now();
        EXPECT_TRUE(sims.call(t)) << name_of(t);
        auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - started);
        printf("%s call behind 500 held connections: %lld ms\n", name_of(t),
               static_cast<long long>(took.count()));
    }
}

TEST(SimBurst, ServiceSurvivesBurstsHeldAndClosedAtOnce)
{
    simulators sims;
    for (int round = 0; round < 3; round++) {
        crowd burst(sims, 200, false);
        std::this_thread::sleep_for(200ms);
        burst.release();
        for (transport t : every_transport)
            EXPECT_TRUE(sims.call(t)) << name_of(t) << " after burst " << round;
    }
}

TEST(SimBurst, ManyHttpsClientsAtOnce)
{
    simulators sims;
    // (Fewer rounds under a sanitizer, which makes each handshake slow.)
    constexpr int clients = 200, calls = 3, rounds = under_sanitizer ? 2 : 3;
    for (int round = 0; round < rounds; round++) {
        std::atomic<int> passed{0};
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; c++) {
            threads.emplace_back([&] {
                for (int k = 0; k < calls; k++)
                    passed += sims.call(transport::https) ? 1 : 0;
            });
        }
        for (std::thread &t : threads)
            t.join();
        EXPECT_EQ(passed.load(), clients * calls) << "round " << round;
    }
    EXPECT_TRUE(sims.call(transport::http));
}

TEST(SimBurst, FirstSignalStopsWithinTwoSecondsDuringAWedgeAttempt)
{
    simulators sims;
    crowd held(sims, 200, true);
    std::this_thread::sleep_for(200ms);
    auto started = clock_type::now();
    kill(sims.plain.pid(), SIGTERM);
    EXPECT_EQ(sims.secure.stop(SIGTERM, 5s), 0);
    EXPECT_EQ(sims.plain.wait_exit(5s), 0);
    // (A sanitizer's own work at the exit takes longer.)
    EXPECT_LT(clock_type::now() - started, under_sanitizer ? 4s : 2s);
    struct stat gone;
    EXPECT_NE(lstat(sims.folder.path.c_str(), &gone), 0);
}
