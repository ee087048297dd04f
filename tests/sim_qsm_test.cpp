// corapi-sim's socket-mode listener, run as a child process: the same calls
// give the same results as over HTTP, through the client library and
// through reqtool; refusals come as the three-line head.

#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <vector>

#include "corvex/cx_invoke.h"
#include "elem_helpers.h"
#include "fixture_server.h"
#include "sim_process.h"

namespace
{

// One call to port over HTTP or in socket mode, its result written as XML.
std::string call(int port, bool socket_mode, cx_elem_t *request)
{
    // Each call opens its own handle with the same login and a 20-second time-out, so the HTTP and
    // socket-mode sequences differ only in transport and port.
    cx_server_t *s = cx_server_open("127.0.0.1", 1, 0);
    cx_server_set_login(s, "root", "secret");
    if (socket_mode)
        cx_server_set_transport(s, CX_TRANSPORT_QSM);
    cx_server_set_port(s, port);
    cx_server_set_timeout(s, 20);
    elem_ptr result(cx_server_invoke_elem(s, request));
    // The request is freed here after the invoke, so each caller hands in a freshly built element
    // and must not use it afterwards.
    cx_elem_free(request);
    cx_server_close(s);
    return written(result.get());
}

// Send bytes to port, optionally end the sending side, and read until the server closes.
std::string raw_exchange(int port, const std::string &bytes, bool end_sending)
{
    return exchange_on(connect_loopback(port), bytes, end_sending);
}

// Builds the socket-mode head, for example head("root", "wrong", "5") gives "CORAPI-D/1.0\r\nUser:
// root\r\nPassword: wrong\r\nContent-length: 5\r\n\r\n"; the length is a string so malformed
// values such as "12x" can be sent.
std::string head(const std::string &user, const std::string &password, const std::string &length)
{
    return "CORAPI-D/1.0\r\nUser: " + user + "\r\nPassword: " + password +
           "\r\nContent-length: " + length + "\r\n\r\n";
}

} // namespace

TEST(SimQsm, VolumesAndFilesGiveTheSameResultsAsOverHttp)
{
    // Only the second simulator is started with -q, and the assertion checks it reports a nonzero
    // socket-mode port before any call is made.
    sim_process over_http(CORAPI_SIM), over_qsm(CORAPI_SIM, {"-q", "0"});
    ASSERT_NE(over_qsm.qsm_port(), 0);
    // Non-ASCII UTF-8 bytes, so the write and read round trip shows multibyte text survives both
    // transports unchanged.
    const std::string text = "h\xC3\xA9llo \xE6\x97\xA5\xE6\x9C\xAC";
    // Eight calls whose results depend on the state left by the earlier ones (vol0 created,
    // resized, written, read, destroyed), so each simulator must start with no volumes.
    auto sequence = [&](int port, bool socket_mode) {
        return std::vector<std::string>{
            call(port, socket_mode, api("volume-create", {{"volume", "vol0"}, {"size", "20m"}})),
            call(port, socket_mode, api("volume-list-info")),
            call(port, socket_mode, api("volume-size", {{"volume", "vol0"}, {"new-size", "40m"}})),
            call(
                port, socket_mode,
                api("file-write-file", {{"path", "/vol/vol0/a"}, {"data", text}, {"offset", "0"}})),
            call(port, socket_mode,
                 api("file-read-file",
                     {{"path", "/vol/vol0/a"}, {"offset", "0"}, {"length", "100"}})),
            call(port, socket_mode, api("volume-destroy", {{"volume", "vol0"}})),
            call(port, socket_mode, api("volume-list-info")),
            call(port, socket_mode, api("volume-create", {{"volume", "vol1"}})),
        };
    };
    std::vector<std::string> http = sequence(over_http.port(), false);
    std::vector<std::string> qsm = sequence(over_qsm.qsm_port(), true);
    // Whole sequences are compared element by element, so any difference in result text, error
    // numbers included, fails the test.
    EXPECT_EQ(qsm, http);
    EXPECT_NE(http[1].find("<name>vol0</name>"), std::string::npos) << http[1];
    // The resize to 40m is checked in bytes: 40 × 1048576 = 41943040.
    EXPECT_NE(http[2].find("<volume-size>41943040</volume-size>"), std::string::npos) << http[2];
    EXPECT_NE(http[4].find("<data>" + text + "</data>"), std::string::npos) << http[4];
    EXPECT_EQ(http[6].find("vol0"), std::string::npos) << http[6];
    // vol1 is created without a size, which must fail with this errno; the log check below ties it
    // to the missing size.
    EXPECT_NE(http[7].find("errno=\"13115\""), std::string::npos) << http[7];

    // The command-line tool with -Q must reach the same socket-mode port and get a passed result.
    program_run tool = run_program({REQTOOL, "-Q", "-p", std::to_string(over_qsm.qsm_port()),
                                    "localhost", "root", "secret", "system-get-version"});
    EXPECT_NE(tool.out.find("<results status=\"passed\">"), std::string::npos) << tool.out;
    EXPECT_EQ(tool.status, 0);

    // One log line per socket-mode connection, marked as such.
    over_qsm.stop();
    std::string log = over_qsm.log();
    // Eight sequence calls plus the reqtool call give 9 lines, and stopping adds 2, for 11.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 11) << log; // 9 calls, 2 stop lines
    EXPECT_NE(log.find(" QSM volume-create failed errno=13115 (Missing input: size)\n"),
              std::string::npos)
        << log;
}

TEST(SimQsm, RefusalsComeAsTheThreeLineHead)
{
    // The 413 case expects a limit of 100 bytes, the value given with -m.
    sim_process sim(CORAPI_SIM, {"-q", "0", "-m", "100", "-T", "0.3"});
    const std::string document = "<corvex version=\"1.0\"><system-get-version/></corvex>";
    // reply holds only the expected start, so the 200 case needs no exact body length; the 401
    // case sends exactly the 5 bytes it declares.
    const struct {
        std::string request;
        bool end_sending;
        std::string reply; // its start
        std::string logged;
    } cases[] = {
        {head("root", "secret", std::to_string(document.size())) + document, false,
         "CORAPI-D/1.0 200\r\nContent-length: ", " QSM system-get-version passed\n"},
        {head("root", "wrong", "5") + "<a/>x", false,
         "CORAPI-D/1.0 401\r\nContent-length: 0\r\n\r\n",
         " QSM 401 (wrong user or password for user root)\n"},
        {"POST / HTTP/1.1\r\n\r\n", false, "CORAPI-D/1.0 400\r\nContent-length: 0\r\n\r\n",
         " QSM 400 (not a socket-mode request: POST / HTTP/1.1)\n"},
        {"CORAPI-D/1.0\r\nUser: root\r\nPassword: secret\r\n\r\n", false, "CORAPI-D/1.0 400\r\n",
         " QSM 400 (no Content-length)\n"},
        {head("root", "secret", "12x"), false, "CORAPI-D/1.0 400\r\n",
         " QSM 400 (bad Content-length 12x)\n"},
        {head("root", "secret", "101"), false, "CORAPI-D/1.0 413\r\nContent-length: 0\r\n\r\n",
         " QSM 413 (body of 101 bytes over the limit of 100)\n"},
        {"CORAPI-D/1.0\r\nUser: root\r\n", false, "CORAPI-D/1.0 408\r\n",
         " QSM 408 (timed out reading the request head)\n"},
        {head("root", "secret", "50") + "<corvex>", true, "",
         " QSM dropped (request cut short in the request body)\n"},
    };
    for (const auto &c : cases) {
        std::string reply = raw_exchange(sim.qsm_port(), c.request, c.end_sending);
        EXPECT_EQ(reply.substr(0, c.reply.size()), c.reply) << c.request;
        // An empty expected start matches any reply by prefix, so for the cut-short body the reply
        // must also be wholly empty.
        if (c.reply.empty()) {
            EXPECT_EQ(reply, "");
        }
    }
    // Each expected line is searched for anywhere in the log after the stop, so the order of the
    // log lines is not checked.
    sim.stop();
    std::string log = sim.log();
    for (const auto &c : cases)
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.logged << "\n" << log;
}
