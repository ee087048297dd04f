// reqview's logic without a display: connection rules and settings, the
// request built from the form, the texts shown and copied, the history
// file and the XML colouring spans.

#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

#include <fstream>
#include <sstream>

#include "call.h"
#include "connection.h"
#include "corvex/cx_server.h"
#include "history.h"
#include "result_views.h"
#include "saved_calls.h"
#include "xml_spans.h"

namespace
{

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Builds the function table once, on first use, and every test shares it through the
// lambda-initialised static. The table is cleared and then loaded. The pointer is never freed, so
// the table lives until the process exits.
const FunctionTable &table()
{
    static FunctionTable *t = [] {
        auto *loaded = new FunctionTable;
        ClearFunctionTable(*loaded);
        LoadFunctionTable(*loaded);
        return loaded;
    }();
    return *t;
}

// Fills the connection fields with fixed values (host storage1, user admin, password s3cret,
// HTTP), so each test sets only the function and the parameter slots. Slots that are not given
// stay empty strings, and BuildCallRequest leaves those parameters out.
FormState form(const std::string &function, std::array<std::string, kParamSlots> values = {})
{
    FormState f;
    f.host = "storage1";
    f.user = "admin";
    f.password = "s3cret";
    f.connectionType = "HTTP";
    f.function = function;
    f.values = values;
    return f;
}

// Flattens the built parameters into "name=value;" text and marks secret ones with "(secret)", so
// one comparison checks names, values, order and secret flags together. For example, a secret
// password p1 gives "password=p1(secret);".
std::string params_of(const CallRequest &r)
{
    std::string text;
    for (const CallParam &p : r.params)
        text += p.name + "=" + p.value + (p.secret ? "(secret)" : "") + ";";
    return text;
}

} // namespace

TEST(ReqviewLogic, ConnectionTypesPortsAndSettings)
{
    // Type names must match exactly, including case: "http" and the empty text turn credentials
    // off, while the three listed types turn them on.
    for (auto [text, enabled] : {std::pair{"HTTP", true},
                                 {"HTTPS", true},
                                 {"DCE/RPC", false},
                                 {"Socket mode", true},
                                 {"http", false},
                                 {"", false}})
        EXPECT_EQ(CredentialsEnabledFor(text), enabled) << text;
    struct route_case {
        const char *type;
        int style, transport, port;
        bool login;
    };
    // Unknown or wrongly cased types such as "dce/rpc" and "Web" fall back to the HTTP login route
    // on port 80. Only the exact "DCE/RPC" sends no login, and Socket mode has default port 0.
    for (const route_case &c : {route_case{"HTTP", CX_AUTH_LOGIN, CX_TRANSPORT_HTTP, 80, true},
                                {"HTTPS", CX_AUTH_LOGIN, CX_TRANSPORT_HTTPS, 443, true},
                                {"DCE/RPC", CX_AUTH_RPC, CX_TRANSPORT_HTTP, 80, false},
                                {"Socket mode", CX_AUTH_QSM, CX_TRANSPORT_QSM, 0, true},
                                {"dce/rpc", CX_AUTH_LOGIN, CX_TRANSPORT_HTTP, 80, true},
                                {"Web", CX_AUTH_LOGIN, CX_TRANSPORT_HTTP, 80, true}}) {
        CallRoute r = RouteFor(c.type);
        EXPECT_EQ(r.authStyle, c.style) << c.type;
        EXPECT_EQ(r.transport, c.transport) << c.type;
        EXPECT_EQ(r.defaultPort, c.port) << c.type;
        EXPECT_EQ(r.sendsLogin, c.login) << c.type;
    }
    // A blank or spaces-only field gives 0, meaning no port was typed. Surrounding spaces are
    // trimmed, and any whole number from 1 to 65535 is accepted.
    for (auto [text, port] :
         {std::pair{"", 0}, {"  ", 0}, {"8080", 8080}, {" 443 ", 443}, {"65535", 65535}, {"1", 1}})
        EXPECT_EQ(ParsePortField(text), port) << text;
    // Zero, values above 65535, signs, hex, trailing letters and inner spaces give no value at
    // all. That is an empty optional, which differs from the 0 of a blank field.
    for (const char *bad : {"0", "65536", "99999999", "-1", "80a", "0x50", "8 0"})
        EXPECT_FALSE(ParsePortField(bad).has_value()) << bad;

    QTemporaryDir dir;
    QString path = dir.filePath("reqview.ini");
    {
        QSettings settings(path, QSettings::IniFormat);
        // A settings file that does not exist yet reads back as all-empty fields rather than
        // failing.
        ConnSettings none = ReadConnSettings(settings);
        EXPECT_TRUE(none.host.empty() && none.user.empty() && none.connectionType.empty() &&
                    none.port.empty());
        // An empty port is still written, as a bare "port=" key under the conndata group. The keys
        // are vaultname, username and conntype, not the field names.
        EXPECT_TRUE(WriteConnSettings(settings, {"storage1", "admin", "My type", ""}));
    }
    std::string text = read_file(path.toStdString());
    EXPECT_NE(text.find("[conndata]"), std::string::npos) << text;
    for (const char *line : {"vaultname=storage1", "username=admin", "conntype=My type", "port="})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in " << text;
    // A second QSettings on the same file reads the values back, including a connection type that
    // contains a space.
    QSettings settings(path, QSettings::IniFormat);
    ConnSettings back = ReadConnSettings(settings);
    EXPECT_EQ(back.host, "storage1");
    EXPECT_EQ(back.connectionType, "My type");
}

TEST(ReqviewLogic, RequestFromTheForm)
{
    CallRequest r;
    std::string error;
    // With the port field blank, the request carries port 0, and a function with no inputs yields
    // no parameters.
    ASSERT_TRUE(BuildCallRequest(table(), form("system-get-version"), r, error));
    EXPECT_EQ(r.api, "system-get-version");
    EXPECT_TRUE(r.params.empty());
    EXPECT_EQ(r.port, 0);

    // Empty fields are omitted; spaces are sent as typed; field 2 alone sends slot 2.
    ASSERT_TRUE(
        BuildCallRequest(table(), form("file-write-file", {"", "  ", "", "/vol/v/a"}), r, error));
    // Slots map to the API's inputs by position: slot 2 ("  ") is sent as offset with its spaces,
    // and slot 4 as path. Empty slots 1 and 3 produce nothing.
    EXPECT_EQ(params_of(r), "offset=  ;path=/vol/v/a;");
    ASSERT_TRUE(BuildCallRequest(table(), form("volume-size", {"", "vol0"}), r, error));
    // Slot 1 is empty and slot 2 holds vol0, so volume-size sends only volume; the position, not
    // the first filled slot, decides the name.
    EXPECT_EQ(params_of(r), "volume=vol0;");
    // Password inputs are marked; values beyond an API's inputs are not read.
    ASSERT_TRUE(BuildCallRequest(table(), form("user-set-password", {"x", "p1", "admin", "extra"}),
                                 r, error));
    // The fourth value "extra" is dropped because user-set-password has three inputs, and both
    // password inputs carry the secret flag.
    EXPECT_EQ(params_of(r), "old-password=x(secret);password=p1(secret);user-name=admin;");
    std::array<std::string, kParamSlots> all;
    all.fill("v");
    ASSERT_TRUE(BuildCallRequest(table(), form("auth-directory-set-config", all), r, error));
    // Filling every slot still gives exactly eight parameters for this API.
    EXPECT_EQ(r.params.size(), 8u);

    // A text that matches no entry: sent by name when it can be an element name.
    ASSERT_TRUE(BuildCallRequest(table(), form("system-get-future", {"x"}), r, error));
    // An unknown but well-formed name is sent as the API, and the "x" in slot 1 is ignored because
    // no inputs are known for it.
    EXPECT_EQ(r.api, "system-get-future");
    EXPECT_TRUE(r.params.empty());
    // An empty name, and names that cannot be element names (with a space or '<'), fail with the
    // exact messages, which quote the name as typed.
    for (auto [text, message] : {std::pair{"", "Choose a function to test"},
                                 {"volume list", "No function is named \"volume list\""},
                                 {"a<b", "No function is named \"a<b\""}}) {
        EXPECT_FALSE(BuildCallRequest(table(), form(text), r, error)) << text;
        EXPECT_EQ(error, message);
    }
    FormState bad_port = form("system-get-version");
    bad_port.port = "80000";
    // A port outside 1..65535 fails the whole build, and the message repeats the typed text.
    EXPECT_FALSE(BuildCallRequest(table(), bad_port, r, error));
    EXPECT_EQ(error, "Port 80000 is not a number from 1 to 65535");

    // The server type of a profile goes along, in both copied commands.
    FormState typed = form("system-get-version");
    // The name "fleet" maps to CX_TYPE_FLEET and adds "-t fleet" to ReqtoolCommand and "--type
    // fleet" to CorvexCommand.
    typed.serverType = "fleet";
    ASSERT_TRUE(BuildCallRequest(table(), typed, r, error));
    EXPECT_EQ(r.serverType, CX_TYPE_FLEET);
    EXPECT_EQ(ReqtoolCommand(r),
              "reqtool -t fleet --password-prompt storage1 admin system-get-version");
    EXPECT_EQ(CorvexCommand(r), "corvex call -H storage1 -T http --type fleet -u admin "
                                "--password-prompt system-get-version");
    // A name outside the accepted list fails, and the message lists the five accepted names.
    typed.serverType = "disk";
    EXPECT_FALSE(BuildCallRequest(table(), typed, r, error));
    EXPECT_EQ(error, "Server type disk is none of vault, relay, sentry, fleet, ring");

    // Time-out in whole seconds, deadline with decimals; empty means none.
    struct limit_case {
        const char *timeout, *deadline;
        int seconds;
        int64_t ms;
        const char *error;
    };
    // The time-out must be whole seconds from 1 to 86400, with spaces trimmed. The deadline is
    // decimal seconds above 0 and up to 86400, stored in milliseconds: 0.25 becomes 250 and 90
    // becomes 90000. Blank or space-only fields give 0 for both.
    for (const limit_case &c :
         {limit_case{"", " ", 0, 0, ""},
          {"30", "0.25", 30, 250, ""},
          {" 5 ", "90", 5, 90000, ""},
          {"1.5", "", 0, 0, "Time-out 1.5 is not a whole number of seconds from 1 to 86400"},
          {"0", "", 0, 0, "Time-out 0 is not a whole number of seconds from 1 to 86400"},
          {"", "0", 0, 0, "Deadline 0 is not a number of seconds above 0, up to 86400"},
          {"", "1..2", 0, 0, "Deadline 1..2 is not a number of seconds above 0, up to 86400"},
          {"", "99999", 0, 0, "Deadline 99999 is not a number of seconds above 0, up to 86400"}}) {
        FormState f = form("system-get-version");
        f.timeout = c.timeout;
        f.deadline = c.deadline;
        // The same error string is reused on each pass, so clearing it stops a message left from
        // an earlier case from being compared here.
        error.clear();
        // The build is expected to succeed exactly when the case's error text is empty.
        EXPECT_EQ(BuildCallRequest(table(), f, r, error), *c.error == 0) << c.timeout << c.deadline;
        EXPECT_EQ(error, c.error);
        if (*c.error == 0) {
            EXPECT_EQ(r.timeoutSeconds, c.seconds);
            EXPECT_EQ(r.deadlineMs, c.ms);
        }
    }
}

TEST(ReqviewLogic, TextsShownAndCopied)
{
    // 300 ASCII bytes are cut to 255 bytes, and text shorter than the limit is returned unchanged.
    EXPECT_EQ(CutErrorText(std::string(300, 'r')), std::string(255, 'r'));
    EXPECT_EQ(CutErrorText("short"), "short");
    std::string accents;
    for (int i = 0; i < 300; i++)
        accents += "\xc3\xa9"; // e with acute accent, two bytes
    // With two-byte characters the cut keeps 510 bytes, which is 255 characters. The limit
    // therefore counts characters, not bytes, and never ends inside a character.
    EXPECT_EQ(CutErrorText(accents), accents.substr(0, 510));
    // DisplayCopy keeps tabs, turns CRLF into LF and drops the final line break, so "<a/>\r\n"
    // becomes "<a/>".
    EXPECT_EQ(DisplayCopy("<a>\n\t<b/>\r\n</a>\n"), "<a>\n\t<b/>\n</a>");
    EXPECT_EQ(DisplayCopy("<a/>\r\n"), "<a/>");
    EXPECT_EQ(DisplayCopy("one line"), "one line");

    // Invisible and direction-changing characters shown as escapes, never
    // applied; a cut never splits a character; broken UTF-8 passes as it is.
    for (auto [raw, shown] : {std::pair{"</ref\u202e>", "</ref\\u{202E}>"},
                              {"a\u2028b\u2029c", "a\\u{2028}b\\u{2029}c"},
                              {"x\u200by\ufeff\u00ad", "x\\u{200B}y\\u{FEFF}\\u{00AD}"},
                              {"nul\x01\x1b[31m\r", "nul\\u{0001}\\u{001B}[31m\\u{000D}"},
                              {"\t<a>\u00e9\u05d0</a>\n", "\t<a>\u00e9\u05d0</a>\n"},
                              {"bad\xff\xc3", "bad\xff\xc3"}})
        EXPECT_EQ(VisibleEscapes(raw), shown) << raw;
    // The second argument is a byte budget of 6. "<a>" plus one é makes 5 bytes, and a second é
    // would make 7, so the cut stops before it rather than splitting the character.
    EXPECT_EQ(ShownText("<a>\u00e9\u00e9</a>\n", 6), "<a>\u00e9");
    // Without a budget, ShownText both normalises line ends (CRLF to LF, final break dropped) and
    // escapes the direction override.
    EXPECT_EQ(ShownText("<a>\r\n\u202e</a>\r\n"), "<a>\n\\u{202E}</a>");
    // A line of 10,000 characters shows as three pieces, the others as they are.
    std::string long_line = "<a>\n" + std::string(kShownLineBytes * 2 + 1808, 'x') + "\n</a>";
    std::string shown = ShownText(long_line);
    EXPECT_EQ(shown, "<a>\n" + std::string(kShownLineBytes, 'x') + " \u23CE\n" +
                         std::string(kShownLineBytes, 'x') + " \u23CE\n" + std::string(1808, 'x') +
                         "\n</a>");

    struct copy_case {
        std::string type, port, timeout, deadline, password;
        std::string function;
        std::array<std::string, kParamSlots> values;
        std::string command;
    };
    // HTTPS adds -s, and a typed port adds -p. Values with spaces or quotes are single-quoted, and
    // an embedded quote becomes '\''. DCE/RPC uses -r with two empty quoted credentials. Secret
    // values appear only as '<password>', and the login password always becomes --password-prompt.
    // Values with braces or a leading @ go through --literal data=..., quoted when the shell would
    // expand them, while "a<b&c" stays an ordinary quoted parameter. Time-out and deadline give -c
    // and --max-time, and with no password an empty '' takes its place.
    const std::vector<copy_case> cases{
        {"HTTP",
         "",
         "",
         "",
         "s3cret",
         "system-get-version",
         {},
         "reqtool --password-prompt storage1 admin system-get-version"},
        {"HTTPS",
         "8443",
         "",
         "",
         "s3cret",
         "volume-create",
         {"20g", "vol 0"},
         "reqtool -s -p 8443 --password-prompt storage1 admin volume-create size 20g volume 'vol "
         "0'"},
        {"DCE/RPC",
         "",
         "",
         "",
         "s3cret",
         "quota-report",
         {"it's"},
         "reqtool -r storage1 '' '' quota-report volume 'it'\\''s'"},
        {"HTTP",
         "",
         "",
         "",
         "s3cret",
         "user-set-password",
         {"", "n3w", "admin"},
         "reqtool --password-prompt storage1 admin user-set-password password '<password>' "
         "user-name "
         "admin"},
        {"HTTP",
         "",
         "",
         "",
         "s3cret",
         "file-write-file",
         {"{a,b}", "0", "", "/vol/vol0/f"},
         "reqtool --password-prompt --literal 'data={a,b}' storage1 admin file-write-file offset 0 "
         "path /vol/vol0/f"},
        {"HTTP",
         "",
         "",
         "",
         "s3cret",
         "file-write-file",
         {"a<b&c", "0", "", "/vol/vol0/f"},
         "reqtool --password-prompt storage1 admin file-write-file data 'a<b&c' offset 0 path "
         "/vol/vol0/f"},
        {"HTTP",
         "",
         "",
         "",
         "s3cret",
         "file-write-file",
         {"@x", "0", "", "/vol/vol0/f"},
         "reqtool --password-prompt --literal data=@x storage1 admin file-write-file offset 0 path "
         "/vol/vol0/f"},
        // Time-out and deadline go along; no password typed, no prompt.
        {"HTTP",
         "",
         "30",
         "2.5",
         "",
         "system-get-version",
         {},
         "reqtool -c 30 --max-time 2.5 storage1 admin '' system-get-version"}};
    // Each case overrides the fixed form fields, so the password and limits from the previous case
    // never carry over.
    for (const copy_case &c : cases) {
        FormState f = form(c.function, c.values);
        f.connectionType = c.type;
        f.port = c.port;
        f.timeout = c.timeout;
        f.deadline = c.deadline;
        f.password = c.password;
        CallRequest r;
        std::string error;
        ASSERT_TRUE(BuildCallRequest(table(), f, r, error)) << error;
        EXPECT_EQ(ReqtoolCommand(r), c.command);
    }
}

TEST(ReqviewLogic, SavedCallsAsARunbook)
{
    std::vector<SavedCall> calls{
        {"make vol0", "volume-create", {{"size", "20m"}, {"volume", "vol0"}}},
        {"list: all!", "volume-list-info", {}},
        {"spaced", "file-write-file", {{"data", " a b "}, {"path", "/vol/vol0/f"}}}};
    // Each call becomes a "# title" line and a "step <name> <api>" line, preceded by a blank line.
    // The step name comes from the title, with spaces turned into hyphens and punctuation dropped:
    // "list: all!" gives list-all. Parameters are indented as "  name = value", and a value with
    // edge spaces is double-quoted.
    EXPECT_EQ(RunbookOf(calls), "# Saved calls of reqview\n"
                                "\n# make vol0\nstep make-vol0 volume-create\n"
                                "  size = 20m\n  volume = vol0\n"
                                "\n# list: all!\nstep list-all volume-list-info\n"
                                "\n# spaced\nstep spaced file-write-file\n"
                                "  data = \" a b \"\n  path = /vol/vol0/f\n");
}

TEST(ReqviewLogic, CorvexCommandOfACall)
{
    struct corvex_case {
        std::string type, port, timeout, profile;
        bool profile_password;
        std::string function;
        std::array<std::string, kParamSlots> values;
        std::string command;
    };
    // The -p option appears only for a typed port, and -T follows the type (http, https, rpc,
    // socket). HTTPS adds --insecure, and a time-out adds --timeout. DCE/RPC sends neither user
    // nor prompt. Parameters are name=value words, quoted whole when they contain a space or the
    // placeholder.
    const std::vector<corvex_case> cases{
        {"HTTP",
         "8580",
         "",
         "",
         false,
         "volume-size",
         {"", "vol 0"},
         "corvex call -H storage1 -p 8580 -T http -u admin --password-prompt volume-size "
         "'volume=vol 0'"},
        {"HTTPS",
         "",
         "30",
         "",
         false,
         "system-get-version",
         {},
         "corvex call -H storage1 -T https -u admin --insecure --timeout 30 --password-prompt "
         "system-get-version"},
        {"DCE/RPC",
         "",
         "",
         "",
         false,
         "system-get-version",
         {},
         "corvex call -H storage1 -T rpc system-get-version"},
        {"Socket mode",
         "4000",
         "",
         "",
         false,
         "system-get-version",
         {},
         "corvex call -H storage1 -p 4000 -T socket -u admin --password-prompt system-get-version"},
        {"HTTPS",
         "",
         "",
         "lab",
         true,
         "user-set-password",
         {"", "n3w", "admin"},
         "corvex call lab user-set-password 'password=<password>' user-name=admin"},
        {"HTTPS",
         "",
         "",
         "lab",
         false,
         "system-get-version",
         {},
         "corvex call --password-prompt lab system-get-version"}};
    // A named profile replaces host, transport and user. The prompt is left out only when the
    // profile is marked as holding a password.
    for (const corvex_case &c : cases) {
        FormState f = form(c.function, c.values);
        f.connectionType = c.type;
        f.port = c.port;
        f.timeout = c.timeout;
        CallRequest r;
        std::string error;
        ASSERT_TRUE(BuildCallRequest(table(), f, r, error)) << error;
        EXPECT_EQ(CorvexCommand(r, c.profile, c.profile_password), c.command);
    }
}

TEST(ReqviewLogic, HistoryKeepsCallsButNeverAPassword)
{
    QTemporaryDir dir;
    std::string path = dir.filePath("sub/history.json").toStdString();
    // The history file sits in a subdirectory that does not exist yet, and the capacity is three
    // entries. Load reports false for the missing file, and Save must create the directory for the
    // assertion below to hold.
    History history(path, 3);
    EXPECT_FALSE(history.Load());
    CallRequest r;
    std::string error;
    ASSERT_TRUE(
        BuildCallRequest(table(), form("user-set-password", {"old1", "new2", "admin"}), r, error));
    CallOutcome failed;
    failed.seconds = 0.25;
    // The first entry is a failed password change. The four calls after it push it out of the
    // three-entry capacity, but s3cret is the form password of every request, so the file check
    // below still covers kept entries.
    history.Add(HistoryEntryFor(r, failed, "2025-01-10 12:00:00"));
    for (int k = 0; k < 4; k++) {
        FormState f = form("volume-create", {"20g", "vol" + std::to_string(k)});
        f.port = "8580";
        ASSERT_TRUE(BuildCallRequest(table(), f, r, error));
        CallOutcome passed;
        passed.passed = true;
        // Each call gets a distinct time text so the order of entries can be checked after
        // reloading.
        history.Add(HistoryEntryFor(r, passed, "2025-01-10 12:00:0" + std::to_string(k + 1)));
    }
    ASSERT_TRUE(history.Save());
    std::string text = read_file(path);
    // Neither the login password nor the secret parameter values may appear anywhere in the saved
    // text.
    for (const char *secret : {"s3cret", "old1", "new2"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;

    History again(path, 3);
    ASSERT_TRUE(again.Load());
    // Entries run newest first: [0] is vol3 and [2] is vol1, while vol0 and the password call were
    // dropped by the capacity.
    ASSERT_EQ(again.Entries().size(), 3u);
    const HistoryEntry &newest = again.Entries()[0];
    EXPECT_EQ(newest.api, "volume-create");
    EXPECT_EQ(newest.params, (std::vector<std::pair<std::string, std::string>>{
                                 {"size", "20g"}, {"volume", "vol3"}}));
    EXPECT_EQ(newest.port, "8580");
    EXPECT_EQ(again.Entries()[2].params[1].second, "vol1");
    // Fields are separated by two spaces: host:port, connection type, and the seconds with two
    // decimals (0.00 because seconds was not set), followed by the parameters.
    EXPECT_EQ(HistoryLine(newest),
              "2025-01-10 12:00:04  volume-create  passed  storage1:8580  HTTP  0.00 s  size=20g  "
              "volume=vol3");

    // A corrupt file makes Load fail and empties the list rather than keeping the three entries
    // loaded before.
    std::ofstream(path) << "[{\"api\": broken";
    EXPECT_FALSE(again.Load());
    EXPECT_TRUE(again.Entries().empty());
}

TEST(ReqviewLogic, XmlColourSpans)
{
    using K = XmlKind;
    struct span_case {
        std::u16string line;
        int state_in, state_out;
        std::vector<XmlSpan> spans;
    };
    // XmlLineSpans colours one line at a time. It takes the state at the line's start and returns
    // the state at its end, so quoted values and comments can continue over lines. Each span is
    // start, length and kind in UTF-16 units. An attribute value includes its quotes (8 for
    // "passed"), "</" is one 2-unit bracket, and &lt; is a 4-unit entity.
    const std::vector<span_case> cases{
        {u"<results status=\"passed\">",
         kXmlText,
         kXmlText,
         {{0, 1, K::Bracket},
          {1, 7, K::TagName},
          {9, 6, K::AttributeName},
          {16, 8, K::AttributeValue},
          {24, 1, K::Bracket}}},
        {u"\t<name>a &lt; b</name>",
         kXmlText,
         kXmlText,
         {{1, 1, K::Bracket},
          {2, 4, K::TagName},
          {6, 1, K::Bracket},
          {9, 4, K::Entity},
          {15, 2, K::Bracket},
          {17, 4, K::TagName},
          {21, 1, K::Bracket}}},
        {u"<e a='x/>",
         kXmlText,
         kXmlInSingleValue,
         {{0, 1, K::Bracket},
          {1, 1, K::TagName},
          {3, 1, K::AttributeName},
          {5, 4, K::AttributeValue}}},
        {u"y' b=\"2\"/> tail",
         kXmlInSingleValue,
         kXmlText,
         {{0, 2, K::AttributeValue},
          {3, 1, K::AttributeName},
          {5, 3, K::AttributeValue},
          {8, 2, K::Bracket}}},
        {u"<?xml version='1.0'?><!-- open",
         kXmlText,
         kXmlInComment,
         {{0, 21, K::Declaration}, {21, 4, K::Comment}, {25, 5, K::Comment}}},
        {u"still --> <a/>",
         kXmlInComment,
         kXmlText,
         {{0, 9, K::Comment}, {10, 1, K::Bracket}, {11, 1, K::TagName}, {12, 2, K::Bracket}}},
        {u"plain & text", kXmlText, kXmlText, {}},
        {u"", kXmlInTag, kXmlInTag, {}},
        {u"<b", 99, kXmlInTag, {{0, 1, K::Bracket}, {1, 1, K::TagName}}}};
    // An unclosed single quote ends the line in kXmlInSingleValue, and the next line's value runs
    // to that quote ("y'", length 2). An unknown state such as 99 is read as text, an empty line
    // returns its incoming state, and a bare & gives no span.
    for (const span_case &c : cases) {
        std::vector<XmlSpan> spans;
        // Narrowing each UTF-16 unit to a char is used only to label failure messages.
        EXPECT_EQ(XmlLineSpans(c.line, c.state_in, spans), c.state_out)
            << std::string(c.line.begin(), c.line.end());
        EXPECT_EQ(spans, c.spans) << std::string(c.line.begin(), c.line.end());
    }
}

TEST(ReqviewLogic, RecordTablesAndDifferencesOfResults)
{
    const char *before_text =
        "<results status=\"passed\">\n\t<volumes>\n"
        "\t\t<volume-info><name>vol0</name><size-total>1073741824</size-total>"
        "<state>online</state></volume-info>\n"
        "\t\t<volume-info><name>vol1</name><size-total>2048</size-total>"
        "<state>online</state><note>a, \"b\"</note></volume-info>\n"
        "\t</volumes>\n\t<count>2</count>\n</results>\n";
    const char *after_text =
        "<results status=\"passed\" extra=\"1\"><volumes>"
        "<volume-info><name>vol0</name><size-total>2147483648</size-total>"
        "<state>online</state></volume-info>"
        "<volume-info><name>vol1</name><size-total>2048</size-total>"
        "<state>offline</state></volume-info>"
        "<volume-info><name>vol2</name><size-total>1</size-total><state>online</state>"
        "</volume-info></volumes><count>3</count></results>";
    // ParseResult yields a tree that tests as true when parsed; an unclosed element gives an empty
    // one.
    ElemTree before = ParseResult(before_text), after = ParseResult(after_text);
    ASSERT_TRUE(before && after);
    EXPECT_FALSE(ParseResult("<results><open></results>"));

    // One row per record, the fields as columns, a missing field empty.
    RecordTable table;
    // Repeated elements under one container become rows. Columns follow the order of first
    // appearance, so note comes last, and vol0's missing note is an empty cell.
    ASSERT_TRUE(RecordsOf(before.get(), table));
    EXPECT_EQ(table.recordName, "volume-info");
    EXPECT_EQ(table.columns, (std::vector<std::string>{"name", "size-total", "state", "note"}));
    ASSERT_EQ(table.rows.size(), 2u);
    EXPECT_EQ(table.rows[0], (std::vector<std::string>{"vol0", "1073741824", "online", ""}));
    // Rows end with CRLF, and a field holding a comma or quote is wrapped in quotes with inner
    // quotes doubled.
    EXPECT_EQ(TableCsv(table), "name,size-total,state,note\r\nvol0,1073741824,online,\r\n"
                               "vol1,2048,online,\"a, \"\"b\"\"\"\r\n");
    ElemTree flat = ParseResult("<results status=\"passed\"><version>1.0</version></results>");
    // A result with no repeated element yields no table, yet a single record under a container
    // still does.
    EXPECT_FALSE(RecordsOf(flat.get(), table));
    ElemTree one = ParseResult("<results status=\"passed\"><volumes><volume-info><name>vol0"
                               "</name></volume-info></volumes></results>");
    ASSERT_TRUE(RecordsOf(one.get(), table));
    EXPECT_EQ(table.recordName, "volume-info");
    EXPECT_EQ(table.rows, (std::vector<std::vector<std::string>>{{"vol0"}}));
    // Sizes use binary units with one decimal, so 1536 gives 1.5 KiB. Values below 1024 read as
    // bytes, and non-numbers or empty text give "".
    for (auto [value, human] : {std::pair{"1073741824", "1.0 GiB"},
                                {"512", "512 bytes"},
                                {"1536", "1.5 KiB"},
                                {"vol0", ""},
                                {"", ""}})
        EXPECT_EQ(HumanBytes(value), human) << value;

    // Exactly the values that changed, records matched by name.
    std::vector<std::string> lines;
    // The before text is indented and the after text is not, yet no difference is reported for
    // that whitespace. Records are matched by their name value in brackets. A new attribute shows
    // as @extra, and a new record lists its values joined by ", ".
    for (const Difference &d : CompareResults(before.get(), after.get()))
        lines.push_back(DifferenceLine(d));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "added    results/@extra: 1",
                         "changed  results/volumes/volume-info[vol0]/size-total: 1073741824 -> "
                         "2147483648",
                         "changed  results/volumes/volume-info[vol1]/state: online -> offline",
                         "removed  results/volumes/volume-info[vol1]/note: a, \"b\"",
                         "added    results/volumes/volume-info[vol2]: vol2, 1, online",
                         "changed  results/count: 2 -> 3"}));
    // Comparing a tree with itself yields no differences.
    EXPECT_TRUE(CompareResults(before.get(), before.get()).empty());

    // The request XML: as written for editing, and checked with its line.
    CallRequest r;
    std::string error;
    ASSERT_TRUE(BuildCallRequest(::table(), form("volume-size", {"", "vol0"}), r, error));
    // The root element is the API name, and each parameter is a child indented by eight spaces.
    EXPECT_EQ(RequestXml(r), "<volume-size>\n        <volume>vol0</volume>\n</volume-size>\n");
    struct xml_case {
        const char *text;
        bool good;
        int line;
    };
    for (const xml_case &c : {xml_case{"<a><b>1</b></a>", true, 0},
                              {"<a>\n<b>1</c>\n</a>", false, 2},
                              {"", false, 1},
                              {"<a/>\n<b/>", false, 2},
                              {"<a>\n\n<b x=1/></a>", false, 3}}) {
        int line = 0;
        std::string message;
        EXPECT_EQ(CheckRequestXml(c.text, line, message), c.good) << c.text;
        EXPECT_EQ(line, c.line) << c.text;
        // A message is expected exactly when the check fails.
        EXPECT_EQ(message.empty(), c.good) << c.text;
    }
}
