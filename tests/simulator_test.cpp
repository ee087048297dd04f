// corapi-sim, run as a child process: calls through the client library
// in-process (and through reqtool when it is built), raw bytes over plain
// sockets for malformed input, and signals for the orderly stop.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "corvex/cx_invoke.h"
#include "corvex/cx_server.h"
#include "elem_helpers.h"
#include "sim_acceptor.h"
#include "alloc_failure.h"
#include "tls_material.h"
#include "fixture_server.h"
#include "sim_process.h"
#include "vovedi/base64.h"
#include "vovedi/pool.h"

#ifndef CORAPI_SIM
#error "CORAPI_SIM must name the simulator program"
#endif

namespace
{

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Whether the simulator was built with a sanitizer that keeps memory back.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool under_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports sanitizers through __has_feature rather than the GCC macros, so this branch
// catches a Clang address or thread sanitizer build.
constexpr bool under_sanitizer = true;
#else
// A Clang build without those sanitizers keeps the memory and timing checks below at their strict
// values.
constexpr bool under_sanitizer = false;
#endif
#else
// A compiler with neither the GCC macros nor __has_feature is taken to have no sanitizer, and the
// strict checks apply.
constexpr bool under_sanitizer = false;
#endif

// The simulator as a child process, with a look at its threads and memory.
class simulator : public sim_process
{
  public:
    // All arguments go unchanged to sim_process together with the CORAPI_SIM program path.
    explicit simulator(std::vector<std::string> args = {})
        : sim_process(CORAPI_SIM, std::move(args))
    {
    }

    // A number from /proc/PID/status ("VmRSS" in KiB, "Threads"), -1 when absent.
    long status_value(const char *name) const
    {
        // The status file is read again on every call, so two calls see the process at two
        // different moments.
        std::string status = file_text("/proc/" + std::to_string(pid()) + "/status");
        // The search is for "name:" with its colon, so a name only matches the start of its own
        // field.
        size_t at = status.find(std::string(name) + ":");
        // Example: for "VmRSS:\t  12345 kB" the pointer skips strlen("VmRSS")+1 = 6 characters.
        // atol then skips the blanks and stops at " kB", which gives 12345.
        return at == std::string::npos ? -1 : atol(status.c_str() + at + strlen(name) + 1);
    }

    // Wait until the process runs more than threads threads.
    bool wait_threads_above(long threads) const
    {
        // The ten-second bound makes a simulator that never starts its threads fail the wait
        // instead of hanging the test.
        auto deadline = clock_type::now() + 10s;
        // The count is polled every 5 ms until it rises above threads or the deadline passes.
        while (status_value("Threads") <= threads && clock_type::now() < deadline)
            std::this_thread::sleep_for(5ms);
        // The count is read once more after the loop, so the result reflects the last state and is
        // false on timeout.
        return status_value("Threads") > threads;
    }
};

// ---------------------------------------------------------------------------
// Calls through the client library

struct call_settings {
    // These defaults match the login that a simulator started without -u or -w accepts.
    std::string user = "root";
    std::string password = "secret";
    // Version 1.0 is the lowest of the supported range 1.0 to 1.20.
    int major = 1;
    int minor = 0;
    // Null sends no vslice. A vslice is only accepted with version 1.7 or later.
    const char *vslice = nullptr;
    // The type picks which endpoint of the simulator the call is posted to.
    int type = CX_TYPE_VAULT;
    std::string host = "127.0.0.1";
    // False keeps the call on plain HTTP. True sets the HTTPS transport.
    bool tls = false;
    // Without verify, any certificate is taken, including one made for another host.
    bool verify = false;           // check the server's certificate
    // Null with verify set means the system's trusted store is used.
    const char *ca_file = nullptr; // trusted authorities for the check
};

// The three strings are copied from the attributes of the results element. All stay empty when the
// call returned no element.
struct reply {
    std::string status, reason, error_number;
    // Holds the element tree that cx_server_invoke_elem returned. It is null when that call
    // returned none.
    elem_ptr results;

    // Content of the child at a path of names below results, "" when absent.
    std::string at(std::initializer_list<const char *> path) const
    {
        // The walk starts at the results element and takes one child per name.
        const cx_elem_t *e = results.get();
        // Once a name is missing, e stays null and the later names are skipped.
        // VolumesCreateListResizeDestroy relies on this path landing on the first volume-info,
        // which is vol0.
        for (const char *name : path)
            e = e ? cx_elem_child_get(e, name) : nullptr;
        // An element without content gives "", the same as a missing element.
        return e && e->content ? e->content : "";
    }
};

// Each call opens its own server handle, so settings never carry over between calls. The api
// element is freed here, so a caller must not use it after the call.
reply call(int port, cx_elem_t *api, const call_settings &s = {})
{
    // The handle is opened with the host and the version that go into the request envelope.
    cx_server_t *server = cx_server_open(s.host.c_str(), s.major, s.minor);
    cx_server_set_login(server, s.user.c_str(), s.password.c_str());
    if (s.tls)
        cx_server_set_transport(server, CX_TRANSPORT_HTTPS);
    // Verification is only turned on when asked for. A null ca_file then stands for the system
    // store.
    if (s.verify)
        cx_server_set_tls_verify(server, s.ca_file);
    // The simulator's port replaces the transport's default port.
    cx_server_set_port(server, port);
    // The handle gets a timeout of 20.
    cx_server_set_timeout(server, 20);
    cx_server_set_type(server, s.type);
    if (s.vslice)
        cx_server_set_vslice(server, s.vslice);
    reply r;
    // The returned tree is owned by r.results from here on.
    r.results.reset(cx_server_invoke_elem(server, api));
    cx_server_close(server);
    // The request element is freed only after the invoke has used it.
    cx_elem_free(api);
    // On a null result, status stays "", which no expected value in these tests equals.
    if (r.results) {
        r.status = stab_get(r.results->attributes, "status");
        r.reason = stab_get(r.results->attributes, "reason");
        r.error_number = stab_get(r.results->attributes, "errno");
    }
    return r;
}

// ---------------------------------------------------------------------------
// Raw bytes over a plain socket

// Everything the server sends until it closes (or timeout passes).
std::string read_all(int fd, std::chrono::milliseconds timeout = 10s)
{
    // The whole answer builds up here across many recv calls.
    std::string got;
    // One deadline covers the whole read, so a server that keeps sending still ends at timeout.
    auto deadline = clock_type::now() + timeout;
    char buf[65536];
    while (true) {
        // The wait left is recomputed each round. Example: with timeout 10 s and 9.5 s gone, poll
        // waits at most 500 ms.
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        pollfd p{fd, POLLIN, 0};
        // A reading stops when the time is up, poll fails, or poll reports nothing ready.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        // A return of 0 is the server's orderly close and ends the read. A negative return ends it
        // as well.
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        // Only the n bytes actually received are appended, so zero bytes in the answer survive.
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Send bytes, optionally end the sending side, and read the whole answer.
std::string raw_exchange(int port, const std::string &bytes, bool end_sending = false)
{
    // A negative descriptor counts as a failed connect.
    int fd = connect_loopback(port);
    // "(no connection)" is a marker that no expected answer equals, so a missed connect shows as a
    // mismatch.
    if (fd < 0)
        return "(no connection)";
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE in the
    // test process.
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Closing only the sending side delivers end of input to the server while its answer can still
    // be read. The cut-request cases depend on this.
    if (end_sending)
        shutdown(fd, SHUT_WR);
    std::string got = read_all(fd);
    close(fd);
    return got;
}

// Encodes "user:password" in base64 for a Basic Authorization header.
std::string basic(const std::string &login)
{
    // The encoded text is allocated by the library, copied into out and then released with
    // VV_FREE.
    char *encoded = base64_encode(login.c_str());
    std::string out = encoded;
    VV_FREE(encoded);
    return out;
}

// The endpoint of the vault server type. That type is the default in call_settings.
const char vault_path[] = "/servlets/corvex.servlets.admin.XMLrequest_vault";

// A POST of body to the vault endpoint with good credentials.
std::string post(const std::string &body, const std::string &path = vault_path)
{
    // Content-Length is the byte size of body. Example: "<a/>" gives "Content-Length: 4".
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + "Authorization: Basic " +
           basic("root:secret") + "\r\n" + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Returns the text before the first CRLF. An empty reply gives "", and a reply without CRLF is
// returned whole.
std::string status_line(const std::string &reply)
{
    return reply.substr(0, reply.find("\r\n"));
}

// The failed result of a raw reply: "errno reason".
std::string failure_of(const std::string &reply)
{
    // Only the first errno and reason attributes of the reply are looked at.
    size_t e = reply.find("errno=\"");
    size_t r = reply.find("reason=\"");
    // The marker text makes a reply with no failure show in the mismatch message.
    if (e == std::string::npos || r == std::string::npos)
        return "(no failure in: " + reply + ")";
    // The offset 7 skips errno=" to the number. Example: errno="13001" gives "13001".
    std::string number = reply.substr(e + 7, reply.find('"', e + 7) - e - 7);
    // The offset 8 skips reason=". The reason is returned as it appears in the reply, with
    // entities left escaped.
    return number + " " + reply.substr(r + 8, reply.find('"', r + 8) - r - 8);
}

// A quick check that the simulator still serves a normal call after the misuse a test put it
// through.
bool answers_version(int port)
{
    return call(port, api("system-get-version")).status == "passed";
}

} // namespace

// The default simulator accepts root/secret. A wrong password and an unknown user get the same
// reason and errno 13002, so the caller cannot tell them apart. Only the simulator's log names the
// user that was refused.
TEST(Simulator, VersionAndAuthorisation)
{
    simulator sim;
    ASSERT_GT(sim.port(), 0);

    // The version text carries both the program name and the highest supported API version, 1.20.
    reply ok = call(sim.port(), api("system-get-version"));
    EXPECT_EQ(ok.status, "passed");
    EXPECT_NE(ok.at({"version"}).find("corapi-sim"), std::string::npos);
    EXPECT_NE(ok.at({"version"}).find(", API 1.20"), std::string::npos);

    // A wrong password for root and a right password for an unknown user are both tried.
    for (auto login : {std::pair{"root", "wrong"}, std::pair{"admin", "secret"}}) {
        call_settings s;
        s.user = login.first;
        s.password = login.second;
        reply denied = call(sim.port(), api("system-get-version"), s);
        EXPECT_EQ(denied.status, "failed");
        EXPECT_EQ(denied.reason, "HTTP POST - Authorization failed");
        EXPECT_EQ(denied.error_number, "13002");
    }

    // Other credentials by option; every endpoint of every server type answers.
    simulator other({"-u", "admin", "-w", "pa:ss"});
    call_settings s;
    s.user = "admin";
    s.password = "pa:ss";
    // All five server types are tried against one simulator, and each endpoint must answer.
    for (int type : {CX_TYPE_VAULT, CX_TYPE_RELAY, CX_TYPE_SENTRY, CX_TYPE_FLEET, CX_TYPE_RING}) {
        s.type = type;
        EXPECT_EQ(call(other.port(), api("system-get-version"), s).status, "passed") << type;
    }

    // The log is read after the stop, so it holds every line the calls above produced.
    EXPECT_EQ(sim.stop(), 0);
    std::string log = sim.log();
    // Each logged line carries the caller's address and port.
    EXPECT_NE(log.find("127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find(" system-get-version passed\n"), std::string::npos) << log;
    // The wrong-user refusal is logged as an HTTP 401 naming user admin.
    EXPECT_NE(log.find(" HTTP 401 (wrong user or password for user admin)"), std::string::npos)
        << log;
}

// With -t sentry only the sentry endpoint answers. The vault path is reported as not found.
TEST(Simulator, OneServerTypeAnswersOnlyAtItsEndpoint)
{
    simulator sim({"-t", "sentry"});
    call_settings s;
    s.type = CX_TYPE_SENTRY;
    EXPECT_EQ(call(sim.port(), api("system-get-version"), s).status, "passed");
    s.type = CX_TYPE_VAULT;
    // The client reports the missing endpoint as URL not found with errno 13011.
    reply wrong = call(sim.port(), api("system-get-version"), s);
    EXPECT_EQ(wrong.reason, "HTTP POST - URL not found");
    EXPECT_EQ(wrong.error_number, "13011");
    // A raw post to the sentry endpoint shows that the answer names the sentry DTD in its DOCTYPE.
    std::string raw =
        raw_exchange(sim.port(), post("<corvex version='1.0'><system-get-version/></corvex>",
                                      "/apis/XMLrequest"));
    EXPECT_NE(raw.find("<!DOCTYPE corvex SYSTEM 'file:/etc/corvex_sentry.dtd'>"), std::string::npos)
        << raw;
}

// The suffix m means MiB. Example: "10m" is 10 × 1024 × 1024 = 10485760, and a bare "2097152" is
// taken in bytes.
TEST(Simulator, VolumesCreateListResizeDestroy)
{
    simulator sim;
    int port = sim.port();
    EXPECT_EQ(call(port, api("volume-create", {{"volume", "vol0"}, {"size", "10m"}})).status,
              "passed");
    EXPECT_EQ(call(port, api("volume-create", {{"volume", "vol1"}, {"size", "2097152"}})).status,
              "passed");

    reply list = call(port, api("volume-list-info"));
    ASSERT_EQ(list.status, "passed");
    const cx_elem_t *volumes = cx_elem_child_get(list.results.get(), "volumes");
    ASSERT_NE(volumes, nullptr);
    // Both volumes are listed, one volume-info each.
    EXPECT_EQ(child_names(volumes), (std::vector<std::string>{"volume-info", "volume-info"}));
    EXPECT_EQ(list.at({"volumes", "volume-info", "name"}), "vol0");
    EXPECT_EQ(list.at({"volumes", "volume-info", "size-total"}), "10485760");
    EXPECT_EQ(list.at({"volumes", "volume-info", "state"}), "online");

    // Creating a name that already exists fails with 14003, whatever the size asked for.
    reply again = call(port, api("volume-create", {{"volume", "vol0"}, {"size", "1g"}}));
    EXPECT_EQ(again.error_number, "14003");
    EXPECT_EQ(again.reason, "Volume vol0 already exists");

    // Example: new-size "20m" answers with 20 × 1048576 = 20971520.
    reply resized = call(port, api("volume-size", {{"volume", "vol0"}, {"new-size", "20m"}}));
    EXPECT_EQ(resized.at({"volume-size"}), "20971520");
    // volume-size without new-size only reports the current size.
    EXPECT_EQ(call(port, api("volume-size", {{"volume", "vol0"}})).at({"volume-size"}), "20971520");
    reply one = call(port, api("volume-list-info", {{"volume", "vol0"}}));
    EXPECT_EQ(one.at({"volumes", "volume-info", "size-total"}), "20971520");

    // After the destroy, only vol1 is listed. Each call that names vol0 then fails with 14002.
    EXPECT_EQ(call(port, api("volume-destroy", {{"volume", "vol0"}})).status, "passed");
    reply after = call(port, api("volume-list-info"));
    EXPECT_EQ(after.at({"volumes", "volume-info", "name"}), "vol1");
    for (cx_elem_t *gone : {api("volume-destroy", {{"volume", "vol0"}}),
                            api("volume-size", {{"volume", "vol0"}, {"new-size", "5m"}}),
                            api("volume-list-info", {{"volume", "vol0"}})}) {
        // call frees each request element in turn, so the initializer list is walked only once.
        reply r = call(port, gone);
        EXPECT_EQ(r.error_number, "14002");
        EXPECT_EQ(r.reason, "Volume vol0 does not exist");
    }
}

TEST(Simulator, FilesWriteReadAndQuotas)
{
    simulator sim;
    int port = sim.port();
    call(port, api("volume-create", {{"volume", "v"}, {"size", "1m"}}));

    // overwrite is added only when given, so the plain calls test what happens when the input is
    // left out.
    auto write = [&](const std::string &data, const char *offset, const char *overwrite = nullptr) {
        cx_elem_t *e = api("file-write-file",
                           {{"path", "/vol/v/dir/a.txt"}, {"data", data}, {"offset", offset}});
        if (overwrite)
            cx_elem_child_add_string(e, "overwrite", overwrite);
        return call(port, e);
    };
    auto read = [&](const char *offset, const char *length, const char *path = "/vol/v/dir/a.txt") {
        return call(
            port, api("file-read-file", {{"path", path}, {"offset", offset}, {"length", length}}));
    };

    // "hello <world> & all" is 19 bytes. The markup characters must survive escaping on the way in
    // and out.
    EXPECT_EQ(write("hello <world> & all", "0").at({"length"}), "19");
    // Offset 6 with length 7 picks exactly "<world>".
    reply piece = read("6", "7");
    EXPECT_EQ(piece.at({"data"}), "<world>");
    EXPECT_EQ(piece.at({"length"}), "7");
    // A length past the end returns only what the file holds.
    EXPECT_EQ(read("0", "1000").at({"data"}), "hello <world> & all");
    // Offset -1 appends at the end of the file.
    EXPECT_EQ(write("!", "-1").at({"length"}), "1");
    // Writing at offset 0 without overwrite replaces one byte and keeps the rest, which gives
    // "Hello <world> & all!".
    EXPECT_EQ(write("H", "0").status, "passed");
    EXPECT_EQ(read("0", "100").at({"data"}), "Hello <world> & all!");
    // With overwrite true, the write replaces the whole file with "new".
    EXPECT_EQ(write("new", "0", "true").status, "passed");
    EXPECT_EQ(read("0", "100").at({"data"}), "new");
    // A read at the end of the file passes with length 0 rather than failing.
    reply at_end = read("3", "10");
    EXPECT_EQ(at_end.status, "passed");
    EXPECT_EQ(at_end.at({"length"}), "0");
    // A read never splits a character: "é" is two bytes.
    write("caf\xc3\xa9", "0", "true");
    // "café" is 5 bytes. A length of 4 would end inside the é, so the read is cut back to 3 bytes.
    EXPECT_EQ(read("0", "4").at({"data"}), "caf");
    // Offset 4 starts inside the é, so the read is refused with 13116.
    EXPECT_EQ(read("4", "1").error_number, "13116");

    // disk-used is the 5 bytes of "café", and disk-limit is the volume's 1m, which is 1048576.
    reply quota = call(port, api("quota-report", {{"volume", "v"}}));
    EXPECT_EQ(quota.at({"quotas", "quota", "volume"}), "v");
    EXPECT_EQ(quota.at({"quotas", "quota", "disk-used"}), "5");
    EXPECT_EQ(quota.at({"quotas", "quota", "disk-limit"}), "1048576");
    EXPECT_EQ(quota.at({"quotas", "quota", "files-used"}), "1");

    // A write may not start past the end. The reason names the current size of 5 bytes.
    reply gap = write("x", "99");
    EXPECT_EQ(gap.error_number, "13116");
    EXPECT_EQ(gap.reason, "Offset 99 is beyond the end of file /vol/v/dir/a.txt (5 bytes)");
    // A missing file in an existing volume is 14005. A missing volume is 14002. A path with ".."
    // is refused as invalid.
    EXPECT_EQ(read("0", "1", "/vol/v/none").error_number, "14005");
    EXPECT_EQ(read("0", "1", "/vol/w/a").error_number, "14002");
    EXPECT_EQ(read("0", "1", "/vol/v/../a").error_number, "13116");
    // overwrite takes only true or false, so "maybe" is refused with 14116's sibling code 13116.
    EXPECT_EQ(write("x", "0", "maybe").error_number, "13116");
    // 1100000 bytes exceed the 1048576-byte volume, so the write fails with 14004 and stores
    // nothing.
    reply full = write(std::string(1100000, 'z'), "0");
    EXPECT_EQ(full.error_number, "14004");
    EXPECT_EQ(full.reason, "Not enough space on Volume v for 1100000 bytes");
    // Setting the size to 1m again passes while the file uses only 5 bytes.
    reply shrink = call(port, api("volume-size", {{"volume", "v"}, {"new-size", "1m"}}));
    EXPECT_EQ(shrink.status, "passed");

    // A write may neither start nor end inside a character that stays: the
    // file must stay readable as text. "é" is two bytes.
    write("\xc3\xa9\xc3\xa9", "0", "true");
    // The file holds "éé" in 4 bytes, so offset 1 falls inside the first é.
    reply inside = write("x", "1");
    EXPECT_EQ(inside.error_number, "13116");
    EXPECT_EQ(inside.reason, "Offset 1 falls inside a multi-byte character");
    // A single byte at 0 would replace the first byte of the é and leave its second byte alone.
    reply ends_inside = write("x", "0");
    EXPECT_EQ(ends_inside.reason,
              "Data written at offset 0 would end inside a multi-byte character");
    // Two bytes at offset 2 replace the second é exactly, so the write passes.
    EXPECT_EQ(write("\xc3\xa8", "2").status, "passed"); // a whole character for a whole one
    // Offset 4 is the end of the file, so the "x" is appended.
    EXPECT_EQ(write("x", "4").status, "passed");
    EXPECT_EQ(read("0", "100").at({"data"}), "\xc3\xa9\xc3\xa8x");

    // Request values echoed in reasons are cut to 64 bytes.
    std::string long_path = "/vol/v/" + std::string(3000, 'p');
    // The path is 3007 bytes. The reason keeps its first 64 bytes and adds "...".
    EXPECT_EQ(read("0", "1", long_path.c_str()).reason,
              "Invalid path: " + long_path.substr(0, 64) + "...");
    std::string missing = "/vol/v/" + std::string(1000, 'm');
    // The path is valid but names no file. The echo of it is still cut at 64 bytes.
    EXPECT_EQ(read("0", "1", missing.c_str()).reason,
              "File " + missing.substr(0, 64) + "... does not exist");
}

TEST(Simulator, EnvelopeAndInputFailures)
{
    simulator sim;
    int port = sim.port();
    struct failure_case {
        cx_elem_t *request;
        call_settings settings;
        const char *error_number;
        const char *reason;
    };
    // Each of these settings pushes one envelope value out of range.
    call_settings old_version, new_version, vslice_ok, vslice_bad, vslice_old;
    // Version 0.0 is below the supported range of 1.0 to 1.20.
    old_version.minor = 0;
    old_version.major = 0;
    // Version 1.21 is one above the highest supported version.
    new_version.minor = 21;
    // The vslice cases use version 1.7, the lowest that a vslice is accepted with.
    vslice_ok.minor = vslice_bad.minor = 7;
    vslice_ok.vslice = "vslice0";
    vslice_bad.vslice = "vslice9";
    // Each request element is freed by call, so the array can be walked only once.
    failure_case cases[] = {
        {api("volume-create", {{"volume", "a"}}), {}, "13115", "Missing input: size"},
        {api("no-such-api"), {}, "13005", "Unable to find API: no-such-api"},
        {api("system-get-version"), old_version, "13001",
         "Version 0.0 is not supported (1.0 to 1.20)"},
        {api("system-get-version"), new_version, "13001",
         "Version 1.21 is not supported (1.0 to 1.20)"},
        {api("system-get-version"), vslice_bad, "14001", "Vslice vslice9 does not exist"},
        {api("volume-create", {{"volume", "a"}, {"size", "12q"}}),
         {},
         "13116",
         "Invalid size for size: 12q"},
        {api("volume-create", {{"volume", "a"}, {"size", "1"}}),
         {},
         "13116",
         "Size 1 of size out of range (1m to 16t)"},
        {api("volume-create", {{"volume", "9a"}, {"size", "1g"}}),
         {},
         "13116",
         "Invalid volume name for volume: 9a"},
        {api("file-read-file", {{"path", "/vol/a/b"}, {"offset", "x1"}, {"length", "1"}}),
         {},
         "13116",
         "Invalid integer for offset: x1"},
        {api("volume-destroy", {{"volume", "a"}, {"color", "red"}}),
         {},
         "13117",
         "Unexpected input: color"},
        {api("volume-destroy", {{"volume", "a"}, {"volume", "b"}}),
         {},
         "13117",
         "Input volume given more than once"},
    };
    // Every case must fail, with both the number and the exact reason checked.
    for (failure_case &c : cases) {
        reply r = call(port, c.request, c.settings);
        EXPECT_EQ(r.status, "failed") << c.reason;
        EXPECT_EQ(r.error_number, c.error_number) << c.reason;
        EXPECT_EQ(r.reason, c.reason);
    }
    // An existing vslice with version 1.7 passes, so the vslice9 refusal comes from the name and
    // not from the version.
    EXPECT_EQ(call(port, api("system-get-version"), vslice_ok).status, "passed");

    // What the client library never sends, sent raw.
    EXPECT_EQ(failure_of(raw_exchange(port, post("<corvex><system-get-version/></corvex>"))),
              "13001 Request has no version attribute");
    // The version attribute must take the form MAJOR.MINOR.
    EXPECT_EQ(failure_of(
                  raw_exchange(port, post("<corvex version='one'><system-get-version/></corvex>"))),
              "13001 Invalid version one: expected MAJOR.MINOR");
    // A vslice attribute with version 1.0 is refused, since a vslice needs 1.7.
    EXPECT_EQ(
        failure_of(raw_exchange(
            port, post("<corvex version='1.0' vslice='vslice0'><system-get-version/></corvex>"))),
        "13001 A vslice needs version 1.7 or later");
    // Requests with the wrong root element, with no API element, or with two of them fail with
    // 13006.
    EXPECT_EQ(failure_of(raw_exchange(
                  port, post("<request version='1.0'><system-get-version/></request>"))),
              "13006 Request root element is request, not corvex");
    EXPECT_EQ(failure_of(raw_exchange(port, post("<corvex version='1.0'/>"))),
              "13006 Request holds no API element");
    EXPECT_EQ(failure_of(raw_exchange(port, post("<corvex version='1.0'><a/><b/></corvex>"))),
              "13006 Request holds more than one API element");
    // Broken XML still gets HTTP 200. The failure travels inside the results document.
    std::string bad_xml =
        raw_exchange(port, post("<corvex version='1.0'><system-get-version></corvex>"));
    EXPECT_EQ(status_line(bad_xml), "HTTP/1.1 200 OK");
    // "13006 Unable to parse request: " is exactly 31 characters, so the parser's own detail after
    // it is not pinned down.
    EXPECT_EQ(failure_of(bad_xml).substr(0, 31), "13006 Unable to parse request: ") << bad_xml;
    // The length 9 keeps the embedded zero byte, which a C string would end at.
    EXPECT_EQ(failure_of(raw_exchange(port, post(std::string("<corvex\0>", 9)))),
              "13006 Unable to parse request: it holds a zero byte");
    // The elements of a request are bounded before any is built.
    auto with_elements = [](size_t count) {
        // The document counts corvex, system-get-version and count elements of e.
        std::string inputs;
        for (size_t i = 0; i < count; i++)
            inputs += "<e a=''/>";
        // Example: count 19998 makes 20000 elements in all.
        return "<corvex version='1.0'><system-get-version>" + inputs +
               "</system-get-version></corvex>";
    };
    // 20000 elements are within the bound, so the request is parsed and then fails on the first
    // unexpected input e.
    EXPECT_EQ(failure_of(raw_exchange(port, post(with_elements(19998)))),
              "13117 Unexpected input: e");
    // 19999 makes 20001 elements, and the request is refused before any element is built.
    EXPECT_EQ(failure_of(raw_exchange(port, post(with_elements(19999)))),
              "13006 Request holds more than 20000 elements");
}

TEST(Simulator, MalformedCutAndHugeRequests)
{
    // -m bounds a request body at 1048576 bytes. The 413 cases are set one byte past that.
    simulator sim({"-m", "1048576"});
    int port = sim.port();
    // Good credentials are put into the cases that must get past authentication.
    const std::string auth = "Authorization: Basic " + basic("root:secret") + "\r\n";
    const std::string doc = "<corvex version='1.0'><system-get-version/></corvex>";
    struct raw_case {
        std::string bytes;
        const char *status;
    };
    // An empty expected status means the connection is closed without any answer.
    raw_case cases[] = {
        {"\x01\x02garbage\r\n\r\n", ""}, // no request line: closed without an answer
        {"POST / HTTP/1.1\r\nHost: x\r\nbad header\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"POST /nowhere HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 0\r\n\r\n",
         "HTTP/1.1 404 Not Found"},
        {std::string("GET ") + vault_path + " HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed"},
        {std::string("POST ") + vault_path + " HTTP/2.0\r\nHost: x\r\n\r\n",
         "HTTP/1.1 505 HTTP Version Not Supported"},
        {std::string("POST ") + vault_path + " HTTP/1.1\r\n" + auth + "Content-Length: 1\r\n\r\nx",
         "HTTP/1.1 400 Bad Request"},
        {std::string("POST ") + vault_path +
             " HTTP/1.1\r\nHost: x\r\nAuthorization: Basic !!!\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 401 Unauthorized"},
        {std::string("POST ") + vault_path + " HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n",
         "HTTP/1.1 411 Length Required"},
        {std::string("POST ") + vault_path + " HTTP/1.1\r\nHost: x\r\n" + auth +
             "Content-Length: -5\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        // A refused body is read and dropped before the answer.
        {std::string("POST ") + vault_path + " HTTP/1.1\r\nHost: x\r\n" + auth +
             "Content-Length: 1048577\r\n\r\n" + std::string(1048577, 'x'),
         "HTTP/1.1 413 Content Too Large"},
        {std::string("POST ") + vault_path + " HTTP/1.1\r\nHost: x\r\n" + auth +
             "Content-Length: 99999999999999999999999\r\n\r\n",
         "HTTP/1.1 413 Content Too Large"},
        {std::string("POST ") + vault_path + " HTTP/1.1\r\nHost: x\r\n" + auth +
             "Transfer-Encoding: gzip\r\n\r\n",
         "HTTP/1.1 501 Not Implemented"},
        {std::string("POST ") + vault_path + " HTTP/1.1\r\nHost: x\r\n" + auth +
             "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
         "HTTP/1.1 400 Bad Request"},
        {std::string("POST ") + vault_path +
             " HTTP/1.1\r\nHost: x\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {std::string("POST ") + vault_path + " HTTP/1.1\r\nHost: x\r\n" + auth +
             "Expect: 100-continue\r\nContent-Length: " + std::to_string(doc.size()) + "\r\n\r\n" +
             doc,
         "HTTP/1.1 100 Continue"},
    };
    // Each case gets its own connection, so the closing of one case cannot affect the next.
    for (const raw_case &c : cases) {
        std::string got = raw_exchange(port, c.bytes);
        // Only the first 200 bytes of the request are printed on a mismatch, which keeps the huge
        // cases readable.
        EXPECT_EQ(status_line(got), c.status) << c.bytes.substr(0, 200);
        // Every answer carries the exact length of its body.
        size_t head_end = got.rfind("\r\n\r\n");
        // The first Content-Length in the answer is the one compared.
        size_t length_at = got.find("Content-Length: ");
        // Answers without a head or without a Content-Length, such as the empty ones, are skipped.
        if (head_end != std::string::npos && length_at != std::string::npos) {
            // The body length is size − head_end − 4, and the 16 skips "Content-Length: ". Because
            // rfind is used, the 100 Continue case measures the final answer that follows the
            // interim one.
            EXPECT_EQ(std::to_string(got.size() - head_end - 4),
                      got.substr(length_at + 16, got.find("\r\n", length_at) - length_at - 16));
        }
    }

    // A chunked body is put together; a cut head or body gets no answer.
    std::string chunked_head = std::string("POST ") + vault_path + " HTTP/1.1\r\nHost: x\r\n" +
                               auth + "Transfer-Encoding: chunked\r\n\r\n";
    // The document is 52 bytes. The first chunk carries 16 (hex "10"), and the rest is 36, which
    // prints as "24".
    char rest_size[16];
    snprintf(rest_size, sizeof rest_size, "%zx", doc.size() - 16);
    // A chunk extension and a trailer field must both be accepted while the chunks are put back
    // together.
    std::string chunked =
        raw_exchange(port, chunked_head + "10\r\n" + doc.substr(0, 16) + "\r\n" + rest_size +
                               ";ext=1\r\n" + doc.substr(16) + "\r\n0\r\nTrailer: x\r\n\r\n");
    EXPECT_NE(chunked.find("<results status=\"passed\"><version>"), std::string::npos) << chunked;
    // The chunk promises 0xff = 255 bytes but sends 52 before the end of input, so no answer
    // comes.
    EXPECT_EQ(raw_exchange(port, chunked_head + "ff\r\n" + doc + "\r\n", true), "");
    // The head ends in the middle of a header name.
    EXPECT_EQ(raw_exchange(port, "POST " + std::string(vault_path) + " HTTP/1.1\r\nHo", true), "");
    // The last 10 bytes of the body are missing while Content-Length promises them.
    EXPECT_EQ(raw_exchange(port, post(doc).substr(0, post(doc).size() - 10), true), "");
    // A connection that sends nothing and ends is dropped silently.
    EXPECT_EQ(raw_exchange(port, "", true), "");

    // A body over the bound sent in full by the client library.
    reply huge = call(
        port, api("file-write-file",
                  {{"path", "/vol/v/a"}, {"data", std::string(2 << 20, 'x')}, {"offset", "0"}}));
    // 2 << 20 is 2097152 bytes, twice the bound. The client reports the refusal as errno 13011.
    EXPECT_EQ(huge.reason, "HTTP POST - Request entity too large");
    EXPECT_EQ(huge.error_number, "13011");

    // After all the misuse above, the simulator still answers a normal call.
    EXPECT_TRUE(answers_version(port));
    std::string log = sim.log();
    EXPECT_NE(log.find("dropped (request head cut short)"), std::string::npos) << log;
    EXPECT_NE(log.find("dropped (request cut short in the request body)"), std::string::npos)
        << log;
    EXPECT_NE(log.find("dropped (no request line: closed"), std::string::npos) << log;
    EXPECT_NE(log.find("dropped (request cut short in the chunked body)"), std::string::npos)
        << log;
    // The stop must still end with exit status 0.
    EXPECT_EQ(sim.stop(), 0);
}

TEST(Simulator, SlowClientsTimeOutWithoutBlockingOthers)
{
    // -T 0.3 gives each request 0.3 s to arrive, and -c 2 allows two connections at once.
    simulator sim({"-T", "0.3", "-c", "2"});
    int port = sim.port();
    // One client trickles its head a byte at a time, never idle for long;
    // another sends nothing.
    int slow = connect_loopback(port);
    // Together with slow, this connection fills both slots before the call below.
    int silent = connect_loopback(port);
    // The head is 276 bytes. At 50 ms a byte it would take about 13.8 s, so only the server's
    // deadline can end it early.
    std::thread trickler([&] {
        std::string head = std::string("POST ") + vault_path + " HTTP/1.1\r\nHost: x\r\nX: ";
        head += std::string(200, 'a');
        for (char c : head) {
            // The loop stops at the first send that fails, once the server or the shutdown below
            // has closed the socket.
            if (send(slow, &c, 1, MSG_NOSIGNAL) != 1)
                break;
            std::this_thread::sleep_for(50ms);
        }
    });
    // The time from here bounds the whole scene, including the queued call.
    auto started = clock_type::now();
    // Both slots are taken: this call waits in the queue until one frees.
    EXPECT_TRUE(answers_version(port));
    // Past the deadline a connection is closed without an answer, however
    // busy it keeps.
    EXPECT_EQ(read_all(silent), "");
    // The trickling client also gets no answer, although it was never idle for 0.3 s.
    EXPECT_EQ(read_all(slow), "");
    // Well under the 13.8 s of trickling, which shows the deadline counts from the start and not
    // from the last byte.
    EXPECT_LT(clock_type::now() - started, 5s);
    // Shutting down the test's own socket makes the trickler's next send fail, so the join does
    // not wait out the whole head.
    shutdown(slow, SHUT_RDWR);
    trickler.join();
    close(slow);
    close(silent);
    // Both slots are free again, and a normal call passes.
    EXPECT_TRUE(answers_version(port));
    EXPECT_NE(sim.log().find("dropped (timed out while reading the request head)"),
              std::string::npos)
        << sim.log();
}

TEST(Simulator, ManySequentialAndConcurrentCallsWithFlatMemory)
{
    simulator sim;
    int port = sim.port();
    // One 1g volume holds the files of all clients.
    call(port, api("volume-create", {{"volume", "v"}, {"size", "1g"}}));
    // Each client writes its own files, then reads back what it wrote.
    auto one_round = [&](int client, int k) {
        // k % 16 reuses 16 files per client, so the stored data stays bounded and memory can level
        // off.
        std::string path = "/vol/v/c" + std::to_string(client) + "-f" + std::to_string(k % 16);
        // overwrite true replaces the whole file, so the read must return exactly this round's
        // text.
        bool ok = call(port, api("file-write-file", {{"path", path},
                                                     {"data", "data " + std::to_string(k)},
                                                     {"offset", "0"},
                                                     {"overwrite", "true"}}))
                      .status == "passed";
        // A read is only attempted after a write has passed.
        ok = ok &&
             call(port, api("file-read-file", {{"path", path}, {"offset", "0"}, {"length", "100"}}))
                     .at({"data"}) == "data " + std::to_string(k);
        return ok;
    };
    // Runs clients threads of rounds rounds each and counts the rounds that passed.
    auto concurrent = [&](int clients, int rounds) {
        std::atomic<int> good{0};
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; c++)
            threads.emplace_back([&, c] {
                for (int k = 0; k < rounds; k++)
                    good += one_round(c, k) ? 1 : 0;
            });
        for (std::thread &t : threads)
            t.join();
        return good.load();
    };

    // Warm up: every kind of call, and as many threads at once as later.
    for (int k = 0; k < 100; k++)
        one_round(0, k);
    // 8 clients × 10 rounds = 80 rounds that must all pass.
    EXPECT_EQ(concurrent(8, 10), 80);
    // The baseline is taken after the warm-up, so caches and thread stacks that are grown once do
    // not count as growth.
    long before = sim.status_value("VmRSS");

    int passed = 0;
    // 500 rounds of one write and one read make 1000 calls in a row.
    for (int k = 0; k < 500; k++)
        passed += one_round(0, k) ? 1 : 0;
    EXPECT_EQ(passed, 500); // 1,000 calls, one after the other
    // 8 clients × 50 rounds = 400.
    EXPECT_EQ(concurrent(8, 50), 400);
    long after = sim.status_value("VmRSS");

    // A baseline of −1 or 0 means /proc gave no VmRSS, and the comparison would mean nothing.
    ASSERT_GT(before, 0);
    // Allocators under the sanitizers hold freed memory back on purpose;
    // there the leak check at exit (status 0 below) stands in.
    if (!under_sanitizer) {
        // VmRSS is in KiB, so growth must stay under 4096 KiB, which is 4 MiB.
        EXPECT_LT(after - before, 4096)
            << "VmRSS grew from " << before << " to " << after << " KiB";
    }
    EXPECT_EQ(sim.stop(), 0);
}

TEST(Simulator, StopsCleanlyOnSignals)
{
    {
        simulator sim;
        EXPECT_TRUE(answers_version(sim.port()));
        auto started = clock_type::now();
        // SIGTERM must end the simulator with status 0 within 3 s of being sent.
        EXPECT_EQ(sim.stop(SIGTERM), 0);
        EXPECT_LT(clock_type::now() - started, 3s);
        EXPECT_NE(sim.log().find("stopped"), std::string::npos);
    }
    {
        // A request still being received holds the stop back only briefly.
        simulator sim;
        // This connection stays open with only a request line sent.
        int slow = connect_loopback(sim.port());
        // "POST / HTTP/1.1\r\n" is 17 bytes, the request line alone without any header.
        send(slow, "POST / HTTP/1.1\r\n", 17, MSG_NOSIGNAL);
        std::this_thread::sleep_for(100ms); // the request line is read
        auto started = clock_type::now();
        // SIGINT is handled like SIGTERM. The unfinished request does not hold the exit back.
        EXPECT_EQ(sim.stop(SIGINT), 0);
        // (A sanitizer's own work at the exit takes longer.)
        EXPECT_LT(clock_type::now() - started, under_sanitizer ? 4s : 2s);
        close(slow);
        // The log names the unfinished request as dropped because the server was stopping.
        EXPECT_NE(sim.log().find("dropped (server stopping while reading the request head)"),
                  std::string::npos)
            << sim.log();
    }
}

TEST(Simulator, RefusesBadOptionsAndBusyPorts)
{
    // The first simulator holds a port, so a second one started on the same port must fail.
    simulator first;
    ASSERT_GT(first.port(), 0);
    // The command runs through the shell with its output thrown away. The result is the exit code,
    // or −1 when the program did not exit normally.
    auto run = [](std::vector<std::string> args) {
        std::string command = std::string(CORAPI_SIM);
        for (const std::string &a : args)
            command += " " + a;
        command += " >/dev/null 2>&1";
        int status = system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // A busy port is a start failure with status 1. The bad options below give status 2.
    EXPECT_EQ(run({"-p", std::to_string(first.port())}), 1);
    // 70000 is above the highest TCP port, 65535.
    EXPECT_EQ(run({"-p", "70000"}), 2);
    EXPECT_EQ(run({"-t", "nas"}), 2);
    EXPECT_EQ(run({"-x"}), 2);
    // --help ends with status 0.
    EXPECT_EQ(run({"--help"}), 0);
}

// HTTPS: the same calls over TLS, with a certificate made at start or given.
TEST(Simulator, HttpsWithMadeAndGivenCertificates)
{
    // -s makes a certificate at start and serves HTTPS.
    simulator made({"-s"});
    call_settings tls;
    tls.tls = true;
    // Unchecked TLS takes the self-signed certificate.
    reply r = call(made.port(), api("system-get-version"), tls);
    EXPECT_EQ(r.status, "passed") << r.reason;
    EXPECT_NE(r.at({"version"}).find("corapi-sim"), std::string::npos);
    // Plain HTTP on the HTTPS port gets no answer.
    EXPECT_EQ(call(made.port(), api("system-get-version")).reason,
              "HTTP POST - Unable to send the API request(err=0).");

    // The shared CA, the certificates and the keys for the cases below.
    const tls_material &files = tls_files();
    ASSERT_TRUE(files.ok);
    // Giving -C and -k without -s still serves HTTPS, as the TLS call shows.
    simulator given({"-C", files.server_cert, "-k", files.server_key});
    EXPECT_EQ(call(given.port(), api("system-get-version"), tls).status, "passed");
    EXPECT_EQ(made.stop(), 0);
    EXPECT_EQ(given.stop(), 0);

    // A key that is not the certificate's is refused at start.
    simulator mismatched({"-C", files.server_cert, "-k", files.other_key});
    // A port of 0 shows the mismatched simulator never began to listen. It exits with status 1.
    EXPECT_EQ(mismatched.port(), 0);
    EXPECT_EQ(mismatched.wait_exit(10s), 1);
}

// With the check asked for, the server's certificate must lead to a trusted
// authority and name the host; each refusal says why.
TEST(Simulator, CertificateChecksOnRequest)
{
    // Several simulators run at once here, and each case below names the one it calls.
    const tls_material &files = tls_files();
    ASSERT_TRUE(files.ok);
    simulator self_signed({"-s"});
    // The certificate made at start, written out for clients to trust.
    char written_cert[] = "/tmp/corapi-sim-cert-XXXXXX";
    // mkstemp reserves a file name. The descriptor is closed at once, and --cert-out writes the
    // made certificate there.
    close(mkstemp(written_cert));
    simulator self_signed_written({"-s", "--cert-out", written_cert});
    simulator signed_for_localhost({"-C", files.server_cert, "-k", files.server_key});
    simulator signed_for_other({"-C", files.other_cert, "-k", files.other_key});
    // The common start of every certificate refusal below.
    const std::string refused = "Can't connect to host (err=1): the server's certificate was "
                                "refused: ";
    // Each case holds a reference to one of the simulators above, which live until the end of the
    // test.
    struct check_case {
        const simulator &server;
        const char *host;
        // A null ca_file makes the case check against the system store.
        const char *ca_file; // null: the system's store
        std::string reason;  // empty: passed
    } cases[] = {
        {signed_for_localhost, "localhost", files.ca.c_str(), ""},
        {signed_for_localhost, "127.0.0.1", files.ca.c_str(), ""},
        {self_signed_written, "localhost", written_cert, ""},
        {self_signed, "localhost", written_cert,
         refused + "it is self-signed, and not one of the trusted certificates."},
        {self_signed, "127.0.0.1", files.ca.c_str(),
         refused + "it is self-signed, and not one of the trusted certificates."},
        {self_signed, "localhost", nullptr,
         refused + "it is self-signed, and not one of the trusted certificates."},
        {signed_for_other, "localhost", files.ca.c_str(),
         refused + "it is for another host than localhost."},
        {signed_for_localhost, "localhost", files.stranger_ca.c_str(),
         refused + "its issuer is unknown: no trusted authority signed it."},
        {signed_for_localhost, "localhost", "/nonexistent/ca.pem",
         "Can't connect to host (err=10061): the trusted certificates cannot be loaded from "
         "/nonexistent/ca.pem."},
    };
    for (const check_case &c : cases) {
        call_settings s;
        // Every case turns on both TLS and verification.
        s.tls = s.verify = true;
        s.host = c.host;
        s.ca_file = c.ca_file;
        reply r = call(c.server.port(), api("system-get-version"), s);
        // The trace also covers the expectations that follow it, which makes clear which host and
        // store a failure belongs to.
        SCOPED_TRACE(std::string(c.host) + " " + (c.ca_file ? c.ca_file : "system"));
        EXPECT_EQ(r.status, c.reason.empty() ? "passed" : "failed");
        // Reasons are stored escaped, as the writer needs them.
        std::string escaped = c.reason;
        // Stepping by 6 skips the "&apos;" just written. Example: "Can't" becomes "Can&apos;t".
        for (size_t at = 0; (at = escaped.find('\'', at)) != std::string::npos; at += 6)
            escaped.replace(at, 1, "&apos;");
        EXPECT_EQ(r.reason, escaped);
    }
    // A call that fails before it connects says nothing of certificates.
    call_settings no_host;
    // An empty host fails before any TLS starts, so the reason has no certificate part.
    no_host.tls = no_host.verify = true;
    no_host.host = "";
    EXPECT_EQ(call(self_signed.port(), api("system-get-version"), no_host).reason,
              "Can&apos;t connect to host (err=22).");

    // Unchecked, any certificate is taken, as appliances' own are self-signed.
    call_settings unchecked;
    // Without verification, the certificate made for another host is still taken.
    unchecked.tls = true;
    unchecked.host = "localhost";
    EXPECT_EQ(call(signed_for_other.port(), api("system-get-version"), unchecked).status, "passed");
    // The written certificate file is removed only after the last case that reads it.
    unlink(written_cert);
}

TEST(Simulator, AllocationFailureAtEveryStepOfAnHttpsCall)
{
    const tls_material &files = tls_files();
    ASSERT_TRUE(files.ok);
    simulator sim({"-C", files.server_cert, "-k", files.server_key});
    // One handle and one request serve every run of the sweep.
    cx_server_t *server = cx_server_open("localhost", 1, 0);
    cx_server_set_login(server, "root", "secret");
    cx_server_set_transport(server, CX_TRANSPORT_HTTPS);
    cx_server_set_port(server, sim.port());
    cx_server_set_timeout(server, 20);
    // Verification against the test CA is on, so the certificate checks also run under allocation
    // failure.
    cx_server_set_tls_verify(server, files.ca.c_str());
    // cx_server_invoke_elem leaves the request in place, which is why it is freed only after the
    // sweep.
    cx_elem_t *request = api("volume-list-info");
    auto runs = alloc_failure_sweep([&] {
        cx_elem_t *result = cx_server_invoke_elem(server, request);
        // A run passes only when an element came back with status passed.
        bool passed = result && strcmp(stab_get(result->attributes, "status"), "passed") == 0;
        // Even a run where an allocation fails must return a results element rather than null.
        EXPECT_NE(result, nullptr);
        cx_elem_free(result);
        return passed;
    });
    // More than ten runs must count as failing for the sweep to have covered a useful number of
    // steps.
    EXPECT_GT(runs.failing_runs, 10);
    cx_elem_free(request);
    cx_server_close(server);
}

// The receiving machinery for the simulator's own protocols, driven
// directly: whole requests are answered, a request whose time is up is
// answered as such, a crowd makes room by dropping the oldest connection,
// and a stop ends a request still being received.
TEST(Simulator, AcceptorAnswersCrowdsOutAndStops)
{
    // The acceptor logs to stderr, so stderr is redirected into this file and read back at the
    // end.
    char log_name[] = "/tmp/corapi-acceptor-log-XXXXXX";
    int log_fd = mkstemp(log_name);
    ASSERT_GE(log_fd, 0);
    // The original stderr is kept so it can be put back before the log is read.
    int saved_stderr = dup(STDERR_FILENO);
    dup2(log_fd, STDERR_FILENO);

    // A request is one line; the answer names how receiving it ended.
    sim::acceptor::settings settings;
    // Two connections at once, so a third connection crowds out the oldest.
    settings.max_connections = 2;
    // A request that is not whole within 300 ms is served as timed out.
    settings.timeout = 300ms;
    sim::acceptor::protocol p;
    // A request is whole once a newline has arrived.
    p.whole = [](int, const std::string &received) {
        return received.find('\n') != std::string::npos;
    };
    // The answer names how receiving ended and echoes what came in. It is also returned to the
    // acceptor.
    p.serve = [](int fd, int, std::string received, sim::reception after) {
        const char *how = after == sim::reception::open        ? "whole"
                          : after == sim::reception::timed_out ? "timed out"
                          : after == sim::reception::stopping  ? "stopping"
                                                               : "closed";
        std::string answer = std::string(how) + ":" + received;
        send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        return answer;
    };
    // The acceptor is built from these settings and this protocol. start then reports a failure
    // through error.
    sim::acceptor acc(settings, p);
    std::string error;
    ASSERT_TRUE(acc.start(error)) << error;
    int port = atoi(acc.endpoint().c_str() + acc.endpoint().rfind(':') + 1);

    // idle connects first, so it is the oldest connection when the crowd forms.
    int idle = connect_loopback(port);
    int slow = connect_loopback(port);
    // Two bytes without a newline keep slow's request unfinished.
    send(slow, "ab", 2, MSG_NOSIGNAL);
    // The pause lets both connections be taken in before the third arrives.
    std::this_thread::sleep_for(50ms);
    // A third connection crowds out the oldest; its request is answered.
    int caller = connect_loopback(port);
    // caller sends a whole request at once and gets the answer for it.
    send(caller, "hi\n", 3, MSG_NOSIGNAL);
    // caller's request is served as whole.
    EXPECT_EQ(read_all(caller, 2s), "whole:hi\n");
    // idle, the oldest, is closed without an answer to make room.
    EXPECT_EQ(read_all(idle, 2s), "");
    // The slow one's time runs out.
    EXPECT_EQ(read_all(slow, 2s), "timed out:ab");
    // A stop ends the request being received at once.
    int cut = connect_loopback(port);
    // One byte with no newline, so this request is still being received when the stop comes.
    send(cut, "c", 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(50ms);
    // The one connection still receiving is cut.
    EXPECT_EQ(acc.running(), 1u);
    auto started = clock_type::now();
    // stop must return within 1 s, without waiting for the 300 ms timeout to expire.
    acc.stop();
    EXPECT_LT(clock_type::now() - started, 1s);
    // The cut request is served as stopping, with what it had received so far.
    EXPECT_EQ(read_all(cut, 2s), "stopping:c");
    // No connection is left once the stop returns.
    EXPECT_EQ(acc.running(), 0u);
    for (int fd : {idle, slow, caller, cut})
        close(fd);

    // stderr is put back before the file is read, so nothing more is written into it while it is
    // checked.
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
    std::string log = file_text(log_name);
    unlink(log_name);
    close(log_fd);
    // Four lines: one drop of idle and one answer each for caller, slow and cut.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
    for (const char *line : {" dropped (crowded out while receiving the request: 2 connections",
                             " whole:hi \n", " timed out:ab\n", " stopping:c\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

#ifdef REQTOOL
namespace
{

// reqtool's standard output and exit status.
std::pair<std::string, int> run_reqtool(int port, const std::string &operands,
                                        const std::string &options = "")
{
    std::string command = std::string(REQTOOL) + " " + options + " -p " + std::to_string(port) +
                          " 127.0.0.1 " + operands;
    // The output is read through a pipe until reqtool closes it.
    FILE *out = popen(command.c_str(), "r");
    std::string text;
    char buf[4096];
    size_t n;
    while (out && (n = fread(buf, 1, sizeof buf, out)) > 0)
        text.append(buf, n);
    // pclose gives the wait status. A failed popen is reported as −1.
    int status = out ? pclose(out) : -1;
    // An exit status of −1 means reqtool did not exit normally.
    return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

} // namespace

// reqtool -s: the same output over HTTPS as over HTTP, plain and with the
// request shown; with CORVEX_CA_FILE the server's certificate is checked.
TEST(Simulator, HttpsThroughReqtool)
{
    simulator plain;
    simulator tls({"-s"});
    // Each pass compares plain output, and then the output with -x showing the request.
    for (const char *options : {"", "-x"}) {
        auto [over_http, http_status] =
            run_reqtool(plain.port(), "root secret system-get-version", options);
        auto [over_https, https_status] =
            run_reqtool(tls.port(), "root secret system-get-version", std::string("-s ") + options);
        EXPECT_EQ(https_status, 0);
        EXPECT_NE(over_https.find("status=\"passed\""), std::string::npos) << over_https;
        // Drops the first line, "Port used : N", which differs between the two ports.
        auto without_port = [](std::string text) {
            return text.substr(text.find('\n') + 1); // "Port used : N" comes first
        };
        // Apart from the port line, HTTP and HTTPS give the same output.
        EXPECT_EQ(without_port(over_https), without_port(over_http));
    }
    const tls_material &files = tls_files();
    ASSERT_TRUE(files.ok);
    // CORVEX_CA_FILE turns on the check in reqtool. It is unset again right after the run so later
    // runs are unchecked.
    setenv("CORVEX_CA_FILE", files.ca.c_str(), 1);
    std::string refused = run_reqtool(tls.port(), "root secret system-get-version", "-s").first;
    unsetenv("CORVEX_CA_FILE");
    // The made certificate is self-signed, so the check against the test CA refuses it.
    EXPECT_NE(refused.find("reason=\"Can&apos;t connect to host (err=1): the server&apos;s "
                           "certificate was refused: it is self-signed"),
              std::string::npos)
        << refused;
}

TEST(Simulator, ThroughReqtool)
{
    simulator sim;
    // A passing call exits with status 0 and prints the simulator's version.
    auto [version, status] = run_reqtool(sim.port(), "root secret system-get-version");
    EXPECT_EQ(status, 0);
    EXPECT_NE(version.find("status=\"passed\""), std::string::npos) << version;
    EXPECT_NE(version.find("<version>corapi-sim "), std::string::npos) << version;

    auto [denied, denied_status] = run_reqtool(sim.port(), "root wrong system-get-version");
    // A failed API result still exits with status 0. The failure shows only in the output.
    EXPECT_EQ(denied_status, 0);
    EXPECT_NE(denied.find("reason=\"HTTP POST - Authorization failed\" status=\"failed\" "
                          "errno=\"13002\""),
              std::string::npos)
        << denied;

    // Volume creation passes through reqtool just as through the library.
    EXPECT_NE(run_reqtool(sim.port(), "root secret volume-create volume vol0 size 20m")
                  .first.find("status=\"passed\""),
              std::string::npos);
    // Each step of a volume's life shows in the next listing.
    std::string listed = run_reqtool(sim.port(), "root secret volume-list-info").first;
    EXPECT_NE(listed.find("<name>vol0</name>"), std::string::npos) << listed;
    // 20m is 20 × 1048576 = 20971520 bytes.
    EXPECT_NE(listed.find("<size-total>20971520</size-total>"), std::string::npos) << listed;
    std::string resized =
        run_reqtool(sim.port(), "root secret volume-size volume vol0 new-size 40m").first;
    // 40m is 41943040 bytes. The next listing shows the new size.
    EXPECT_NE(resized.find("<volume-size>41943040</volume-size>"), std::string::npos) << resized;
    listed = run_reqtool(sim.port(), "root secret volume-list-info").first;
    EXPECT_NE(listed.find("<size-total>41943040</size-total>"), std::string::npos) << listed;
    EXPECT_NE(run_reqtool(sim.port(), "root secret volume-destroy volume vol0")
                  .first.find("status=\"passed\""),
              std::string::npos);
    listed = run_reqtool(sim.port(), "root secret volume-list-info").first;
    // After the destroy, vol0 no longer appears anywhere in the listing.
    EXPECT_EQ(listed.find("vol0"), std::string::npos) << listed;
    // vol0 is created again so quota-report has a volume to report on.
    run_reqtool(sim.port(), "root secret volume-create volume vol0 size 20m");

    auto [quota, quota_status] = run_reqtool(sim.port(), "root secret quota-report volume vol0");
    EXPECT_EQ(quota_status, 0);
    // The quota's disk-limit equals the volume's size of 20971520.
    EXPECT_NE(quota.find("<disk-limit>20971520</disk-limit>"), std::string::npos) << quota;
    auto [missing, missing_status] =
        run_reqtool(sim.port(), "root secret quota-report volume vol1");
    // A quota report for a missing volume fails with 14002, yet reqtool still exits with status 0.
    EXPECT_EQ(missing_status, 0);
    EXPECT_NE(missing.find("reason=\"Volume vol1 does not exist\" status=\"failed\" "
                           "errno=\"14002\""),
              std::string::npos)
        << missing;
}
#endif
