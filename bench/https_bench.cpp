// One call as a user makes it from the shell, over HTTP and then over
// HTTPS: reqtool (-s) against curl (-k), the same request to the same
// simulator (for HTTPS with a certificate made at start), many runs of
// each, interleaved. Each run is a whole process: start, TLS handshake,
// request, reply, exit. Prints the median wall time of each and their
// ratio.
//
//   build/bench/https_bench [runs]

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "corvex/cx_request.h"
#include "sim_child.h"

extern char **environ;

namespace
{

using clock_type = std::chrono::steady_clock;

// Run a program with its output to a file; the wall time in
// microseconds, or -1 when it did not exit with status 0. With cpu, the
// processor time it used (user and system) goes there.
double timed_run(const std::vector<std::string> &args, const char *output, double *cpu = nullptr)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output, O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    auto start = clock_type::now();
    pid_t pid;
    int status = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        rusage used{};
        wait4(pid, &status, 0, &used);
        if (cpu)
            *cpu = static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1e6 +
                   static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec);
    }
    auto took = clock_type::now() - start;
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return std::chrono::duration<double, std::micro>(took).count();
}

bool output_has(const char *path, const char *text)
{
    FILE *f = fopen(path, "r");
    std::string all;
    char buf[4096];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof buf, f)) > 0)
        all.append(buf, n);
    if (f)
        fclose(f);
    return all.find(text) != std::string::npos;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

// Whole reqtool calls against curl's, over HTTPS (tls) or HTTP, against a
// simulator of that kind: prints medians and their ratio; false when the
// simulator did not start or no run succeeded.
bool measure(bool tls, int runs)
{
    pid_t pid;
    sim_ports at;
    if (!(tls ? start_simulator({"-s"}, &pid, &at) : start_simulator({}, &pid, &at))) {
        fprintf(stderr, "the simulator did not start\n");
        return false;
    }
    std::string port_text = std::to_string(at.http);
    // The document reqtool sends for system-get-version, posted by curl too.
    std::string document =
        "<?xml version='1.0' encoding='utf-8' ?>\n"
        "<!DOCTYPE corvex SYSTEM 'file:/etc/corvex_vault.dtd'>\n"
        "<corvex xmlns=\"" CX_REQUEST_XMLNS "\" version=\"1.0\"><system-get-version/></corvex>";
    std::vector<std::string> reqtool = {REQTOOL_PATH, "-p",     port_text,           "127.0.0.1",
                                        "root",       "secret", "system-get-version"};
    std::vector<std::string> curl = {"curl",
                                     "-s",
                                     "-f",
                                     "-u",
                                     "root:secret",
                                     "-H",
                                     "Content-Type: text/xml",
                                     "--data-binary",
                                     document,
                                     std::string(tls ? "https" : "http") +
                                         "://127.0.0.1:" + port_text +
                                         "/servlets/corvex.servlets.admin.XMLrequest_vault"};
    if (tls) {
        reqtool.insert(reqtool.begin() + 1, "-s");
        curl.insert(curl.begin() + 1, "-k");
    }
    const char *out_reqtool = "/tmp/https_bench.reqtool.out";
    const char *out_curl = "/tmp/https_bench.curl.out";

    // Both must answer "passed" before anything is timed.
    for (int i = 0; i < 3; i++) {
        timed_run(reqtool, out_reqtool);
        timed_run(curl, out_curl);
    }
    if (!output_has(out_reqtool, "status=\"passed\"") ||
        !output_has(out_curl, "status=\"passed\"")) {
        fprintf(stderr, "a warm-up call did not pass (is curl installed?)\n");
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return false;
    }
    std::vector<double> ours, theirs, ours_cpu, theirs_cpu;
    int failed = 0;
    for (int i = 0; i < runs; i++) { // interleaved, so both see the same machine
        double a_cpu = 0, b_cpu = 0;
        double a = timed_run(reqtool, out_reqtool, &a_cpu);
        double b = timed_run(curl, out_curl, &b_cpu);
        if (a < 0 || b < 0) {
            failed++;
            continue;
        }
        ours.push_back(a);
        theirs.push_back(b);
        ours_cpu.push_back(a_cpu);
        theirs_cpu.push_back(b_cpu);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    unlink(out_reqtool);
    unlink(out_curl);
    if (ours.empty()) {
        fprintf(stderr, "no run succeeded\n");
        return false;
    }
    const char *what = tls ? "HTTPS" : "HTTP";
    std::string ours_name = tls ? "reqtool -s" : "reqtool", theirs_name = tls ? "curl -k" : "curl";
    printf("one %s call, %zu runs each (%d failed)\n", what, ours.size(), failed);
    printf("%-10s median %8.0f us   p10 %8.0f us   p90 %8.0f us\n", ours_name.c_str(), median(ours),
           percentile(ours, 0.1), percentile(ours, 0.9));
    printf("%-10s median %8.0f us   p10 %8.0f us   p90 %8.0f us\n", theirs_name.c_str(),
           median(theirs), percentile(theirs, 0.1), percentile(theirs, 0.9));
    printf("ratio reqtool / curl (medians): %.2f (goal %s)\n", median(ours) / median(theirs),
           tls ? "0.65" : "0.45");
    // Processor time is less at the mercy of a busy machine than wall time.
    printf("processor time, medians: reqtool %.0f us, curl %.0f us, ratio %.2f\n", median(ours_cpu),
           median(theirs_cpu), median(ours_cpu) / median(theirs_cpu));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    int runs = argc > 1 ? atoi(argv[1]) : 200;
    if (runs < 1)
        return 1;
    bool http = measure(false, runs);
    bool https = measure(true, runs);
    return http && https ? 0 : 1;
}
