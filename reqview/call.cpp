// One call from the dialog, and the texts around it.

#include "call.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <memory>

#include <QByteArray>
#include <QXmlStreamReader>

#include "connection.h"
#include "corvex/cx_elem.h"
#include "corvex/cx_explain.h"
#include "corvex/cx_invoke.h"
#include "corvex/cx_server.h"
#include "corvex/cx_xml.h"
#include "vovedi/output.h"
#include "vovedi/pool.h"

namespace
{

// CutErrorText counts this limit in UTF-8 characters, not bytes.
constexpr size_t kErrorCharacters = 255;

bool IsNameStart(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Letters, digits, "-", "_" and ".", starting with a letter or "_": a name
// that can go out as an element without breaking the request.
bool IsElementName(std::string_view text)
{
    // An empty text, or one starting with a digit, "-" or ".", is refused; for example "9ab" fails
    // and "_a.b-1" passes.
    if (text.empty() || !IsNameStart(text[0]))
        return false;
    for (char c : text) {
        if (!IsNameStart(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.')
            return false;
    }
    return true;
}

// These deleters let every early return in OpenServer, RunCall and RequestXml release the handle,
// the tree or the text.
struct ServerCloser {
    void operator()(cx_server_t *server) const { cx_server_close(server); }
};
struct ElemFreer {
    void operator()(cx_elem_t *elem) const { cx_elem_free(elem); }
};
struct TextFreer {
    void operator()(char *text) const { VV_FREE(text); }
};
using ServerPtr = std::unique_ptr<cx_server_t, ServerCloser>;
using ElemPtr = std::unique_ptr<cx_elem_t, ElemFreer>;
using TextPtr = std::unique_ptr<char, TextFreer>;

// The port of a request without one: that of its transport, and for the
// fleet and sentry types their own.
int DefaultPort(const CallRequest &request)
{
    CallRoute route = RouteFor(request.connectionType);
    bool tls = route.transport == CX_TRANSPORT_HTTPS;
    // The server type replaces the port only when the route has a default at all; a sentry over
    // HTTPS gets 4093, and a route whose default is 0 keeps 0.
    if (route.defaultPort && request.serverType == CX_TYPE_FLEET)
        return tls ? 8488 : 8088;
    if (route.defaultPort && request.serverType == CX_TYPE_SENTRY)
        return tls ? 4093 : 4092;
    return route.defaultPort;
}

// The server types by name, in the order of their numbers.
constexpr const char *kServerTypes[] = {"vault", "relay", "sentry", "fleet", "ring"};

// The handle for a request: style, credentials, transport and port.
ServerPtr OpenServer(const CallRequest &request)
{
    // Any setting that fails returns null, and the ServerPtr then closes the half-configured
    // handle.
    ServerPtr server(cx_server_open(request.host.c_str(), 1, 1));
    if (!server)
        return nullptr;
    CallRoute route = RouteFor(request.connectionType);
    cx_server_set_auth_style(server.get(), route.authStyle);
    if (route.sendsLogin &&
        !cx_server_set_login(server.get(), request.user.c_str(), request.password.c_str()))
        return nullptr;
    if (route.transport != CX_TRANSPORT_HTTP &&
        !cx_server_set_transport(server.get(), route.transport))
        return nullptr;
    // Socket mode looks a host name up, as reqtool does.
    if (route.transport == CX_TRANSPORT_QSM && !cx_server_set_resolve_names(server.get(), 1))
        return nullptr;
    // A request port of 0 means the one DefaultPort gives.
    if (!cx_server_set_type(server.get(), request.serverType) ||
        !cx_server_set_port(server.get(), request.port ? request.port : DefaultPort(request)) ||
        !cx_server_set_timeout(server.get(), request.timeoutSeconds) ||
        !cx_server_set_deadline(server.get(), request.deadlineMs) ||
        !cx_server_set_reply_memory(server.get(), kReplyMemory) ||
        !cx_server_set_reply_limit(server.get(), kReplyBytes))
        return nullptr;
    return server;
}

// Drop the line breaks and indentation between child elements, which the
// request reader keeps as the parent's text; false when memory runs out.
bool DropIndentation(cx_elem_t *elem)
{
    // Children are cleaned first so the whole subtree is done before this element's own text is
    // judged; the first failure stops the walk.
    for (cx_elem_t *child = elem->first_child; child; child = child->next_sibling) {
        if (!DropIndentation(child))
            return false;
    }
    const char *text = elem->content;
    // Only blank text (spaces, tabs, line ends) of an element with children is cleared; a leaf
    // keeps even all-blank text, and text with other characters is kept.
    if (!elem->first_child || !text || text[strspn(text, " \t\r\n")] != '\0')
        return true;
    return cx_elem_set_content(elem, "") == 1;
}

// The edited API element, read as reqtool reads one; null with the reason.
ElemPtr RequestFromXml(const std::string &xml, std::string &error)
{
    cx_xml_source_t *source = cx_xml_source_new(xml.c_str());
    cx_xml_state_t *state = source ? cx_xml_request_state_new() : nullptr;
    ElemPtr root;
    if (state) {
        cx_xml_request_parse(state, cx_xml_source_read, source);
        // A parse error wins; the root is taken only from a parse without one.
        if (state->error)
            error = state->error;
        else
            root.reset(cx_xml_take_root(state));
    }
    if (root && !DropIndentation(root.get()))
        root.reset();
    // With no parser message, a null state gives "Out of memory"; any other missing root,
    // including one dropped after DropIndentation, gives the no-element message.
    if (!root && error.empty())
        error = state ? "No element in the request XML" : "Out of memory";
    cx_xml_request_state_free(state);
    cx_xml_source_free(source);
    return root;
}

ElemPtr RequestElement(const CallRequest &request)
{
    // Each parameter becomes a string child named after it, in slot order; if any add fails, the
    // whole element is dropped.
    ElemPtr api(cx_elem_create(request.api.c_str()));
    if (!api)
        return nullptr;
    for (const CallParam &p : request.params) {
        if (!cx_elem_child_add_string(api.get(), p.name.c_str(), p.value.c_str()))
            return nullptr;
    }
    return api;
}

// Values reqtool would read as an array ("{") or an encrypted value ("@")
// when given as an operand; --literal sends them as they are.
bool NeedsLiteral(const CallParam &p)
{
    // Password parameters never count, since their values become placeholders; "{1,2}" and "@x"
    // need --literal, "a{" does not.
    return !p.secret && !p.value.empty() && (p.value[0] == '{' || p.value[0] == '@');
}

// The API and its parameters as reqtool's operands, password parameters as
// placeholders; the values NeedsLiteral picks are left to the options.
std::string CommandOperands(const CallRequest &request)
{
    // Values that NeedsLiteral picks are skipped here because ReqtoolCommand passes them with
    // --literal.
    std::string command = " " + ShellQuote(request.api);
    for (const CallParam &p : request.params) {
        if (!NeedsLiteral(p))
            command += " " + ShellQuote(p.name) + " " +
                       ShellQuote(p.secret ? "<" + p.name + ">" : p.value);
    }
    return command;
}

// Seconds typed into the time-out or deadline field: empty (or blanks) is
// 0, none; else a number of seconds above 0, with a fraction where
// fraction_ok, up to a day.
std::optional<double> ParseSeconds(std::string_view text, bool fraction_ok)
{
    // Blanks are trimmed; an all-blank field means no limit and returns 0 rather than nullopt.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    if (text.empty())
        return 0.0;
    double value = 0, scale = 0;
    for (char c : text) {
        // Only the first "." is accepted, and only when fraction_ok; a second "." or any other
        // character refuses the text. For "1.25": value 1, then scale 0.1 adds 0.2, then scale
        // 0.01 adds 0.05, giving 1.25.
        if (c == '.' && fraction_ok && scale == 0) {
            scale = 1;
        } else if (c >= '0' && c <= '9') {
            if (scale == 0)
                value = value * 10 + (c - '0');
            else
                value += (c - '0') * (scale /= 10);
        } else {
            return std::nullopt;
        }
    }
    // "0" and "0.0" are refused here, as is anything above a day, although an empty field gave 0
    // above.
    if (value <= 0 || value > 86400)
        return std::nullopt;
    return value;
}

// The length in bytes of the UTF-8 character starting with lead (1 for a
// byte that starts none).
size_t CharacterLength(unsigned char lead)
{
    // Any byte below 0xC0, continuation bytes included, counts as a one-byte character.
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

// The code point of the UTF-8 character at text[i] of length n, or -1.
long CodePoint(std::string_view text, size_t i, size_t n)
{
    // A character cut off by the end of the text gives -1, and VisibleEscapes then copies its lead
    // byte alone.
    if (i + n > text.size())
        return -1;
    static constexpr unsigned char lead_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    // The mask keeps the payload bits of a lead byte of length n. For "é" (C3 A9): 0xC3 gives
    // 0x03, then (0x03 << 6) | 0x29 gives 0xE9.
    long c = static_cast<unsigned char>(text[i]) & lead_mask[n];
    for (size_t k = 1; k < n; k++) {
        unsigned char b = static_cast<unsigned char>(text[i + k]);
        // A following byte that is not of the form 10xxxxxx makes the sequence invalid.
        if ((b & 0xC0) != 0x80)
            return -1;
        c = (c << 6) | (b & 0x3F);
    }
    return c;
}

// Control and format characters, and the line and paragraph separators:
// drawn as nothing or as a change of direction or line, so a reply could
// make the text shown differ from what it holds.
bool IsInvisible(long c)
{
    struct Range {
        long first, last;
    };
    // Tab (0x09) and line feed (0x0A) fall outside these ranges and stay as they are; carriage
    // return falls inside and is escaped.
    static constexpr Range ranges[] = {
        {0x00, 0x08},       {0x0B, 0x1F},       {0x7F, 0x9F},       {0xAD, 0xAD},
        {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
        {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
        {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
        {0x110BD, 0x110BD}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}};
    for (const Range &r : ranges) {
        if (c >= r.first && c <= r.last)
            return true;
    }
    return false;
}

// text with every line longer than kShownLineBytes broken into pieces of
// that length (never inside a character), each but the last ending in a
// return mark.
std::string BreakLongLines(std::string text)
{
    static constexpr std::string_view mark = " \u23CE\n";
    std::string broken;
    size_t copied = 0;
    for (size_t line_start = 0; line_start < text.size();) {
        size_t end = std::min(text.find('\n', line_start), text.size());
        // Each pass cuts one piece of at most kShownLineBytes from the current line, moving the
        // cut back off continuation bytes so no character is split. A 10000-byte ASCII line
        // becomes pieces of 4096, 4096 and 1808 bytes.
        while (end - line_start > kShownLineBytes) {
            size_t cut = line_start + kShownLineBytes;
            while (cut > line_start && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
                cut--;
            // The buffer is reserved only once some line needs breaking, sized for the text plus
            // one mark per possible piece.
            if (broken.empty())
                broken.reserve(text.size() + text.size() / kShownLineBytes * mark.size());
            broken.append(text, copied, cut - copied).append(mark);
            copied = line_start = cut;
        }
        // end may equal text.size(); line_start then passes the end and the loop stops.
        line_start = end + 1;
    }
    // copied stays 0 only when no line was broken, so the text is returned untouched without a
    // copy.
    if (copied == 0)
        return text;
    return broken.append(text, copied);
}

// The texts a call in raw trace mode writes to standard output (the request
// document, then the reply's bytes), up to kRawBytes.
void CollectRaw(void *context, int stream, const char *text, size_t length)
{
    auto *raw = static_cast<std::string *>(context);
    // Only standard output is kept, up to kRawBytes in all: the piece that crosses the limit is
    // cut to fit and later pieces are dropped.
    if (stream == VV_OUTPUT_STDOUT && raw->size() < kRawBytes)
        raw->append(text, std::min(length, kRawBytes - raw->size()));
}

// Whether a raw call's failed result only says that the reply went to the
// output instead of being read.
bool RawReplyTaken(cx_elem_t *result, const std::string &raw)
{
    const char *reason = cx_result_failure_text(result);
    // Both the "OUTPUT:" heading in the collected text and one of the library's bypass reasons are
    // required, so that an ordinary failure is not taken for a raw reply.
    return reason && raw.find("\nOUTPUT:\n") != std::string::npos &&
           (strcmp(reason, "debugging bypassed xml parsing") == 0 ||
            strstr(reason, "consumed by debugging code") != nullptr);
}

} // namespace

ResultText::~ResultText()
{
    // Only text from the tracked allocator is freed here; a kept std::string releases itself.
    if (tracked)
        VV_FREE(data);
}

void CallControl::Cancel()
{
    // The flag is set under the same lock Attach takes, so the handle cannot change in between,
    // and Cancelled reports true afterwards.
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    // With no call attached, only the flag is set; the dialog's repeated Cancel reaches the handle
    // once Attach has run.
    if (server_)
        cx_server_cancel(server_);
}

bool CallControl::Cancelled() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
}

void CallControl::Attach(cx_server_s *server)
{
    std::lock_guard<std::mutex> lock(mutex_);
    server_ = server;
}

bool BuildCallRequest(const FunctionTable &table, const FormState &form, CallRequest &request,
                      std::string &error)
{
    // The request is reset first, so a refused form leaves no fields of an earlier request.
    request = CallRequest{};
    std::optional<int> port = ParsePortField(form.port);
    if (!port) {
        error = "Port " + form.port + " is not a number from 1 to 65535";
        return false;
    }
    request.host = form.host;
    request.user = form.user;
    request.password = form.password;
    request.connectionType = form.connectionType;
    request.port = *port;
    // A port of 0 is accepted only where the route has a default port to fall back on.
    if (*port == 0 && RouteFor(form.connectionType).defaultPort == 0) {
        error = form.connectionType + " needs a port";
        return false;
    }
    std::optional<double> timeout = ParseSeconds(form.timeout, false);
    if (!timeout) {
        error = "Time-out " + form.timeout + " is not a whole number of seconds from 1 to 86400";
        return false;
    }
    std::optional<double> deadline = ParseSeconds(form.deadline, true);
    if (!deadline) {
        error = "Deadline " + form.deadline + " is not a number of seconds above 0, up to 86400";
        return false;
    }
    request.raw = form.raw;
    request.serverType = -1;
    // The last matching name wins, and an empty text matches type 0, vault; "fleet" gives 3.
    for (int type = 0; type < 5; type++) {
        if (form.serverType == kServerTypes[type] || (type == 0 && form.serverType.empty()))
            request.serverType = type;
    }
    if (request.serverType < 0) {
        error = "Server type " + form.serverType + " is none of vault, relay, sentry, fleet, ring";
        return false;
    }
    // The time-out has no fraction, so the cast drops nothing; the deadline is rounded to
    // milliseconds, so 1.25 s gives 1250.
    request.timeoutSeconds = static_cast<int>(*timeout);
    request.deadlineMs = static_cast<int64_t>(*deadline * 1000 + 0.5);
    const FunctionEntry *entry = FindFunction(table, form.function);
    if (!entry) {
        // A text matching no entry is sent as a bare API only if it is an element name; otherwise
        // an error is set, and false comes back because api stays empty.
        if (form.function.empty())
            error = "Choose a function to test";
        else if (!IsElementName(form.function))
            error = "No function is named \"" + form.function + "\"";
        else
            request.api = form.function;
        return !request.api.empty();
    }
    request.api = entry->name;
    // Only filled slots become parameters, up to both the entry's input count and the form's slot
    // count, so an empty field is left out rather than sent empty.
    for (int k = 0; k < entry->inputCount && k < kParamSlots; k++) {
        if (!form.values[k].empty())
            request.params.push_back(
                CallParam{entry->params[k].name, form.values[k], entry->params[k].secret != 0});
    }
    return true;
}

std::vector<std::string> MissingRequired(const FunctionTable &table, const FormState &form)
{
    std::vector<std::string> missing;
    const FunctionEntry *entry = FindFunction(table, form.function);
    // The check on entry in the loop condition makes a text naming no function give an empty list.
    for (int k = 0; entry && k < entry->inputCount && k < kParamSlots; k++) {
        if (!entry->params[k].optional && form.values[k].empty())
            missing.emplace_back(entry->params[k].name);
    }
    return missing;
}

CallOutcome RunCall(const CallRequest &request, CallControl *control)
{
    CallOutcome outcome;
    // The time measured includes opening the handle and building the request, not only the
    // exchange.
    auto start = std::chrono::steady_clock::now();
    ServerPtr server = OpenServer(request);
    std::string xml_error;
    // Without a server no element is built; edited request XML, when present, takes the place of
    // the function and its fields.
    ElemPtr api = !server                      ? nullptr
                  : request.requestXml.empty() ? RequestElement(request)
                                               : RequestFromXml(request.requestXml, xml_error);
    // Only an XML reading error is reported here; a failed open or build falls through to the
    // out-of-memory outcome below.
    if (server && !api && !xml_error.empty()) {
        outcome.errorText = CutErrorText("The request XML cannot be read: " + xml_error);
        return outcome;
    }
    ElemPtr result;
    std::string raw;
    if (api && request.raw) {
        // Raw tracing sends the output to CollectRaw, which appends it to raw while the call runs.
        cx_server_set_trace(server.get(), CX_TRACE_RAW);
        cx_server_set_output(server.get(), CollectRaw, &raw);
    }
    if (api) {
        // The handle is attached only around the invoke, so a Cancel outside it just sets the
        // flag.
        if (control)
            control->Attach(server.get());
        result.reset(cx_server_invoke_elem(server.get(), api.get()));
        if (control)
            control->Attach(nullptr);
    }
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result) {
        outcome.errorText = "Out of memory: the call could not be made";
        return outcome;
    }
    // A raw call whose reply went to the output counts as passed, with the collected request and
    // reply as its result.
    if (request.raw && RawReplyTaken(result.get(), raw)) {
        outcome.passed = outcome.raw = true;
        outcome.result = std::make_shared<const ResultText>(std::move(raw));
        outcome.resultBytes = outcome.result->bytes;
        outcome.outputCut = outcome.resultBytes > kShownBytes;
        outcome.outputText = ShownText(std::string_view(outcome.result->data, outcome.resultBytes));
        return outcome;
    }
    const char *reason = cx_result_failure_text(result.get());
    outcome.passed = reason == nullptr;
    // A failure is marked cancelled only if Cancel was called; its reason and explanation are
    // still kept.
    outcome.cancelled = !outcome.passed && control && control->Cancelled();
    if (reason) {
        outcome.errorText = CutErrorText(reason);
        TextPtr explanation(cx_result_explain(server.get(), result.get()));
        if (explanation)
            outcome.explanation = explanation.get();
    }
    // The text is made for failed results as well, so a failure's result element is shown too.
    char *text = cx_elem_to_string(result.get());
    if (!text) {
        outcome.errorText = "Out of memory: the result cannot be shown";
        return outcome;
    }
    // The tree goes before the text is looked at: of a huge result, only
    // one whole copy is kept.
    result.reset();
    // ResultText takes over the tracked allocation and frees it when the last shared owner goes.
    outcome.result = std::make_shared<const ResultText>(text, strlen(text));
    outcome.resultBytes = outcome.result->bytes;
    outcome.outputCut = outcome.resultBytes > kShownBytes;
    outcome.outputText = ShownText(std::string_view(text, outcome.resultBytes));
    return outcome;
}

std::string ShownText(std::string_view result, size_t limit)
{
    if (result.size() > limit) {
        size_t end = limit;
        // This backs off continuation bytes so the cut falls at a character start. For "abcdé…"
        // with limit 5, result[5] is 0xA9, so end becomes 4, giving "abcd".
        while (end > 0 && (static_cast<unsigned char>(result[end]) & 0xC0) == 0x80)
            end--;
        result = result.substr(0, end);
    }
    // Line ends are normalised first, so carriage returns before line feeds are gone before
    // VisibleEscapes would escape them, and the escapes are in place before lines are measured for
    // breaking.
    return BreakLongLines(VisibleEscapes(DisplayCopy(result)));
}

std::string VisibleEscapes(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t n = CharacterLength(static_cast<unsigned char>(text[i]));
        long c = CodePoint(text, i, n);
        if (c >= 0 && IsInvisible(c)) {
            char escape[32];
            snprintf(escape, sizeof escape, "\\u{%04lX}", c);
            shown += escape;
        } else {
            // An invalid sequence goes through one byte at a time.
            shown.append(text.substr(i, c >= 0 ? n : 1));
        }
        i += c >= 0 ? n : 1;
    }
    return shown;
}

std::string CorvexCommand(const CallRequest &request, const std::string &profile,
                          bool profileHasPassword)
{
    CallRoute route = RouteFor(request.connectionType);
    std::string command = "corvex call";
    bool login = route.sendsLogin;
    if (profile.empty()) {
        // This is indexed by the low two bits of the transport; RPC-style routes are named rpc
        // whatever their transport.
        static const char *const transports[] = {"http", "https", "socket", "socket"};
        const char *transport =
            route.authStyle == CX_AUTH_RPC ? "rpc" : transports[route.transport & 3];
        command += " -H " + ShellQuote(request.host);
        if (request.port)
            command += " -p " + std::to_string(request.port);
        command += std::string(" -T ") + transport;
        if (request.serverType)
            command += std::string(" --type ") + kServerTypes[request.serverType];
        if (login && !request.user.empty())
            command += " -u " + ShellQuote(request.user);
        if (route.transport == CX_TRANSPORT_HTTPS)
            command += " --insecure";
    }
    if (request.timeoutSeconds)
        command += " --timeout " + std::to_string(request.timeoutSeconds);
    if (request.deadlineMs) {
        char seconds[32];
        // %g gives the shortest form: 1500 ms becomes 1.5, and 2000 ms becomes 2.
        snprintf(seconds, sizeof seconds, "%g", static_cast<double>(request.deadlineMs) / 1000);
        command += std::string(" --max-time ") + seconds;
    }
    // The prompt is added only when the route sends a login, a password was typed, and the profile
    // does not supply one.
    if (login && !request.password.empty() && !profileHasPassword)
        command += " --password-prompt";
    if (!profile.empty())
        command += " " + ShellQuote(profile);
    command += " " + ShellQuote(request.api);
    for (const CallParam &p : request.params)
        command += " " + ShellQuote(p.name + "=" + (p.secret ? "<" + p.name + ">" : p.value));
    return command;
}

std::string RequestXml(const CallRequest &request)
{
    ElemPtr api = RequestElement(request);
    // The empty string stands for either failure: building the element or turning it into text.
    TextPtr text(api ? cx_elem_to_string(api.get()) : nullptr);
    return text ? std::string(text.get()) : std::string();
}

bool CheckRequestXml(const std::string &text, int &line, std::string &message)
{
    // The reader refuses an empty text and more than one top element too.
    QXmlStreamReader reader(QByteArray::fromStdString(text));
    // Reading stops at the first error, whose line and message are then reported.
    while (!reader.atEnd())
        reader.readNext();
    if (!reader.hasError())
        return true;
    line = static_cast<int>(reader.lineNumber());
    message = reader.errorString().toStdString();
    return false;
}

std::string CutErrorText(std::string_view reason)
{
    size_t characters = 0;
    // This counts character starts and cuts just before the 256th; 300 ASCII bytes give the first
    // 255.
    for (size_t i = 0; i < reason.size(); i++) {
        bool starts_character = (static_cast<unsigned char>(reason[i]) & 0xC0) != 0x80;
        if (starts_character && characters++ == kErrorCharacters)
            return std::string(reason.substr(0, i));
    }
    return std::string(reason);
}

std::string DisplayCopy(std::string_view text)
{
    // The last line's end ends it; it does not start another line.
    if (text.ends_with("\r\n"))
        text.remove_suffix(2);
    else if (text.ends_with('\n'))
        text.remove_suffix(1);
    std::string copy;
    copy.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        // Only a "\r" directly before "\n" is dropped; a lone "\r" is kept, and VisibleEscapes
        // later shows it as an escape.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        copy += text[i];
    }
    return copy;
}

std::string ShellQuote(std::string_view text)
{
    // The empty text is never plain, so it comes out as ''.
    bool plain = !text.empty();
    for (char c : text) {
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-_./:=@,+%").find(c) != std::string_view::npos;
        plain = plain && safe;
    }
    if (plain)
        return std::string(text);
    std::string quoted = "'";
    for (char c : text) {
        // A quote closes the quoted word, adds an escaped quote and reopens it: it's becomes
        // 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string ReqtoolCommand(const CallRequest &request)
{
    CallRoute route = RouteFor(request.connectionType);
    // The password is prompted for only on routes that send a login, and only when one was typed.
    bool prompt = route.sendsLogin && !request.password.empty();
    std::string command = "reqtool";
    if (route.authStyle == CX_AUTH_RPC)
        command += " -r";
    if (route.transport == CX_TRANSPORT_HTTPS)
        command += " -s";
    if (route.transport == CX_TRANSPORT_QSM)
        command += " -Q";
    if (request.port)
        command += " -p " + std::to_string(request.port);
    if (request.serverType)
        command += std::string(" -t ") + kServerTypes[request.serverType];
    if (request.timeoutSeconds)
        command += " -c " + std::to_string(request.timeoutSeconds);
    if (request.deadlineMs) {
        char seconds[32];
        snprintf(seconds, sizeof seconds, "%g", static_cast<double>(request.deadlineMs) / 1000);
        command += std::string(" --max-time ") + seconds;
    }
    if (prompt)
        command += " --password-prompt";
    for (const CallParam &p : request.params) {
        if (NeedsLiteral(p))
            command += " --literal " + ShellQuote(p.name + "=" + p.value);
    }
    command += " " + ShellQuote(request.host);
    // Host and user are positional words; a route without a login sends an empty user word.
    command += " " + ShellQuote(route.sendsLogin ? request.user : "");
    // Without the prompt, an empty word fills the position after the user.
    if (!prompt)
        command += " ''";
    // The API and the parameters not passed with --literal follow the positional words.
    return command + CommandOperands(request);
}
