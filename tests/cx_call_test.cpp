// The call in progress: cancel from another thread in every phase of a
// call over every transport, the whole-call deadline, the memory bound of
// a reply, the handle's output, and many threads calling at once.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "call_outcome.h"
#include "sim_process.h"
#include "corvex/cx_invoke.h"
#include "fixture_server.h"
#include "tls_material.h"
#include "vovedi/pool.h"

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace
{

// The whole-call deadline of the tests: short, but under ThreadSanitizer a
// TLS handshake alone can take longer.
#if defined(__SANITIZE_THREAD__)
constexpr std::chrono::milliseconds deadline{1200};
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr std::chrono::milliseconds deadline{1200};
#else
constexpr std::chrono::milliseconds deadline{300};
#endif
#else
constexpr std::chrono::milliseconds deadline{300};
#endif

enum class transport { http, https, qsm };

const char *name_of(transport t)
{
    return t == transport::http ? "HTTP" : t == transport::https ? "HTTPS" : "socket mode";
}

const std::string passed_results = "<results status=\"passed\"><v>1</v></results>";
const std::string passed = corvex_reply(passed_results);

cx_server_t *open_handle(transport t, int port, int timeout_s = 0)
{
    cx_server_t *s = cx_server_open("127.0.0.1", 1, 0);
    cx_server_set_login(s, "root", "secret");
    if (t == transport::https)
        cx_server_set_transport(s, CX_TRANSPORT_HTTPS);
    if (t == transport::qsm)
        cx_server_set_transport(s, CX_TRANSPORT_QSM);
    cx_server_set_port(s, port);
    cx_server_set_timeout(s, timeout_s);
    return s;
}

// The API element of a call; a large one holds a value of 16 MB, more than
// any socket buffers take, so that writing it waits for a reader.
cx_elem_t *api_element(bool large = false)
{
    cx_elem_t *api = cx_elem_create("system-get-version");
    if (large)
        cx_elem_child_add_string(api, "blob", std::string(16 << 20, 'b').c_str());
    return api;
}

// ---------------------------------------------------------------------------
// The server side of TLS, over a fixture connection

SSL_CTX *server_context()
{
    static SSL_CTX *ctx = [] {
        signal(SIGPIPE, SIG_IGN); // TLS writes to a client that has gone

        SSL_CTX *c = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(c, tls_files().server_cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(c, tls_files().server_key.c_str(), SSL_FILETYPE_PEM);
        return c;
    }();
    return ctx;
}

struct tls_peer {
    SSL *ssl;
    bool ok;
    explicit tls_peer(fixture_conn &c) : ssl(SSL_new(server_context()))
    {
        SSL_set_fd(ssl, c.fd());
        ok = SSL_accept(ssl) == 1;
    }
    ~tls_peer() { SSL_free(ssl); }

    // The request head and its body of Content-Length bytes.
    std::string read_request()
    {
        std::string got;
        char buf[16384];
        size_t head_end;
        while ((head_end = got.find("\r\n\r\n")) == std::string::npos) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0)
                return got;
            got.append(buf, static_cast<size_t>(n));
        }
        size_t at = got.find("Content-Length: ");
        size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
        while (got.size() < head_end + 4 + length) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    void send(const std::string &bytes)
    {
        SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    }
};

// The reply of a transport with body as its document.
std::string reply_of(transport t, const std::string &body)
{
    return t == transport::qsm ? qsm_reply(200, body) : http_reply(200, "OK", body);
}

// A server of the transport that reads each request, then does what then
// says with send, which sends bytes on the connection (through TLS for HTTPS).
fixture_server::handler
serve(transport t,
      std::function<void(fixture_conn &, const std::function<void(const std::string &)> &)> then)
{
    return [t, then](fixture_conn &c) {
        if (t != transport::https) {
            c.read_request();
            then(c, [&](const std::string &bytes) { c.send(bytes); });
            return;
        }
        tls_peer peer(c);
        if (!peer.ok)
            return;
        peer.read_request();
        then(c, [&](const std::string &bytes) { peer.send(bytes); });
    };
}

// A good server: every call on it passes.
fixture_server::handler good(transport t)
{
    return serve(t, [t](fixture_conn &, const auto &send) { send(reply_of(t, passed)); });
}

// A listening socket whose backlog is full, so that a further connect
// waits for an answer that never comes. Its port in *port.
struct full_backlog {
    int listener = -1;
    int port = 0;
    std::vector<int> fillers;
    full_backlog()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(listener, reinterpret_cast<sockaddr *>(&a), len);
        listen(listener, 0);
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        // Connect until one stays pending.
        for (int i = 0; i < 8; i++) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
            fillers.push_back(fd);
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 100) == 0)
                break;
        }
    }
    ~full_backlog()
    {
        for (int fd : fillers)
            close(fd);
        close(listener);
    }
};

enum class phase { connect, handshake, write, head, body, trickle };

const char *name_of(phase p)
{
    static const char *const names[] = {"connect",    "TLS handshake", "writing",
                                        "reply head", "reply body",    "trickled body"};
    return names[static_cast<int>(p)];
}

// A server that holds a call of the transport in the phase, setting
// reached once the call is there; a trickled body comes a byte every
// 100 ms, each read well within any time-out.
fixture_server::handler holding(transport t, phase p, std::atomic<bool> &reached)
{
    auto hold = [&reached](fixture_conn &c) {
        reached = true;
        c.hold_open();
    };
    std::string reply = reply_of(t, passed);
    size_t head = t == transport::qsm ? reply.find("\n\r\n") + 3 : reply.find("\r\n\r\n") + 4;
    switch (p) {
    case phase::handshake:
        return hold;
    case phase::write:
        if (t != transport::https)
            return hold;
        return [hold](fixture_conn &c) {
            tls_peer peer(c);
            hold(c);
        };
    case phase::head:
        return serve(t, [hold](fixture_conn &c, const auto &) { hold(c); });
    case phase::body:
        return serve(t, [hold, reply](fixture_conn &c, const auto &send) {
            send(reply.substr(0, reply.size() - 10));
            hold(c);
        });
    default:
        return serve(t, [reply, head](fixture_conn &c, const auto &send) {
            send(reply.substr(0, head));
            for (size_t i = head; i < reply.size(); i++) {
                send(reply.substr(i, 1));
                c.stall(100);
            }
        });
    }
}

// Where a call gets stuck in a phase: a full backlog for the connect, a
// fixture server for the others.
struct stuck_server {
    std::atomic<bool> reached{false};
    std::unique_ptr<full_backlog> backlog;
    std::unique_ptr<fixture_server> server;
    int port;
    stuck_server(transport t, phase p)
    {
        if (p == phase::connect) {
            backlog = std::make_unique<full_backlog>();
            reached = true;
        } else {
            server = std::make_unique<fixture_server>(holding(t, p, reached));
        }
        port = backlog ? backlog->port : server->port();
    }
    ~stuck_server()
    {
        if (server)
            server->stop();
    }
};

bool wait_for(const std::atomic<bool> &flag, std::chrono::milliseconds limit)
{
    auto end = steady::now() + limit;
    while (!flag && steady::now() < end)
        std::this_thread::sleep_for(2ms);
    return flag;
}

// A warm-up call that passes, so that one-time set-ups are done before
// live blocks are counted.
void expect_passing_call(cx_server_t *s, int port)
{
    cx_server_set_port(s, port);
    cx_elem_t *api = api_element();
    call_outcome r = describe(cx_server_invoke_elem(s, api));
    cx_elem_free(api);
    EXPECT_EQ(r.status, "passed") << r.reason;
}

} // namespace

TEST(CxCall, CancelEndsEveryPhaseOnEveryTransport)
{
    const phase phases[] = {phase::connect, phase::handshake, phase::write, phase::head,
                            phase::body};
    for (transport t : {transport::http, transport::https, transport::qsm}) {
        fixture_server good_server(good(t));
        cx_server_t *s = open_handle(t, good_server.port());
        expect_passing_call(s, good_server.port());
        for (phase p : phases) {
            if (p == phase::handshake && t != transport::https)
                continue;
            SCOPED_TRACE(std::string(name_of(t)) + ", " + name_of(p));
            stuck_server stuck(t, p);
            cx_server_set_port(s, stuck.port);
            long blocks = pool_live_blocks();
            cx_elem_t *api = api_element(p == phase::write);
            call_outcome outcome;
            steady::time_point returned;
            std::thread caller([&] {
                outcome = describe(cx_server_invoke_elem(s, api));
                returned = steady::now();
            });
            ASSERT_TRUE(wait_for(stuck.reached, 5s));
            std::this_thread::sleep_for(50ms); // into the wait
            auto cancelled = steady::now();
            EXPECT_EQ(cx_server_cancel(s), 1);
            caller.join();
            auto latency =
                std::chrono::duration_cast<std::chrono::microseconds>(returned - cancelled);
            printf("cancel during %s over %s: returned after %.1f ms\n", name_of(p), name_of(t),
                   static_cast<double>(latency.count()) / 1000);
            EXPECT_LT(latency, 1s);
            EXPECT_EQ(outcome.reason, "The call was cancelled.");
            EXPECT_EQ(outcome.error_number, std::to_string(CX_ERRNO_CANCELLED));
            EXPECT_EQ(s->qsm_conn, nullptr);
            cx_elem_free(api);
            EXPECT_EQ(pool_live_blocks(), blocks);
            expect_passing_call(s, good_server.port());
        }
        cx_server_close(s);
    }
}

TEST(CxCall, CancelWithoutACallChangesNothing)
{
    fixture_server server(good(transport::http));
    cx_server_t *s = open_handle(transport::http, server.port());
    EXPECT_EQ(cx_server_cancel(s), 1);
    EXPECT_EQ(cx_server_cancel(s), 1);
    expect_passing_call(s, server.port());
    EXPECT_EQ(cx_server_cancel(nullptr), 0);
    EXPECT_EQ(errno, EINVAL);

    // A cancel racing with the calls of another thread belongs to one call
    // or to none: every call either passes or is cancelled, and a last call
    // after the racing ends passes.
    std::atomic<bool> done{false};
    int outcomes[2] = {0, 0};
    std::thread caller([&] {
        cx_elem_t *api = api_element();
        for (int i = 0; i < 200; i++) {
            call_outcome r = describe(cx_server_invoke_elem(s, api));
            outcomes[r.status == "passed" ? 0 : 1]++;
            if (r.status != "passed") {
                EXPECT_EQ(r.reason, "The call was cancelled.");
            }
        }
        cx_elem_free(api);
        done = true;
    });
    while (!done) {
        cx_server_cancel(s);
        std::this_thread::sleep_for(1ms);
    }
    caller.join();
    EXPECT_EQ(outcomes[0] + outcomes[1], 200);
    expect_passing_call(s, server.port());
    cx_server_close(s);
}

TEST(CxCall, DeadlineEndsEveryPhaseWithItsTimeOut)
{
    server_context(); // its certificates made before any deadline runs
    const char *const late = "Timeout. Could not read API response.";
    struct {
        transport t;
        phase p;
        const char *reason;
    } cases[] = {
        {transport::http, phase::trickle, late},
        {transport::https, phase::trickle, late},
        {transport::qsm, phase::trickle, late},
        {transport::http, phase::connect, "Can&apos;t connect to host (err=10060)."},
        {transport::https, phase::handshake, "Can&apos;t connect to host (err=10060)."},
        {transport::http, phase::head, "HTTP POST - Timed out"},
        {transport::qsm, phase::head, "QSM - Can&apos;t read reply header (line 1)"},
    };
    // The cases run at once, each on a handle of its own.
    std::vector<std::thread> runs;
    for (const auto &c : cases) {
        runs.emplace_back([&c] {
            SCOPED_TRACE(std::string(name_of(c.t)) + ", " + name_of(c.p));
            stuck_server stuck(c.t, c.p);
            cx_server_t *s = open_handle(c.t, stuck.port, c.t == transport::https ? 0 : 3);
            EXPECT_EQ(cx_server_get_deadline(s), 0);
            EXPECT_EQ(cx_server_set_deadline(s, -1), 0);
            EXPECT_EQ(cx_server_set_deadline(s, deadline.count()), 1);
            EXPECT_EQ(cx_server_get_deadline(s), deadline.count());
            cx_elem_t *api = api_element();
            auto start = steady::now();
            call_outcome r = describe(cx_server_invoke_elem(s, api));
            auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start);
            printf("deadline of %lld ms, %s over %s: the call ended after %lld ms\n",
                   static_cast<long long>(deadline.count()), name_of(c.p), name_of(c.t),
                   static_cast<long long>(took.count()));
            EXPECT_EQ(r.reason, c.reason);
            EXPECT_GE(took, deadline - 10ms);
            EXPECT_LT(took, deadline + 500ms);
            cx_elem_free(api);
            cx_server_close(s);
        });
    }
    for (std::thread &run : runs)
        run.join();
}

TEST(CxCall, NeverEndingReplyEndsAtTheMemoryLimit)
{
    // A reply of empty elements without end, over each transport.
    for (transport t : {transport::http, transport::qsm}) {
        SCOPED_TRACE(name_of(t));
        fixture_server server(serve(t, [t](fixture_conn &, const auto &send) {
            std::string head = t == transport::qsm
                                   ? "CORAPI-D/1.0 200\r\nContent-length: 900000000\r\n\r\n"
                                   : "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
            send(head + "<corvex><results status=\"passed\">");
            std::string run;
            for (int i = 0; i < 16384; i++)
                run += "<e/>";
            for (int i = 0; i < 2000; i++)
                send(run);
        }));
        cx_server_t *s = open_handle(t, server.port(), 5);
        EXPECT_EQ(cx_server_get_reply_memory(s), CX_REPLY_MEMORY_DEFAULT);
        EXPECT_EQ(cx_server_set_reply_memory(s, 4 << 20), 1);
        cx_elem_t *api = api_element();
        long blocks = pool_live_blocks();
        call_outcome r = describe(cx_server_invoke_elem(s, api));
        EXPECT_EQ(r.reason, "The reply needs more memory than the limit of 4194304 bytes.");
        EXPECT_EQ(r.error_number, "13011");
        EXPECT_EQ(pool_live_blocks(), blocks);
        server.stop();
        cx_elem_free(api);
        cx_server_close(s);
    }
}

TEST(CxCall, TheHandleOutputTakesTheCallsTexts)
{
    fixture_server server(good(transport::http));
    cx_server_t *s = open_handle(transport::http, server.port());
    std::string captured[3];
    auto collect = [](void *context, int stream, const char *text, size_t length) {
        static_cast<std::string *>(context)[stream].append(text, length);
    };
    EXPECT_EQ(cx_server_set_output(s, collect, captured), 1);
    cx_server_set_trace(s, CX_TRACE_RAW);
    setenv("XMLDEBUG", "1", 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    cx_elem_t *api = api_element();
    call_outcome r = describe(cx_server_invoke_elem(s, api));
    EXPECT_EQ(cx_server_set_vslice(s, "vs0"), 0);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    unsetenv("XMLDEBUG");
    EXPECT_EQ(r.reason, "debugging bypassed xml parsing");
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_EQ(captured[VV_OUTPUT_STDOUT].rfind("INPUT:\n<?xml", 0), 0u);
    EXPECT_NE(captured[VV_OUTPUT_STDOUT].find("\nOUTPUT:\n" + passed + "\n"), std::string::npos);
    EXPECT_EQ(captured[VV_OUTPUT_STDERR].rfind("CX_SERVER_INVOKE_ELEM:\nURL=::", 0), 0u);
    EXPECT_NE(captured[VV_OUTPUT_STDERR].find("version must be at least 1.7"), std::string::npos);
    cx_elem_free(api);
    cx_server_close(s);
}

TEST(CxCall, AllocationFailureOnTheNewPaths)
{
    warm_up_allocator();
    // Opening a handle with its call control.
    auto runs = alloc_failure_sweep([] {
        cx_server_t *s = cx_server_open("127.0.0.1", 1, 0);
        cx_server_close(s);
        return s != nullptr;
    });
    EXPECT_EQ(runs.failing_runs, 4); // record, host, prefix, call control
    // A call cut by the memory limit, and one cancelled before it starts
    // (which does not cancel it).
    std::string many;
    for (int i = 0; i < 2000; i++)
        many += "<e/>";
    fixture_server server(answer_with(
        http_reply(200, "OK", corvex_reply("<results status=\"passed\">" + many + "</results>"))));
    cx_server_t *s = open_handle(transport::http, server.port(), 5);
    cx_server_set_reply_memory(s, 16384);
    cx_elem_t *api = api_element();
    runs = alloc_failure_sweep(
        [&] {
            cx_server_cancel(s);
            call_outcome r = describe(cx_server_invoke_elem(s, api));
            return r.reason == "The reply needs more memory than the limit of 16384 bytes.";
        },
        true);
    EXPECT_GT(runs.failing_runs, 20);
    // A call cancelled from within itself: its output function cancels it
    // as the request is traced, so the cancel lands in the same place in
    // every run.
    cx_server_set_reply_memory(s, 0);
    cx_server_set_trace(s, CX_TRACE_RAW);
    cx_server_set_output(
        s,
        [](void *context, int, const char *, size_t) {
            cx_server_cancel(static_cast<cx_server_t *>(context));
        },
        s);
    alloc_failure_sweep(
        [&] {
            call_outcome r = describe(cx_server_invoke_elem(s, api));
            return r.reason == "The call was cancelled.";
        },
        true);
    EXPECT_GT(runs.failing_runs, 20);
    cx_elem_free(api);
    cx_server_close(s);
}

// 16 threads, each with its own handle, call corapi-sim at once over HTTP,
// HTTPS and socket mode (a third of the threads each); every call passes.
TEST(CxCallThreads, ManyHandlesCallAtOnceOverEveryTransport)
{
    sim_process plain(CORAPI_SIM, {"-q", "0", "-c", "64"});
    sim_process tls(CORAPI_SIM, {"-s", "-c", "64"});
    ASSERT_GT(plain.port(), 0);
    ASSERT_GT(plain.qsm_port(), 0);
    ASSERT_GT(tls.port(), 0);
    constexpr int threads = 16, calls = 150;
    std::atomic<int> passed_calls{0};
    std::vector<std::thread> workers;
    auto start = steady::now();
    for (int k = 0; k < threads; k++) {
        workers.emplace_back([&, k] {
            transport t = static_cast<transport>(k % 3);
            int port = t == transport::http    ? plain.port()
                       : t == transport::https ? tls.port()
                                               : plain.qsm_port();
            cx_server_t *s = open_handle(t, port, t == transport::https ? 0 : 20);
            std::string sink;
            cx_server_set_output(
                s,
                [](void *context, int, const char *text, size_t length) {
                    static_cast<std::string *>(context)->append(text, length);
                },
                &sink);
            cx_elem_t *api = api_element();
            for (int i = 0; i < calls; i++) {
                cx_elem_t *r = cx_server_invoke_elem(s, api);
                if (has_passed(r))
                    passed_calls++;
                else
                    ADD_FAILURE() << name_of(t) << ": " << describe(r).reason;
                if (has_passed(r))
                    cx_elem_free(r);
            }
            cx_elem_free(api);
            cx_server_close(s);
        });
    }
    for (std::thread &w : workers)
        w.join();
    printf(
        "%d calls on %d threads took %lld ms\n", threads * calls, threads,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count()));
    EXPECT_EQ(passed_calls, threads * calls);
}
