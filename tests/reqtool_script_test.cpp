// reqtool as scripts and newcomers use it: the long options, run as a child
// process against a corapi-sim child, with its output piped into xmllint and
// jq as a script would; the JSON mapping, the outcome of each failure the
// library reports and the values that can travel as they stand are checked
// in-process.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "corvex/cx_elem.h"
#include "corvex/cx_invoke.h"
#include "fixture_server.h"
#include "reqtool_json.h"
#include "reqtool_script.h"
#include "reqtool_values.h"
#include "catalog/api_catalog.h"
#include "sim_process.h"

// Declared here so that run_while_watched can hand the test's own environment on to the spawned
// reqtool, after the extra entries it is given.
extern char **environ;

namespace
{

// The simulator is started with this password (-w). Rows that pass it expect the call to reach the
// server. Rows that pass "wrong" expect an authorization failure.
const std::string sim_password = "pa55-w0rd!";

// A file holding text, removed with the object.
struct temp_file {
    // Creates a unique file from the template and writes the whole text to it. A short write only
    // fails the test; the object still keeps the path.
    explicit temp_file(const std::string &text)
    {
        // mkstemp replaces the trailing XXXXXX in place, so the name must be a writable array, and
        // the final path is read back from it.
        char name[] = "/tmp/reqtool-script-XXXXXX";
        int fd = mkstemp(name);
        path = name;
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    // The file goes away with the object, so a test that hands path to reqtool must keep the
    // object alive until the run has finished.
    ~temp_file() { unlink(path.c_str()); }
    std::string path;
};

// Single quotes for the shell.
std::string quoted(const std::string &text)
{
    // Each single quote in the text becomes '\'' (close the quote, an escaped quote, reopen it),
    // because nothing inside single quotes is special to bash; for example it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A simulator that wants sim_password, and reqtool pointed at it.
class with_simulator
{
  public:
    // sim_process starts CORAPI_SIM so that it asks for sim_password; port() and pid() below pass
    // its values through.
    with_simulator() : sim_(CORAPI_SIM, {"-w", sim_password}) {}
    int port() const { return sim_.port(); }
    pid_t pid() const { return sim_.pid(); }
    // reqtool with options, then host and user, then the rest.
    std::vector<std::string> args(std::vector<std::string> options,
                                  std::vector<std::string> rest) const
    {
        std::vector<std::string> all{REQTOOL};
        all.insert(all.end(), options.begin(), options.end());
        all.insert(all.end(), {"-p", std::to_string(port()), "127.0.0.1", "root"});
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    }
    program_run run(std::vector<std::string> options, std::vector<std::string> rest,
                    const std::vector<std::string> &env = {}) const
    {
        // env is passed on to run_program as extra NAME=VALUE entries for the child, as the
        // CORVEX_* rows elsewhere use it.
        return run_program(args(std::move(options), std::move(rest)), env);
    }
    // A bash pipeline whose first command is reqtool with these arguments.
    program_run pipe(std::vector<std::string> options, std::vector<std::string> rest,
                     const std::string &after) const
    {
        // Without pipefail the pipeline's status would be that of xmllint or jq alone, and a
        // failing reqtool would go unseen in got.status.
        std::string line = "set -o pipefail; ";
        for (const std::string &a : args(std::move(options), std::move(rest)))
            line += quoted(a) + " ";
        // Each reqtool argument is quoted, so a password holding '!' reaches reqtool unchanged.
        // The after text is appended as it stands, so it must already be valid shell text.
        return run_program({"/bin/bash", "-c", line + "| " + after});
    }

  private:
    sim_process sim_;
};

// A port nothing listens on.
int closed_port()
{
    // A server whose handler does nothing exists only to obtain a port. The port is read before
    // the object goes out of scope at the return, and callers rely on nothing taking that port
    // again before they use it.
    fixture_server closed([](fixture_conn &) {});
    return closed.port();
}

// ---------------------------------------------------------------------------
// Exit statuses and outputs for scripts
// ---------------------------------------------------------------------------

TEST(ReqtoolScript, FailTellsTheOutcomeInTheExitStatus)
{
    // The expected exit statuses across these rows: 0 when the call passed, 2 for the server's own
    // failure, 3 when the call could not get through or was not accepted, 4 for a reply that holds
    // no result.
    with_simulator sim;
    // Taken once for the two rows that build their arguments by hand, because those rows must not
    // point at the simulator.
    const std::string port = std::to_string(closed_port());
    struct row {
        std::vector<std::string> args;
        int status;
        std::string reason; // part of the printed result
    } rows[] = {
        {sim.args({"--fail"}, {sim_password, "system-get-version"}), 0, "status=\"passed\""},
        {sim.args({"--fail"}, {sim_password, "volume-destroy", "volume", "vol9"}), 2,
         "Volume vol9 does not exist"},
        {sim.args({"--fail"}, {"wrong", "system-get-version"}), 3, "Authorization failed"},
        {{REQTOOL, "--fail", "-p", port, "127.0.0.1", "root", "x", "system-get-version"},
         3,
         "(err=10061)"},
        {{REQTOOL, "--fail", "-Q", "-p", port, "127.0.0.1", "root", "x", "system-get-version"},
         3,
         "QSM - Can&apos;t connect to host (10061)"},
        // Without --fail every call that was made exits 0, as before.
        {sim.args({}, {"wrong", "system-get-version"}), 0, "Authorization failed"},
    };
    // Each row runs reqtool directly and looks for r.reason anywhere on standard output. The -Q
    // row expects &apos;, since the plain output prints the result as escaped XML.
    for (const row &r : rows) {
        program_run got = run_program(r.args);
        EXPECT_EQ(got.status, r.status) << testing::PrintToString(r.args) << got.out << got.err;
        EXPECT_NE(got.out.find(r.reason), std::string::npos) << got.out;
    }

    // A certificate that is refused: the call does not reach the server.
    sim_process tls(CORAPI_SIM, {"-s", "-w", sim_password});
    // -s turns on TLS on both sides. With CORVEX_CA_FILE=system the simulator's certificate is
    // refused, and that counts as status 3, like the other failures to get through.
    program_run got = run_program({REQTOOL, "--fail", "-s", "-p", std::to_string(tls.port()),
                                   "127.0.0.1", "root", sim_password, "system-get-version"},
                                  {"CORVEX_CA_FILE=system"});
    EXPECT_EQ(got.status, 3) << got.out;
    EXPECT_NE(got.out.find("certificate was refused"), std::string::npos) << got.out;

    // A reply that holds no result.
    fixture_server garbage(answer_with(http_reply(200, "OK", "not xml")));
    // A well-formed HTTP 200 reply whose body is not XML. The call got through but no result could
    // be read, so the status is 4, not 3.
    got = run_program({REQTOOL, "--fail", "-p", std::to_string(garbage.port()), "127.0.0.1", "root",
                       "x", "system-get-version"});
    EXPECT_EQ(got.status, 4) << got.out;

    // A server that takes the connection and never answers: the time-out.
    kill(sim.pid(), SIGSTOP);
    // The stop takes effect a moment later: wait until the process shows it.
    for (int i = 0;
         i < 500 && file_text("/proc/" + std::to_string(sim.pid()) + "/stat").find(") T ") ==
                        std::string::npos;
         i++)
        usleep(2000);
    // -c 1 sets a one-second time-out. The stopped simulator still has its listening socket, so
    // the kernel accepts the connection, but nothing ever answers.
    got = sim.run({"--fail", "-c", "1"}, {sim_password, "system-get-version"});
    // The simulator is resumed straight after the run, before any expectation, so it is never left
    // stopped when with_simulator is destroyed.
    kill(sim.pid(), SIGCONT);
    EXPECT_EQ(got.status, 3) << got.out;
    EXPECT_NE(got.out.find("Timed out"), std::string::npos) << got.out;
}

TEST(ReqtoolScript, XmlAndJsonOutputsFeedOtherTools)
{
    with_simulator sim;
    // The version text the simulator reports. Both xmllint and jq must extract exactly this from
    // reqtool's output.
    const std::string version = "corapi-sim 0.1.0: simulated storage server, API 1.20";
    program_run got = sim.pipe({"--xml"}, {sim_password, "system-get-version"},
                               "xmllint --xpath 'string(//version)' -");
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, version + (got.out.ends_with("\n") ? "\n" : "")); // as xmllint ends it
    // The headings of -x go to standard error; standard output stays one document.
    got =
        sim.pipe({"--json", "-x"}, {sim_password, "system-get-version"}, "jq -r .results.version");
    // jq can only parse standard output if it is one JSON document, so the -x headings and the
    // echoed request must all be on standard error.
    EXPECT_EQ(got.out, version + "\n");
    // The expected standard error holds the INPUT heading, the request, a blank line and the
    // OUTPUT heading, and nothing else.
    EXPECT_EQ(got.err, "INPUT:\n<system-get-version/>\n\nOUTPUT:\n");

    // Two volumes are created first; their outputs are not checked. The listing below expects
    // 20971520 bytes each, that is 20 × 1024 × 1024, so "20m" is counted in units of 1024 × 1024.
    for (const char *volume : {"vol0", "vol1"})
        sim.run({}, {sim_password, "volume-create", "volume", volume, "size", "20m"});
    // Two volume-info children share a name, so the JSON mapping makes them an array (see
    // TheMappingKeepsEverything), and jq iterates it with [].
    got = sim.pipe({"--json"}, {sim_password, "volume-list-info"},
                   "jq -r '.results.volumes.\"volume-info\"[] | .name + \" \" + .\"size-total\"'");
    EXPECT_EQ(got.out, "vol0 20971520\nvol1 20971520\n");
    // The attribute reason comes out as the key "@reason", because attributes map to keys prefixed
    // with @.
    got = sim.pipe({"--json"}, {"wrong", "system-get-version"}, "jq -r '.results.\"@reason\"'");
    EXPECT_EQ(got.out, "HTTP POST - Authorization failed\n");

    // What the library prints itself while connecting stays off standard output.
    got = run_program({"/bin/bash", "-c",
                       std::string(REQTOOL) + " --xml -Q -p " + std::to_string(closed_port()) +
                           " 127.0.0.1 root x system-get-version | xmllint --xpath "
                           "'string(/results/@reason)' -"});
    // Trailing newlines are cut off because xmllint may or may not end its output with one.
    // xmllint has also turned &apos; back into an apostrophe.
    EXPECT_EQ(got.out.substr(0, got.out.find_last_not_of('\n') + 1),
              "QSM - Can't connect to host (10061)");
    // The library's own connect diagnostics are expected on standard error, which is why the pipe
    // into xmllint still parses.
    EXPECT_NE(got.err.find("cx_qsm_socket_open()"), std::string::npos) << got.err;
}

// ---------------------------------------------------------------------------
// Passwords
// ---------------------------------------------------------------------------

// Start reqtool with args and env, its standard input a pipe that holds
// it in -I until the request is written; returns what
// /proc/PID/cmdline showed while it ran, and the run.
program_run run_while_watched(const std::vector<std::string> &args,
                              const std::vector<std::string> &env, std::string *cmdline)
{
    // reqtool's standard input is the read end of this pipe. The parent keeps the write end, so
    // reqtool, under -I, waits for the request. That keeps the process alive while
    // /proc/PID/cmdline is read.
    int in[2];
    EXPECT_EQ(pipe(in), 0);
    // Standard output goes to a file instead of a pipe, so the child never blocks on a full pipe
    // while the parent sits in waitpid. The file is read after the child ends.
    char out_name[] = "/tmp/reqtool-out-XXXXXX";
    int out = mkstemp(out_name);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child: the pipe becomes fd 0 and the file fd 1.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    // The write end is closed in the child. Without this, the child would hold its own copy of the
    // write end and never see end of file.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    // posix_spawn wants mutable char pointers, so the arguments are copied into strings that
    // outlive the spawn.
    std::vector<std::string> texts = args;
    std::vector<char *> argv, envp;
    for (std::string &a : texts)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The extra env entries come first, followed by every entry the test process itself has.
    std::vector<std::string> env_texts(env);
    for (char **e = environ; *e; e++)
        env_texts.emplace_back(*e);
    for (std::string &e : env_texts)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    // REQTOOL is a path, so posix_spawn runs it as given, without searching PATH.
    EXPECT_EQ(posix_spawn(&pid, REQTOOL, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its read end, leaving the child as the only reader of the pipe.
    close(in[0]);
    // The parent resumes while the exec is still setting up the arguments.
    for (int k = 0; k < 200 && cmdline->empty(); k++) {
        *cmdline = file_text("/proc/" + std::to_string(pid) + "/cmdline");
        // Up to 200 tries, 10 ms apart, about 2 s in all. If cmdline is still empty after that,
        // the request is written anyway, and the caller's check on the host fails.
        if (cmdline->empty())
            usleep(10000);
    }
    // -I reads this XML request from standard input instead of from arguments.
    const std::string request = "<system-get-version/>";
    EXPECT_EQ(write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // Closing the last write end gives reqtool end of file on its input.
    close(in[1]);
    int status = 0;
    // The child has ended before the output file is read, so all of its output is there.
    waitpid(pid, &status, 0);
    close(out);
    program_run run;
    // -1 when the child did not exit normally, for instance when a signal killed it.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Only standard output is collected; standard error goes where the test's own goes.
    run.out = file_text(out_name);
    unlink(out_name);
    return run;
}

TEST(ReqtoolScript, PasswordsFromAFileAndTheEnvironmentStayOffTheCommandLine)
{
    with_simulator sim;
    // The password is followed by \r\n and a second line. The call can pass only if just the first
    // line is taken, without its carriage return.
    temp_file file(sim_password + "\r\nsecond line\n");
    struct row {
        std::vector<std::string> options, env;
    } rows[] = {
        {{"--password-file", file.path}, {}},
        {{"--password-env=REQTOOL_TEST_PW"}, {"REQTOOL_TEST_PW=" + sim_password}},
    };
    for (const row &r : rows) {
        std::vector<std::string> options = r.options;
        // The rest given to sim.args is empty: neither the password nor the API name is on the
        // command line, because -I takes the request from standard input.
        options.insert(options.end(), {"--xml", "-I"});
        std::string cmdline;
        program_run got = run_while_watched(sim.args(options, {}), r.env, &cmdline);
        // Seen running, with the host among its arguments, and no password there.
        EXPECT_NE(cmdline.find(std::string("127.0.0.1") + '\0' + "root"), std::string::npos)
            << testing::PrintToString(cmdline);
        // /proc cmdline separates arguments with zero bytes, which is why the host check above
        // joins host and user with '\0'. This check looks for the password anywhere in it.
        EXPECT_EQ(cmdline.find(sim_password), std::string::npos);
        EXPECT_EQ(got.status, 0);
        EXPECT_NE(got.out.find("corapi-sim 0.1.0"), std::string::npos) << got.out;
    }

    struct refusal {
        std::vector<std::string> args;
        std::string err;
    } refusals[] = {
        {{REQTOOL, "--password-file", "/nonexistent/pw", "h", "u", "api"},
         "reqtool: cannot open the password file /nonexistent/pw: No such file or directory\n"},
        {{REQTOOL, "--password-env", "REQTOOL_TEST_UNSET", "h", "u", "api"},
         "reqtool: the environment variable REQTOOL_TEST_UNSET that should hold the password is "
         "not set\n"},
        {{REQTOOL, "--password-env", "X", "--password-file", "f", "h", "u", "api"},
         "reqtool: the password can come from one place only\n"
         "Give one of --password-file, --password-env and --password-prompt.\n"},
        {{REQTOOL, "-h", "--password-prompt", "h", "api"},
         "reqtool: -h takes no password\n"
         "Leave out --password-file, --password-env and --password-prompt.\n"},
    };
    // Each misuse gives exactly the expected standard error, nothing on standard output and status
    // 1, a status that none of the call outcomes (0, 2, 3, 4) uses.
    for (const refusal &r : refusals) {
        program_run got = run_program(r.args);
        EXPECT_EQ(got.err, r.err);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.status, 1);
    }
}

// Read from fd until text has come or 10 s have passed; returns all read.
std::string read_until(int fd, const std::string &text)
{
    // Each wait for new data is bounded by 10 s. The loop ends once text has appeared, on a
    // time-out, or when read returns nothing more.
    std::string got;
    char buf[256];
    pollfd p{fd, POLLIN, 0};
    while (got.find(text) == std::string::npos && poll(&p, 1, 10000) > 0) {
        ssize_t n = read(fd, buf, sizeof buf);
        // Zero is end of file and a negative result is an error; either ends the loop.
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

TEST(ReqtoolScript, PasswordPromptOnTheTerminalDoesNotEcho)
{
    with_simulator sim;
    // O_NOCTTY keeps the test process from taking the pseudo-terminal as its own controlling
    // terminal.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // grantpt and unlockpt must both succeed before the slave side can be opened.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // Copied into a string before fork, because ptsname returns a static buffer.
    std::string slave = ptsname(master);
    char out_name[] = "/tmp/reqtool-out-XXXXXX";
    // reqtool's standard output and standard error both go to this file. Whatever arrives on the
    // master was therefore written to the terminal directly: the prompt and any echo.
    int out = mkstemp(out_name);
    std::vector<std::string> args =
        sim.args({"--password-prompt", "--xml"}, {"system-get-version"});
    // The arguments are built before fork, so the child only rewires descriptors and execs.
    pid_t pid = fork();
    if (pid == 0) {
        // A session of its own, whose controlling terminal is the pseudo-terminal.
        setsid();
        // Opened without O_NOCTTY right after setsid, so on Linux the slave becomes the
        // controlling terminal of the new session.
        int tty = open(slave.c_str(), O_RDWR);
        dup2(tty, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(REQTOOL, argv.data());
        // If execv fails, _exit ends the child without running the test framework's exit handlers
        // or flushing buffers it shares with the parent.
        _exit(127);
    }
    // The password is typed only after the prompt has appeared. Typed earlier, it could arrive
    // before echo had been turned off.
    std::string screen = read_until(master, "Password for root@127.0.0.1: ");
    std::string typed = sim_password + "\n";
    ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    int status = 0;
    waitpid(pid, &status, 0);
    // Read once the child has ended, so anything echoed after the typed line is also in screen
    // when it is searched for the password.
    screen += read_until(master, "\n");
    close(master);
    close(out);
    std::string output = file_text(out_name);
    unlink(out_name);
    EXPECT_EQ(screen.find(sim_password), std::string::npos) << screen;
    EXPECT_NE(screen.find("Password for root@127.0.0.1: "), std::string::npos) << screen;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("status=\"passed\""), std::string::npos) << output;

    // Without a terminal there is nobody to ask.
    program_run got = run_program(
        {"/usr/bin/setsid", "-w", REQTOOL, "--password-prompt", "h", "u", "system-get-version"});
    // setsid -w runs reqtool in a new session with no controlling terminal and waits for it, so
    // its exit status comes back here.
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err.rfind("reqtool: --password-prompt needs a terminal: ", 0), 0u) << got.err;
}

// ---------------------------------------------------------------------------
// Values as they stand
// ---------------------------------------------------------------------------

TEST(ReqtoolScript, ValuesArriveAsTheyStand)
{
    with_simulator sim;
    // vol0 must exist for the files under /vol/vol0 to be written.
    sim.run({}, {sim_password, "volume-create", "volume", "vol0", "size", "20m"});
    // The bytes include multi-byte UTF-8 sequences, braces, a leading @, a tab and newlines,
    // including a final one. A shell or an option reader could change any of these.
    const std::string bytes = "h\xc3\xa9llo \xe2\x82\xac {a,b} @x\n\tend\n";
    temp_file file(bytes);
    // Each value written to a file of its own and read back: it comes back byte for byte.
    struct row {
        std::string option, path, expected;
    } rows[] = {
        {"--literal=data=@x", "/vol/vol0/at", "@x"},
        {"--literal=data={a,b}", "/vol/vol0/braces", "{a,b}"},
        {"--value-file=data=" + file.path, "/vol/vol0/file", bytes},
    };
    for (const row &r : rows) {
        // The data parameter comes only from the option in r.option; path and offset are given as
        // NAME VALUE operands.
        program_run wrote = sim.run(
            {r.option, "--fail"}, {sim_password, "file-write-file", "path", r.path, "offset", "0"});
        EXPECT_EQ(wrote.status, 0) << wrote.out << wrote.err;
        // jq -j prints the raw string and adds no newline, so read.out is compared byte for byte,
        // including the trailing newline of bytes.
        program_run read = sim.pipe(
            {"--json", "--fail"},
            {sim_password, "file-read-file", "path", r.path, "offset", "0", "length", "1000"},
            "jq -j .results.data");
        EXPECT_EQ(read.out, r.expected);
    }

    // What XML would not carry unchanged is refused before the call.
    temp_file cr("a\r\nb");
    // "a\r\nb" holds the carriage return at byte 1, counted from 0, which is the position the
    // message must name.
    program_run got =
        sim.run({"--value-file", "data=" + cr.path},
                {sim_password, "file-write-file", "path", "/vol/vol0/cr", "offset", "0"});
    EXPECT_EQ(got.status, 1);
    EXPECT_NE(got.err.find("byte 1 (0x0d) is a carriage return"), std::string::npos) << got.err;
    // Reading the file afterwards gets the server's own failure (status 2), which shows that the
    // refused write never reached it.
    EXPECT_EQ(sim.run({"--fail"}, {sim_password, "file-read-file", "path", "/vol/vol0/cr", "offset",
                                   "0", "length", "1"})
                  .status,
              2);
}

// Files that are not what they claim are refused before any call, and
// without reading them whole: a device of endless zero bytes, a file over
// the limit, a FIFO as trusted certificates, a zero byte in a password.
TEST(ReqtoolScript, HostileFilesAreRefusedBeforeTheCall)
{
    // One byte over reqtool_value_file_limit. The expected message names 16777216, so the row
    // assumes the limit has that value.
    temp_file huge(std::string(reqtool_value_file_limit + 1, 'a'));
    // The explicit length of 8 keeps the embedded zero byte; building from the bare literal would
    // stop at it.
    temp_file zero_password(std::string("sec\0ret\n", 8));
    // The FIFO gets a private directory and a name like a certificate file, so only its type gives
    // it away. Opening it for reading with no writer would block, so the refusal must come from
    // its type, before any open for reading.
    char fifo_dir[] = "/tmp/reqtool-fifo-XXXXXX";
    ASSERT_NE(mkdtemp(fifo_dir), nullptr);
    std::string fifo = std::string(fifo_dir) + "/ca.pem";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Nothing listens at port 1: a call that went ahead would say so.
    const std::vector<std::string> call = {"-p", "1", "127.0.0.1", "root"};
    struct row {
        std::vector<std::string> options;
        std::vector<std::string> env;
        std::string err; // its start
    } rows[] = {
        {{"--value-file", "data=/dev/zero"},
         {},
         "reqtool: --value-file data=/dev/zero: byte 0 (0x00) is a zero byte"},
        {{"--value-file", "data=" + huge.path},
         {},
         "reqtool: " + huge.path + " is over the limit of 16777216 bytes\n"},
        {{"-s"},
         {"CORVEX_CA_FILE=" + fifo},
         "reqtool: CORVEX_CA_FILE names " + fifo + ", which is not a regular file\n"},
        {{"-s"},
         {"CORVEX_CA_FILE=" + std::string(fifo_dir)},
         "reqtool: CORVEX_CA_FILE names " + std::string(fifo_dir) +
             ", which is not a regular file\n"},
        {{"--password-file", zero_password.path},
         {},
         "reqtool: the password file " + zero_password.path + " holds a zero byte\n"},
    };
    for (const row &r : rows) {
        std::vector<std::string> args = {REQTOOL};
        args.insert(args.end(), r.options.begin(), r.options.end());
        args.insert(args.end(), call.begin(), call.end());
        // Every row except the password-file one needs a password operand, since the file supplies
        // it in that row.
        if (r.options[0] != "--password-file")
            args.push_back("secret");
        args.insert(args.end(), {"file-write-file", "path", "/vol/v/a", "offset", "0"});
        program_run got = run_program(args, r.env);
        // r.err is only the start of what reqtool prints, so standard error is compared up to
        // r.err's length.
        EXPECT_EQ(got.err.substr(0, r.err.size()), r.err) << got.err;
        // The port line is printed before these checks run, which is why standard output holds
        // exactly that line.
        EXPECT_EQ(got.out, "Port used : 1\n"); // and no result: no call was made
        EXPECT_EQ(got.status, 1);
    }
    // The temp_file objects remove themselves; the FIFO and its directory are removed by hand.
    unlink(fifo.c_str());
    rmdir(fifo_dir);
}

TEST(ReqtoolScript, OnlyValuesXmlCarriesUnchangedAreTaken)
{
    struct row {
        std::string text;
        const char *why; // null: taken
        size_t at;
    } rows[] = {
        {"plain\ttab\nand line", nullptr, 0},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", nullptr, 0},
        {std::string("a\0b", 3), "a zero byte, which ends a text", 1},
        {"ab\r", "a carriage return, which the server would read as a line feed", 2},
        {"\x1b[0m", "a control character, which XML cannot hold", 0},
        {"ok\xc3", "not UTF-8 text", 2},           // cut short
        {"\xc0\xaf", "not UTF-8 text", 0},         // overlong
        {"x\xed\xa0\x80", "not UTF-8 text", 1},    // a surrogate
        {"\xf4\x90\x80\x80", "not UTF-8 text", 0}, // past U+10FFFF
        {"\xef\xbf\xbf", "the start of U+FFFE or U+FFFF, which XML cannot hold", 0},
    };
    for (const row &r : rows) {
        // Preset to 99, so a row that expects a position shows whether the function actually wrote
        // one.
        size_t at = 99;
        // Returns null when the text is taken, or else a reason, with at set to the offset where
        // the offending sequence starts. For "ok\xc3", which is cut short, that is 2, the start of
        // the unfinished sequence.
        const char *why = reqtool_value_refusal(r.text.data(), r.text.size(), &at);
        EXPECT_STREQ(why, r.why) << testing::PrintToString(r.text);
        // at is checked only for refused rows; for taken ones the test sets no expectation on it.
        if (r.why) {
            EXPECT_EQ(at, r.at) << testing::PrintToString(r.text);
        }
    }
}

// ---------------------------------------------------------------------------
// The catalog, help, version and the strict reading
// ---------------------------------------------------------------------------

TEST(ReqtoolScript, CatalogFromTheCommandLine)
{
    // The filter keeps names that contain "volume" anywhere. expected is built from the catalog by
    // the same rule, in catalog order, one name per line.
    program_run got = run_program({REQTOOL, "--list-apis", "volume"});
    EXPECT_EQ(got.status, 0);
    std::string expected;
    size_t volume_apis = 0;
    for (const api_catalog_rec *api = api_catalog_first(api_catalog); api;
         api = api_catalog_next(api)) {
        // The display name is written into this 80-byte buffer.
        char name[80];
        api_catalog_record_display_name(api, name, sizeof name);
        if (strstr(name, "volume"))
            expected += std::string(name) + "\n";
        // Counting names that start with "volume-", together with the > 40 check, makes sure the
        // filter is compared against a large set.
        volume_apis += strncmp(name, "volume-", 7) == 0;
    }
    EXPECT_EQ(got.out, expected);
    EXPECT_GT(volume_apis, 40u);
    EXPECT_NE(got.out.find("\nvolume-create\n"), std::string::npos);

    // SYSTEM matches system, so matching ignores case, and * is a wildcard. The matches of both
    // patterns come out in one list, not in the order the patterns were given.
    got = run_program({REQTOOL, "--list-apis", "SYSTEM-get-v*", "quota-rep*"});
    EXPECT_EQ(got.out, "quota-report\nquota-report-errors\nsystem-get-version\n");
    // A pattern that matches nothing is a misuse: status 1 and a two-line hint.
    got = run_program({REQTOOL, "--list-apis", "frobnicate"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "reqtool: no API name matches \"frobnicate\"\n"
                       "reqtool --list-apis alone lists every name.\n");

    // Inputs are listed by name in alphabetical order, padded to the longest name. The Call line
    // names only the required inputs, so the optional overwrite is left out.
    got = run_program({REQTOOL, "--describe", "file-write-file"});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "file-write-file (rova_file_write_file)\n"
                       "Inputs:\n"
                       "  data       string   required\n"
                       "  offset     integer  required\n"
                       "  overwrite  boolean  optional\n"
                       "  path       string   required\n"
                       "Outputs:\n"
                       "  length  integer\n"
                       "Call:\n"
                       "  reqtool HOST USER PASSWORD file-write-file data VALUE offset VALUE path "
                       "VALUE\n");
    // The --describe=NAME spelling also accepts the rova_ name and prints the display name first.
    got = run_program({REQTOOL, "--describe=rova_system_get_version"});
    EXPECT_EQ(got.out, "system-get-version (rova_system_get_version)\nInputs: none\n"
                       "Outputs:\n  version  string\nCall:\n"
                       "  reqtool HOST USER PASSWORD system-get-version\n");
    // Only the first line of standard error is fixed; rfind(..., 0) == 0 checks that it is a
    // prefix.
    got = run_program({REQTOOL, "--describe", "volume-frob"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err.rfind("reqtool: the catalog has no API called \"volume-frob\"\n", 0), 0u);
}

TEST(ReqtoolScript, HelpVersionAndMisusedLongOptions)
{
    // --help looks at nothing else: no port line, no complaint about the rest.
    program_run got = run_program({REQTOOL, "-p", "80", "-q", "--xml", "--json", "--help"});
    // --help wins even over the --xml and --json clash that would otherwise be refused, and stays
    // silent on standard error.
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.out.rfind("Usage: reqtool [options] HOST USER PASSWORD API", 0), 0u) << got.out;
    // Every option in this list must appear somewhere in the help text.
    for (const char *option : {"--fail", "--xml", "--json", "--strict", "--password-file",
                               "--password-env", "--password-prompt", "--literal", "--value-file",
                               "--list-apis", "--describe", "-Q", "-c SECONDS"})
        EXPECT_NE(got.out.find(option), std::string::npos) << option;
    got = run_program({REQTOOL, "--version"});
    EXPECT_EQ(got.out, "reqtool 0.1.0\n");
    EXPECT_EQ(got.status, 0);

    // Each misuse gives exactly its two-line message on standard error, nothing on standard
    // output, and status 1.
    struct row {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{"--xml", "--json"},
         "reqtool: --xml and --json cannot go together\nChoose one of them.\n"},
        {{"-X", "--fail"},
         "reqtool: -X cannot go with --xml, --json or --fail\n"
         "-X prints the reply as it came, without reading a result from it.\n"},
        {{"--fail=yes"},
         "reqtool: \"--fail\": this option takes no value\nRun reqtool --help for the options.\n"},
        {{"--password-file"},
         "reqtool: --password-file needs a value\nRun reqtool --help for the options.\n"},
        {{"--literal", "data"},
         "reqtool: --literal \"data\": expected NAME=VALUE\n"
         "The parameter's name comes before the first \"=\".\n"},
    };
    for (const row &r : rows) {
        std::vector<std::string> args{REQTOOL};
        args.insert(args.end(), r.args.begin(), r.args.end());
        got = run_program(args);
        EXPECT_EQ(got.err, r.err) << testing::PrintToString(r.args);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.status, 1);
    }
}

TEST(ReqtoolScript, StrictRefusesWhatIsOtherwisePassedOver)
{
    with_simulator sim;
    // The tail of the messages about unknown options.
    const std::string help = "Run reqtool --help for the options.\n";
    // The tail of the messages about option-like words after the host.
    const std::string after = "Options go before the host: reqtool [options] HOST USER PASSWORD "
                              "API [NAME VALUE ...].\n";
    struct row {
        std::vector<std::string> options, rest;
        std::string err;
    } rows[] = {
        {{"-qx"}, {}, "reqtool: unknown option letter \"q\" in \"-qx\"\n" + help},
        {{"--frobnicate"}, {}, "reqtool: unknown option \"--frobnicate\"\n" + help},
        {{"-t", "ring"},
         {},
         "reqtool: -t \"ring\": no such server type\n"
         "The server types are vault, fleet, sentry and relay.\n"},
        {{"-c", "0"},
         {},
         "reqtool: -c \"0\": not a positive whole number of seconds\n"
         "Give the time-out in whole seconds, as in -c 30.\n"},
        {{"-c5s"},
         {},
         "reqtool: -c \"5s\": not a positive whole number of seconds\n"
         "Give the time-out in whole seconds, as in -c 30.\n"},
        {{"-p", "99999"},
         {},
         "reqtool: -p \"99999\": not a port number\n"
         "Ports go from 1 to 65535; -p -1 chooses the default port.\n"},
        {{},
         {"system-get-version", "-x"},
         "reqtool: \"-x\" stands among the operands, where it is not read as an option\n" + after},
        {{},
         {"-s", "system-get-version"},
         "reqtool: \"-s\" stands among the operands, where it is not read as an option\n" + after},
    };
    // --strict always comes first. The rest starts with the password, and system-get-version is
    // added when the row gives no operands, so the command is complete apart from the fault under
    // test.
    for (const row &r : rows) {
        std::vector<std::string> options{"--strict"};
        options.insert(options.end(), r.options.begin(), r.options.end());
        std::vector<std::string> rest{sim_password};
        rest.insert(rest.end(), r.rest.begin(), r.rest.end());
        if (r.rest.empty())
            rest.push_back("system-get-version");
        // The rows with operands place -x or -s after the host, where without --strict they would
        // be passed over as operands.
        program_run got = sim.run(options, rest);
        EXPECT_EQ(got.err, r.err) << testing::PrintToString(r.options);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.status, 1);
    }
    // What strict takes: values that look like options stay values.
    program_run got =
        sim.run({"--strict", "-c", "30", "-t", "Vault", "--fail"},
                {sim_password, "file-write-file", "path", "-x", "data", "-d", "offset", "-1"});
    // Under --strict, the capitalised server type Vault is accepted, and -x, -d and -1 after the
    // API name stay values. Status 2 with the server's "Invalid path: -x" shows the call was made
    // with them.
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 2) << got.out;
    EXPECT_NE(got.out.find("Invalid path: -x"), std::string::npos) << got.out;
}

// ---------------------------------------------------------------------------
// In-process: the JSON mapping and the outcome of each failure
// ---------------------------------------------------------------------------

cx_elem_t *element(const char *name, const char *content = nullptr)
{
    // Content is set only when one is given. A content-less element maps to null in JSON, while ""
    // maps to an empty string, as the none and empty children show.
    cx_elem_t *e = cx_elem_create(name);
    if (content)
        cx_elem_set_content(e, content);
    return e;
}

std::string json_of(const cx_elem_t *elem)
{
    // The JSON is written to an anonymous temporary file, which is rewound and read back one
    // character at a time.
    FILE *f = tmpfile();
    // reqtool_json_write returns 0 on success and -1 on a failed write (see the /dev/full case
    // below).
    EXPECT_EQ(reqtool_json_write(f, elem), 0);
    rewind(f);
    std::string text;
    for (int c; (c = getc(f)) != EOF;)
        text += static_cast<char>(c);
    fclose(f);
    return text;
}

TEST(ReqtoolJson, TheMappingKeepsEverything)
{
    cx_elem_t *results = element("results");
    // The expected output has the entities resolved: named ones to their characters, the numeric
    // one to its UTF-8 bytes.
    cx_elem_attr_set(results, "reason", "Can&apos;t &#x20AC; a&b &lt;");
    cx_elem_attr_set(results, "status", "failed");
    cx_elem_child_add(results, element("none"));
    cx_elem_child_add(results, element("empty", ""));
    cx_elem_child_add(results, element("text", "q\"\\\x01\n\xff\xc3\xa9"));
    // An element with both an attribute and content becomes an object: "@a" for the attribute and
    // "#text" for the content.
    cx_elem_t *mixed = cx_elem_child_add(results, element("mixed", " t "));
    cx_elem_attr_set(mixed, "a", "1");
    cx_elem_t *list = cx_elem_child_add(results, element("list"));
    // The children b, a, b, b give an array for b and a single value for a, in order of first
    // appearance. "#order" keeps the original sequence, which the grouping alone loses.
    for (const char *name : {"b", "a", "b", "b"})
        cx_elem_child_add(list, element(name, name));
    cx_elem_t *runs = cx_elem_child_add(results, element("runs"));
    // x, x, y stand in name groups already, so no "#order" appears here. Children with no content
    // give null, both inside the x array and for y.
    for (const char *name : {"x", "x", "y"})
        cx_elem_child_add(runs, element(name));
    EXPECT_EQ(json_of(results), "{\n"
                                "  \"results\": {\n"
                                "    \"@reason\": \"Can't \xe2\x82\xac a&b <\",\n"
                                "    \"@status\": \"failed\",\n"
                                "    \"none\": null,\n"
                                "    \"empty\": \"\",\n"
                                "    \"text\": \"q\\\"\\\\\\u0001\\n\xef\xbf\xbd\xc3\xa9\",\n"
                                "    \"mixed\": {\n"
                                "      \"@a\": \"1\",\n"
                                "      \"#text\": \" t \"\n"
                                "    },\n"
                                "    \"list\": {\n"
                                "      \"b\": [\n"
                                "        \"b\",\n"
                                "        \"b\",\n"
                                "        \"b\"\n"
                                "      ],\n"
                                "      \"a\": \"a\",\n"
                                "      \"#order\": [\"b\", \"a\", \"b\", \"b\"]\n"
                                "    },\n"
                                "    \"runs\": {\n"
                                "      \"x\": [\n"
                                "        null,\n"
                                "        null\n"
                                "      ],\n"
                                "      \"y\": null\n"
                                "    }\n"
                                "  }\n"
                                "}\n");
    cx_elem_free(results);

    // A stream that refuses writes is reported.
    FILE *full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    cx_elem_t *version = element("version", "1.2");
    // Writes to /dev/full fail with ENOSPC. The function reports -1 and leaves errno as the failed
    // write set it.
    EXPECT_EQ(reqtool_json_write(full, version), -1);
    EXPECT_EQ(errno, ENOSPC);
    fclose(full);
    cx_elem_free(version);
}

TEST(ReqtoolScript, OutcomeOfEachFailureTheLibraryReports)
{
    struct row {
        const char *reason; // null: none
        int error;          // -1: no errno
        int status;
    } rows[] = {
        {"HTTP POST - Authorization failed", CX_ERR_AUTH, 3},
        {"HTTP POST - URL not found", CX_ERR_RESPONSE, 3},
        {"HTTP POST - Timed out", CX_ERR_RESPONSE, 3},
        {"QSM - Can't connect to host (10061)", CX_ERR_CONNECT, 3},
        {"QSM - Can't read reply header (line 1)", CX_ERR_READ, 3},
        {"QSM - Call succeeded, but reply was consumed by debugging code", CX_ERR_READ, 4},
        {"Can't connect to host (err=10061).", 10061, 3},
        {"Can't connect to host (err=1): the server's certificate was refused.", 1, 3},
        {"Can't connect to host (err=-11001).", -1, 3},
        {"No permission to use 'hostsequiv' authentication, must be root.", 1, 3},
        {"Timeout. Could not read API response.", 60, 3},
        {"RPC Error - The RPC server is unavailable. ", CX_ERR_RESPONSE, 3},
        {"Failed to load cxadmin.dll", CX_ERR_RESPONSE, 3},
        {"Parsing error in results: Document is empty", CX_ERR_INTERNAL, 4},
        {"No corvex element in response", CX_ERR_RESPONSE, 4},
        {"Unable to allocate memory in xml_create.", 12, 4},
        {nullptr, CX_ERR_INTERNAL, 4},
        // The server's own failures, even where a reason looks like the library's.
        {"Volume vol0 does not exist", 14002, 2},
        {"HTTP POST - Authorization failed", 14002, 2},
        {nullptr, -1, 2},
    };
    for (const row &r : rows) {
        // reqtool_outcome needs both fields. CX_ERR_READ gives 3 or 4 depending on the reason, and
        // the same authorization reason gives 3 with CX_ERR_AUTH but 2 with the server's 14002.
        cx_elem_t *result = cx_results_new("failed", r.reason, r.error);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(reqtool_outcome(result), r.status) << (r.reason ? r.reason : "") << r.error;
        cx_elem_free(result);
    }
    // A passed result with no reason and no error number maps to 0.
    cx_elem_t *passed = cx_results_new("passed", nullptr, -1);
    EXPECT_EQ(reqtool_outcome(passed), 0);
    // A reply root with more than one child comes back whole.
    cx_elem_t *root = element("corvex");
    cx_elem_child_add(root, element("extra"));
    // passed stands second, after an extra child; the outcome is still 0.
    cx_elem_child_add(root, passed);
    EXPECT_EQ(reqtool_outcome(root), 0);
    cx_elem_free(root);
    // No element at all gives 4, the same as a reply that holds no result.
    EXPECT_EQ(reqtool_outcome(nullptr), 4);
}

// With --fail, --xml or --json a failure on the way is explained on
// standard error, while standard output keeps the result as it was; the
// TLS options come from the environment, and a pinned key that is not one
// stops the run before it connects.
TEST(ReqtoolScript, FailuresOnTheWayAreExplainedOnStandardError)
{
    const std::string port = std::to_string(closed_port());
    const std::string explained = "reqtool: cannot connect to 127.0.0.1:" + port +
                                  ": connection refused (is the server running, and is this its "
                                  "port?)\n";
    // Each of the three options adds the same one-line explanation on standard error, and the
    // err=10061 result still appears on standard output.
    for (const char *option : {"--fail", "--xml", "--json"}) {
        program_run got = run_program(
            {REQTOOL, option, "-p", port, "127.0.0.1", "root", "x", "system-get-version"});
        EXPECT_EQ(got.err, explained) << option;
        EXPECT_NE(got.out.find("(err=10061)"), std::string::npos) << got.out;
    }
    // Without any of these options, nothing is explained and standard error stays empty.
    program_run plain =
        run_program({REQTOOL, "-p", port, "127.0.0.1", "root", "x", "system-get-version"});
    EXPECT_EQ(plain.err, "");

    // "12:34" is far from the 64 hex digits required, so the run stops with status 1.
    // CORVEX_TLS_LEGACY is set as well, and the expected standard error holds only the pinned-key
    // message.
    program_run got = run_program(
        {REQTOOL, "--fail", "-s", "-p", port, "127.0.0.1", "root", "x", "system-get-version"},
        {"CORVEX_PINNED_KEY=12:34", "CORVEX_TLS_LEGACY=1"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "Invalid value for CORVEX_PINNED_KEY: 64 hex digits expected (the SHA-256 "
                       "of the server's public key)\n");
    EXPECT_EQ(got.out.find("results"), std::string::npos) << got.out; // no call was made
}

} // namespace
