// The cost of one call inside a process, beside what a user could write
// instead, side by side in one run against the same simulator:
//   - an HTTP call against a bare C socket loop that sends the same request
//     and reads the same reply (goal: at most 1.15 x);
//   - an HTTPS call against raw OpenSSL with one context for all its
//     connections (goal: at most 1.1 x);
//   - HTTP calls per second against Python's http.client with a new
//     connection per call (goal: at least 1.5 x).
// Calls alternate between the contenders in pairs; the medians over rounds
// of each one's mean cost per call are printed with their ratios.
//
//   build/bench/call_cost_bench [rounds] [calls per round]

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "corvex/cx_invoke.h"
#include "corvex/cx_request.h"
#include "corvex/cx_startup.h"
#include "sim_child.h"

namespace
{

using clock_type = std::chrono::steady_clock;

const std::string document =
    "<?xml version='1.0' encoding='utf-8' ?>\n"
    "<!DOCTYPE corvex SYSTEM 'file:/etc/corvex_vault.dtd'>\n"
    "<corvex xmlns=\"" CX_REQUEST_XMLNS "\" version=\"1.0\"><system-get-version/></corvex>";
const char *path = "/servlets/corvex.servlets.admin.XMLrequest_vault";

// The request our client sends, byte for byte.
std::string request_bytes(int port)
{
    return std::string("POST ") + path +
           " HTTP/1.1\r\nAuthorization: Basic cm9vdDpzZWNyZXQ=\r\nHost: 127.0.0.1:" +
           std::to_string(port) + "\r\nContent-Length: " + std::to_string(document.size()) +
           "\r\n\r\n" + document;
}

int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// Read a reply through read_fn (a recv or SSL_read) up to the end of the
// body its Content-Length names; true when it said 200.
template <typename Read>
bool read_reply(Read read_fn)
{
    std::string reply;
    char buffer[16384];
    size_t head_end = std::string::npos;
    size_t want = 0;
    for (;;) {
        int n = read_fn(buffer, static_cast<int>(sizeof buffer));
        if (n <= 0)
            break;
        reply.append(buffer, static_cast<size_t>(n));
        if (head_end == std::string::npos &&
            (head_end = reply.find("\r\n\r\n")) != std::string::npos) {
            size_t at = reply.find("Content-Length:");
            want = head_end + 4 +
                   (at == std::string::npos ? 0 : strtoul(reply.c_str() + at + 15, nullptr, 10));
        }
        if (head_end != std::string::npos && reply.size() >= want)
            break;
    }
    return reply.compare(0, 12, "HTTP/1.1 200") == 0 && reply.find("passed") != std::string::npos;
}

bool bare_http_call(int port, const std::string &request)
{
    int fd = connect_loopback(port);
    if (fd < 0)
        return false;
    bool ok = send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(request.size()) &&
              read_reply([fd](char *b, int n) { return static_cast<int>(recv(fd, b, n, 0)); });
    close(fd);
    return ok;
}

bool raw_openssl_call(SSL_CTX *ctx, int port, const std::string &request)
{
    int fd = connect_loopback(port);
    if (fd < 0)
        return false;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    bool ok = SSL_connect(ssl) == 1 &&
              SSL_write(ssl, request.data(), static_cast<int>(request.size())) ==
                  static_cast<int>(request.size()) &&
              read_reply([ssl](char *b, int n) { return SSL_read(ssl, b, n); });
    SSL_free(ssl);
    close(fd);
    return ok;
}

cx_server_t *handle_for(int port, bool tls)
{
    cx_server_t *server = cx_server_open("127.0.0.1", 1, 0);
    cx_server_set_login(server, "root", "secret");
    if (tls)
        cx_server_set_transport(server, CX_TRANSPORT_HTTPS);
    cx_server_set_port(server, port);
    return server;
}

bool our_call(cx_server_t *server, cx_elem_t *api)
{
    cx_elem_t *result = cx_server_invoke_elem(server, api);
    bool ok = result && strcmp(stab_get(result->attributes, "status"), "passed") == 0;
    cx_elem_free(result);
    return ok;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Microseconds one call took, or -1 when it failed.
double timed_us(const std::function<bool()> &call)
{
    auto start = clock_type::now();
    bool ok = call();
    double us = std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
    return ok ? us : -1;
}

// Rounds of calls alternating pairs of a and b (a first in even pairs, b
// first in odd ones); the medians over the rounds of each one's mean cost
// per call (us), or false when a call failed.
bool compare(const std::function<bool()> &a, const std::function<bool()> &b, int rounds, int calls,
             double *a_us, double *b_us)
{
    std::vector<double> as, bs;
    for (int i = 0; i < 5; i++) // warm both up
        if (timed_us(a) < 0 || timed_us(b) < 0)
            return false;
    for (int r = 0; r < rounds; r++) {
        double x = 0, y = 0;
        for (int i = 0; i < calls; i++) {
            double first = timed_us(i % 2 ? b : a);
            double second = timed_us(i % 2 ? a : b);
            if (first < 0 || second < 0)
                return false;
            x += i % 2 ? second : first;
            y += i % 2 ? first : second;
        }
        as.push_back(x / calls);
        bs.push_back(y / calls);
    }
    *a_us = median(as);
    *b_us = median(bs);
    return true;
}

std::string hex_of(const std::string &bytes)
{
    std::string hex;
    char pair[3];
    for (unsigned char c : bytes) {
        snprintf(pair, sizeof pair, "%02x", c);
        hex += pair;
    }
    return hex;
}

// Python's http.client, a new connection per call: microseconds per call
// of calls calls, or -1.
double python_per_call_us(int port, int calls)
{
    std::string script = "import http.client,time,sys\n"
                         "body=bytes.fromhex('" +
                         hex_of(document) +
                         "')\n"
                         "h={'Authorization':'Basic cm9vdDpzZWNyZXQ=','Connection':'close'}\n"
                         "n=" +
                         std::to_string(calls) +
                         "\n"
                         "t=time.perf_counter()\n"
                         "for i in range(n):\n"
                         "  c=http.client.HTTPConnection('127.0.0.1'," +
                         std::to_string(port) +
                         ")\n"
                         "  c.request('POST','" +
                         path +
                         "',body,h)\n"
                         "  r=c.getresponse(); d=r.read(); c.close()\n"
                         "  assert b'passed' in d\n"
                         "print((time.perf_counter()-t)/n*1e6)\n";
    char templ[] = "/tmp/call_cost_bench.XXXXXX";
    int fd = mkstemp(templ);
    if (fd < 0)
        return -1;
    FILE *f = fdopen(fd, "w");
    fputs(script.c_str(), f);
    fclose(f);
    std::string run = std::string("python3 ") + templ;
    FILE *p = popen(run.c_str(), "r");
    double us = -1;
    if (p && fscanf(p, "%lf", &us) != 1)
        us = -1;
    if (p)
        pclose(p);
    unlink(templ);
    return us;
}

void print_pair(const char *what, const char *ours, double a, const char *theirs, double b,
                const char *goal)
{
    printf("%s\n  %-34s %8.1f us per call\n  %-34s %8.1f us per call\n  ratio %.2f (goal %s)\n",
           what, ours, a, theirs, b, a / b, goal);
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 21;
    int calls = argc > 2 ? atoi(argv[2]) : 100;
    char message[256];
    if (rounds < 1 || calls < 1 || !cx_startup(message, sizeof message))
        return 1;
    pid_t plain_pid, tls_pid;
    sim_ports plain, tls;
    if (!start_simulator({}, &plain_pid, &plain) || !start_simulator({"-s"}, &tls_pid, &tls)) {
        fprintf(stderr, "the simulator did not start\n");
        return 1;
    }
    cx_elem_t *api = cx_elem_create("system-get-version");
    cx_server_t *http = handle_for(plain.http, false);
    cx_server_t *https = handle_for(tls.http, true);
    std::string plain_request = request_bytes(plain.http);
    std::string tls_request = request_bytes(tls.http);
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    double ours = 0, bare = 0, ours_tls = 0, raw_tls = 0;
    int status = 0;
    if (compare([&] { return our_call(http, api); },
                [&] { return bare_http_call(plain.http, plain_request); }, rounds, calls, &ours,
                &bare))
        print_pair("HTTP call, in one process", "corvex", ours, "bare C socket loop", bare,
                   "<= 1.15");
    else
        status = 1;
    if (compare([&] { return our_call(https, api); },
                [&] { return raw_openssl_call(ctx, tls.http, tls_request); }, rounds, calls / 2,
                &ours_tls, &raw_tls))
        print_pair("HTTPS call, in one process", "corvex", ours_tls, "raw OpenSSL, one context",
                   raw_tls, "<= 1.1");
    else
        status = 1;
    // Python runs in a child of its own: rounds alternate instead of calls.
    std::vector<double> python_rounds, our_rounds;
    for (int r = 0; r < rounds && status == 0; r++) {
        double python = python_per_call_us(plain.http, calls);
        double mine = 0;
        for (int i = 0; i < calls && mine >= 0; i++) {
            double took = timed_us([&] { return our_call(http, api); });
            mine = took < 0 ? -1 : mine + took / calls;
        }
        if (python < 0 || mine < 0)
            status = 1;
        python_rounds.push_back(python);
        our_rounds.push_back(mine);
    }
    if (status == 0)
        printf("HTTP calls per second\n  %-34s %8.0f\n  %-34s %8.0f\n  ratio %.2f (goal >= 1.5)\n",
               "corvex", 1e6 / median(our_rounds), "python http.client, no keep-alive",
               1e6 / median(python_rounds), median(python_rounds) / median(our_rounds));
    SSL_CTX_free(ctx);
    cx_server_close(http);
    cx_server_close(https);
    cx_elem_free(api);
    for (pid_t pid : {plain_pid, tls_pid}) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    if (status)
        fprintf(stderr, "a call failed\n");
    return status;
}
