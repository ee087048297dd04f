// Failures explained in plain words, each against a real server that fails
// that way: loopback servers that misbehave on purpose, and openssl
// s_server for the TLS cases.

#include "corvex/cx_explain.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "alloc_failure.h"
#include "corvex/cx_invoke.h"
#include "fixture_server.h"
#include "tls_peer.h"
#include "vovedi/pool.h"
#include "vovedi/testpoint.h"
#include "vovedi/zthread.h"

namespace
{

// The servers of one case; whichever it needs.
struct peers {
    // Started by `serve`. A case's peers live until the end of its loop iteration, so a server
    // stays up for the whole call and its explanation.
    std::unique_ptr<fixture_server> plain;
    std::unique_ptr<tls_peer> tls;

    // Starts a loopback server that runs the handler for each connection and returns its port. A
    // second call replaces, and so destroys, the first server.
    int serve(fixture_server::handler h)
    {
        plain = std::make_unique<fixture_server>(std::move(h));
        return plain->port();
    }
    // Returns -1 when the openssl peer did not come up, which the loop's ASSERT_GT on the port
    // turns into a stopped case.
    int serve_tls(std::vector<std::string> options)
    {
        tls = std::make_unique<tls_peer>(std::move(options));
        return tls->ready() ? tls->port() : -1;
    }
};

// One failure case. `reason` must be a prefix of the result's failure text, while `explanation`
// may appear anywhere in the explained text. Only the name-not-found case changes the host, and
// only the oversized case changes the reply limit.
struct explain_case {
    const char *what;
    std::function<int(peers &)> start; // the port to call
    bool https;
    std::string reason;      // part of the (unchanged) reason
    std::string explanation; // part of the explanation
    const char *host = "127.0.0.1";
    uint64_t reply_limit = CX_REPLY_LIMIT_DEFAULT;
};

// The operation budget of the calling thread's connections, for cases that
// wait out a time-out without taking the handle's whole second.
class short_deadlines
{
  public:
    // Asks the "deadline" testpoint of modules matching "^shttpc$" to give the value 300 on every
    // hit, but only on the constructing thread. Server threads keep their own waits.
    short_deadlines()
    {
        warm_up_allocator();
        tp_ = testpoint_define("^shttpc$", "deadline", nullptr);
        testpoint_set_every(tp_, 1);
        testpoint_set_thread(tp_, zthread_self());
        testpoint_set_replacement(tp_, 300, nullptr);
        testpoint_enable(1);
    }
    // Turns testpoints off and clears them all, so the next case runs with its normal deadlines.
    ~short_deadlines()
    {
        testpoint_enable(0);
        testpoint_clear();
    }

  private:
    testpoint_t *tp_;
};

// Builds the handle for a case: login admin/secret, which is the user the wrong-password
// explanation names, and a 1 s time-out, which the "within 1 s" explanations quote. HTTPS is set
// only when the case asks for it. The caller must close the handle.
cx_server_t *handle_for(const explain_case &c, int port)
{
    cx_server_t *server = cx_server_open(c.host, 1, 0);
    cx_server_set_login(server, "admin", "secret");
    if (c.https)
        cx_server_set_transport(server, CX_TRANSPORT_HTTPS);
    cx_server_set_port(server, port);
    cx_server_set_timeout(server, 1);
    cx_server_set_reply_limit(server, c.reply_limit);
    return server;
}

// Copies the explanation and frees the library's buffer. A null explanation becomes "(null)", so
// the find checks fail and still print something readable.
std::string explained(const cx_server_t *server, const cx_elem_t *result)
{
    char *text = cx_result_explain(server, result);
    std::string copy = text ? text : "(null)";
    VV_FREE(text);
    return copy;
}

// Takes in up to 2000 bytes of the client's first flight before answering, then closes the
// connection.
void read_then(fixture_conn &c, const std::string &bytes)
{
    c.read_some(2000);
    c.send(bytes);
    c.close();
}

} // namespace

TEST(CxExplain, EachFailureKindIsNamedWithItsRemedy)
{
    // The TLS cases need the certificate files that openssl s_server is started with.
    ASSERT_TRUE(tls_files().ok);
    // Adding the 8 bytes of "<corvex>" makes a 5,120-byte body against a Content-Length of 9,000,
    // which is the "5,120 of 9,000 bytes" the explanation must report.
    std::string filler(5120 - 8, 'x');
    explain_case cases[] = {
        {"refusing", [](peers &) { return tls_peer::free_port(); }, false,
         "Can't connect to host (err=10061).", ": connection refused (is the server running"},
        {"name not found", [](peers &) { return 80; }, false, "Can't connect to host (err=-",
         "the host name nosuchhost.invalid was not found", "nosuchhost.invalid"},
        {"silent", [](peers &p) { return p.serve([](fixture_conn &c) { c.hold_open(); }); }, false,
         "HTTP POST - Timed out", "within 1 s while waiting for the reply's head"},
        {"silent during the handshake",
         [](peers &p) { return p.serve([](fixture_conn &c) { c.hold_open(); }); }, true,
         "Can't connect to host (err=10060).", "within 1 s during the TLS handshake"},
        {"plain HTTP on a TLS port",
         [](peers &p) {
             // Answers the TLS client hello with a plain HTTP 400, as a plain HTTP server would.
             return p.serve(
                 [](fixture_conn &c) { read_then(c, http_reply(400, "Bad Request", "not TLS")); });
         },
         true, "Can't connect to host (err=1).",
         "the server did not answer in TLS (wrong version number). Is this port plain HTTP?"},
        {"garbage instead of a handshake",
         [](peers &p) {
             return p.serve([](fixture_conn &c) {
                 // The explicit length of 27 keeps the embedded zero bytes. Built from the pointer
                 // alone, the string would end at the first zero.
                 read_then(c, std::string("\x15\x07\x00\x00garbage garbage garbage", 27));
             });
         },
         true, "Can't connect to host (err=1).", "did not answer in TLS"},
        {"TLS 1.0 only",
         [](peers &p) {
             // An s_server that allows only TLS 1.0, at the lowest security level so that its
             // ciphers are usable at all.
             return p.serve_tls({"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"});
         },
         true, "Can't connect to host (err=1).",
         "the server accepts none of the versions this kit offers, TLS 1.2 and 1.3; it speaks "
         "only older ones, such as TLS 1.0 (tlsv1 alert protocol version). To reach an old "
         "server, allow TLS 1.0 and 1.1 with CORVEX_TLS_LEGACY=1"},
        {"client certificate demanded, TLS 1.3",
         [](peers &p) {
             // The same client-certificate demand as the next case. Under TLS 1.3 it surfaces as a
             // send failure, under TLS 1.2 as a connect failure, yet both get one explanation.
             return p.serve_tls({"-tls1_3", "-Verify", "1"});
         },
         true, "HTTP POST - Unable to send the API request",
         "asks for a client certificate, which this kit does not send"},
        {"client certificate demanded, TLS 1.2",
         [](peers &p) {
             return p.serve_tls({"-tls1_2", "-Verify", "1"});
         },
         true, "Can't connect to host (err=1).",
         "asks for a client certificate, which this kit does not send"},
        {"wrong password",
         [](peers &p) { return p.serve(answer_with(http_reply(401, "Unauthorized", ""))); }, false,
         "HTTP POST - Authorization failed",
         "refused the login of user admin (401): wrong user or password"},
        {"cut-short body",
         [&filler](peers &p) {
             // The head announces 9000 bytes, but the connection delivers only the 5,120 that
             // follow it.
             return p.serve(
                 answer_with("HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n<corvex>" + filler));
         },
         false, "Parsing error in results", "was cut short after 5,120 of 9,000 bytes"},
        {"a long reply that is not XML",
         [](peers &p) {
             // A 40,000-byte body of '?' characters that is not XML.
             return p.serve(answer_with(http_reply(200, "OK", std::string(40000, '?'))));
         },
         false, "Parsing error in results", "is not the XML this kit expects"},
        {"oversized reply",
         [](peers &p) {
             // A reply of over 500 bytes against the reply limit of 100 that this case sets.
             return p.serve(
                 answer_with(http_reply(200, "OK",
                                        corvex_reply("<results status=\"passed\">" +
                                                     std::string(500, 'y') + "</results>"))));
         },
         false, "The reply is larger than the limit of 100 bytes.",
         "is larger than the limit of 100 bytes", "127.0.0.1", 100},
    };
    for (const explain_case &c : cases) {
        SCOPED_TRACE(c.what);
        peers p;
        // A port of 0 or less means the case's server failed to start.
        int port = c.start(p);
        ASSERT_GT(port, 0);
        cx_server_t *server = handle_for(c, port);
        cx_elem_t *api = cx_elem_create("system-get-version");
        cx_elem_t *result;
        {
            // Only the "silent" cases need shortened deadlines. The block ends right after the
            // invoke, so the testpoint is cleared before the explanation is built.
            std::unique_ptr<short_deadlines> quick;
            if (std::string(c.what).starts_with("silent"))
                quick = std::make_unique<short_deadlines>();
            result = cx_server_invoke_elem(server, api);
        }
        ASSERT_NE(result, nullptr);
        std::string text = explained(server, result);
        EXPECT_NE(text.find(c.explanation), std::string::npos) << text;
        // The explanation must name the endpoint as host:port. The name-not-found case is exempt,
        // because its host never resolved.
        std::string where = std::string(c.host) + ":" + std::to_string(port);
        if (std::string(c.what) != "name not found") {
            EXPECT_NE(text.find(where), std::string::npos) << text;
        }
        const char *reason = cx_result_failure_text(result);
        // A null failure text is searched as an empty string, so the prefix check fails unless the
        // expected reason is empty.
        EXPECT_EQ(std::string(reason ? reason : "").find(c.reason), 0u) << reason;
        cx_elem_free(result);
        cx_elem_free(api);
        cx_server_close(server);
    }
}

// A passed result, or none, has nothing to explain; memory running out at
// any allocation of an explanation gives null, with nothing left behind.
TEST(CxExplain, RefusesWhatItCannotExplainAndSurvivesNoMemory)
{
    cx_server_t *server = cx_server_open("127.0.0.1", 1, 0);
    // A passed result, with no reason and -1 as its error number.
    cx_elem_t *passed = cx_results_new("passed", nullptr, -1);
    // Cleared here so that the EINVAL check sees only what the explain call set.
    errno = 0;
    EXPECT_EQ(cx_result_explain(server, passed), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // A null result or a null handle also gives null.
    EXPECT_EQ(cx_result_explain(server, nullptr), nullptr);
    EXPECT_EQ(cx_result_explain(nullptr, passed), nullptr);

    // Socket mode names its socket error in the reason; its port is its own.
    cx_server_set_transport(server, CX_TRANSPORT_QSM);
    // In socket mode the explanation names only the host, not the handle's port.
    cx_elem_t *refused = cx_results_new("failed", "QSM - Can't connect to host (10061)", 13055);
    EXPECT_EQ(explained(server, refused), "cannot connect to 127.0.0.1: connection refused (is the "
                                          "server running, and is this its port?)");
    cx_elem_free(refused);
    cx_server_set_port(server, 80);

    // An unknown reason holding '&'. The expected text shows the reason quoted as given, with no
    // escaping.
    cx_elem_t *failed = cx_results_new("failed", "Something odd & new", 13001);
    std::string text = explained(server, failed);
    EXPECT_EQ(text, "the call to 127.0.0.1:80 failed: Something odd & new");
    warm_up_allocator();
    // The lambda reports whether an explanation came back, and frees it either way.
    alloc_failure_sweep([&] {
        char *t = cx_result_explain(server, failed);
        VV_FREE(t);
        return t != nullptr;
    });
    cx_elem_free(failed);
    cx_elem_free(passed);
    cx_server_close(server);
}

namespace
{

// The SHA-256 of a certificate's public key (DER SubjectPublicKeyInfo), as
// the openssl command computes it.
std::string key_digest(const std::string &cert)
{
    // Extracts the certificate's public key, converts it to DER and hashes it. sha256sum prints
    // the hex digest first, which fscanf then reads.
    std::string command = "openssl x509 -in " + cert +
                          " -pubkey -noout | openssl pkey -pubin -outform DER | sha256sum";
    FILE *p = popen(command.c_str(), "r");
    // Stays empty when popen or fscanf fails, and the size check of 64 then stops the test.
    char hex[65] = "";
    // %64s takes at most 64 characters, leaving room in the 65-byte buffer for the terminator.
    if (p && fscanf(p, "%64s", hex) != 1)
        hex[0] = '\0';
    if (p)
        pclose(p);
    return hex;
}

// One HTTPS call of the handle to the peer, which answers "passed".
cx_elem_t *call_answered(cx_server_t *server, tls_peer &peer)
{
    cx_elem_t *api = cx_elem_create("system-get-version");
    cx_elem_t *result = nullptr;
    // The call runs on its own thread, because this thread has to drive the peer: it waits up to
    // 5000 for the request's closing tag, and only then sends a passed reply.
    std::thread call([&] { result = cx_server_invoke_elem(server, api); });
    // If the request never arrives, for example after a refused handshake, nothing is sent and the
    // call fails on its own.
    if (peer.read_until("</corvex>", 5000).find("</corvex>") != std::string::npos)
        peer.send(http_reply(200, "OK", corvex_reply("<results status=\"passed\"/>")));
    // Joined before the API element is freed, because the thread still uses it.
    call.join();
    cx_elem_free(api);
    return result;
}

std::string status_of(const cx_elem_t *result)
{
    // A null result reads as "(none)", so a failed comparison prints something instead of
    // dereferencing null.
    return result ? stab_get(result->attributes, "status") : "(none)";
}

} // namespace

// A pinned key lets exactly that server in, whatever its chain; another
// key is refused as a changed key. The legacy opt-in reaches a server that
// speaks only TLS 1.0.
TEST(CxExplain, PinnedKeysAndTheLegacyOptIn)
{
    const tls_material &files = tls_files();
    ASSERT_TRUE(files.ok);
    std::string ours = key_digest(files.server_cert), other = key_digest(files.other_cert);
    ASSERT_EQ(ours.size(), 64u);
    ASSERT_NE(ours, other);
    // Puts a colon between hex pairs, as in "a1b2" becoming "a1:b2". Both spellings of our key
    // must pass.
    std::string with_colons;
    for (size_t i = 0; i < ours.size(); i += 2)
        with_colons += (i ? ":" : "") + ours.substr(i, 2);

    struct pin_case {
        std::string pin;
        const char *status;
    } cases[] = {{ours, "passed"}, {with_colons, "passed"}, {other, "failed"}};
    for (const pin_case &c : cases) {
        SCOPED_TRACE(c.pin);
        tls_peer peer;
        ASSERT_TRUE(peer.ready());
        // Used only to feed handle_for: HTTPS, with the default host and reply limit.
        explain_case how{"pinned", nullptr, true, "", ""};
        cx_server_t *server = handle_for(how, peer.port());
        // A chain that would be refused: the pin is checked instead.
        ASSERT_EQ(cx_server_set_tls_verify(server, files.stranger_ca.c_str()), 1);
        ASSERT_EQ(cx_server_set_pinned_key(server, c.pin.c_str()), 1);
        cx_elem_t *result = call_answered(server, peer);
        EXPECT_EQ(status_of(result), c.status);
        if (std::string(c.status) == "failed") {
            std::string text = explained(server, result);
            EXPECT_NE(text.find("presents another key than the pinned one"), std::string::npos)
                << text;
            EXPECT_STREQ(cx_result_failure_text(result),
                         "Can't connect to host (err=1): the server's key has changed: it is not "
                         "the pinned one.");
        }
        cx_elem_free(result);
        cx_server_close(server);
    }

    // Each bad pin is refused with 0 and EINVAL: an empty pin, an odd count of hex digits, non-hex
    // digits, and a pin two digits too long. errno is cleared before each try.
    cx_server_t *server = cx_server_open("127.0.0.1", 1, 0);
    std::string too_long = ours + "00";
    for (const char *bad : {"", "abc", "zz", too_long.c_str()}) {
        errno = 0;
        EXPECT_EQ(cx_server_set_pinned_key(server, bad), 0) << bad;
        EXPECT_EQ(errno, EINVAL);
    }
    // A null pin is accepted and removes any pin.
    EXPECT_EQ(cx_server_set_pinned_key(server, nullptr), 1);
    EXPECT_EQ(server->key_pinned, 0);
    cx_server_close(server);

    // The same TLS 1.0-only server that the explain test expects to fail. Here the legacy opt-in
    // reaches it.
    tls_peer old({"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"});
    ASSERT_TRUE(old.ready());
    explain_case how{"legacy", nullptr, true, "", ""};
    server = handle_for(how, old.port());
    ASSERT_EQ(cx_server_set_tls_legacy(server, 1), 1);
    cx_elem_t *result = call_answered(server, old);
    EXPECT_EQ(status_of(result), "passed");
    cx_elem_free(result);
    cx_server_close(server);
}
