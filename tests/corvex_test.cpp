// corvex run as a child process against corapi-sim children: exit
// statuses, standard output holding only the result (read by xmllint and
// jq), messages on standard error, server profiles with each password
// source, certificates checked, refused, skipped and pinned, and the
// completion in real shells; the option tables in-process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli_nearest.h"
#include "corvex_options.h"
#include "fixture_server.h"
#include "corvex_params.h"
#include "vovedi/pool.h"
#include "sim_process.h"
#include "tls_material.h"

// The preloaded shim cannot come before the address sanitizer's runtime.
#if defined(__SANITIZE_ADDRESS__)
#define CORVEX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the address sanitizer through __has_feature rather than the GCC macro, so both
// spellings set the same flag, which the profiles test reads to leave the preloaded watcher out.
#define CORVEX_TEST_ASAN 1
#endif
#endif

namespace
{

// One password serves the simulators (-w), the PW variable every run gets, the profile files and
// the watcher; several tests check it never shows on a terminal or in -v output.
const std::string password = "pa55-w0rd";

// A private configuration folder ($XDG_CONFIG_HOME) removed with the object.
struct config_folder {
    // mkdtemp fills in the X's of the local array in place; dir copies that text before the array
    // goes out of scope. The corvex subfolder is made up front because servers.ini and
    // known_servers are looked up there.
    config_folder()
    {
        char name[] = "/tmp/corvex-test-XXXXXX";
        dir = mkdtemp(name);
        mkdir((dir + "/corvex").c_str(), 0700);
    }
    // rm -rf takes the nested corvex folder, the socket, the child output files and anything else
    // the test left behind.
    ~config_folder() { run_program({"/bin/rm", "-rf", dir}); }
    // Write a file under the folder with mode; its path.
    std::string write(const std::string &name, const std::string &text, mode_t mode) const
    {
        std::string path = dir + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, so the chmod
        // below applies to the finished file; tests pick 0600 or 0644 to drive corvex's
        // private-file rule.
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
        return path;
    }
    // Given to each child so profiles, pins and the RPC socket resolve inside this folder.
    std::string env() const { return "XDG_CONFIG_HOME=" + dir; }
    std::string dir;
};

// Single quotes for the shell.
std::string shell_quoted(const std::string &text)
{
    std::string out = "'";
    // Each single quote becomes '\'' (close, escaped quote, reopen); for example it's becomes
    // 'it'\''s', so any argument reaches bash -c unchanged.
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// args and env are taken by value, so inserting the program path and the two variables never
// alters the caller's vectors; every run carries the folder and PW, which --password-env PW reads.
program_run corvex(std::vector<std::string> args, const config_folder &config,
                   std::vector<std::string> env = {})
{
    args.insert(args.begin(), CORVEX);
    env.push_back(config.env());
    env.push_back("PW=" + password);
    return run_program(args, env);
}

// corvex with args, its standard output piped into after.
program_run corvex_pipe(const std::vector<std::string> &args, const config_folder &config,
                        const std::string &after)
{
    // pipefail makes the pipeline fail when corvex fails even if the filter after it succeeds; the
    // password and folder are set as prefixes to this one command.
    std::string line = "set -o pipefail; PW=" + shell_quoted(password) +
                       " XDG_CONFIG_HOME=" + shell_quoted(config.dir) + " " + CORVEX;
    for (const std::string &a : args)
        line += " " + shell_quoted(a);
    return run_program({"/bin/bash", "-c", line + " | " + after});
}

bool holds(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Run corvex on a new terminal; once it shows question, type answer.
// Everything the terminal showed.
std::string on_terminal(std::vector<std::string> args, const config_folder &config,
                        const std::string &answer, const std::vector<std::string> &env = {},
                        const std::string &question = "Password for ")
{
    args.insert(args.begin(), CORVEX);
    int fd = -1;
    // forkpty gives the child a new pseudo-terminal as its standard input, output and error, so
    // corvex sees a terminal (colour, prompts, progress); fd is the parent's side of it.
    pid_t pid = forkpty(&fd, nullptr, nullptr, nullptr);
    if (pid == 0) {
        setenv("XDG_CONFIG_HOME", config.dir.c_str(), 1);
        for (const std::string &e : env)
            putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails; _exit skips the test framework's exit handlers in the
        // forked copy, and 127 is the shell's code for a program that could not be run.
        _exit(127);
    }
    std::string shown;
    bool answered = false;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    ssize_t n;
    // Ends when no output arrives for ten seconds or read returns zero or an error, as it does
    // once the child's side of the terminal is closed; everything read is kept.
    while (poll(&p, 1, 10000) > 0 && (n = read(fd, buf, sizeof buf)) > 0) {
        shown.append(buf, static_cast<size_t>(n));
        // The question is searched in all text so far, since a prompt can arrive split across
        // reads; answered limits the reply to one line even if the question shows again.
        if (!answered && holds(shown, question)) {
            answered = true;
            // The newline ends the line the prompt reads; with echo off the typed text never comes
            // back through fd, which the terminal test relies on.
            EXPECT_EQ(write(fd, (answer + "\n").data(), answer.size() + 1),
                      static_cast<ssize_t>(answer.size() + 1));
        }
    }
    close(fd);
    // Reaping keeps the child from lingering as a zombie; only what it displayed is returned.
    waitpid(pid, nullptr, 0);
    return shown;
}

// The lines of text that are not empty, in order, as shells sort candidates
// their own way.
std::vector<std::string> sorted_lines(const std::string &text)
{
    // Blank lines are dropped and the rest sorted, so "http\nhttps\n" and "https\nhttp\n" compare
    // equal whatever order a shell prints.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty())
            lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

} // namespace

TEST(CorvexOptions, HelpAndParsingComeFromOneTablePerCommand)
{
    // Each command's option table feeds both help and parsing, so every accepted option must
    // appear in that command's help as --name.
    for (const corvex_command &command : corvex_commands()) {
        std::string help = corvex_command_help(command);
        for (const corvex_option *o : command.options)
            EXPECT_TRUE(holds(help, std::string("--") + o->name)) << command.name << o->name;
    }
    EXPECT_EQ(cli_nearest("--hepl", {"--help", "--host"}), "--help");
    // With nothing near enough, cli_nearest gives an empty string rather than a far-off guess.
    EXPECT_EQ(cli_nearest("zzzzzz", {"--help"}), "");
    // Options anywhere, groups of letters, values attached or apart, "--".
    const corvex_command &call = *corvex_command_find("call");
    // Eleven words parsed from index 2, past "corvex call": "-vp8443" is a group where v is a flag
    // and p takes the rest as its value, "-u admin" has its value apart, options follow operands,
    // and "--" makes "-x=2" an operand.
    const char *argv[] = {"corvex", "call", "s1",     "-vp8443", "api", "-u",
                          "admin",  "a=1",  "--json", "--",      "-x=2"};
    corvex_args args;
    ASSERT_EQ(corvex_parse(call, 11, const_cast<char *const *>(argv), 2, args), 0);
    EXPECT_TRUE(args.has(CORVEX_OPT_VERBOSE) && args.has(CORVEX_OPT_JSON));
    EXPECT_STREQ(args.get(CORVEX_OPT_PORT), "8443");
    EXPECT_STREQ(args.get(CORVEX_OPT_USER), "admin");
    // Operands keep their order and exclude option values, so "8443" and "admin" are absent while
    // "-x=2" after "--" is present.
    EXPECT_EQ(args.operands, (std::vector<const char *>{"s1", "api", "a=1", "-x=2"}));
}

TEST(CorvexParams, EveryShapeOfRequestFromTypedParameters)
{
    std::string file = "/tmp/corvex-param-XXXXXX";
    int fd = mkstemp(file.data());
    ASSERT_EQ(write(fd, "from <file>\n", 12), 12);
    close(fd);
    // "@" reads a file's text, escaped in the XML; repeated dotted names share one parent; v[1]
    // and v[2] are separate v elements in index order, v[1].size joining the first. An empty xml
    // expects a null build: an index skipping 1, index 0, an index on the last name, no "=" or
    // "@", a control character.
    struct row {
        std::vector<std::string> params;
        std::string xml; // the element compactly written, empty when refused
    } rows[] = {
        // Values as they stand: "@" and "{" are not read.
        {{"a=@team", "b={x,y}", "c="}, "<api><a>@team</a><b>{x,y}</b><c></c></api>"},
        {{"a@" + file}, "<api><a>from &lt;file&gt;\n</a></api>"},
        {{"disks.arg=d1", "disks.arg=d2"}, "<api><disks><arg>d1</arg><arg>d2</arg></disks></api>"},
        {{"v[1].name=a", "v[2].name=b", "v[1].size=1"},
         "<api><v><name>a</name><size>1</size></v><v><name>b</name></v></api>"},
        {{"x.y.z=1", "x.y.w=2"}, "<api><x><y><z>1</z><w>2</w></y></x></api>"},
        {{"v[2].name=b"}, ""},
        {{"v[0].name=b"}, ""},
        {{"a.b[1]=x"}, ""},
        {{"novalue"}, ""},
        {{"a=bell\a"}, ""},
    };
    for (const row &r : rows) {
        std::vector<const char *> params;
        for (const std::string &p : r.params)
            params.push_back(p.c_str());
        cx_elem_t *api = corvex_params_build("api", params, {});
        // Only a built element is written out; a refused build leaves xml null, compared as the
        // empty string.
        char *xml = api ? cx_elem_sprintf(api, -1, "") : nullptr;
        EXPECT_EQ(xml ? std::string(xml) : "", r.xml) << testing::PrintToString(r.params);
        VV_FREE(xml);
        cx_elem_free(api);
    }
    unlink(file.c_str());
    // --encrypt NAME: that value, and only it, is not sent as typed.
    std::vector<const char *> params = {"a=clear", "b=hidden"};
    // The third argument names parameters to encrypt; only b's content must differ from what was
    // typed, while a passes unchanged.
    cx_elem_t *api = corvex_params_build("api", params, {"b"});
    ASSERT_NE(api, nullptr);
    EXPECT_STREQ(cx_elem_child_get(api, "a")->content, "clear");
    EXPECT_STRNE(cx_elem_child_get(api, "b")->content, "hidden");
    cx_elem_free(api);
}

TEST(CorvexCommandLine, MistakesAreNamedWithTheNearestAndNothingIsSent)
{
    config_folder config;
    struct row {
        std::vector<std::string> args;
        std::string message;
    } rows[] = {
        {{"cal", "x"}, "unknown command cal; did you mean call?"},
        {{"call", "--hepl"}, "unknown option --hepl; did you mean --help?"},
        {{"call", "-Z"}, "unknown option -Z"},
        {{"call", "127.0.0.1:1", "volume-lst-info"}, "did you mean volume-list-info?"},
        {{"call", "127.0.0.1:1", "volume-create", "volume=v", "sise=1g"},
         "no input called \"sise\"; did you mean size?"},
        {{"call", "127.0.0.1:1", "volume-create", "volume=v"}, "needs the input size"},
        {{"call", "127.0.0.1:1", "system-get-version", "--port"}, "--port needs a value"},
        {{"describe", "volume-craete"}, "did you mean volume-create?"},
        {{"call", "system-get-version"}, "no server named"},
        {{"call", "127.0.0.1:1", "system-get-version", "--password-file", "/nonexistent"},
         "cannot read the password file"},
        {{"call", "127.0.0.1:1", "volume-create", "size=1", "volume@/nonexistent"},
         "cannot open /nonexistent"},
    };
    for (const row &r : rows) {
        program_run got = corvex(r.args, config);
        EXPECT_EQ(got.status, 1) << r.message << got.err;
        EXPECT_EQ(got.out, "") << r.message;
        EXPECT_TRUE(holds(got.err, r.message)) << got.err;
    }
}

TEST(CorvexCalls, ExitStatusesOutputsAndTransports)
{
    config_folder config;
    // The RPC listener's socket in the configuration folder; corvex finds it the same way.
    setenv("CORAPI_SIM_RPC_SOCKET", (config.dir + "/rpc.sock").c_str(), 1);
    sim_process sim(CORAPI_SIM, {"-w", password, "-q", "0", "-r"});
    const std::string http = "127.0.0.1:" + std::to_string(sim.port());
    const std::vector<std::string> login = {"-T", "http", "-u", "root", "--password-env", "PW"};
    // Prepends "call" and appends the HTTP login, so options also follow the server, API and
    // parameters.
    auto call = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "call");
        args.insert(args.end(), login.begin(), login.end());
        return args;
    };
    // Three volumes, so the listing below has an element at index 2 named vol2.
    for (const char *name : {"vol0", "vol1", "vol2"}) {
        // Options after the parameters, too.
        program_run made = corvex(
            call({http, "volume-create", "volume=" + std::string(name), "size=1g", "--json"}),
            config);
        EXPECT_EQ(made.status, 0) << made.err;
    }
    // xmllint --noout exits non-zero on malformed input, so the status alone shows standard output
    // held well-formed XML and nothing else.
    program_run xml = corvex_pipe(call({http, "volume-list-info"}), config, "xmllint --noout -");
    EXPECT_EQ(xml.status, 0) << xml.err;
    program_run json = corvex_pipe(call({"--json", http, "volume-list-info"}), config,
                                   "jq -r '.results.volumes[\"volume-info\"][2].name'");
    EXPECT_EQ(json.out, "vol2\n") << json.err;
    program_run table = corvex(call({http, "volume-list-info", "--table"}), config);
    // The first line must start with the "name" header; four newlines are the header plus one row
    // per volume made above.
    EXPECT_EQ(table.out.substr(0, table.out.find('\n')).rfind("name", 0), 0u) << table.out;
    EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 4) << table.out;

    const std::string closed = "127.0.0.1:1";
    // Any shape from a file: an attribute here, and a parameter added to it.
    std::string request = config.write(
        "req.xml", "<volume-create><volume kind=\"x\">vol3</volume></volume-create>", 0600);
    // Expected statuses: 2 when the server answers failed, 3 when unreachable or the login is
    // refused, 1 for a missing password variable, else 0. The socket row uses sim.qsm_port(), the
    // rpc row the socket set above with no login, the last row global options before the command.
    struct row {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } rows[] = {
        {call({http, "volume-destroy", "volume=vol9"}), 2, "status=\"failed\"", "does not exist"},
        {call({closed, "system-get-version"}), 3, "", "127.0.0.1:1"},
        {{"call", http, "system-get-version", "-T", "http", "-u", "root", "--password-env",
          "NO_SUCH"},
         1,
         "",
         "NO_SUCH"},
        {{"call", http, "system-get-version", "-T", "http", "-u", "root", "--password-command",
          "echo wrong"},
         3,
         "",
         "Authorization failed"},
        {{"call", "127.0.0.1", "system-get-version", "--transport=socket", "-u", "root", "-p",
          std::to_string(sim.qsm_port()), "--password-env", "PW"},
         0,
         "corapi-sim",
         ""},
        {{"call", "127.0.0.1", "system-get-version", "-T", "rpc"}, 0, "corapi-sim", ""},
        {call({"-v", http, "system-get-version"}), 0, "<version>", " first-byte "},
        {call({"--no-check", http, "no-such-api"}), 2, "status=\"failed\"", ""},
        {call({http, "--request", request, "size=1g"}), 0, "status=\"passed\"", ""},
        {{"--json", "-T", "http", "-u", "root", "--password-env", "PW", "call", http,
          "system-get-version"},
         0,
         "\"@status\": \"passed\"",
         ""},
    };
    for (const row &r : rows) {
        program_run got = corvex(r.args, config);
        EXPECT_EQ(got.status, r.status) << testing::PrintToString(r.args) << got.err;
        // An empty expected output means standard output must be empty; an empty expected error
        // checks nothing, since any string holds the empty string.
        EXPECT_TRUE(r.out.empty() ? got.out.empty() : holds(got.out, r.out)) << got.out;
        EXPECT_TRUE(holds(got.err, r.err)) << got.err;
    }
    // -v writes the request to standard error, keeping standard output for the result alone.
    program_run verbose = corvex(call({"-v", http, "system-get-version"}), config);
    EXPECT_TRUE(holds(verbose.err, "<system-get-version/>")) << verbose.err;
    EXPECT_FALSE(holds(verbose.out, "system-get-version")) << verbose.out;
    // -v never shows a parameter the catalog marks as a password.
    verbose =
        corvex(call({"-v", http, "auth-kerberos-join", "principal=admin", "password=" + password}),
               config);
    // The catalog's password marking masks the value as eight asterisks, and it never appears in
    // full.
    EXPECT_TRUE(holds(verbose.err, "<password>********</password>")) << verbose.err;
    EXPECT_FALSE(holds(verbose.err, password)) << verbose.err;
    unsetenv("CORAPI_SIM_RPC_SOCKET");
}

TEST(CorvexCalls, WholeCallDeadlineAndBracketedAddresses)
{
    config_folder config;
    // The fixture reads the request and never answers, so only corvex's own deadline can end the
    // call.
    fixture_server silent([](fixture_conn &c) {
        c.read_request();
        c.hold_open();
    });
    std::string where = "127.0.0.1:" + std::to_string(silent.port());
    program_run late =
        corvex({"call", where, "system-get-version", "-T", "http", "--max-time", "0.2"}, config);
    // --max-time 0.2 bounds the whole call; timing out gives status 3 with the address named.
    EXPECT_EQ(late.status, 3) << late.err;
    EXPECT_TRUE(holds(late.err, where)) << late.err;
    silent.stop();

    fixture_server v6(
        [](fixture_conn &c) {
            c.read_request();
            c.send(http_reply(200, "OK", "<corvex><results status=\"passed\"/></corvex>"));
        },
        true);
    // This server was built with true; when ok() fails there is no IPv6 loopback and the rest,
    // using the bracketed [::1]:port form, is skipped.
    if (!v6.ok())
        GTEST_SKIP() << "no IPv6 loopback";
    program_run got = corvex(
        {"call", "[::1]:" + std::to_string(v6.port()), "system-get-version", "-T", "http"}, config);
    EXPECT_EQ(got.status, 0) << got.err;
    // The reply wraps results in an outer element; only the results element and a newline reach
    // standard output.
    EXPECT_EQ(got.out, "<results status=\"passed\"/>\n");
}

TEST(CorvexProfiles, EachPasswordSourceAndThePrivateFileRule)
{
    config_folder config;
    sim_process sim(CORAPI_SIM, {"-w", password});
    std::string port = std::to_string(sim.port());
    // Two copies of the password differing only in mode: 0600 is accepted, 0644 must be refused
    // with a chmod 600 hint.
    std::string secret_file = config.write("pw", password + "\n", 0600);
    std::string open_file = config.write("open-pw", password + "\n", 0644);
    std::string common = "host = 127.0.0.1\nport = " + port + "\ntransport = http\nuser = root\n";
    // Five profiles share host, port, transport and user, each taking its password another way;
    // the sections' order is what servers --names must print.
    std::string ini =
        "# servers of the test\n[by-file]\n" + common + "password-file = " + secret_file +
        "\n[by-env]\n" + common + "password-env = PW\n[by-command]\n" + common +
        "password-command = env -u LD_PRELOAD cat " + secret_file + "\n[open-file]\n" + common +
        "password-file = " + open_file + "\n[inline]\n" + common + "password = " + password + "\n";
    config.write("corvex/servers.ini", ini, 0600);
    // Without the sanitizers, a shim reports every released block that still
    // holds the password or the base64 login that stands for it (in corvex:
    // the password command runs without it).
    std::vector<std::string> watch;
#if !defined(CORVEX_TEST_ASAN)
    watch = {"LD_PRELOAD=" SECRET_WATCH_PATH, "SECRET_WATCH=" + password,
             "SEXNLD_PCUMC_JQZ=ui6boGexDZX4IJnlqzJ="}; // root:pa55-w0rd
#endif
    // Each accepted source must succeed with nothing on standard error; open-file runs separately
    // since it must fail.
    for (const char *name : {"by-file", "by-env", "by-command", "inline"}) {
        program_run got = corvex({"call", name, "system-get-version"}, config, watch);
        EXPECT_EQ(got.status, 0) << name << got.err;
        EXPECT_TRUE(holds(got.out, "corapi-sim")) << name;
        EXPECT_EQ(got.err, "") << name;
    }
    program_run open = corvex({"call", "open-file", "system-get-version"}, config);
    EXPECT_EQ(open.status, 1);
    EXPECT_TRUE(holds(open.err, "chmod 600 " + open_file)) << open.err;
    // Options override the profile.
    program_run moved = corvex({"call", "by-env", "system-get-version", "-p", "1"}, config);
    EXPECT_EQ(moved.status, 3) << moved.err;
    EXPECT_TRUE(holds(moved.err, "127.0.0.1:1")) << moved.err;
    program_run names = corvex({"servers", "--names"}, config);
    EXPECT_EQ(names.out, "by-file\nby-env\nby-command\nopen-file\ninline\n");
    // A password in the profile file needs the file private, and typos are named.
    config.write("corvex/servers.ini", ini, 0644);
    program_run shared = corvex({"call", "by-env", "system-get-version"}, config);
    EXPECT_EQ(shared.status, 1);
    EXPECT_TRUE(holds(shared.err, "chmod 600")) << shared.err;
    config.write("corvex/servers.ini", "[a]\nhots = x\n", 0600);
    program_run typo = corvex({"servers"}, config);
    EXPECT_TRUE(holds(typo.err, "servers.ini:2: unknown key \"hots\"; did you mean \"host\"?"))
        << typo.err;
}

TEST(CorvexTerminal, PromptWithoutEchoAndColoursOnlyOnATerminal)
{
    config_folder config;
    sim_process sim(CORAPI_SIM, {"-w", password});
    // password-prompt asks on the terminal; this profile has no other password source.
    config.write("corvex/servers.ini",
                 "[asks]\nhost = 127.0.0.1\ntransport = http\nuser = root\nport = " +
                     std::to_string(sim.port()) + "\npassword-prompt = yes\n",
                 0600);
    std::string shown = on_terminal({"call", "asks", "system-get-version"}, config, password);
    EXPECT_TRUE(holds(shown, "Password for root@127.0.0.1: ")) << shown;
    EXPECT_FALSE(holds(shown, password)) << "typed without echo: " << shown;
    // On a terminal the result is coloured, \033[34m being the ANSI blue escape; NO_COLOR below
    // removes every escape.
    EXPECT_TRUE(holds(shown, "\033[34m<results")) << shown;
    shown = on_terminal({"call", "asks", "system-get-version"}, config, password, {"NO_COLOR=1"});
    EXPECT_TRUE(holds(shown, "<results status=\"passed\">")) << shown;
    EXPECT_FALSE(holds(shown, "\033[")) << shown;
    // Off a terminal: no colours, and no prompt without one.
    program_run piped = corvex({"call", "asks", "system-get-version", "--color=auto"}, config);
    EXPECT_EQ(piped.status, 1);
    EXPECT_TRUE(holds(piped.err, "needs a terminal")) << piped.err;
    program_run plain =
        corvex({"call", "asks", "system-get-version", "--password-env", "PW"}, config);
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_FALSE(holds(plain.out, "\033[")) << plain.out;
}

TEST(CorvexTls, VerifiedByDefaultInsecureOnRequestAndPinnedOnTrust)
{
    const tls_material &tls = tls_files();
    ASSERT_TRUE(tls.ok);
    config_folder config;
    std::string port;
    // port is captured by reference and filled in once each simulator runs; every call logs in
    // with PW.
    auto call = [&](std::vector<std::string> more) {
        std::vector<std::string> args = {
            "call", "127.0.0.1:" + port, "system-get-version", "-u", "root", "--password-env",
            "PW"};
        args.insert(args.end(), more.begin(), more.end());
        return corvex(args, config);
    };
    {
        sim_process sim(CORAPI_SIM, {"-w", password, "-C", tls.server_cert, "-k", tls.server_key});
        port = std::to_string(sim.port());
        // With a certificate and key the simulator serves TLS; with no --cacert or pin the call
        // fails (3), a stranger CA also fails, and only the issuing CA passes.
        EXPECT_EQ(call({}).status, 3);
        EXPECT_EQ(call({"--cacert", tls.stranger_ca}).status, 3);
        EXPECT_EQ(call({"--cacert", tls.ca}).status, 0);
        // -v tells the phases apart, the handshake among them.
        program_run verbose = call({"--insecure", "-v"});
        EXPECT_EQ(verbose.status, 0);
        // Spaces around each name keep, e.g., " tls " from matching inside longer words.
        for (const char *phase : {" resolve ", " connect ", " tls ", " first-byte ", " total "})
            EXPECT_TRUE(holds(verbose.err, phase)) << phase << verbose.err;
        // trust needs a terminal to confirm on or --yes; with neither it fails with status 1.
        program_run refused = corvex({"trust", "127.0.0.1:" + port}, config);
        EXPECT_EQ(refused.status, 1) << "no terminal and no --yes: nothing trusted";
        const std::string known = config.dir + "/corvex/known_servers";
        std::string shown =
            on_terminal({"trust", "127.0.0.1:" + port}, config, "n", {}, "Trust this key");
        EXPECT_TRUE(holds(shown, "nothing was trusted")) << shown;
        // access returning -1 shows answering "n" never created known_servers.
        EXPECT_EQ(access(known.c_str(), F_OK), -1);
        shown = on_terminal({"trust", "127.0.0.1:" + port}, config, "y", {}, "Trust this key");
        EXPECT_TRUE(holds(file_text(known), "127.0.0.1:" + port)) << shown;
        // The pin is removed so the --yes form below is shown to record it by itself.
        unlink(known.c_str());
        program_run trusted = corvex({"trust", "--yes", "127.0.0.1:" + port}, config);
        EXPECT_EQ(trusted.status, 0) << trusted.err;
        EXPECT_TRUE(holds(trusted.out, "Key SHA-256: ")) << trusted.out;
        EXPECT_TRUE(holds(file_text(config.dir + "/corvex/known_servers"), "127.0.0.1:" + port))
            << "the pin is recorded";
        program_run pinned = call({});
        // No --cacert here: the recorded pin alone lets the call pass.
        EXPECT_EQ(pinned.status, 0) << "the pin stands in for the chain" << pinned.err;
        // Stopping frees the port for the simulator below, bound to the same port with another
        // key.
        sim.stop();
    }
    // The same address with another key: refused loudly, with how to re-trust.
    sim_process changed(CORAPI_SIM,
                        {"-w", password, "-C", tls.other_cert, "-k", tls.other_key, "-p", port});
    // The refusal below depends on the same address and port the pin was recorded for.
    ASSERT_EQ(std::to_string(changed.port()), port);
    // Even --insecure does not pass a pin that no longer matches: status 3, a warning naming the
    // trust command, nothing on standard output.
    program_run got = call({"--insecure"});
    EXPECT_EQ(got.status, 3) << got.err;
    EXPECT_TRUE(holds(got.err, "HAS CHANGED")) << got.err;
    EXPECT_TRUE(holds(got.err, "corvex trust 127.0.0.1:" + port)) << got.err;
    EXPECT_EQ(got.out, "");
}

TEST(CorvexCompletion, CandidatesInRealShells)
{
    config_folder config;
    config.write("corvex/servers.ini", "[storage1]\nhost = 192.0.2.1\n", 0600);
    // The binary's directory goes on PATH, since the generated completion scripts call corvex by
    // name.
    std::string dir = CORVEX;
    dir.erase(dir.rfind('/'));
    std::string setup = "export PATH=" + shell_quoted(dir) +
                        ":$PATH XDG_CONFIG_HOME=" + shell_quoted(config.dir) + "; ";
    struct row {
        std::string line, expected;
    } rows[] = {
        {"corvex ca", "call\n"},
        {"corvex --json call storage1 volume-create vo", "volume=\n"},
        {"corvex call --tr", "--transport\n"},
        {"corvex call --transport ht", "https\nhttp\n"},
        {"corvex call stor", "storage1\n"},
        {"corvex call storage1 volume-cre", "volume-create\nvolume-create-in-pool\n"},
        {"corvex call storage1 volume-create vo", "volume=\n"},
        {"corvex call antivirus-policy-set -v mandatory=", "mandatory=true\nmandatory=false\n"},
        {"corvex completion f", "fish\n"},
    };
    for (const row &r : rows) {
        std::string bash =
            setup + "source <(corvex completion bash); COMP_LINE=" + shell_quoted(r.line) +
            "; COMP_POINT=${#COMP_LINE}; _corvex_complete; " + "printf '%s\\n' \"${COMPREPLY[@]}\"";
        // COMP_POINT at the line's end asks for the last word; _corvex_complete is called directly
        // and COMPREPLY printed one word per line.
        program_run got = run_program({"/bin/bash", "-c", bash});
        // bash replaces the word after the last "=" only.
        std::string expected = r.expected;
        // When the line ends in "=", its last word is cut from the bash expectation: "mandatory="
        // turns "mandatory=true\nmandatory=false\n" into "true\nfalse\n"; fish and zsh still
        // expect the full words.
        if (r.line.back() == '=') {
            std::string cut = r.line.substr(r.line.rfind(' ') + 1);
            for (size_t at; (at = expected.find(cut)) != std::string::npos;)
                expected.erase(at, cut.size());
        }
        EXPECT_EQ(sorted_lines(got.out), sorted_lines(expected)) << r.line << got.err;
        // fish and zsh are checked only where installed; bash always runs.
        if (access("/usr/bin/fish", X_OK) == 0) {
            std::string fish =
                setup + "corvex completion fish | source; complete -C " + shell_quoted(r.line);
            got = run_program({"/usr/bin/fish", "-c", fish});
            EXPECT_EQ(sorted_lines(got.out), sorted_lines(r.expected)) << r.line << got.err;
        }
        if (access("/usr/bin/zsh", X_OK) == 0) {
            // Outside a completion widget: compadd and compdef stand in, printing the words.
            std::string zsh = setup +
                              "compdef() {}; compadd() { while [[ $# -gt 0 && $1 != -- ]]; do "
                              "shift; done; shift; print -l -- \"$@\" }; "
                              "source <(corvex completion zsh); words=(${=LINE}); " +
                              (r.line.back() == ' ' ? "words+=(''); " : "") +
                              "CURRENT=${#words}; _corvex";
            // The line goes in as LINE and is split with ${=LINE}, avoiding another layer of
            // quoting; a trailing space adds an empty word so CURRENT points at a new word.
            got = run_program({"/usr/bin/zsh", "-c", zsh}, {"LINE=" + r.line});
            EXPECT_EQ(sorted_lines(got.out), sorted_lines(r.expected)) << r.line << got.err;
        }
    }
}

namespace
{

// corvex started in the background with its outputs in files.
struct corvex_child {
    corvex_child(std::vector<std::string> args, const config_folder &config)
    {
        args.insert(args.begin(), CORVEX);
        // Fixed names in the folder, so two children in one folder write the same two files.
        out_path = config.dir + "/child.out";
        err_path = config.dir + "/child.err";
        std::string env = config.env(), pw = "PW=" + password;
        pid = fork();
        if (pid == 0) {
            freopen(out_path.c_str(), "w", stdout);
            freopen(err_path.c_str(), "w", stderr);
            // env and pw are locals of this constructor; putenv keeps pointers to them, valid in
            // the child until execv.
            putenv(env.data());
            putenv(pw.data());
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    // The exit status, -1 when it did not exit normally within ms.
    int wait_exit(int ms)
    {
        // Checks every 5 ms without blocking, about 1000 checks for 5000 ms; a child ended by a
        // signal also gives -1.
        for (int waited = 0; waited < ms; waited += 5) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            usleep(5000);
        }
        // On timeout the child is killed and reaped so it cannot outlive the test.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    pid_t pid;
    std::string out_path, err_path;
};

size_t line_count(const std::string &text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

} // namespace

TEST(CorvexFanout, OneLinePerServerFailuresByKindOrderRetriesAndGroups)
{
    config_folder config;
    sim_process sims[] = {sim_process(CORAPI_SIM, {"-w", password}),
                          sim_process(CORAPI_SIM, {"-w", password}),
                          sim_process(CORAPI_SIM, {"-w", password})};
    fixture_server silent([](fixture_conn &c) {
        c.read_request();
        c.hold_open();
    });
    auto at = [](int port) { return "127.0.0.1:" + std::to_string(port); };
    std::string wrong = config.write("wrong.pw", "not-the-password\n", 0600);
    std::string list = config.write(
        "servers.txt",
        "# the lab\n" + at(sims[0].port()) + "\n" + at(1) + " retries=2\n\n" + at(sims[1].port()) +
            " password-file=" + wrong + "\n" + at(silent.port()) + " max-time=0.3 retries=0\n" +
            at(sims[2].port()) + " user=root\nstorage9 colour=red\n",
        0600);
    // -P caps calls in flight (the interrupt test expects four with -P 4); 8 here exceeds the six
    // servers.
    const std::vector<std::string> call = {"call", "--servers",      list, "-T", "http", "-u",
                                           "root", "--password-env", "PW", "-P", "8"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = call;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // As they finish: every server once, each failure by its kind.
    program_run lines =
        corvex_pipe(with({"system-get-version"}), config, "jq -r '.server + \" \" + .kind' | sort");
    // Each server once with its kind: port 1 connect, the wrong password auth, the silent server
    // timeout, storage9 local as its line is refused before any call, and passed for the other
    // two.
    std::string expected_kinds = at(1) + " connect\n" + at(sims[0].port()) + " passed\n" +
                                 at(sims[1].port()) + " auth\n" + at(sims[2].port()) + " passed\n" +
                                 at(silent.port()) + " timeout\nstorage9 local\n";
    EXPECT_EQ(sorted_lines(lines.out), sorted_lines(expected_kinds)) << lines.err;
    program_run run = corvex(with({"system-get-version"}), config);
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_TRUE(holds(run.err, "6 servers in ")) << run.err;
    // Six servers, two passed, four failed, the failures counted per kind in name order.
    EXPECT_TRUE(holds(run.err, "2 passed, 4 failed (1 auth, 1 connect, 1 local, 1 timeout)"))
        << run.err;
    // The slowest entry must be the silent server, which runs until its 0.3 s deadline.
    std::string slowest = run.err.substr(run.err.find("slowest: ") + 1);
    EXPECT_TRUE(holds(slowest, at(silent.port()) + " ")) << run.err;
    EXPECT_TRUE(holds(run.err, list + ":8: \"colour=red\"")) << run.err;

    // In the list's order, with retries of the server that refuses connections.
    program_run ordered = corvex_pipe(with({"--ordered", "--retries", "1", "system-get-version"}),
                                      config, "jq -r '.server + \" \" + (.attempts|tostring)'");
    // Attempts are 1 plus retries, and a line's own retries beat --retries: port 1 has retries=2,
    // so 3 attempts; the silent line has retries=0, so 1; storage9 is never sent, so 0.
    EXPECT_EQ(ordered.out, at(sims[0].port()) + " 1\n" + at(1) + " 3\n" + at(sims[1].port()) +
                               " 1\n" + at(silent.port()) + " 1\n" + at(sims[2].port()) +
                               " 1\nstorage9 0\n")
        << ordered.err;
    program_run table = corvex(with({"--ordered", "--table", "system-get-version"}), config);
    // A header starting with SERVER and one line per server: 1 + 6 = 7.
    EXPECT_EQ(line_count(table.out), 7u) << table.out;
    EXPECT_EQ(table.out.rfind("SERVER", 0), 0u) << table.out;
    // The server column is padded to 24 characters, then two spaces before state and kind.
    EXPECT_TRUE(holds(table.out, at(1) + std::string(24 - at(1).size(), ' ') + "  failed  connect"))
        << table.out;

    // A group of profiles; the servers' results in the JSON mapping.
    config.write("corvex/servers.ini",
                 "[lab1]\nhost = 127.0.0.1\nport = " + std::to_string(sims[0].port()) +
                     "\ntransport = http\nuser = root\npassword-env = PW\ngroups = lab\n[lab2]\n"
                     "host = 127.0.0.1\nport = " +
                     std::to_string(sims[1].port()) +
                     "\ntransport = http\nuser = root\npassword-env = PW\ngroups = lab east\n",
                 0600);
    // "lab" names a group, not a file; both profiles carry it, lab2 also east, and --ordered keeps
    // profile order.
    program_run group =
        corvex_pipe({"call", "--servers", "lab", "volume-list-info", "--ordered"}, config,
                    "jq -r '.server + \" \" + .result.results[\"@status\"]'");
    EXPECT_EQ(group.out, "lab1 passed\nlab2 passed\n") << group.err;
    // A table of records, the server first.
    EXPECT_EQ(corvex({"call", "lab2", "volume-create", "volume=vol5", "size=1m"}, config).status,
              0);
    program_run records =
        corvex({"call", "--servers", "lab", "volume-list-info", "--table", "--ordered"}, config);
    // Columns are as wide as their widest entry plus two spaces: "SERVER" is six wide, so "lab2"
    // is followed by four spaces.
    EXPECT_EQ(records.out.rfind("SERVER  name  state", 0), 0u) << records.out;
    EXPECT_TRUE(holds(records.out, "\nlab2    vol5  online")) << records.out;
    EXPECT_EQ(line_count(records.out), 2u) << records.out;
    program_run none = corvex({"call", "--servers", "no-such-group", "system-get-version"}, config);
    // A --servers value that is neither a file nor a group is a usage mistake, status 1.
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(holds(none.err, "neither a file nor a group")) << none.err;
}

TEST(CorvexFanout, InterruptCancelsTheCallsInFlightAndSummarises)
{
    config_folder config;
    fixture_server silent([](fixture_conn &c) {
        c.read_request();
        c.hold_open();
    });
    std::string server = "127.0.0.1:" + std::to_string(silent.port()) + "\n";
    std::string many;
    // Twelve copies of the silent server, so with -P 4 eight calls are still unstarted at the
    // interrupt.
    for (int k = 0; k < 12; k++)
        many += server;
    std::string list = config.write("silent.txt", many, 0600);
    corvex_child child({"call", "--servers", list, "-P", "4", "-T", "http", "--max-time", "30",
                        "system-get-version"},
                       config);
    // Once the four calls are in flight (accepted, unanswered).
    for (int waited = 0; silent.connections() < 4 && waited < 5000; waited += 10)
        usleep(10 * 1000);
    // After four connections are accepted (or five seconds pass), a further 50 ms pause precedes
    // the signal.
    usleep(50 * 1000);
    kill(child.pid, SIGINT);
    auto sent = std::chrono::steady_clock::now();
    // SIGINT must end the run within a second despite --max-time 30; 130 is the shell convention
    // of 128 plus signal 2.
    int status = child.wait_exit(5000);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
    EXPECT_EQ(status, 130);
    std::string out = file_text(child.out_path), err = file_text(child.err_path);
    // Only the four calls in flight print a line, each cancelled; the eight never started print
    // none.
    EXPECT_EQ(line_count(out), 4u) << out;
    for (const std::string &line : sorted_lines(out))
        EXPECT_TRUE(holds(line, "\"kind\": \"cancelled\"")) << line;
    EXPECT_TRUE(holds(err, "interrupted after 4 servers")) << err;
    EXPECT_TRUE(holds(err, "(4 cancelled)")) << err;
    EXPECT_FALSE(holds(err, "in flight")) << err; // no progress off a terminal

    // On a terminal, a progress line while the calls wait.
    std::string two = config.write("two.txt", server + server, 0600);
    // "(never asked)" never appears, so nothing is typed; the terminal captures the progress line
    // and, after 0.5 s, both timeouts.
    std::string shown = on_terminal(
        {"call", "--servers", two, "-T", "http", "--max-time", "0.5", "system-get-version"}, config,
        "", {}, "(never asked)");
    EXPECT_TRUE(holds(shown, "0 done, 0 failed, 2 in flight")) << shown;
    EXPECT_TRUE(holds(shown, "(2 timeout)")) << shown;
    silent.stop();
}

TEST(CorvexRunbook, CapturesPollsStopOrContinueAndReports)
{
    config_folder config;
    sim_process sim(CORAPI_SIM, {"-w", password});
    std::string server = "127.0.0.1:" + std::to_string(sim.port());
    // Six steps. offline's check cannot hold, but on-failure continue lets the run go on; gone
    // destroys a missing volume with no such line, so the run stops there and never is skipped.
    std::string book = config.write("book.txt",
                                    "var size = 1g\n"
                                    "step create volume-create\n"
                                    "  volume = ${name}\n"
                                    "  size = ${size}\n"
                                    "step look volume-list-info\n"
                                    "  volume = ${name}\n"
                                    "  poll every 0.05 for 2\n"
                                    "  expect //volume-info[name='${name}']/state = online\n"
                                    "  expect count //volume-info == 1\n"
                                    "  expect //size-total >= 1073741824\n"
                                    "  expect //name ~ ^vol[0-9]+$\n"
                                    "  capture total = //volume-info/size-total\n"
                                    "step size volume-size\n"
                                    "  volume = ${name}\n"
                                    "  expect //volume-size = ${total}\n"
                                    "step offline volume-list-info\n"
                                    "  poll every 0.05 for 0.2\n"
                                    "  expect //state != online\n"
                                    "  on-failure continue\n"
                                    "step gone volume-destroy\n"
                                    "  volume = vol99\n"
                                    "step never volume-destroy\n"
                                    "  volume = ${name}\n",
                                    0600);
    const std::vector<std::string> login = {"-T", "http", "-u", "root", "--password-env", "PW"};
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"run", book, server});
        args.insert(args.end(), login.begin(), login.end());
        return corvex(args, config);
    };
    std::string junit = config.dir + "/junit.xml";
    program_run human = run({"--var", "name=vol1", "--report", "junit", junit});
    // Status 2 since steps failed; with the report written to a file, standard output stays empty.
    EXPECT_EQ(human.status, 2) << human.err;
    EXPECT_EQ(human.out, "") << human.out;
    program_run counts = run_program(
        {"/usr/bin/xmllint", "--xpath",
         "concat(count(//testsuite), ' ', count(//testcase), ' ', count(//failure), ' ', "
         "count(//skipped), ' ', //testsuite/@tests, ' ', //testsuite/@failures, ' ', "
         "//testsuite/@skipped)",
         junit});
    // One suite, six cases, two failures (offline, gone), one skipped (never), in elements and
    // suite attributes alike; only xmllint's first line is compared.
    EXPECT_EQ(counts.out.substr(0, counts.out.find('\n')), "1 6 2 1 6 2 1")
        << counts.err << file_text(junit);
    // The capture flowed into the next step; the polls and checks as told.
    program_run json =
        corvex_pipe({"run", book, server, "--var", "name=vol2", "--report", "json", "-T", "http",
                     "-u", "root", "--password-env", "PW"},
                    config, "jq -r '.step + \" \" + .state + \" \" + (.tries|tostring)'");
    // create, look and size pass at the first try; size's expect uses ${total}, captured by look.
    EXPECT_TRUE(holds(json.out, "create passed 1\nlook passed 1\nsize passed 1\n")) << json.out;
    EXPECT_TRUE(holds(json.out, "gone failed 1\nnever skipped 0\n")) << json.out;
    // "offline failed " is 15 characters, so atoi reads the tries count right after it; polling
    // every 0.05 s for 0.2 s gives several tries, accepted between 2 and 5 to allow for timing.
    size_t offline_tries =
        static_cast<size_t>(atoi(json.out.c_str() + json.out.find("offline failed ") + 15));
    EXPECT_GE(offline_tries, 2u) << json.out;
    EXPECT_LE(offline_tries, 5u) << json.out;
    program_run text = run({"--var", "name=vol3"});
    EXPECT_TRUE(holds(text.out, "expected //state != online, got \"online\" (still so after "))
        << text.out;
    // gone fails because the server answers with a failed status; its code is reported as the
    // server gave it.
    EXPECT_TRUE(holds(text.out, "expected status passed, got failed 14002")) << text.out;
    program_run tap = run({"--var", "name=vol4", "--report", "tap"});
    // TAP numbers steps from 1, so gone is 5, the plan 1..6 follows the last step, and the skipped
    // step carries # SKIP.
    EXPECT_TRUE(holds(tap.out, "TAP version 13\nok 1 - " + server + ": create\n")) << tap.out;
    EXPECT_TRUE(holds(tap.out, "not ok 5 - " + server + ": gone\n")) << tap.out;
    EXPECT_TRUE(holds(tap.out, "# SKIP")) << tap.out;
    EXPECT_TRUE(holds(tap.out, "\n1..6\n")) << tap.out;

    // Variables: the profile's, under the environment's, under --var.
    config.write("corvex/servers.ini",
                 "[lab1]\nhost = 127.0.0.1\nport = " + std::to_string(sim.port()) +
                     "\ntransport = http\nuser = root\npassword-env = PW\nvar.name = volp\n",
                 0600);
    std::string make = config.write(
        "make.txt", "step make volume-create\n  volume = ${name}\n  size = 1m\n", 0600);
    // Profile var.name alone gives volp; CORVEX_VAR_name gives vole over it; --var gives volc over
    // the environment's x.
    EXPECT_EQ(corvex({"run", make, "lab1"}, config).status, 0);
    EXPECT_EQ(corvex({"run", make, "lab1"}, config, {"CORVEX_VAR_name=vole"}).status, 0);
    EXPECT_EQ(
        corvex({"run", make, "lab1", "--var", "name=volc"}, config, {"CORVEX_VAR_name=x"}).status,
        0);
    program_run made = corvex_pipe({"call", "lab1", "volume-list-info", "--json"}, config,
                                   "jq -r '.results.volumes[\"volume-info\"][].name' | sort");
    EXPECT_TRUE(holds(made.out, "volc\nvole\n")) << made.out;
    EXPECT_TRUE(holds(made.out, "volp\n")) << made.out;
    // x would appear had the environment beaten --var.
    EXPECT_FALSE(holds(made.out, "x\n")) << made.out;

    // A poll ends as soon as its check holds: the volume comes while it waits.
    std::string wait = config.write("wait.txt",
                                    "step wait volume-list-info\n"
                                    "  poll every 0.05 for 5\n"
                                    "  expect count //volume-info[name='late'] == 1\n",
                                    0600);
    // The volume comes once the poll has looked and not found it.
    auto looks = [&sim] {
        // Counts volume-list-info in the simulator's log, which rises once corvex's poll has
        // reached the server.
        std::string log = sim.log();
        size_t count = 0;
        for (size_t at = log.find("volume-list-info"); at != std::string::npos;
             at = log.find("volume-list-info", at + 1))
            count++;
        return count;
    };
    size_t before = looks();
    corvex_child waiting({"run", wait, server, "--report", "json", "-T", "http", "-u", "root",
                          "--password-env", "PW"},
                         config);
    // Creation waits until a look has been logged, so the first poll found no late volume.
    for (int waited = 0; looks() == before && waited < 5000; waited += 10)
        usleep(10 * 1000);
    EXPECT_EQ(corvex({"call", server, "volume-create", "volume=late", "size=1m", "-T", "http", "-u",
                      "root", "--password-env", "PW"},
                     config)
                  .status,
              0);
    // The child exits 0 once a poll sees late; tries other than 1 shows more than one look was
    // needed.
    EXPECT_EQ(waiting.wait_exit(5000), 0);
    std::string waited = file_text(waiting.out_path);
    EXPECT_TRUE(holds(waited, "\"state\": \"passed\"")) << waited;
    EXPECT_FALSE(holds(waited, "\"tries\": 1,")) << waited;
}

TEST(CorvexRunbook, CheckFindsEachMistakeWithItsLineAndDryRunSendsNothing)
{
    config_folder config;
    std::string book = config.write("bad.txt",
                                    "step one volume-creat\n"
                                    "  volume = vol0\n"
                                    "step two volume-create\n"
                                    "  volume = ${nobody}\n"
                                    "  colour = red\n"
                                    "  capture got = //volume-info/name\n"
                                    "  expect //bogus::x = x\n"
                                    "step three volume-destroy\n"
                                    "  volume = ${got}\n"
                                    "  expect count //volume-info == many\n",
                                    0600);
    // --check reads the runbook without calling any server and reports each mistake with file and
    // line.
    program_run check = corvex({"run", "--check", book}, config);
    EXPECT_EQ(check.status, 1);
    for (const std::string &expected :
         {book + ":1: the catalog has no API called \"volume-creat\"; did you mean volume-create?",
          book + ":3: volume-create needs the input size",
          book + ":4: the variable ${nobody} is not defined",
          book + ":5: volume-create has no input called \"colour\"",
          book + ":7: the XPath //bogus::x does not compile",
          book + ":10: \"many\" is not a number"})
        EXPECT_TRUE(holds(check.err, expected)) << expected << "\n" << check.err;
    EXPECT_EQ(line_count(check.err), 6u) << check.err;
    // --var defines what the runbook does not.
    std::string good =
        config.write("good.txt", "step one volume-create\n  volume = ${name}\n  size = 1g\n", 0600);
    // ${name} is defined only by --var, which lets the same check pass.
    program_run fixed = corvex({"run", "--check", good, "--var", "name=vol0"}, config);
    EXPECT_EQ(fixed.status, 0) << fixed.err;
    std::string lines = config.write("lines.txt",
                                     "  volume = vol0\nstep\nstep a b c\nstep s x\n  poll every 1\n"
                                     "  expect status maybe\n  on-failure retry\nwhat\n",
                                     0600);
    program_run syntax = corvex({"run", "--check", lines}, config);
    EXPECT_EQ(syntax.status, 1);
    EXPECT_EQ(line_count(syntax.err), 7u) << syntax.err;
    for (int line : {1, 2, 3, 5, 6, 7, 8})
        EXPECT_TRUE(holds(syntax.err, lines + ":" + std::to_string(line) + ": ")) << syntax.err;

    // Standard output of --dry-run, less lines starting with #, must parse as XML whose volume
    // element holds vol7 from --var.
    program_run dry =
        corvex_pipe({"run", "--dry-run", good, "--var", "name=vol7"}, config,
                    "grep -v '^#' | xmllint --xpath 'string(//*[local-name()=\"volume\"])' -");
    EXPECT_EQ(dry.out.substr(0, 4), "vol7") << dry.err;
}
