// How long one call takes with the simulator to itself, and behind a crowd
// of connections held open on every listener (half of them idle, half
// sending a byte of a head that never ends every 50 ms), side by side for
// HTTP, HTTPS, socket mode and the RPC library: median and 95th percentile
// of calls made one after another, each on a fresh handle, and the ratio of
// the crowded median to the quiet one.
//
//   build/bench/crowd_bench [connections per listener (500)] [calls (101)]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <netinet/in.h>

#include "corvex/cx_invoke.h"
#include "corvex/cx_startup.h"
#include "sim_child.h"

namespace
{

using clock_type = std::chrono::steady_clock;

enum transport { over_http, over_https, over_qsm, over_rpc };
const char *const names[] = {"HTTP", "HTTPS", "socket mode", "RPC library"};

struct simulators {
    sim_ports plain, secure; // plain: HTTP, socket mode, RPC; secure: HTTPS
    std::string socket_path;
};

// One call of system-get-version on a fresh handle: its time in ms, or -1
// when it did not pass.
double one_call(const simulators &at, transport t)
{
    auto start = clock_type::now();
    cx_server_t *server = cx_server_open("127.0.0.1", 1, 0);
    cx_server_set_login(server, "root", "secret");
    if (t == over_https)
        cx_server_set_transport(server, CX_TRANSPORT_HTTPS);
    if (t == over_qsm)
        cx_server_set_transport(server, CX_TRANSPORT_QSM);
    if (t == over_rpc)
        cx_server_set_auth_style(server, CX_AUTH_RPC);
    cx_server_set_port(server, t == over_https ? at.secure.http
                               : t == over_qsm ? at.plain.qsm
                                               : at.plain.http);
    cx_server_set_timeout(server, 30);
    cx_elem_t *api = cx_elem_create("system-get-version");
    cx_elem_t *result = cx_server_invoke_elem(server, api);
    bool passed = result && strcmp(stab_get(result->attributes, "status"), "passed") == 0;
    cx_elem_free(result);
    cx_elem_free(api);
    cx_server_close(server);
    return passed ? std::chrono::duration<double, std::milli>(clock_type::now() - start).count()
                  : -1;
}

int connect_to(const simulators &at, transport t)
{
    if (t == over_rpc) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", at.socket_path.c_str());
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            return fd;
        if (fd >= 0)
            close(fd);
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(t == over_https ? at.secure.http
                                             : t == over_qsm ? at.plain.qsm
                                                             : at.plain.http));
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// Calls in a row over each transport, interleaved so that the load of a
// shared machine falls on all alike; the times of those that passed.
void measure(const simulators &at, int calls, std::vector<double> (&times)[4])
{
    for (int i = 0; i < calls; i++) {
        for (transport t : {over_http, over_https, over_qsm, over_rpc}) {
            double ms = one_call(at, t);
            if (ms >= 0)
                times[t].push_back(ms);
        }
    }
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

} // namespace

int main(int argc, char **argv)
{
    int crowd = argc > 1 ? atoi(argv[1]) : 500;
    int calls = argc > 2 ? atoi(argv[2]) : 101;
    simulators at;
    at.socket_path = "/tmp/crowd-bench-" + std::to_string(getpid()) + ".sock";
    setenv("CORAPI_SIM_RPC_SOCKET", at.socket_path.c_str(), 1);
    char message[256];
    if (!cx_startup(message, sizeof message)) {
        fprintf(stderr, "cx_startup: %s\n", message);
        return 1;
    }
    pid_t plain_pid, secure_pid;
    if (!start_simulator({"-q", "0", "-r"}, &plain_pid, &at.plain) ||
        !start_simulator({"-s"}, &secure_pid, &at.secure)) {
        fprintf(stderr, "the simulator did not start\n");
        return 1;
    }
    std::vector<double> quiet[4], crowded[4];
    measure(at, calls, quiet);

    std::vector<int> held;
    for (transport t : {over_http, over_https, over_qsm, over_rpc}) {
        for (int i = 0; i < crowd; i++) {
            int fd = connect_to(at, t);
            if (fd >= 0)
                held.push_back(fd);
        }
    }
    std::atomic<bool> done{false};
    std::thread trickler([&] {
        while (!done) {
            for (size_t i = 0; i < held.size(); i += 2)
                send(held[i], "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    measure(at, calls, crowded);
    done = true;
    trickler.join();

    printf("%zu connections held (%d per listener), %d calls per transport\n", held.size(), crowd,
           calls);
    printf("%-12s %10s %10s %12s %12s %14s\n", "", "quiet ms", "p95", "crowded ms", "p95",
           "crowded/quiet");
    for (transport t : {over_http, over_https, over_qsm, over_rpc}) {
        double q = percentile(quiet[t], 0.5), c = percentile(crowded[t], 0.5);
        printf("%-12s %10.2f %10.2f %12.2f %12.2f %13.2fx   (%zu and %zu passed)\n", names[t], q,
               percentile(quiet[t], 0.95), c, percentile(crowded[t], 0.95), q > 0 ? c / q : 0.0,
               quiet[t].size(), crowded[t].size());
    }
    for (int fd : held)
        close(fd);
    kill(plain_pid, SIGTERM);
    kill(secure_pid, SIGTERM);
    waitpid(plain_pid, nullptr, 0);
    waitpid(secure_pid, nullptr, 0);
    return 0;
}
