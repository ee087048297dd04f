// One call to many servers: 1,000 calls over 8 simulators through one
// `corvex call --servers LIST -P 32` against `xargs -P 8` starting a
// reqtool process per call, as scripts do today; the results of both
// compared document by document. Then the peak memory of corvex over a
// list of 10,000 servers (loopback addresses where nothing listens, with
// a few simulators among them) beside a list of 1,000, which shows that
// it is bound by -P and not by the list's length.
//
//   build/bench/fleet_bench [runs]

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sim_child.h"

namespace
{

using clock_type = std::chrono::steady_clock;

struct run_result {
    double seconds = -1;
    long peak_kb = 0;
    int status = -1;
};

// Run a shell command line, its standard output to output; wall time,
// peak memory of the largest process and exit status.
run_result run_shell(const std::string &line, const std::string &output)
{
    run_result r;
    auto start = clock_type::now();
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        int null = open("/dev/null", O_WRONLY);
        dup2(out, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execl("/bin/sh", "sh", "-c", ("exec " + line).c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage = {};
    wait4(pid, &status, 0, &usage);
    r.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    r.peak_kb = usage.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A JSON document without its line breaks and indentation, as corvex
// writes a result on its line.
std::string compact(const std::string &doc)
{
    std::string out;
    for (size_t k = 0; k < doc.size(); k++) {
        if (doc[k] != '\n') {
            out += doc[k];
            continue;
        }
        while (k + 1 < doc.size() && doc[k + 1] == ' ')
            k++;
        if (!out.empty() && out.back() == ',')
            out += ' ';
    }
    return out;
}

// reqtool's documents (each "{" ... "}" on lines of their own), compacted.
std::vector<std::string> reqtool_results(const std::string &text)
{
    std::vector<std::string> docs;
    std::istringstream in(text);
    std::string doc;
    for (std::string line; std::getline(in, line);) {
        doc += line + "\n";
        if (line == "}") {
            docs.push_back(compact(doc));
            doc.clear();
        }
    }
    std::sort(docs.begin(), docs.end());
    return docs;
}

// The "result" member of each of corvex's lines.
std::vector<std::string> corvex_results(const std::string &text)
{
    std::vector<std::string> docs;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find("\"result\": ");
        if (at != std::string::npos)
            docs.push_back(line.substr(at + 10, line.size() - at - 11));
    }
    std::sort(docs.begin(), docs.end());
    return docs;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    int runs = argc > 1 ? atoi(argv[1]) : 3;
    const char *password = "bench-pw";
    std::vector<pid_t> sims;
    std::vector<int> ports;
    for (int k = 0; k < 8; k++) {
        pid_t pid;
        sim_ports p;
        if (!start_simulator({"-w", password, "-c", "64"}, &pid, &p)) {
            fprintf(stderr, "fleet_bench: the simulator did not start\n");
            return 1;
        }
        sims.push_back(pid);
        ports.push_back(p.http);
    }
    char folder[] = "/tmp/fleet-bench-XXXXXX";
    std::string dir = mkdtemp(folder);
    std::ofstream list(dir + "/servers.txt"), port_list(dir + "/ports.txt");
    for (int k = 0; k < 1000; k++) {
        list << "127.0.0.1:" << ports[k % 8] << "\n";
        port_list << ports[k % 8] << "\n";
    }
    list.close();
    port_list.close();
    setenv("PW", password, 1);
    std::string corvex = std::string(CORVEX_PATH) + " call --servers " + dir +
                         "/servers.txt -P 32 -T http -u root --password-env PW --json "
                         "system-get-version";
    std::string xargs = "xargs -P 8 -I{} " + std::string(REQTOOL_PATH) + " --json -p {} " +
                        "127.0.0.1 root " + password + " system-get-version < " + dir +
                        "/ports.txt";
    std::vector<double> corvex_times, xargs_times;
    bool same = true;
    for (int r = 0; r < runs; r++) {
        run_result c = run_shell(corvex, dir + "/corvex.out");
        run_result x = run_shell(xargs, dir + "/xargs.out");
        if (c.status != 0 || x.status != 0)
            fprintf(stderr, "fleet_bench: exit statuses %d (corvex) and %d (xargs)\n", c.status,
                    x.status);
        corvex_times.push_back(c.seconds);
        xargs_times.push_back(x.seconds);
        std::vector<std::string> a = corvex_results(file_text(dir + "/corvex.out"));
        std::vector<std::string> b = reqtool_results(file_text(dir + "/xargs.out"));
        same = same && a.size() == 1000 && a == b;
    }
    double c = median(corvex_times), x = median(xargs_times);
    printf("1000 calls over 8 simulators (median of %d runs)\n", runs);
    printf("  %-44s %8.3f s  %7.0f calls/s\n", "corvex call --servers LIST -P 32", c, 1000 / c);
    printf("  %-44s %8.3f s  %7.0f calls/s\n", "xargs -P 8 reqtool (a process per call)", x,
           1000 / x);
    printf("  ratio: corvex %.1f x faster; results identical: %s\n", x / c, same ? "yes" : "NO");

    // 10,000 servers: addresses of 127.0.0.0/8 where nothing listens (the
    // connection is refused at once), a simulator every 500th line.
    for (int count : {1000, 10000}) {
        std::string path = dir + "/many-" + std::to_string(count) + ".txt";
        std::ofstream many(path);
        for (int k = 0; k < count; k++) {
            if (k % 500 == 0)
                many << "127.0.0.1:" << ports[(k / 500) % 8] << "\n";
            else
                many << "127.2." << (k / 250) % 250 << "." << (k % 250) + 1 << ":9\n";
        }
        many.close();
        for (const char *order : {"", " --ordered"}) {
            run_result m = run_shell(std::string(CORVEX_PATH) + " call --servers " + path +
                                         " -P 32 --timeout 2 -T http -u root --password-env PW" +
                                         order + " system-get-version",
                                     dir + "/many.out");
            std::string out = file_text(dir + "/many.out");
            long lines = std::count(out.begin(), out.end(), '\n');
            printf("%6d servers -P 32%-10s %7.2f s  peak memory %6.1f MB  %ld lines  exit %d\n",
                   count, order, m.seconds, static_cast<double>(m.peak_kb) / 1024, lines, m.status);
        }
    }
    for (pid_t pid : sims) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    run_shell("rm -rf " + dir, "/dev/null");
    return same ? 0 : 1;
}
