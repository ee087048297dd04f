// One "Test Function" call: the request built from what the dialog shows,
// the call itself through the client library, the texts shown afterwards,
// and the reqtool command line that makes the same call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "function_table.h"

struct cx_server_s;

// The texts of the dialog's controls when the button is pressed.
struct FormState {
    std::string host;
    std::string user;
    std::string password;
    std::string connectionType;
    std::string port;
    std::string timeout;    // seconds each wait may take; empty for none
    std::string deadline;   // seconds the whole call may take; empty for none
    bool raw = false;       // the raw reply is asked for
    std::string serverType; // vault (or empty), relay, sentry, fleet or ring
    std::string function;   // the chosen item or the typed text of the function box
    std::array<std::string, kParamSlots> values;
};

struct CallParam {
    std::string name;
    std::string value;
    bool secret = false; // carries a password
};

struct CallRequest {
    std::string host;
    std::string user;
    std::string password;
    std::string connectionType;
    int port = 0;           // 0: the connection type's default
    int timeoutSeconds = 0; // each wait of the call; 0: none
    int64_t deadlineMs = 0; // the whole call; 0: none
    bool raw = false;       // show the request and the reply's bytes as they travel, unparsed
    std::string requestXml; // the API element as edited XML, sent instead of api and params
    int serverType = 0;     // CX_TYPE_*: the endpoint, and the default ports of its type
    std::string api;
    std::vector<CallParam> params; // the filled fields, in slot order
};

// The request for a form: the function's entry names the API and its slots
// the parameters, one per non-empty field, sent as typed. A text that
// matches no entry is sent as an API of that name without parameters when
// it is a valid element name. Returns false with a message for the error
// box for an empty or invalid function text, a bad port, time-out,
// deadline or server type.
bool BuildCallRequest(const FunctionTable &table, const FormState &form, CallRequest &request,
                      std::string &error);

// The whole text of a result, as the library wrote it: the one copy of a
// result that may be very large, kept for saving it to a file.
struct ResultText {
    // A text of the tracked allocator, released with it.
    ResultText(char *text, size_t size) : data(text), bytes(size), tracked(true) {}
    explicit ResultText(std::string text)
        : kept(std::move(text)), data(kept.data()), bytes(kept.size()), tracked(false)
    {
    }
    ~ResultText();
    ResultText(const ResultText &) = delete;
    ResultText &operator=(const ResultText &) = delete;
    std::string kept;
    char *data;
    size_t bytes;
    bool tracked;
};

// The names of the required inputs of the form's function whose fields are
// empty, in slot order (none for a text that names no function).
std::vector<std::string> MissingRequired(const FunctionTable &table, const FormState &form);

struct CallOutcome {
    bool passed = false;
    bool cancelled = false;  // stopped by CallControl::Cancel
    std::string errorText;   // the failure reason, cut to 255 characters; empty when passed
    std::string explanation; // what the failure means and what to do, in plain words
    std::string outputText;  // the start of the result as the output box shows it
    bool outputCut = false;  // outputText holds only the first kShownBytes of the result
    bool raw = false;        // outputText is the request and the raw reply
    std::shared_ptr<const ResultText> result; // the whole result text
    double seconds = 0;                       // how long the call took
    size_t resultBytes = 0;                   // size of the result element's text
};

// How much of a result the output box shows: more would keep the window
// busy for long and take memory for nothing a person reads.
constexpr size_t kShownBytes = 2u << 20;

// The most of a raw reply kept.
constexpr size_t kRawBytes = 64u << 20;

// The most memory the element tree of one reply may take, and the most
// bytes of reply: a reply that never ends stops there, well below what
// would run the machine out of memory.
constexpr uint64_t kReplyMemory = 384ull << 20;
constexpr uint64_t kReplyBytes = 512ull << 20;

// Lines of the output box longer than this are shown in pieces, each but
// the last ending in a return mark: a text box draws a line of megabytes
// slowly and garbled.
constexpr size_t kShownLineBytes = 4096;

// Stops a call that RunCall makes on another thread. Cancel may come at
// any time and from any thread, before, during or after the call; the
// dialog repeats it until the call ends, since a cancel that comes just
// before the library marks the call in progress has no effect.
class CallControl
{
  public:
    void Cancel();
    bool Cancelled() const;

    // Used by RunCall: the handle of the call in progress, or null.
    void Attach(cx_server_s *server);

  private:
    mutable std::mutex mutex_;
    cx_server_s *server_ = nullptr;
    bool cancelled_ = false;
};

// Perform the call with a fresh server handle and release everything it
// took. Safe to run on any thread; every failure comes back as an outcome.
// control, when given, may stop it.
CallOutcome RunCall(const CallRequest &request, CallControl *control = nullptr);

// The output box's text for the start of a result: DisplayCopy of at most
// limit bytes (never cut inside a character) with every invisible or
// direction-changing character made visible as an escape, and lines
// longer than kShownLineBytes broken into pieces.
std::string ShownText(std::string_view result, size_t limit = kShownBytes);

// text with Unicode format and control characters (other than tab and line
// feed) written as visible escapes, "\u{202E}", so that they are shown and
// never applied: no right-to-left override reorders the XML shown.
std::string VisibleEscapes(std::string_view text);

// The API element of a request as indented XML, for editing before it is
// sent; empty when memory runs out.
std::string RequestXml(const CallRequest &request);

// Whether text is one well-formed XML element; else the line (from 1) and
// the parser's message.
bool CheckRequestXml(const std::string &text, int &line, std::string &message);

// The first 255 characters of a failure reason (UTF-8 characters, never
// cut inside one).
std::string CutErrorText(std::string_view reason);

// The result text as the output box shows it: one line per line of text,
// whether the lines end in "\n" or "\r\n"; the last line's end is dropped.
std::string DisplayCopy(std::string_view text);

// The reqtool command line for the same call, every word quoted for a POSIX
// shell: the password is asked for on the terminal (--password-prompt) and
// every password parameter is left as a placeholder ("<name>"). Values
// reqtool would read as arrays or encrypted values ("{", "@") are passed
// with --literal; the time-out and deadline go along.
std::string ReqtoolCommand(const CallRequest &request);

// The corvex command line for the same call. With profile (a server of
// servers.ini whose host the form still names), the profile gives the
// connection and its password source; otherwise host, port, transport and
// user are given, the password is asked for on the terminal, and HTTPS goes
// without a certificate check, as the window's calls do. Password
// parameters are placeholders ("<name>").
std::string CorvexCommand(const CallRequest &request, const std::string &profile = "",
                          bool profileHasPassword = false);

// text quoted for a POSIX shell when it needs quoting.
std::string ShellQuote(std::string_view text);
