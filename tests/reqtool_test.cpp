// reqtool: the option scanner, the checks and the building of requests are
// tested in-process; the program itself runs as a child process against a
// scripted loopback server, and its standard output, standard error and
// exit status are compared byte for byte.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <set>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "alloc_failure.h"
#include "corvex/cx_elem.h"
#include "corvex/cx_server.h"
#include "fixture_server.h"
#include "reqtool_flow.h"
#include "reqtool_options.h"
#include "reqtool_request.h"
#include "vovedi/pool.h"
#include "vovedi/testpoint.h"
#include "vovedi/zthread.h"

extern char **environ;

#if defined(__SANITIZE_ADDRESS__)
#define REQTOOL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define REQTOOL_TEST_ASAN 1
#endif
#endif

namespace
{

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

// An argument vector that owns its texts, ending in a null like main's.
class arguments
{
  public:
    arguments(std::initializer_list<std::string> texts) : texts_(texts) { link(); }
    explicit arguments(std::vector<std::string> texts) : texts_(std::move(texts)) { link(); }
    int argc() const { return static_cast<int>(texts_.size()); }
    char **argv() { return pointers_.data(); }

  private:
    void link()
    {
        for (auto &t : texts_)
            pointers_.push_back(t.data());
        pointers_.push_back(nullptr);
    }
    std::vector<std::string> texts_;
    std::vector<char *> pointers_;
};

struct scan_step {
    int letter;
    std::string argument;
    bool operator==(const scan_step &) const = default;
};

std::ostream &operator<<(std::ostream &os, const scan_step &s)
{
    return os << "{" << (s.letter > 0 ? std::string(1, static_cast<char>(s.letter)) : "-1")
              << ", \"" << s.argument << "\"}";
}

// Every option the scanner returns, and where the operands start.
std::vector<scan_step> scan_all(arguments args, int *first_operand = nullptr)
{
    reqtool_scanner scanner;
    std::vector<scan_step> steps;
    int letter;
    while ((letter = reqtool_parse_options(scanner, args.argc(), args.argv(), reqtool_optstring)) !=
           -1) {
        steps.push_back({letter, scanner.optarg ? scanner.optarg : ""});
        if (steps.size() > 100)
            break;
    }
    if (first_operand)
        *first_operand = scanner.index;
    return steps;
}

struct captured {
    std::string out;
    std::string err;
    int status;
};

// Run fn with standard output and standard error captured.
template <typename F>
captured capture(F fn)
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = fn();
    fflush(stdout);
    fflush(stderr);
    captured c;
    c.out = testing::internal::GetCapturedStdout();
    c.err = testing::internal::GetCapturedStderr();
    c.status = status;
    return c;
}

// The usage text for an invocation name.
std::string usage(const std::string &program)
{
    return "\nUsage:\n\n"
           "  " +
           program +
           " {options} <host> <user> <password> <API> [ <paramname> <arg> ...]\n"
           "\nOptions:\n\n"
           "  -i \t       API specified as XML input, on the command line\n"
           "  -I \t       API specified as XML input, on standard input\n"
           "  -t {type}   Server type(type = vault, fleet, sentry, relay)\n"
           "  -v {vslice name}   Vslice name, if the API has to be executed in the context of a "
           "vslice \n"
           "  -r          Use RPC transport (Windows)\n"
           "  -s          Use SSL\n"
           "  -p {port}   Override port to use\n"
           "  -x          Show the XML input and output\n"
           "  -X          Show the raw XML input and output\n"
           "  -c          Connection timeout\n"
           "  -h          Use Host equiv authentication mechanism. Do not provide username, "
           "password with -h option"
           "\nExamples:\n\n"
           "   reqtool storage1 admin secret system-get-version\n"
           "   reqtool storage1 admin secret quota-report volume vol0\n"
           "\n";
}

// The contents of an element's children, in order.
std::vector<std::string> child_contents(const cx_elem_t *elem)
{
    std::vector<std::string> contents;
    for (const cx_elem_t *c = elem->first_child; c; c = c->next_sibling)
        contents.push_back(c->content ? c->content : "<null>");
    return contents;
}

// RC4 under the default key, written as lowercase hexadecimal.
std::string rc4_hex(const std::string &value)
{
    const unsigned char key[] = {0x5a, 0x71, 0x33, 0x6e, 0x48, 0x62, 0x37, 0x77,
                                 0x4b, 0x32, 0x05, 0x64, 0x52, 0x74, 0x39, 0x73};
    unsigned char s[256];
    for (int k = 0; k < 256; k++)
        s[k] = static_cast<unsigned char>(k);
    for (int k = 0, j = 0; k < 256; k++) {
        j = (j + s[k] + key[k % sizeof key]) % 256;
        std::swap(s[k], s[j]);
    }
    std::string hex;
    int i = 0, j = 0;
    for (unsigned char b : value) {
        i = (i + 1) % 256;
        j = (j + s[i]) % 256;
        std::swap(s[i], s[j]);
        unsigned out = b ^ s[(s[i] + s[j]) % 256];
        hex += "0123456789abcdef"[out >> 4];
        hex += "0123456789abcdef"[out & 15];
    }
    return hex;
}

// A values argument of 2000 characters, "{ab, v0000, v0001, ...": the cut
// after 1023 characters falls inside v0145.
std::string long_values()
{
    std::string arg = "{ab";
    for (int k = 0; arg.size() < 2000; k++) {
        char value[16];
        snprintf(value, sizeof value, ", v%04d", k);
        arg += value;
    }
    return arg.substr(0, 1999) + "}";
}

// The values of long_values() that lie whole in its first 1023 characters.
std::vector<std::string> long_values_kept()
{
    const std::string arg = long_values();
    std::vector<std::string> kept{"ab"};
    for (int k = 0;; k++) {
        char value[16];
        snprintf(value, sizeof value, "v%04d", k);
        if (arg.find(value) + 5 > 1023)
            return kept;
        kept.push_back(value);
    }
}

// ---------------------------------------------------------------------------
// The program as a child process
// ---------------------------------------------------------------------------

struct run_result {
    std::string out;
    std::string err;
    int status = -1; // exit status as the shell sees it; 128 + signal when killed
};

// The environment of the child: ours without XMLDEBUG, plus extra.
std::vector<std::string> child_environment(const std::vector<std::string> &extra)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        if (strncmp(*e, "XMLDEBUG=", 9) != 0)
            env.emplace_back(*e);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The program run_reqtool starts.
const char *reqtool_executable = REQTOOL_PATH;

// Run the built reqtool with args (argv[0] is program), feeding input on its
// standard input, and collect its outputs and exit status; with stdout_file,
// its standard output goes to that file instead.
run_result run_reqtool(std::vector<std::string> args, const std::string &input = "",
                       const std::vector<std::string> &extra_env = {},
                       const std::string &program = "reqtool", const char *stdout_file = nullptr)
{
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (stdout_file)
        posix_spawn_file_actions_addopen(&actions, 1, stdout_file, O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    args.insert(args.begin(), program);
    arguments argv(args);
    arguments envp(child_environment(extra_env));
    pid_t pid;
    int rc = posix_spawn(&pid, reqtool_executable, &actions, nullptr, argv.argv(), envp.argv());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    run_result result;
    if (rc != 0) {
        ADD_FAILURE() << "posix_spawn: " << strerror(rc);
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return result;
    }
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    size_t written = 0;
    int to_child = in[1];
    if (input.empty()) {
        close(to_child);
        to_child = -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int open_outputs = 2;
    while (open_outputs > 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd p[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {to_child, POLLOUT, 0}};
        if (poll(p, to_child >= 0 ? 3 : 2, 1000) < 0 && errno != EINTR)
            break;
        for (int k = 0; k < 2; k++) {
            if (p[k].fd < 0 || !(p[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            ssize_t n = read(p[k].fd, buf, sizeof buf);
            if (n > 0) {
                (k == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
            } else {
                close(p[k].fd);
                (k == 0 ? out[0] : err[0]) = -1;
                open_outputs--;
            }
        }
        if (to_child >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(to_child, input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            if (n < 0 || written == input.size()) {
                close(to_child);
                to_child = -1;
            }
        }
    }
    if (to_child >= 0)
        close(to_child);
    for (int fd : {out[0], err[0]}) {
        if (fd >= 0)
            close(fd);
    }
    if (open_outputs > 0) {
        ADD_FAILURE() << "reqtool did not finish in time";
        kill(pid, SIGKILL);
    }
    int wstatus;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR)
        ;
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return result;
}

// The body of a captured HTTP request (after the blank line of its head).
std::string request_body(const std::string &request)
{
    size_t at = request.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : request.substr(at + 4);
}

// The request line and headers of a captured HTTP request.
std::string request_head(const std::string &request)
{
    size_t at = request.find("\r\n\r\n");
    return at == std::string::npos ? request : request.substr(0, at + 4);
}

const std::string passed_reply = corvex_reply("<results status=\"passed\"><version>1.2</version>"
                                              "</results>");
const std::string passed_written =
    "<results status=\"passed\">\n        <version>1.2</version>\n</results>\n";

// A fixture answering every call with reply, and the common operands for it.
struct call_fixture {
    explicit call_fixture(const std::string &reply = http_reply(200, "OK", passed_reply))
        : server(answer_with(reply))
    {
    }
    std::vector<std::string> with(std::vector<std::string> options,
                                  std::initializer_list<std::string> operands)
    {
        options.push_back("-p");
        options.push_back(std::to_string(server.port()));
        options.push_back("127.0.0.1");
        options.push_back("admin");
        options.push_back("secret");
        options.insert(options.end(), operands);
        return options;
    }
    std::string only_request()
    {
        server.stop();
        auto requests = server.requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? std::string() : requests[0];
    }
    fixture_server server;
};

std::string port_line(const call_fixture &f)
{
    return "Port used : " + std::to_string(f.server.port()) + "\n";
}

// ---------------------------------------------------------------------------
// Option scanner
// ---------------------------------------------------------------------------

TEST(ReqtoolScanner, GroupsPrefixesAndArguments)
{
    int first;
    EXPECT_EQ(scan_all({"reqtool", "-xs", "/X", "-p8080", "-c", "5", "host", "-r"}, &first),
              (std::vector<scan_step>{{'x', ""}, {'s', ""}, {'X', ""}, {'p', "8080"}, {'c', "5"}}));
    EXPECT_EQ(first, 6);
    // An option with an argument ends its group; the argument may follow whole.
    EXPECT_EQ(scan_all({"reqtool", "-xp", "80", "-tp", "h"}, &first),
              (std::vector<scan_step>{{'x', ""}, {'p', "80"}, {'t', "p"}}));
    EXPECT_EQ(first, 4);
    // An argument that looks like an option is taken whole as the argument.
    EXPECT_EQ(scan_all({"reqtool", "-p", "-1", "-v", "-x", "h"}, &first),
              (std::vector<scan_step>{{'p', "-1"}, {'v', "-x"}}));
    EXPECT_EQ(first, 5);
}

TEST(ReqtoolScanner, EndsAtOperandsAndMarkers)
{
    int first;
    EXPECT_TRUE(scan_all({"reqtool", "host", "-x"}, &first).empty());
    EXPECT_EQ(first, 1);
    // A lone "-" or "--" is consumed; what follows is an operand even if it looks like an option.
    EXPECT_TRUE(scan_all({"reqtool", "-", "-x"}, &first).empty());
    EXPECT_EQ(first, 2);
    EXPECT_EQ(scan_all({"reqtool", "-s", "--", "-x"}, &first), (std::vector<scan_step>{{'s', ""}}));
    EXPECT_EQ(first, 3);
    // A lone "/" has no letter: it is an operand.
    EXPECT_EQ(scan_all({"reqtool", "-x", "/", "-s"}, &first), (std::vector<scan_step>{{'x', ""}}));
    EXPECT_EQ(first, 2);
    EXPECT_TRUE(scan_all({"reqtool", ""}, &first).empty());
    EXPECT_EQ(first, 1);
    EXPECT_TRUE(scan_all({"reqtool"}, &first).empty());
    EXPECT_EQ(first, 1);

    char *none[] = {nullptr};
    reqtool_scanner scanner;
    EXPECT_EQ(reqtool_parse_options(scanner, 0, none, reqtool_optstring), -1);
}

TEST(ReqtoolScanner, Errors)
{
    int first;
    // An unknown letter drops the rest of its group.
    EXPECT_EQ(scan_all({"reqtool", "-qx", "-s", "h"}, &first),
              (std::vector<scan_step>{{'?', ""}, {'s', ""}}));
    EXPECT_EQ(first, 3);
    // A ':' is an error, but the group goes on.
    EXPECT_EQ(scan_all({"reqtool", "-x:s", "/:", "h"}, &first),
              (std::vector<scan_step>{{'x', ""}, {'?', ""}, {'s', ""}, {'?', ""}}));
    EXPECT_EQ(first, 3);
    // An option lacking its argument at the end.
    EXPECT_EQ(scan_all({"reqtool", "-x", "-p"}, &first),
              (std::vector<scan_step>{{'x', ""}, {'?', ""}}));
    EXPECT_EQ(first, 3);
    EXPECT_EQ(scan_all({"reqtool", "//", "-x-"}, &first),
              (std::vector<scan_step>{{'?', ""}, {'x', ""}, {'?', ""}}));
    EXPECT_EQ(first, 3);
}

// ---------------------------------------------------------------------------
// Settings, checks, ports
// ---------------------------------------------------------------------------

TEST(ReqtoolSettings, LastModeWinsAndTypeWordsAccumulate)
{
    reqtool_settings s;
    arguments a{"reqtool", "-i",     "-I",  "-x",   "-X", "-t",    "RELAY",
                "-t",      "Sentry", "-t",  "ring", "-t", "vault", "-v",
                "vs1",     "-c",     "abc", "-h",   "-r", "-s",    "host"};
    auto c = capture([&] { return reqtool_scan_options(a.argc(), a.argv(), s); });
    EXPECT_EQ(c.status, 20);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(s.input_mode, REQTOOL_INPUT_XML_STDIN);
    EXPECT_EQ(s.print_mode, REQTOOL_PRINT_RAW);
    EXPECT_TRUE(s.relay && s.sentry && !s.fleet);
    EXPECT_EQ(reqtool_server_type(s), CX_TYPE_SENTRY);
    EXPECT_STREQ(s.vslice, "vs1");
    EXPECT_TRUE(s.timeout_given);
    EXPECT_EQ(s.timeout_seconds, 0);
    EXPECT_TRUE(s.hostequiv && s.rpc && s.tls);
    EXPECT_EQ(reqtool_auth_style(s), CX_AUTH_RPC);

    reqtool_settings t;
    arguments b{"reqtool", "-X", "-x", "-I", "-i", "-t", "fLeEt", "-h", "-q", "-p", "0", "-p", "x"};
    c = capture([&] { return reqtool_scan_options(b.argc(), b.argv(), t); });
    EXPECT_EQ(c.out, "Port used : 0\nPort used : 0\n");
    EXPECT_EQ(c.err, "Unrecognized option: ?\n");
    EXPECT_EQ(t.print_mode, REQTOOL_PRINT_HEADED);
    EXPECT_EQ(t.input_mode, REQTOOL_INPUT_XML_ARG);
    EXPECT_EQ(reqtool_server_type(t), CX_TYPE_FLEET);
    EXPECT_EQ(reqtool_auth_style(t), CX_AUTH_HOSTEQUIV);
    EXPECT_EQ(reqtool_auth_style(reqtool_settings{}), CX_AUTH_LOGIN);
    EXPECT_EQ(reqtool_server_type(reqtool_settings{}), CX_TYPE_VAULT);
}

TEST(ReqtoolSettings, Numbers)
{
    EXPECT_EQ(reqtool_number("8080"), 8080);
    EXPECT_EQ(reqtool_number(" -1"), -1);
    EXPECT_EQ(reqtool_number("12abc"), 12);
    EXPECT_EQ(reqtool_number("abc"), 0);
    EXPECT_EQ(reqtool_number(""), 0);
    EXPECT_EQ(reqtool_number("99999999999999"), INT_MAX);
    EXPECT_EQ(reqtool_number("-99999999999999"), INT_MIN);
}

TEST(ReqtoolSettings, ReplyLimits)
{
    struct {
        const char *text;
        bool ok;
        uint64_t limit;
    } const cases[] = {
        {"0", true, 0},
        {"1000", true, 1000},
        {"4k", true, 4096},
        {"2M", true, 2u << 20},
        {"1G", true, 1u << 30},
        {"18446744073709551615", true, UINT64_MAX},
        {"17179869183G", true, 17179869183ull << 30},
        {"18446744073709551616", false, 0},
        {"17179869184G", false, 0},
        {"", false, 0},
        {"-1", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"1KB", false, 0},
        {"1x", false, 0},
        {"K", false, 0},
    };
    for (const auto &c : cases) {
        uint64_t limit = 7;
        EXPECT_EQ(reqtool_reply_limit(c.text, &limit), c.ok) << c.text;
        EXPECT_EQ(limit, c.ok ? c.limit : 7) << c.text;
    }
}

TEST(ReqtoolSettings, DefaultPorts)
{
    struct row {
        std::vector<std::string> options;
        int port;
    };
    const row rows[] = {
        {{}, 80},
        {{"-s"}, 443},
        {{"-t", "relay"}, 80},
        {{"-t", "relay", "-s"}, 443},
        {{"-t", "sentry"}, 4092},
        {{"-s", "-t", "sentry"}, 4093},
        {{"-t", "fleet"}, 8088},
        {{"-t", "FLEET", "-s"}, 8488},
        {{"-t", "relay", "-t", "fleet", "-t", "sentry"}, 8088},
        {{"-t", "ring", "-s"}, 443},
        {{"-p", "-1", "-t", "sentry"}, 4092},
        {{"-p", "0", "-s"}, 0},
        {{"-p8080", "-s"}, 8080},
    };
    for (const row &r : rows) {
        std::vector<std::string> args{"reqtool"};
        args.insert(args.end(), r.options.begin(), r.options.end());
        args.insert(args.end(), {"host", "user", "password", "api"});
        arguments a(args);
        reqtool_plan plan;
        auto c = capture([&] { return reqtool_prepare(a.argc(), a.argv(), plan); });
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(c.err, "");
        EXPECT_EQ(plan.port, r.port) << testing::PrintToString(r.options);
        EXPECT_STREQ(plan.operands.host, "host");
        EXPECT_STREQ(plan.operands.api[0], "api");
        EXPECT_EQ(plan.operands.count, 1);
    }
}

TEST(ReqtoolSettings, HostEquivalenceTakesNoCredentials)
{
    arguments a{"reqtool", "-h", "host", "api", "name", "value"};
    reqtool_plan plan;
    auto c = capture([&] { return reqtool_prepare(a.argc(), a.argv(), plan); });
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(plan.operands.user, nullptr);
    EXPECT_EQ(plan.operands.password, nullptr);
    EXPECT_STREQ(plan.operands.api[0], "api");
    EXPECT_EQ(plan.operands.count, 3);
    EXPECT_EQ(plan.auth_style, CX_AUTH_HOSTEQUIV);
}

// ---------------------------------------------------------------------------
// The server handle
// ---------------------------------------------------------------------------

TEST(ReqtoolServer, OpensAndConfigures)
{
    cx_server_t *s = reqtool_open_server("storage1", CX_TYPE_SENTRY, "admin", "secret", true,
                                         CX_AUTH_LOGIN, 4093, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->host, "storage1");
    EXPECT_EQ(s->major, 1);
    EXPECT_EQ(s->minor, 0);
    EXPECT_STREQ(s->user, "admin");
    EXPECT_STREQ(s->password, "secret");
    EXPECT_EQ(s->server_type, static_cast<uint32_t>(CX_TYPE_SENTRY));
    EXPECT_EQ(s->transport, CX_TRANSPORT_HTTPS);
    EXPECT_EQ(s->port, 4093);
    EXPECT_EQ(s->vslice, nullptr);
    // -s together with -c: the time-out comes after the transport.
    reqtool_settings settings;
    settings.timeout_given = true;
    settings.timeout_seconds = 7;
    auto c = capture([&] {
        reqtool_apply_timeout(s, settings);
        return 0;
    });
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(s->timeout, 7u);
    cx_server_close(s);

    const char *vslice = "vs1";
    s = reqtool_open_server("storage1", CX_TYPE_VAULT, nullptr, nullptr, false, CX_AUTH_HOSTEQUIV,
                            0, vslice);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->minor, 7);
    EXPECT_EQ(s->vslice, vslice);
    EXPECT_EQ(s->auth_style, static_cast<uint32_t>(CX_AUTH_HOSTEQUIV));
    EXPECT_EQ(s->user, nullptr);
    EXPECT_EQ(s->transport, CX_TRANSPORT_HTTP);
    EXPECT_EQ(s->port, 80); // port 0 is refused; the handle keeps its own
    settings.timeout_seconds = 0;
    c = capture([&] {
        reqtool_apply_timeout(s, settings);
        return 0;
    });
    EXPECT_EQ(c.err, "Invalid value for connection timeout. Connection timeout value should be "
                     "greater than 0.\n");
    EXPECT_EQ(s->timeout, 0u);
    cx_server_close(s);

    s = reqtool_open_server("storage1", CX_TYPE_VAULT, "u", "p", false, CX_AUTH_RPC, 65536,
                            nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->auth_style, static_cast<uint32_t>(CX_AUTH_RPC));
    EXPECT_EQ(s->port, 80);
    cx_server_close(s);
}

TEST(ReqtoolServer, OpenFailureEndsTheRun)
{
    // Every allocation of the handle failing in turn: a message, no handle, nothing left over.
    alloc_failure_sweep(
        [] {
            auto c = capture([] {
                cx_server_t *s = reqtool_open_server("storage1", CX_TYPE_VAULT, "admin", "secret",
                                                     false, CX_AUTH_LOGIN, 80, nullptr);
                if (s)
                    cx_server_close(s);
                return s != nullptr;
            });
            if (!c.status) {
                EXPECT_EQ(c.err, "cx_server_open failed\n");
            }
            return c.status != 0;
        },
        true);
}

// ---------------------------------------------------------------------------
// Building the API element
// ---------------------------------------------------------------------------

TEST(ReqtoolValues, Arrays)
{
    struct row {
        std::string argument;
        std::vector<std::string> values;
    };
    const row rows[] = {
        {"{a, b,c}", {"a", "b", "c"}},
        {"{}", {}},
        {"{", {}}, // nothing after the brace: no value, and nothing read past the text
        {"{ ,, }", {}},
        {"{a,b", {"a", "b"}}, // no closing brace: the last value is kept whole
        {"{a}b}", {"a}b"}},
        {"{}a, b}", {"}a", "b"}}, // only the first value may start with '}'
        {"{a, }b, c}", {"a"}},    // a later one ends the list
        {"{x y}", {"x", "y"}},
    };
    for (const row &r : rows) {
        auto c = capture([&] {
            cx_elem_t *array = reqtool_values_array("vols", r.argument.c_str());
            EXPECT_NE(array, nullptr);
            if (!array)
                return 1;
            EXPECT_STREQ(array->name, "vols");
            EXPECT_EQ(array->content, nullptr);
            EXPECT_EQ(child_contents(array), r.values) << r.argument;
            for (const cx_elem_t *arg = array->first_child; arg; arg = arg->next_sibling)
                EXPECT_STREQ(arg->name, "arg");
            cx_elem_free(array);
            return 0;
        });
        EXPECT_EQ(c.err, "") << r.argument;
        EXPECT_EQ(c.out, "");
    }
}

TEST(ReqtoolValues, LongArrayIsCutBetweenValues)
{
    // The first 1023 characters end inside a value, which is left out instead of being sent
    // shortened.
    const std::string arg = long_values();
    ASSERT_EQ(arg.size(), 2000u);
    ASSERT_EQ(arg.substr(1020, 5), "v0145");
    cx_elem_t *array = nullptr;
    auto c = capture([&] {
        array = reqtool_values_array("vols", arg.c_str());
        return 0;
    });
    EXPECT_EQ(c.err, "Warning: values array is too long\n");
    ASSERT_NE(array, nullptr);
    auto values = child_contents(array);
    EXPECT_EQ(values, long_values_kept());
    EXPECT_EQ(values.back(), "v0144");
    cx_elem_free(array);

    // Cut exactly after a value: that value is complete and kept.
    std::string exact = "{" + std::string(1021, 'a') + ", b}";
    c = capture([&] {
        array = reqtool_values_array("vols", exact.c_str());
        return 0;
    });
    EXPECT_EQ(c.err, "Warning: values array is too long\n");
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(child_contents(array), std::vector<std::string>{std::string(1021, 'a')});
    cx_elem_free(array);
}

TEST(ReqtoolValues, PairsOfEveryKind)
{
    arguments ops{"quota-report", "volume", "vol0", "vols", "{a, b}", "password",
                  "@secret",      "empty",  "",     "at",   "@"};
    cx_elem_t *api = nullptr;
    auto c = capture([&] { return reqtool_build_from_pairs(ops.argv(), ops.argc(), &api); });
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.err, "");
    ASSERT_NE(api, nullptr);
    char *text = cx_elem_sprintf(api, -1, "");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), "<quota-report><volume>vol0</volume><vols><arg>a</arg>"
                                 "<arg>b</arg></vols><password>" +
                                     rc4_hex("secret") +
                                     "</password><empty></empty><at></at></quota-report>");
    VV_FREE(text);
    cx_elem_free(api);
}

TEST(ReqtoolValues, ElementFailureEndsWithMinusTwo)
{
    // Each allocation failing in turn: the build stops with -2 and a message that names the
    // element that could not be made, and leaves nothing allocated.
    arguments ops{"api", "volume", "vol0", "vols", "{a, b}", "password", "@secret"};
    std::vector<std::string> messages;
    alloc_failure_sweep([&] {
        cx_elem_t *api = nullptr;
        auto c = capture([&] { return reqtool_build_from_pairs(ops.argv(), ops.argc(), &api); });
        cx_elem_free(api);
        if (c.status != 0) {
            EXPECT_EQ(c.status, reqtool_status_no_elem);
            EXPECT_EQ(api, nullptr);
            messages.push_back(c.err);
        }
        return c.status == 0;
    });
    for (const char *name : {"api", "volume", "vols", "arg", "password"}) {
        std::string line = std::string("Error: couldn't create elem ") + name + "\n";
        EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << name;
    }
}

TEST(ReqtoolValues, ValuesArrayFailureStopsBeforeTheCall)
{
    // Find the allocation that creates the values-array element, then fail just that one in
    // the whole step: -2, the message, and no connection.
    arguments ops{"api", "vols", "{a}"};
    warm_up_allocator();
    int nth = 0;
    for (int k = 1; k < 100 && !nth; k++) {
        testpoint_t *tp = testpoint_define("^mem$", "alloc", nullptr);
        testpoint_set_nth(tp, static_cast<uint64_t>(k));
        testpoint_set_thread(tp, zthread_self());
        testpoint_enable(1);
        cx_elem_t *api = nullptr;
        auto c = capture([&] { return reqtool_build_from_pairs(ops.argv(), ops.argc(), &api); });
        testpoint_clear();
        cx_elem_free(api);
        if (c.err == "Error: couldn't create elem vols\n")
            nth = k;
    }
    ASSERT_NE(nth, 0);

    fixture_server server(answer_with(http_reply(200, "OK", passed_reply)));
    cx_server_t *s = reqtool_open_server("127.0.0.1", CX_TYPE_VAULT, "admin", "secret", false,
                                         CX_AUTH_LOGIN, server.port(), nullptr);
    ASSERT_NE(s, nullptr);
    long before = pool_live_blocks();
    testpoint_t *tp = testpoint_define("^mem$", "alloc", nullptr);
    testpoint_set_nth(tp, static_cast<uint64_t>(nth));
    testpoint_set_thread(tp, zthread_self());
    testpoint_enable(1);
    auto c = capture([&] {
        return reqtool_build_and_invoke(s, ops.argv(), ops.argc(), REQTOOL_PRINT_HEADED,
                                        REQTOOL_INPUT_PAIRS);
    });
    testpoint_clear();
    EXPECT_EQ(c.status, -2);
    EXPECT_EQ(c.err, "Error: couldn't create elem vols\n");
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(pool_live_blocks(), before);
    cx_server_close(s);
    server.stop();
    EXPECT_EQ(server.connections(), 0);
}

TEST(ReqtoolValues, MemoryFailuresDuringTheCall)
{
    // Every allocation of a whole headed call failing in turn: each run ends with -2 before
    // the call, or makes the call and prints what it got, and nothing is left allocated.
    fixture_server server([](fixture_conn &c) {
        c.read_request();
        c.send(http_reply(200, "OK", passed_reply));
    });
    cx_server_t *s = reqtool_open_server("127.0.0.1", CX_TYPE_VAULT, "admin", "secret", false,
                                         CX_AUTH_LOGIN, server.port(), nullptr);
    ASSERT_NE(s, nullptr);
    arguments ops{"system-get-version", "vols", "{a}"};
    const std::string input = "INPUT:\n<system-get-version>\n        <vols>\n"
                              "                <arg>a</arg>\n        </vols>\n"
                              "</system-get-version>\n\n";
    const std::string no_text = "Memory allocation error in cx_elem_to_string\n";
    std::set<std::string> outputs;
    alloc_failure_sweep(
        [&] {
            auto c = capture([&] {
                return reqtool_build_and_invoke(s, ops.argv(), ops.argc(), REQTOOL_PRINT_HEADED,
                                                REQTOOL_INPUT_PAIRS);
            });
            if (c.status == reqtool_status_no_elem) {
                EXPECT_EQ(c.out, "");
                return false;
            }
            EXPECT_EQ(c.status, 0);
            EXPECT_EQ(c.err, "");
            outputs.insert(c.out);
            return c.out == input + "OUTPUT:\n" + passed_written + "\n";
        },
        true);
    cx_server_close(s);
    // The printing failures were among the runs, and failures inside the call came back as
    // printed failure results.
    EXPECT_TRUE(outputs.count("INPUT:\n" + no_text + "OUTPUT:\n" + passed_written + "\n"));
    EXPECT_TRUE(outputs.count(input + "OUTPUT:\n" + no_text));
    EXPECT_TRUE(std::any_of(outputs.begin(), outputs.end(), [&](const std::string &o) {
        return o.rfind(input + "OUTPUT:\n<results reason=", 0) == 0;
    }));
}

// ---------------------------------------------------------------------------
// Standard input and request XML
// ---------------------------------------------------------------------------

std::string read_through_stream(const std::string &data, captured *c = nullptr)
{
    FILE *f = tmpfile();
    fwrite(data.data(), 1, data.size(), f);
    rewind(f);
    char *text = nullptr;
    auto got = capture([&] {
        text = reqtool_read_stream(f);
        return text != nullptr;
    });
    fclose(f);
    if (c)
        *c = got;
    std::string result = text ? std::string(text) : std::string("<null>");
    VV_FREE(text);
    return result;
}

TEST(ReqtoolStdin, ReadsEverythingAcrossGrowthSteps)
{
    for (size_t n : {0, 1, 510, 511, 512, 513, 1023, 1024, 1025, 100000}) {
        std::string data(n, 'x');
        for (size_t k = 0; k < n; k++)
            data[k] = static_cast<char>('a' + k % 26);
        EXPECT_EQ(read_through_stream(data), data) << n;
    }
    // A byte 0xff is data, not the end of input; a NUL byte ends the text as seen.
    EXPECT_EQ(read_through_stream("<a>\xff\xfe</a>\r\n"), "<a>\xff\xfe</a>\r\n");
    EXPECT_EQ(read_through_stream(std::string("<a/>\0<b/>", 9)), "<a/>");
}

TEST(ReqtoolStdin, GrowsGeometrically)
{
    // Each growth step is one allocation that can fail: 100 KB of input
    // takes a handful of them, not one per 512 bytes.
    std::string data(100000, 'x');
    auto runs = alloc_failure_sweep([&] {
        captured c;
        return read_through_stream(data, &c) == data;
    });
    EXPECT_LE(runs.failing_runs, 10);
}

TEST(ReqtoolStdin, FailuresAreReported)
{
    std::string data(1500, 'x');
    std::vector<std::string> messages;
    alloc_failure_sweep([&] {
        captured c;
        std::string got = read_through_stream(data, &c);
        if (!c.status)
            messages.push_back(c.err);
        else
            EXPECT_EQ(got, data);
        return c.status != 0;
    });
    ASSERT_EQ(messages.size(), 3u); // the first block and two growth steps, to 1024 and 2048
    EXPECT_EQ(messages[0], "Unable to allocate memory for buffer\n");
    EXPECT_EQ(messages[1], "Fatal logic error, buffp shouldn't be NULL!\n");
    EXPECT_EQ(messages[2], "Fatal logic error, buffp shouldn't be NULL!\n");

    // A stream that cannot be read is an error, not an empty request.
    FILE *f = fopen("/dev/null", "w");
    ASSERT_NE(f, nullptr);
    auto c = capture([&] {
        char *text = reqtool_read_stream(f);
        VV_FREE(text);
        return text != nullptr;
    });
    fclose(f);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.err, std::string("Unable to read standard input: ") + strerror(EBADF) + "\n");
}

TEST(ReqtoolXml, RequestFromXml)
{
    cx_elem_t *root = nullptr;
    auto c = capture([&] {
        root = cx_request_from_xml("<quota-report><volume>vol0</volume></quota-report>");
        return 0;
    });
    EXPECT_EQ(c.err, "");
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->name, "quota-report");
    EXPECT_EQ(child_contents(root), std::vector<std::string>{"vol0"});
    cx_elem_free(root);

    c = capture([&] {
        root = cx_request_from_xml("");
        return 0;
    });
    EXPECT_EQ(root, nullptr);
    EXPECT_EQ(c.err, "No elements in API request\n");

    c = capture([&] {
        root = cx_request_from_xml("<a><b></a>");
        return 0;
    });
    EXPECT_EQ(root, nullptr);
    EXPECT_EQ(c.err.rfind("Parse error: ", 0), 0u) << c.err;
    EXPECT_GT(c.err.size(), strlen("Parse error: \n"));

    // Memory running out anywhere: no element, a message, nothing left allocated.
    alloc_failure_sweep([] {
        cx_elem_t *r = nullptr;
        auto got = capture([&] {
            r = cx_request_from_xml("<api><p>1</p><q/></api>");
            return r != nullptr;
        });
        if (!got.status) {
            EXPECT_FALSE(got.err.empty());
        }
        cx_elem_free(r);
        return got.status != 0;
    });
}

// ---------------------------------------------------------------------------
// The program: checks of the command line (no call is made)
// ---------------------------------------------------------------------------

TEST(ReqtoolProgram, MissingOperands)
{
    const std::string u = usage("reqtool");
    struct row {
        std::vector<std::string> args;
        std::string err;
    };
    const row rows[] = {
        {{}, "Host not specified.\n"},
        {{"storage1"}, "User not specified.\n"},
        {{"storage1", "admin"}, "Password not specified.\n"},
        {{"storage1", "admin", "secret"}, "API not specified.\n"},
        {{"-h", "storage1"}, "API not specified.\n"},
        {{"storage1", "admin", "secret", "api", "name"},
         "Unexpected number of arguments - all parameters must be followed by arguments.\n"},
        // Options after the operands are operands.
        {{"storage1", "admin", "secret", "api", "-x"},
         "Unexpected number of arguments - all parameters must be followed by arguments.\n"},
        {{"-I", "storage1", "admin", "secret", "api"},
         "The -I option expects no API on the command-line, it expects standard input\n"},
        {{"-i", "storage1", "admin", "secret", "<api/>", "odd"},
         "Unexpected number of arguments - all parameters must be followed by arguments.\n"},
        {{"-q"}, "Unrecognized option: ?\nHost not specified.\n"},
        {{"-qx", "-:"}, "Unrecognized option: ?\nUnrecognized option: ?\nHost not specified.\n"},
        {{"-x", "-p"}, "Unrecognized option: ?\nHost not specified.\n"},
        {{"-", "-x"}, "User not specified.\n"},
    };
    for (const row &r : rows) {
        run_result got = run_reqtool(r.args);
        EXPECT_EQ(got.err, r.err + u) << testing::PrintToString(r.args);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.status, 1);
    }
    // The usage text names the program as it was invoked.
    run_result got = run_reqtool({}, "", {}, "/opt/kit/bin/rt");
    EXPECT_EQ(got.err, "Host not specified.\n" + usage("/opt/kit/bin/rt"));
}

TEST(ReqtoolProgram, ConflictingOptions)
{
    struct row {
        std::vector<std::string> args;
        std::string err;
    };
    const row rows[] = {
        // fleet conflicts are found before any operand is looked at, without the usage text
        {{"-t", "fleet", "-v", "vs1"}, "The -v option is not a valid option for fleet\n"},
        {{"-v", "vs1", "-t", "Fleet", "-r", "storage1", "admin", "secret", "api"},
         "The -v option is not a valid option for fleet\n"},
        {{"-t", "FLEET", "-r"}, "The -r option is not a vaid option for fleet\n"},
        {{"-h", "-r", "storage1", "api"},
         "Invalid usage of authentication style. Do not use -r option and -h option together.\n"},
        {{"-rh"},
         "Invalid usage of authentication style. Do not use -r option and -h option together.\n"},
    };
    for (const row &r : rows) {
        run_result got = run_reqtool(r.args);
        EXPECT_EQ(got.err, r.err) << testing::PrintToString(r.args);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.status, 1);
    }
    // -p prints its line at once, on standard output, whatever follows.
    run_result got = run_reqtool({"-p", "99999", "-p-1", "-t", "fleet", "-r"});
    EXPECT_EQ(got.out, "Port used : 99999\nPort used : -1\n");
    EXPECT_EQ(got.err, "The -r option is not a vaid option for fleet\n");
    EXPECT_EQ(got.status, 1);
}

TEST(ReqtoolProgram, BadXmlMakesNoCall)
{
    // The messages after "Parse error: " are the XML parser library's own, which end in a line
    // break of their own.
    call_fixture f;
    run_result got = run_reqtool(f.with({"-i"}, {"<api><p>1</api>"}));
    EXPECT_EQ(got.out, port_line(f));
    EXPECT_EQ(got.err.rfind("Parse error: Opening and ending tag mismatch: p ", 0), 0u) << got.err;
    EXPECT_EQ(got.status, 1);

    got = run_reqtool(f.with({"-I"}, {}), "not xml at all");
    EXPECT_EQ(got.out, port_line(f));
    EXPECT_EQ(got.err, "Parse error: Document is empty\n\n");
    EXPECT_EQ(got.status, 1);

    got = run_reqtool(f.with({"-i"}, {"<a/><b/>"}));
    EXPECT_EQ(got.err, "Parse error: Extra content at the end of the document\n\n");
    EXPECT_EQ(got.status, 1);

    // Empty XML holds no element.
    got = run_reqtool(f.with({"-I"}, {}));
    EXPECT_EQ(got.out, port_line(f));
    EXPECT_EQ(got.err, "No elements in API request\n");
    EXPECT_EQ(got.status, 1);

    got = run_reqtool(f.with({"-i", "-x"}, {""}));
    EXPECT_EQ(got.out, port_line(f));
    EXPECT_EQ(got.err, "No elements in API request\n");
    EXPECT_EQ(got.status, 1);

    f.server.stop();
    EXPECT_EQ(f.server.connections(), 0);
}

#ifndef REQTOOL_TEST_ASAN
TEST(ReqtoolProgram, ElementFailureExitsWithMinusTwo)
{
    // The shim fails the one allocation of this unusual size, the element that holds the
    // parameter name: the values array cannot be created, and the process ends with -2 (254
    // to the shell) before any call.
    call_fixture f;
    std::string name(3001, 'n');
    std::string size = std::to_string(sizeof(cx_elem_t) + 2 + name.size() + 2);
    run_result got = run_reqtool(f.with({}, {"api", "volume", "vol0", name, "{a, b}"}), "",
                                 {"LD_PRELOAD=" FAIL_ALLOC_PATH, "FAIL_ALLOC_SIZE=" + size});
    EXPECT_EQ(got.out, port_line(f));
    EXPECT_EQ(got.err, "Error: couldn't create elem " + name + "\n");
    EXPECT_EQ(got.status, 254);
    f.server.stop();
    EXPECT_EQ(f.server.connections(), 0);
}

TEST(ReqtoolProgram, PasswordsAreWipedBeforeTheyAreReleased)
{
    // A shim reports every released block that still holds the password, or
    // the base64 text of the login that stands for it.
    for (const char *print : {"", "-x"}) {
        call_fixture f;
        std::vector<std::string> args = f.with({}, {"system-get-version"});
        args[args.size() - 2] = "pw-s3cr3t";
        if (*print)
            args.insert(args.begin(), print);
        run_result got = run_reqtool(args, "",
                                     {"LD_PRELOAD=" SECRET_WATCH_PATH, "SECRET_WATCH=pw-s3cr3t",
                                      "SECRET_WATCH_TOO=YWRtaW46cHctczNjcjN0"}); // admin:pw-s3cr3t
        EXPECT_EQ(got.err, "") << print;
        EXPECT_EQ(got.status, 0);
        EXPECT_NE(f.only_request().find("Authorization: Basic YWRtaW46cHctczNjcjN0\r\n"),
                  std::string::npos);
    }
}
#endif

// ---------------------------------------------------------------------------
// The program: calls and printed output
// ---------------------------------------------------------------------------

TEST(ReqtoolCall, PlainOutputAndWhatWasSent)
{
    call_fixture f;
    run_result got = run_reqtool(f.with({}, {"system-get-version"}));
    EXPECT_EQ(got.out, port_line(f) + passed_written + "\n");
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
    std::string request = f.only_request();
    std::string head = request_head(request);
    EXPECT_EQ(head.rfind("POST /servlets/corvex.servlets.admin.XMLrequest_vault HTTP/1.1\r\n", 0),
              0u)
        << head;
    // admin:secret in base64
    EXPECT_NE(head.find("Authorization: Basic YWRtaW46c2VjcmV0\r\n"), std::string::npos) << head;
    std::string body = request_body(request);
    EXPECT_EQ(body.rfind("<?xml version='1.0' encoding='utf-8' ?>\n"
                         "<!DOCTYPE corvex SYSTEM 'file:/etc/corvex_vault.dtd'>\n<corvex ",
                         0),
              0u)
        << body;
    EXPECT_NE(body.find(" version=\"1.0\"><system-get-version/></corvex>"), std::string::npos)
        << body;
}

TEST(ReqtoolCall, BigRepliesPrintAsTheyAlwaysDid)
{
    // A reply of many records with text that needs entities, more than the
    // printing buffer holds: what is printed is the indented form, byte for
    // byte, with the final line break.
    std::string records, printed;
    for (int k = 0; k < 3000; k++) {
        std::string n = std::to_string(k);
        records += "<volume-info id=\"" + n + "\"><name>vol" + n +
                   "</name><comment>a &amp; b &lt; c \"" + n +
                   "\"</comment><empty/>"
                   "</volume-info>";
        printed += "                <volume-info id=\"" + n +
                   "\">\n"
                   "                        <name>vol" +
                   n +
                   "</name>\n"
                   "                        <comment>a &amp; b &lt; c &quot;" +
                   n +
                   "&quot;</comment>\n"
                   "                        <empty/>\n"
                   "                </volume-info>\n";
    }
    call_fixture f(http_reply(
        200, "OK",
        corvex_reply("<results status=\"passed\"><volumes>" + records + "</volumes></results>")));
    run_result got = run_reqtool(f.with({}, {"volume-list-info"}));
    EXPECT_EQ(got.out, port_line(f) + "<results status=\"passed\">\n        <volumes>\n" + printed +
                           "        </volumes>\n</results>\n\n");
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);

    // Where nothing can be written, reqtool says so and fails.
    got = run_reqtool(f.with({}, {"volume-list-info"}), "", {}, "reqtool", "/dev/full");
    EXPECT_EQ(got.err, "reqtool: cannot write the result: No space left on device\n");
    EXPECT_EQ(got.status, 1);
}

TEST(ReqtoolCall, ReplyLimitFromTheEnvironment)
{
    call_fixture f;
    run_result got =
        run_reqtool(f.with({}, {"system-get-version"}), "", {"REQTOOL_REPLY_LIMIT=100"});
    EXPECT_EQ(got.out, port_line(f) +
                           "<results reason=\"The reply is larger than the limit of 100 bytes.\" "
                           "status=\"failed\" errno=\"13011\"/>\n\n");
    EXPECT_EQ(got.status, 0);
    got = run_reqtool(f.with({}, {"system-get-version"}), "", {"REQTOOL_REPLY_LIMIT=1K"});
    EXPECT_EQ(got.out, port_line(f) + passed_written + "\n");
    got = run_reqtool(f.with({}, {"system-get-version"}), "", {"REQTOOL_REPLY_LIMIT=lots"});
    EXPECT_EQ(got.err, "Invalid value for REQTOOL_REPLY_LIMIT: lots\n");
    EXPECT_EQ(got.status, 1);
    f.server.stop();
    EXPECT_EQ(f.server.connections(), 2);
}

TEST(ReqtoolCall, HeadedOutput)
{
    call_fixture f;
    run_result got =
        run_reqtool(f.with({"-X", "-x"}, {"quota-report", "volume", "vol0", "vols", "{a, b}"}));
    EXPECT_EQ(got.out, port_line(f) +
                           "INPUT:\n<quota-report>\n        <volume>vol0</volume>\n"
                           "        <vols>\n                <arg>a</arg>\n"
                           "                <arg>b</arg>\n        </vols>\n</quota-report>\n\n"
                           "OUTPUT:\n" +
                           passed_written + "\n");
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
    EXPECT_NE(request_body(f.only_request())
                  .find("><quota-report><volume>vol0</volume><vols><arg>a</arg><arg>b</arg>"
                        "</vols></quota-report></corvex>"),
              std::string::npos);
}

TEST(ReqtoolCall, RawOutput)
{
    const std::string reply_body = corvex_reply("<results status=\"passed\"/>") + "\n";
    call_fixture f(http_reply(200, "OK", reply_body));
    run_result got = run_reqtool(f.with({"-x", "-X"}, {"system-get-version"}));
    std::string body = request_body(f.only_request());
    EXPECT_EQ(got.out, port_line(f) + "INPUT:\n" + body + "\n" + "\nOUTPUT:\n" + reply_body + "\n" +
                           "<results reason=\"debugging bypassed xml parsing\" status=\"failed\" "
                           "errno=\"13001\"/>\n\n");
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
}

TEST(ReqtoolCall, FailedApiStillExitsZero)
{
    call_fixture f(http_reply(
        200, "OK", corvex_reply("<results status=\"failed\" errno=\"13005\" reason=\"no\"/>")));
    run_result got = run_reqtool(f.with({}, {"volume-destroy", "name", "vol0"}));
    // Attributes are written in the order of the element's table: reason, status, errno.
    EXPECT_EQ(got.out, port_line(f) + "<results reason=\"no\" status=\"failed\" errno=\"13005\"/>"
                                      "\n\n");
    EXPECT_EQ(got.status, 0);
}

TEST(ReqtoolCall, ValuesArraysAndEncryptedValues)
{
    call_fixture f;
    std::string values = long_values();
    run_result got = run_reqtool(f.with({}, {"api", "none", "{}", "three", "{a, b,c}", "many",
                                             values, "pw", "@s3cr&t", "plain", "@"}));
    // One warning for the long array; the call is made all the same.
    EXPECT_EQ(got.err, "Warning: values array is too long\n");
    EXPECT_EQ(got.out, port_line(f) + passed_written + "\n");
    EXPECT_EQ(got.status, 0);
    std::string body = request_body(f.only_request());
    std::string many = "<many>";
    for (const std::string &value : long_values_kept())
        many += "<arg>" + value + "</arg>";
    many += "</many>";
    std::string expected = "<api><none/><three><arg>a</arg><arg>b</arg><arg>c</arg></three>" +
                           many + "<pw>" + rc4_hex("s3cr&t") + "</pw><plain></plain></api>";
    EXPECT_NE(body.find(expected), std::string::npos) << body;
    EXPECT_EQ(body.find("s3cr"), std::string::npos);
}

TEST(ReqtoolCall, XmlOnTheCommandLineAndOnStandardInput)
{
    const std::string xml = "<quota-report>\n  <volume>vol&amp;0</volume>\n</quota-report>\n";
    // The root's text (the blanks around its child) is written before its children.
    const std::string sent =
        "<quota-report>\n  \n<volume>vol&amp;0</volume></quota-report></corvex>";
    {
        call_fixture f;
        // The operands after the XML text must pair up, but are not used.
        run_result got = run_reqtool(f.with({"-I", "-i"}, {xml, "unused", "pair"}));
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.out, port_line(f) + passed_written + "\n");
        EXPECT_EQ(got.status, 0);
        EXPECT_NE(request_body(f.only_request()).find(sent), std::string::npos);
    }
    {
        call_fixture f;
        run_result got = run_reqtool(f.with({"-i", "-x", "-I"}, {}), xml);
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.out, port_line(f) +
                               "INPUT:\n<quota-report>\n  \n        <volume>vol&amp;0</volume>\n"
                               "</quota-report>\n\nOUTPUT:\n" +
                               passed_written + "\n");
        EXPECT_EQ(got.status, 0);
        EXPECT_NE(request_body(f.only_request()).find(sent), std::string::npos);
    }
    {
        // A request far larger than the first standard-input block.
        std::string big = "<api>";
        for (int k = 0; k < 5000; k++)
            big += "<p>" + std::to_string(k) + "</p>";
        big += "</api>";
        call_fixture f;
        run_result got = run_reqtool(f.with({"-I"}, {}), big);
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.status, 0);
        EXPECT_NE(request_body(f.only_request()).find(big + "</corvex>"), std::string::npos);
    }
}

TEST(ReqtoolCall, ServerTypesVsliceAndTimeout)
{
    {
        call_fixture f;
        run_result got = run_reqtool(f.with({"-t", "SENTRY", "-t", "relay", "-c", "0"}, {"api"}));
        EXPECT_EQ(got.err, "Invalid value for connection timeout. Connection timeout value "
                           "should be greater than 0.\n");
        EXPECT_EQ(got.out, port_line(f) + passed_written + "\n");
        EXPECT_EQ(got.status, 0);
        std::string request = f.only_request();
        EXPECT_EQ(request.rfind("POST /apis/XMLrequest HTTP/1.1\r\n", 0), 0u);
        EXPECT_NE(request.find("SYSTEM 'file:/etc/corvex_sentry.dtd'>"), std::string::npos);
    }
    {
        call_fixture f;
        run_result got = run_reqtool(f.with({"-t", "relay", "-c", "30", "-v", "vs1"}, {"api"}));
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.status, 0);
        std::string request = f.only_request();
        EXPECT_EQ(request.rfind("POST /servlets/corvex.servlets.admin.XMLrequest HTTP/1.1\r\n", 0),
                  0u);
        std::string body = request_body(request);
        EXPECT_NE(body.find("<corvex vslice=\"vs1\" "), std::string::npos) << body;
        EXPECT_NE(body.find(" version=\"1.7\"><api/></corvex>"), std::string::npos) << body;
    }
    {
        // ring names no type: vault
        call_fixture f;
        run_result got = run_reqtool(f.with({"-t", "ring", "-c", "abc"}, {"api"}));
        EXPECT_EQ(got.err, "Invalid value for connection timeout. Connection timeout value "
                           "should be greater than 0.\n");
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(f.only_request().rfind(
                      "POST /servlets/corvex.servlets.admin.XMLrequest_vault HTTP/1.1\r\n", 0),
                  0u);
    }
}

TEST(ReqtoolCall, HostEquivalenceSendsNoCredentials)
{
    call_fixture f;
    run_result got = run_reqtool(
        {"-h", "-p", std::to_string(f.server.port()), "127.0.0.1", "system-get-version"});
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
    f.server.stop();
    if (geteuid() != 0) {
        // Only root may bind the privileged local port: the call fails, as a result.
        EXPECT_NE(got.out.find(" status=\"failed\""), std::string::npos) << got.out;
        return;
    }
    EXPECT_EQ(got.out, port_line(f) + passed_written + "\n");
    ASSERT_EQ(f.server.requests().size(), 1u);
    EXPECT_EQ(request_head(f.server.requests()[0]).find("Authorization:"), std::string::npos);
}

TEST(ReqtoolCall, TlsWithTimeoutIsAccepted)
{
    // The time-out is set after the transport, so -s and -c go together; whatever the TLS
    // handshake with a plain server gives, it comes back as a failed result.
    fixture_server server([](fixture_conn &c) {
        c.read_some(2000);
        c.send("HTTP/1.1 200 OK\r\n\r\n");
    });
    run_result got = run_reqtool({"-c", "5", "-s", "-p", std::to_string(server.port()), "127.0.0.1",
                                  "admin", "secret", "system-get-version"});
    const std::string port_used = "Port used : " + std::to_string(server.port()) + "\n";
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.out.rfind(port_used + "<results reason=\"", 0), 0u) << got.out;
    EXPECT_NE(got.out.find(" status=\"failed\""), std::string::npos) << got.out;
    EXPECT_EQ(got.status, 0);
}

TEST(ReqtoolCall, UnreachableServerIsAResult)
{
    // A port nothing listens on: the failure comes back as a result, and the call counts as made.
    int port;
    {
        fixture_server closed([](fixture_conn &) {});
        port = closed.port();
    }
    run_result got =
        run_reqtool({"-p", std::to_string(port), "127.0.0.1", "admin", "secret", "api"});
    EXPECT_EQ(got.out.rfind("Port used : " + std::to_string(port) + "\n<results reason=\"", 0), 0u)
        << got.out;
    EXPECT_NE(got.out.find(" status=\"failed\""), std::string::npos);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
}

TEST(ReqtoolCall, RpcAnswersWithAFailureResult)
{
    // Without the administration library every RPC call fails, as a result.
    run_result got = run_reqtool({"-r", "127.0.0.1", "admin", "secret", "system-get-version"});
    EXPECT_NE(got.out.find("status=\"failed\""), std::string::npos) << got.out;
    EXPECT_EQ(got.status, 0);
}

// ---------------------------------------------------------------------------
// Socket mode and the administration library
// ---------------------------------------------------------------------------

TEST(ReqtoolProgram, SocketModeNeedsAPortAndNoOtherTransport)
{
    const struct {
        std::vector<std::string> args;
        std::string out, err;
    } rows[] = {
        {{"-Q", "storage1", "admin", "secret", "api"},
         "",
         "The -Q option needs the server's socket-mode port, given with -p.\n"},
        {{"-Q", "-r", "-p", "9"},
         "Port used : 9\n",
         "Invalid usage of transport. Do not use -Q option together with -r, -h or -s.\n"},
        {{"-sQ", "-p9"},
         "Port used : 9\n",
         "Invalid usage of transport. Do not use -Q option together with -r, -h or -s.\n"},
        {{"-hQ", "-p9"},
         "Port used : 9\n",
         "Invalid usage of transport. Do not use -Q option together with -r, -h or -s.\n"},
        {{"-Q", "-v", "vs1", "-p9"},
         "Port used : 9\n",
         "The -v option is not a valid option with -Q\n"},
    };
    for (const auto &r : rows) {
        run_result got = run_reqtool(r.args);
        EXPECT_EQ(got.out, r.out) << testing::PrintToString(r.args);
        EXPECT_EQ(got.err, r.err) << testing::PrintToString(r.args);
        EXPECT_EQ(got.status, 1);
    }
}

TEST(ReqtoolCall, SocketModeCallAndWhatWasSent)
{
    call_fixture f(qsm_reply(200, passed_reply));
    run_result got = run_reqtool(f.with({"-Q", "-x"}, {"system-get-version"}));
    EXPECT_EQ(got.out,
              port_line(f) + "INPUT:\n<system-get-version/>\n\nOUTPUT:\n" + passed_written + "\n");
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
    std::string request = f.only_request();
    std::string body = request_body(request);
    EXPECT_EQ(request_head(request), "CORAPI-D/1.0\r\nUser: admin\r\nPassword: secret\r\n"
                                     "Content-length: " +
                                         std::to_string(body.size()) + "\r\n\r\n");
    EXPECT_NE(body.find("<system-get-version/></corvex>"), std::string::npos) << body;

    // A host name is looked up, as over HTTP.
    call_fixture named(qsm_reply(401, ""));
    got = run_reqtool({"-Q", "-p", std::to_string(named.server.port()), "localhost", "admin",
                       "secret", "system-get-version"});
    EXPECT_EQ(got.out, port_line(named) + "<results reason=\"QSM - Authorization failed\" "
                                          "status=\"failed\" errno=\"13002\"/>\n\n");
    EXPECT_EQ(got.status, 0);
}

TEST(ReqtoolCall, RpcWithoutTheLibraryFailsToLoadWithoutNetworkActivity)
{
#ifdef REQTOOL_TEST_ASAN
    GTEST_SKIP() << "the preloaded shim cannot come before the sanitizer's runtime";
#endif
    // A copy of the program away from the build tree finds no library.
    char dir[] = "/tmp/reqtool-alone-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string copy = std::string(dir) + "/reqtool";
    ASSERT_EQ(system(("cp '" REQTOOL_PATH "' '" + copy + "'").c_str()), 0);
    reqtool_executable = copy.c_str();
    run_result got = run_reqtool({"-r", "storage1", "root", "secret", "system-get-version"}, "",
                                 {"LD_PRELOAD=" NO_NETWORK_PATH, "LD_LIBRARY_PATH="});
    reqtool_executable = REQTOOL_PATH;
    unlink(copy.c_str());
    rmdir(dir);
    EXPECT_EQ(got.out, "<results reason=\"Failed to load cxadmin.dll\" status=\"failed\" "
                       "errno=\"13011\"/>\n\n");
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
}

} // namespace

TEST(ReqtoolCall, MaxTimeBoundsTheWholeCall)
{
    // The body a byte every 100 ms: -c 3 alone would wait it out.
    std::string reply = http_reply(200, "OK", passed_reply);
    size_t head = reply.find("\r\n\r\n") + 4;
    fixture_server server([&](fixture_conn &c) {
        c.read_request();
        c.send(reply.substr(0, head));
        for (size_t i = head; i < reply.size() && c.send(reply.substr(i, 1)); i++)
            c.stall(100);
    });
    call_fixture f;
    std::vector<std::string> args = {"--max-time", "0.3",
                                     "-c",         "3",
                                     "-p",         std::to_string(server.port()),
                                     "127.0.0.1",  "admin",
                                     "secret",     "system-get-version"};
    auto start = std::chrono::steady_clock::now();
    run_result got = run_reqtool(args);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got.out, "Port used : " + std::to_string(server.port()) +
                           "\n<results reason=\"Timeout. Could not read API response.\" "
                           "status=\"failed\" errno=\"60\"/>\n\n");
    EXPECT_EQ(got.status, 0);
    EXPECT_LT(took, std::chrono::seconds(2));
    for (const char *bad : {"0", "-1", "soon", "1e3"}) {
        got = run_reqtool(f.with({"--max-time", bad}, {"system-get-version"}));
        EXPECT_EQ(got.err, std::string("reqtool: --max-time \"") + bad +
                               "\": not a positive number of seconds\nGive the limit of the "
                               "whole call in seconds, as in --max-time 30 or --max-time 0.5.\n");
        EXPECT_EQ(got.status, 1);
    }
    server.stop();
}

// Run reqtool with args and extra environment, standard output into a
// file; its output and its peak resident memory in KiB.
std::pair<std::string, long> run_measured(std::vector<std::string> args,
                                          const std::vector<std::string> &extra_env)
{
    char out_name[] = "/tmp/reqtool-out-XXXXXX";
    int out = mkstemp(out_name);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    args.insert(args.begin(), "reqtool");
    arguments argv(args);
    arguments envp(child_environment(extra_env));
    pid_t pid;
    long peak = -1;
    if (posix_spawn(&pid, reqtool_executable, &actions, nullptr, argv.argv(), envp.argv()) == 0) {
        int status;
        rusage usage{};
        if (wait4(pid, &status, 0, &usage) == pid)
            peak = usage.ru_maxrss;
    }
    posix_spawn_file_actions_destroy(&actions);
    std::string text(static_cast<size_t>(std::max<off_t>(lseek(out, 0, SEEK_END), 0)), '\0');
    pread(out, text.data(), text.size(), 0);
    close(out);
    unlink(out_name);
    return {text, peak};
}

TEST(ReqtoolCall, ReplyMemoryBoundsPeakMemory)
{
    // A reply of empty elements without end.
    fixture_server server([](fixture_conn &c) {
        c.read_request();
        std::string run;
        for (int i = 0; i < 16384; i++)
            run += "<e/>";
        if (!c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n<corvex><results>"))
            return;
        while (c.send(run)) {
        }
    });
    struct {
        const char *setting;
        const char *limit;
        long most_kib;
    } cases[] = {{"REQTOOL_REPLY_MEMORY=32M", "33554432", 100 * 1024},
                 {"REQTOOL_REPLY_MEMORY=", "268435456", 512 * 1024}};
    for (const auto &c : cases) {
        auto [out, peak] = run_measured({"-p", std::to_string(server.port()), "127.0.0.1", "admin",
                                         "secret", "system-get-version"},
                                        {c.setting});
        printf("never-ending reply with %s: peak memory of reqtool %ld KiB\n", c.setting, peak);
        EXPECT_NE(out.find(std::string("The reply needs more memory than the limit of ") + c.limit +
                           " bytes."),
                  std::string::npos)
            << out;
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, c.most_kib);
    }
    server.stop();
}
