// The programs' help and version texts: printed with no display at hand
// (no X server, no Wayland, no platform chosen), with exit status 0, and
// every --version naming the kit's one version number.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "corvex/cx_version.h"

namespace
{

struct Outcome {
    std::string output; // standard output and standard error together
    int status;
};

Outcome run_without_display(const std::string &program, const std::string &option)
{
    std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '" + program +
                          "' " + option + " 2>&1 </dev/null";
    FILE *out = popen(command.c_str(), "r");
    std::string text;
    char buffer[4096];
    size_t n;
    while (out && (n = fread(buffer, 1, sizeof buffer, out)) > 0)
        text.append(buffer, n);
    int status = out ? pclose(out) : -1;
    return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

struct Case {
    const char *program;
    const char *option;
    std::string expected; // the whole output for a version, its first word for a help
};

std::vector<Case> cases()
{
    std::vector<Case> table = {
        {REQTOOL, "--version", "reqtool " CX_VERSION "\n"},
        {CORAPI_SIM, "--version", "corapi-sim " CX_VERSION "\n"},
        {CORAPI_SIM, "--help", "Usage:"},
    };
#ifdef REQVIEW
    table.push_back({REQVIEW, "--version", "reqview " CX_VERSION "\n"});
    table.push_back({REQVIEW, "-v", "reqview " CX_VERSION "\n"});
    table.push_back({REQVIEW, "--help", "Usage:"});
    table.push_back({REQVIEW, "-h", "Usage:"});
    table.push_back({REQVIEW, "-platform offscreen --help", "Usage:"});
    table.push_back({REQVIEW, "--host storage1 -style fusion -v", "reqview " CX_VERSION "\n"});
#endif
    return table;
}

} // namespace

TEST(ProgramText, HelpAndVersionWithoutDisplay)
{
    for (const Case &c : cases()) {
        SCOPED_TRACE(std::string(c.program) + " " + c.option);
        Outcome outcome = run_without_display(c.program, c.option);
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        if (c.expected.back() == '\n')
            EXPECT_EQ(outcome.output, c.expected);
        else
            EXPECT_EQ(outcome.output.rfind(c.expected, 0), 0u) << outcome.output;
    }
}

#ifdef REQVIEW
// The help lists the dialog's own options.
TEST(ProgramText, ReqviewHelpNamesItsOptions)
{
    Outcome outcome = run_without_display(REQVIEW, "--help");
    for (const char *option : {"--host", "--port", "--user", "--connection-type", "--function"})
        EXPECT_NE(outcome.output.find(option), std::string::npos) << option;
}
#endif
