// One small call from the shell: corvex call against reqtool, the same
// call to the same simulator over HTTP, many runs of each, interleaved.
// Each run is a whole process: start, (profile,) request, reply, exit.
// corvex runs twice: with everything on the command line, and by a profile
// name. Prints the median wall and CPU time of each and the ratios to
// reqtool.
//
//   build/bench/corvex_bench [runs]

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sim_child.h"

extern char **environ;

namespace
{

using clock_type = std::chrono::steady_clock;

// Run a program with its output to a file; the wall time in
// microseconds, or -1 when it did not exit with status 0. *cpu receives
// its user and system time, which other load on the machine disturbs less.
double timed_run(const std::vector<std::string> &args, const char *output, double *cpu)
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
    rusage usage = {};
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
        wait4(pid, &status, 0, &usage);
    auto took = clock_type::now() - start;
    *cpu = 1e6 * static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return std::chrono::duration<double, std::micro>(took).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    int runs = argc > 1 ? atoi(argv[1]) : 200;
    pid_t pid;
    sim_ports at;
    if (runs < 1 || !start_simulator({}, &pid, &at)) {
        fprintf(stderr, "the simulator did not start\n");
        return 1;
    }
    std::string port = std::to_string(at.http);
    // A profile for the second corvex run, in a configuration folder of its own.
    char folder[] = "/tmp/corvex-bench-XXXXXX";
    std::string config = mkdtemp(folder);
    mkdir((config + "/corvex").c_str(), 0700);
    std::string ini = config + "/corvex/servers.ini";
    std::ofstream(ini) << "[sim]\nhost = 127.0.0.1\nport = " << port
                       << "\ntransport = http\nuser = root\npassword-env = PW\n";
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("PW", "secret", 1);

    const char *out = "/tmp/corvex_bench.out";
    std::vector<std::vector<std::string>> commands = {
        {REQTOOL_PATH, "-p", port, "127.0.0.1", "root", "secret", "system-get-version"},
        {CORVEX_PATH, "call", "127.0.0.1:" + port, "system-get-version", "-T", "http", "-u", "root",
         "--password-env", "PW"},
        {CORVEX_PATH, "call", "sim", "system-get-version"},
    };
    const char *names[] = {"reqtool", "corvex call (options)", "corvex call (profile)"};
    std::vector<std::vector<double>> times(commands.size()), cpu_times(commands.size());
    int failed = 0;
    for (int i = 0; i < runs + 3; i++) { // interleaved, the first three to warm up
        for (size_t k = 0; k < commands.size(); k++) {
            double cpu = 0;
            double t = timed_run(commands[k], out, &cpu);
            if (t < 0) {
                failed++;
            } else if (i >= 3) {
                times[k].push_back(t);
                cpu_times[k].push_back(cpu);
            }
        }
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    unlink(out);
    unlink(ini.c_str());
    rmdir((config + "/corvex").c_str());
    rmdir(config.c_str());
    for (const std::vector<double> &t : times) {
        if (t.empty()) {
            fprintf(stderr, "a program never passed\n");
            return 1;
        }
    }
    printf("one HTTP call of system-get-version, %d runs each (%d failed)\n", runs, failed);
    double base = median(times[0]), cpu_base = median(cpu_times[0]);
    for (size_t k = 0; k < commands.size(); k++)
        printf("%-24s median %6.0f us (ratio %.2f), CPU %6.0f us (ratio %.2f)\n", names[k],
               median(times[k]), median(times[k]) / base, median(cpu_times[k]),
               median(cpu_times[k]) / cpu_base);
    return 0;
}
