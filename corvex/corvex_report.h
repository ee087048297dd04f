// What a runbook's run reports: each server's steps with their times and,
// for a failed one, what was expected and what came; as text for people,
// JUnit XML (a test suite per server, a test case per step), TAP or JSON
// lines.
#pragma once

#include <memory>
#include <string>
#include <vector>

enum corvex_step_state { CORVEX_STEP_PASSED, CORVEX_STEP_FAILED, CORVEX_STEP_SKIPPED };

struct corvex_step_result {
    std::string name, api;
    int line = 0;
    int state = CORVEX_STEP_PASSED;
    double milliseconds = 0;
    int tries = 0;
    std::string message; // a failure: what was expected and what came
};

struct corvex_server_result {
    std::string label;
    double milliseconds = 0;
    std::vector<corvex_step_result> steps;
};

class corvex_report
{
  public:
    virtual ~corvex_report() = default;
    // A server's run, written as it ends.
    virtual void server(const corvex_server_result &result) = 0;
    // The end of the report. Returns 0; 1 after a message when it could
    // not be written.
    virtual int finish() = 0;
};

// The report of format ("human", "junit", "tap", "json"); junit goes to
// file, the others to standard output. Null after a message.
std::unique_ptr<corvex_report> corvex_report_open(const std::string &format, const char *file);
