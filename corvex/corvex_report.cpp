/*
 * Writes the results of a runbook run in one of four formats behind the corvex_report interface: a
 * human table, JSON lines, TAP 13 or JUnit XML through libxml2's text writer. The caller gets an
 * object from corvex_report_open, calls server once per finished server and finish once at the
 * end. Each format writes a server's steps as soon as server is called and flushes, so output
 * appears while other servers are still running. Only TAP and JUnit write anything in finish: the
 * TAP plan and the end of the XML document.
 */
#include "corvex_report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <libxml/xmlwriter.h>

namespace
{

const char *state_word(int state)
{
    // Any state that is neither passed nor failed is reported as skipped.
    return state == CORVEX_STEP_PASSED   ? "passed"
           : state == CORVEX_STEP_FAILED ? "failed"
                                         : "skipped";
}

class human_report : public corvex_report
{
  public:
    void server(const corvex_server_result &r) override
    {
        // Indexed by the state value, which relies on the enum order passed 0, failed 1, skipped
        // 2.
        size_t counts[3] = {};
        printf("%s\n", r.label.c_str());
        for (const corvex_step_result &s : r.steps) {
            counts[s.state]++;
            printf("  %-7s  %-20s %-24s", state_word(s.state), s.name.c_str(), s.api.c_str());
            // A skipped step never ran, so it has no time to show.
            if (s.state != CORVEX_STEP_SKIPPED)
                printf(" %8.1f ms", s.milliseconds);
            if (s.tries > 1)
                printf(" (%d tries)", s.tries);
            putchar('\n');
            if (!s.message.empty())
                printf("           line %d: %s\n", s.line, s.message.c_str());
        }
        printf("%s: %zu passed, %zu failed, %zu skipped in %.1f ms\n", r.label.c_str(), counts[0],
               counts[1], counts[2], r.milliseconds);
        fflush(stdout);
    }
    int finish() override { return 0; }
};

void json_text(std::string &out, const std::string &text)
{
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\' || c < 0x20) {
            char escape[8];
            snprintf(escape, sizeof escape, c < 0x20 ? "\\u%04x" : "\\%c", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

class json_report : public corvex_report
{
  public:
    void server(const corvex_server_result &r) override
    {
        // Writes one JSON object per step on a single line, each tagged with the server label, and
        // nothing for a server with no steps.
        for (const corvex_step_result &s : r.steps) {
            std::string line = "{\"server\": ";
            json_text(line, r.label);
            line += ", \"step\": ";
            json_text(line, s.name);
            line += ", \"api\": ";
            json_text(line, s.api);
            char numbers[128];
            // The state word is known not to need escaping, so it is formatted in place instead of
            // going through json_text.
            snprintf(numbers, sizeof numbers,
                     ", \"line\": %d, \"state\": \"%s\", \"ms\": %.1f, \"tries\": %d", s.line,
                     state_word(s.state), s.milliseconds, s.tries);
            line += numbers;
            line += ", \"message\": ";
            json_text(line, s.message);
            line += "}\n";
            fputs(line.c_str(), stdout);
        }
        fflush(stdout);
    }
    int finish() override { return 0; }
};

// TAP 13: the plan at the end, as the number of steps is known then.
class tap_report : public corvex_report
{
  public:
    // The version line is printed when the report is made, before any server's steps.
    tap_report() { puts("TAP version 13"); }
    void server(const corvex_server_result &r) override
    {
        for (const corvex_step_result &s : r.steps) {
            // Test numbers run on across servers, so a second server's first step continues from
            // where the first server ended.
            number_++;
            printf("%s %d - %s: %s%s\n", s.state == CORVEX_STEP_FAILED ? "not ok" : "ok", number_,
                   r.label.c_str(), s.name.c_str(),
                   s.state == CORVEX_STEP_SKIPPED ? " # SKIP an earlier step failed" : "");
            if (s.state == CORVEX_STEP_FAILED) {
                std::string message;
                // json_text quotes and escapes the message, which keeps it to one YAML line even
                // if the message holds newlines or quotes.
                json_text(message, s.message);
                printf("  ---\n  message: %s\n  line: %d\n  api: %s\n  ...\n", message.c_str(),
                       s.line, s.api.c_str());
            }
        }
        fflush(stdout);
    }
    int finish() override
    {
        // The plan comes last and counts every step reported, for example "1..12" after two
        // servers of six steps each.
        printf("1..%d\n", number_);
        // A failed flush of standard output is the only write failure that TAP reports.
        return fflush(stdout) == 0 ? 0 : 1;
    }

  private:
    int number_ = 0;
};

const xmlChar *chars(const char *text)
{
    return reinterpret_cast<const xmlChar *>(text);
}

// JUnit XML written as the servers end: a test suite per server.
class junit_report : public corvex_report
{
  public:
    explicit junit_report(xmlTextWriterPtr writer) : writer_(writer)
    {
        // ok_ begins false and only turns true when the document header and the root testsuites
        // element are written.
        ok_ = xmlTextWriterStartDocument(writer_, nullptr, "UTF-8", nullptr) >= 0 &&
              xmlTextWriterSetIndent(writer_, 1) >= 0 &&
              xmlTextWriterStartElement(writer_, chars("testsuites")) >= 0;
    }
    // The report owns the writer and frees it here, whether or not finish ran.
    ~junit_report() override { xmlFreeTextWriter(writer_); }
    void server(const corvex_server_result &r) override
    {
        size_t counts[3] = {};
        // Indexed by the state value, as in the human report.
        for (const corvex_step_result &s : r.steps)
            counts[s.state]++;
        start("testsuite");
        attribute("name", r.label);
        attribute("tests", std::to_string(r.steps.size()));
        attribute("failures", std::to_string(counts[CORVEX_STEP_FAILED]));
        // Errors is always written as "0"; every failed step counts as a failure.
        attribute("errors", "0");
        attribute("skipped", std::to_string(counts[CORVEX_STEP_SKIPPED]));
        // Times are in seconds with three decimals: 1500 ms becomes "1.500".
        attribute("time", seconds(r.milliseconds));
        for (const corvex_step_result &s : r.steps) {
            start("testcase");
            attribute("name", s.name);
            attribute("classname", r.label);
            attribute("time", seconds(s.milliseconds));
            if (s.state == CORVEX_STEP_FAILED) {
                start("failure");
                attribute("message", s.message);
                // The failure's type attribute holds the API name of the step.
                attribute("type", s.api);
                ok_ =
                    ok_ &&
                    xmlTextWriterWriteString(
                        writer_,
                        chars(("line " + std::to_string(s.line) + ": " + s.message).c_str())) >= 0;
                end();
            } else if (s.state == CORVEX_STEP_SKIPPED) {
                start("skipped");
                end();
            }
            end();
        }
        end();
        // Flushed after each server so the file grows as servers finish.
        ok_ = ok_ && xmlTextWriterFlush(writer_) >= 0;
    }
    int finish() override
    {
        // Once ok_ is false the later writer calls are skipped, so one message in finish covers
        // the first failure anywhere in the report.
        ok_ = ok_ && xmlTextWriterEndDocument(writer_) >= 0 && xmlTextWriterFlush(writer_) >= 0;
        if (ok_)
            return 0;
        fputs("corvex: cannot write the JUnit report\n", stderr);
        return 1;
    }

  private:
    static std::string seconds(double milliseconds)
    {
        char text[32];
        snprintf(text, sizeof text, "%.3f", milliseconds / 1000);
        return text;
    }
    void start(const char *name)
    {
        // start, attribute and end all keep ok_ false after the first failed writer call and make
        // no further calls.
        ok_ = ok_ && xmlTextWriterStartElement(writer_, chars(name)) >= 0;
    }
    void attribute(const char *name, const std::string &value)
    {
        ok_ = ok_ && xmlTextWriterWriteAttribute(writer_, chars(name), chars(value.c_str())) >= 0;
    }
    void end() { ok_ = ok_ && xmlTextWriterEndElement(writer_) >= 0; }

    xmlTextWriterPtr writer_;
    bool ok_ = false;
};

} // namespace

std::unique_ptr<corvex_report> corvex_report_open(const std::string &format, const char *file)
{
    if (format == "human")
        return std::make_unique<human_report>();
    if (format == "json")
        return std::make_unique<json_report>();
    if (format == "tap")
        return std::make_unique<tap_report>();
    if (format != "junit") {
        fprintf(stderr, "corvex run: --report is human, junit FILE, tap or json, not \"%s\"\n",
                format.c_str());
        return nullptr;
    }
    if (!file) {
        fputs("corvex run: --report junit needs the FILE to write\n", stderr);
        return nullptr;
    }
    // The second argument 0 asks libxml2 for an uncompressed file.
    xmlTextWriterPtr writer = xmlNewTextWriterFilename(file, 0);
    if (!writer) {
        fprintf(stderr, "corvex run: cannot write %s: %s\n", file, strerror(errno));
        return nullptr;
    }
    return std::make_unique<junit_report>(writer);
}
