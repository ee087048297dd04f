#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "alloc_failure.h"
#include "corvex/http.h"
#include "fixture_server.h"
#include "short_deadlines.h"
#include "vovedi/pool.h"
#include "vovedi/log.h"
#include "vovedi/sockerr.h"
#include "vovedi/testpoint.h"

namespace
{

std::string url_of(const fixture_server &server, const std::string &path = "servlets/x")
{
    return "http://[127.0.0.1]:" + std::to_string(server.port()) + "/" + path;
}

// Open, post body and return the request status, the reply headers (freed
// here) and the open result through the out parameters.
struct post_outcome {
    int open_rc = 0;
    int status = 0;
    std::string content_length;
    bool had_headers = false;
};

post_outcome post_once(const std::string &url, const std::string &body, const char *user = nullptr,
                       const char *password = nullptr, stab_t *extra = nullptr, int timeout_s = 5)
{
    post_outcome out;
    shttpc_t *conn = nullptr;
    http_credentials_t cred{};
    out.open_rc = http_open_url(url.c_str(), &conn, &cred, 0, 0, timeout_s);
    if (out.open_rc != 0)
        return out;
    if (user)
        cred.user = VV_STRDUP(user);
    if (password)
        cred.password = VV_STRDUP(password);
    stab_t *headers = nullptr;
    if ((user && !cred.user) || (password && !cred.password))
        out.status = -12;
    else
        out.status = http_post_with_headers(conn, url.c_str(), &cred, body.data(),
                                            static_cast<int>(body.size()), extra, &headers);
    out.had_headers = headers != nullptr;
    if (headers)
        out.content_length = stab_get(headers, "content-length");
    stab_free(headers);
    VV_FREE(cred.user);
    VV_FREE(cred.password);
    shttpc_close(conn);
    return out;
}

} // namespace

TEST(Http, RequestBytesOnTheWire)
{
    fixture_server server(answer_with(http_reply(200, "OK", "<corvex/>")));
    post_outcome r = post_once(url_of(server), "<doc/>", "root", "secret");
    server.stop();
    EXPECT_EQ(r.open_rc, 0);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_length, "9");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], "POST /servlets/x HTTP/1.1\r\n"
                                    "Authorization: Basic cm9vdDpzZWNyZXQ=\r\n"
                                    "Host: 127.0.0.1:" +
                                        std::to_string(server.port()) +
                                        "\r\n"
                                        "Content-Length: 6\r\n\r\n<doc/>");
}

TEST(Http, UserWithoutPasswordAndPathlessUrl)
{
    fixture_server server(answer_with(http_reply(200, "OK", "")));
    std::string url = "http://127.0.0.1:" + std::to_string(server.port());
    post_outcome r = post_once(url, "x", "admin");
    server.stop();
    EXPECT_EQ(r.status, 200);
    // "admin:" in base64: the colon is always there.
    std::string expected = "POST / HTTP/1.1\r\nAuthorization: Basic YWRtaW46\r\nHost:";
    EXPECT_EQ(server.requests()[0].substr(0, expected.size()), expected);
}

TEST(Http, CredentialsFromTheUrl)
{
    fixture_server server(answer_with(http_reply(200, "OK", "")));
    std::string url = "http://user:pass@127.0.0.1:" + std::to_string(server.port()) + "/p";
    shttpc_t *conn = nullptr;
    http_credentials_t cred{};
    ASSERT_EQ(http_open_url(url.c_str(), &conn, &cred, 0, 0, 5), 0);
    EXPECT_STREQ(cred.user, "user");
    EXPECT_STREQ(cred.password, "pass");
    EXPECT_EQ(http_post(conn, url.c_str(), &cred, "b", 1, nullptr), 200);
    shttpc_close(conn);
    VV_FREE(cred.user);
    VV_FREE(cred.password);
    server.stop();
    EXPECT_NE(server.requests()[0].find("Authorization: Basic dXNlcjpwYXNz\r\n"),
              std::string::npos);
}

TEST(Http, BodyWithZeroBytesIsSentWhole)
{
    fixture_server server(answer_with(http_reply(200, "OK", "")));
    std::string body("a\0b", 3);
    EXPECT_EQ(post_once(url_of(server), body).status, 200);
    server.stop();
    std::string sent = server.requests()[0];
    EXPECT_EQ(sent.substr(sent.size() - 3), body);
}

TEST(Http, ReplyStatusesAndBrokenHeads)
{
    struct {
        std::string reply;
        int status;
        bool headers;
    } cases[] = {
        {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n\r\n", 401, false},
        {"HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n", 302, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", 500, false}, // cut before the blank line
        {"HTTP/1.1 200 OK\r\nContent", 500, false},               // cut inside a line
        {"", 500, false},                                         // closed at once
        {"HTTP/1.1 abc\r\n\r\n", 0, false},                       // no status number
        {"\r\nHTTP/1.1 200 OK\r\nno colon here\r\nContent-Length:   512\r\n\r\n", 200, true},
    };
    for (const auto &c : cases) {
        fixture_server server(answer_with(c.reply));
        post_outcome r = post_once(url_of(server), "x");
        EXPECT_EQ(r.status, c.status) << c.reply;
        EXPECT_EQ(r.had_headers, c.headers) << c.reply;
        if (c.headers) {
            EXPECT_EQ(r.content_length, "512");
        }
    }
}

TEST(Http, OversizedReplyHeadEndsWith500)
{
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 1000; i++)
        head += "X-Filler-" + std::to_string(i) + ": " + std::string(80, 'f') + "\r\n";
    head += "\r\n";
    fixture_server server(answer_with(head));
    post_outcome r = post_once(url_of(server), "x");
    EXPECT_EQ(r.status, 500);
    EXPECT_FALSE(r.had_headers);
    EXPECT_EQ(sockerr_get(), SOCKERR_EMSGSIZE);
}

TEST(Http, ExpectContinueAndChunkedSending)
{
    stab_t *expect = stab_new("Expect", "100-continue", nullptr);
    fixture_server refusing([](fixture_conn &c) {
        c.read_request();
        c.send("HTTP/1.1 417 Expectation Failed\r\n\r\n");
    });
    EXPECT_EQ(post_once(url_of(refusing), "secret body", nullptr, nullptr, expect).status, 417);
    refusing.stop();
    EXPECT_EQ(refusing.requests()[0].find("secret body"), std::string::npos);

    fixture_server accepting([](fixture_conn &c) {
        c.read_request();
        c.send("HTTP/1.1 100 Continue\r\n\r\n");
        std::string body = c.read_some(2000);
        c.send(http_reply(200, "OK", body));
    });
    EXPECT_EQ(post_once(url_of(accepting), "the body", nullptr, nullptr, expect).status, 200);
    accepting.stop();
    EXPECT_NE(accepting.requests()[0].find("Expect: 100-continue\r\nContent-Length: 8\r\n\r\n"
                                           "the body"),
              std::string::npos);
    stab_free(expect);

    stab_t *chunked = stab_new("Transfer-Encoding", "chunked", nullptr);
    fixture_server server(answer_with(http_reply(200, "OK", "")));
    EXPECT_EQ(post_once(url_of(server), std::string(26, 'z'), nullptr, nullptr, chunked).status,
              200);
    server.stop();
    std::string sent = server.requests()[0];
    EXPECT_EQ(sent.find("Content-Length"), std::string::npos);
    EXPECT_NE(sent.find("\r\n\r\n1a\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n"),
              std::string::npos);
    stab_free(chunked);
}

TEST(Http, OpenFailures)
{
    // Nothing listens on a port we just released.
    fixture_server gone(answer_with(""));
    int port = gone.port();
    gone.stop();
    shttpc_t *conn = reinterpret_cast<shttpc_t *>(1);
    EXPECT_EQ(http_open("127.0.0.1", port, &conn, 0, 0, 2), -SOCKERR_ECONNREFUSED);
    EXPECT_EQ(conn, nullptr);
    int rc = http_open("no-such-host.invalid", 80, &conn, 0, 0, 2);
    EXPECT_GT(rc, 0); // the resolver's own number
    EXPECT_EQ(http_open(nullptr, 80, &conn, 0, 0, 2), -22);
    http_credentials_t cred{};
    EXPECT_EQ(http_open_url("ftp://h/x", &conn, &cred, 0, 0, 2), -22);
    EXPECT_EQ(http_post(nullptr, "http://h/", &cred, "x", 1, nullptr), -22);
}

TEST(Http, Ipv6HostHeaderIsBracketed)
{
    fixture_server server(answer_with(http_reply(200, "OK", "")), true);
    if (!server.ok())
        GTEST_SKIP() << "no IPv6 loopback here";
    std::string url = "http://[::1]:" + std::to_string(server.port()) + "/p";
    EXPECT_EQ(post_once(url, "x").status, 200);
    server.stop();
    EXPECT_NE(server.requests()[0].find("Host: [::1]:" + std::to_string(server.port()) + "\r\n"),
              std::string::npos);
}

TEST(Http, SilentServerTimesOut)
{
    short_deadlines budget(300); // instead of the one second asked for
    fixture_server server([](fixture_conn &c) {
        c.read_request();
        c.hold_open();
    });
    auto start = std::chrono::steady_clock::now();
    post_outcome r = post_once(url_of(server), "x", nullptr, nullptr, nullptr, 1);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(sockerr_get(), SOCKERR_ETIMEDOUT);
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST(Http, HostEquivalenceWithEveryPrivilegedPortTaken)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "binding privileged ports needs root";
    fixture_server server(answer_with(http_reply(200, "OK", "")));
    // With a free privileged port the connection comes from it.
    shttpc_t *conn = nullptr;
    ASSERT_EQ(http_open("127.0.0.1", server.port(), &conn, 1, 0, 5), 0);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(conn->sock, reinterpret_cast<sockaddr *>(&local), &len);
    EXPECT_LE(ntohs(local.sin_port), 1023);
    shttpc_close(conn);

    std::vector<int> held;
    for (int port = 1; port <= 1023; port++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            held.push_back(fd);
        else
            close(fd);
    }
    EXPECT_EQ(http_open("127.0.0.1", server.port(), &conn, 1, 0, 5), -1);
    for (int fd : held)
        close(fd);
}

TEST(Http, AllocationFailuresDuringOpenAndPost)
{
    fixture_server server([](fixture_conn &c) {
        c.read_request();
        c.send(http_reply(200, "OK", "<corvex/>", "X-One: 1\r\n"));
    });
    std::string url = url_of(server);
    alloc_failure_sweep([&] {
        post_outcome r = post_once(url, "<doc/>", "root", "secret");
        return r.open_rc == 0 && r.status == 200 && r.content_length == "9";
    });
}

TEST(Http, TracePointsGateDebugMessagesAndTimeTheOpen)
{
    char dir[] = "/tmp/http_test_logXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string directory = std::string(dir) + "/";
    log_set_directory(directory.c_str());
    testpoint_t *debug = testpoint_define("^http$", "debug", nullptr);
    testpoint_set_every(debug, 1);
    testpoint_set_replacement(debug, 1, nullptr);
    testpoint_t *timer = testpoint_define("^http$", "finish-open", "open");
    testpoint_enable(1);

    shttpc_t *conn = nullptr;
    EXPECT_GT(http_open("no-such-host.invalid", 80, &conn, 0, 0, 2), 0);
    fixture_server server(answer_with(http_reply(200, "OK", "")));
    ASSERT_EQ(http_open("127.0.0.1", server.port(), &conn, 0, 0, 2), 0);
    shttpc_close(conn);
    EXPECT_EQ(testpoint_evaluations(timer), 1u); // started by "open", stopped by "finish-open"
    testpoint_clear();
    log_set_directory(nullptr);

    std::string log_file = directory + "application.log";
    FILE *f = fopen(log_file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[2048] = "";
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    fclose(f);
    EXPECT_NE(
        std::string(line).find("DEBUG]: getaddrinfo failed for no-such-host.invalid, error = "),
        std::string::npos)
        << line;
    unlink(log_file.c_str());
    rmdir(dir);
}

TEST(Http, FailedAuthorisationLogsTheUserNotThePassword)
{
    char dir[] = "/tmp/http_test_logXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string directory = std::string(dir) + "/";
    log_set_directory(directory.c_str());
    http_credentials_t cred{const_cast<char *>("admin"), const_cast<char *>("pw-s3cr3t")};
    alloc_failure_sweep([&] {
        char *line = nullptr;
        int ok = http_format_basic_auth(&cred, &line);
        VV_FREE(line);
        return ok == 1;
    });
    log_set_directory(nullptr);
    std::string log_file = directory + "application.log", text;
    FILE *f = fopen(log_file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    fclose(f);
    EXPECT_NE(text.find("failed to format credentials for admin\n"), std::string::npos) << text;
    EXPECT_NE(text.find("base64_encode() failed for login str admin:********\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    unlink(log_file.c_str());
    rmdir(dir);
}
