#include "corvex_fanout.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cli_json.h"
#include "cli_outcome.h"
#include "corvex/cx_invoke.h"
#include "corvex_call.h"
#include "corvex_list.h"
#include "corvex_output.h"
#include "corvex_target.h"
#include "vovedi/stab.h"

namespace
{

using clock_type = std::chrono::steady_clock;

// A copy of a tree, so that each thread sends a tree of its own.
cx_elem_t *copy_elem(const cx_elem_t *from)
{
    cx_elem_t *to = cx_elem_create(from->name);
    if (!to)
        return nullptr;
    bool ok = !from->content || cx_elem_set_content(to, from->content);
    stab_iter_t cursor;
    for (const char *name = from->attributes ? stab_first(from->attributes, &cursor) : nullptr;
         ok && name; name = stab_next(from->attributes, &cursor))
        ok = cx_elem_attr_set(to, name, stab_iter_value(&cursor));
    for (const cx_elem_t *c = from->first_child; ok && c; c = c->next_sibling) {
        cx_elem_t *child = copy_elem(c);
        ok = child && cx_elem_child_add(to, child);
        if (!ok)
            cx_elem_free(child);
    }
    if (ok)
        return to;
    cx_elem_free(to);
    return nullptr;
}

void json_string(std::string &out, const std::string &text)
{
    out += '"';
    for (size_t at = 0; at < text.size();) {
        auto c = static_cast<unsigned char>(text[at]);
        size_t size = cli_utf8_sequence(text.data() + at, text.size() - at);
        if (c == '"' || c == '\\' || c < 0x20) {
            char escape[8];
            snprintf(escape, sizeof escape, c < 0x20 ? "\\u%04x" : "\\%c", c);
            out += escape;
            size = 1;
        } else if (size == 0) {
            out += "\xef\xbf\xbd"; // U+FFFD for a byte that is not UTF-8
            size = 1;
        } else {
            out.append(text, at, size);
        }
        at += size;
    }
    out += '"';
}

// The result in the JSON mapping on one line: the indented form with its
// line breaks and indentation taken out (strings hold no raw line breaks).
std::string compact_json(const cx_elem_t *result)
{
    char *text = nullptr;
    size_t size = 0;
    FILE *memory = open_memstream(&text, &size);
    if (!memory)
        return "null";
    int written = cli_json_write(memory, result);
    fclose(memory);
    std::string out = written == 0 ? "" : "null";
    for (size_t k = 0; written == 0 && k < size; k++) {
        if (text[k] != '\n') {
            out += text[k];
            continue;
        }
        while (k + 1 < size && text[k + 1] == ' ')
            k++;
        if (!out.empty() && out.back() == ',')
            out += ' ';
    }
    free(text);
    return out;
}

bool has(const std::string &text, const char *part)
{
    return text.find(part) != std::string::npos;
}

// What kind of failure a call's outcome is, for the summary and the lines.
const char *outcome_kind(int status, const cx_elem_t *result, const cx_call_note_t &note)
{
    switch (status) {
    case CLI_EXIT_PASSED:
        return "passed";
    case CLI_EXIT_FAILED:
        return "failed";
    case CLI_EXIT_NO_RESULT:
        return "no-result";
    case CLI_EXIT_USAGE:
        return "local";
    default:
        break;
    }
    const cx_elem_t *results = corvex_results_of(result);
    std::string reason = corvex_attribute_text(results, "reason");
    long number = atol(corvex_attribute_text(results, "errno").c_str());
    if (number == CX_ERRNO_CANCELLED)
        return "cancelled";
    if (number == 60 || has(reason, "10060") || has(reason, "Timed out") || has(reason, "Timeout"))
        return "timeout";
    if (note.tls_kind != 0 || note.tls_cause[0])
        return "tls";
    if (has(reason, "Authoriz") || has(reason, " 401"))
        return "auth";
    return note.stage <= CX_STAGE_CONNECT ? "connect" : "refused";
}

// Whether a failure happened before the request could reach the server,
// so that trying again cannot make the server act twice.
bool may_retry(const char *kind, const cx_call_note_t &note)
{
    return (strcmp(kind, "connect") == 0 || strcmp(kind, "timeout") == 0) &&
           note.stage <= CX_STAGE_CONNECT;
}

// One server's line, and what the summary counts of it.
struct call_report {
    size_t seq = 0;
    std::string label;
    int status = CLI_EXIT_PASSED;
    const char *kind = "passed";
    double milliseconds = 0;
    std::string explanation; // the library's plain words for a failure
    std::string line;        // for standard output
    // --table of records: each record's cells by name, and on failure the
    // words for standard error instead of a row.
    std::vector<std::vector<std::pair<std::string, std::string>>> records;
    std::string note;
};

// The text of a record's cell: its content, or how many elements it holds.
std::string cell_text(const cx_elem_t *child)
{
    if (!child->first_child) {
        std::string text = child->content ? child->content : "";
        std::replace_if(
            text.begin(), text.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
        return text;
    }
    size_t count = 0;
    for (const cx_elem_t *c = child->first_child; c; c = c->next_sibling)
        count++;
    return "(" + std::to_string(count) + " elements)";
}

// The records of a passed result for a table of records; a failure's
// words for standard error.
void take_records(call_report &r, const cx_elem_t *result, const std::string &reason)
{
    r.line.clear();
    const cx_elem_t *records =
        result && r.status == CLI_EXIT_PASSED ? corvex_table_records(result) : nullptr;
    for (const cx_elem_t *rec = records ? records->first_child : nullptr; rec;
         rec = rec->next_sibling) {
        r.records.emplace_back();
        for (const cx_elem_t *c = rec->first_child; c; c = c->next_sibling)
            r.records.back().emplace_back(c->name, cell_text(c));
    }
    if (r.status != CLI_EXIT_PASSED)
        r.note = "corvex: " + r.label + ": " + r.kind + ": " + reason + "\n";
}

void format_json(call_report &r, const std::string &reason, const std::string &number, int attempts,
                 const cx_elem_t *result)
{
    std::string &out = r.line;
    out = "{\"server\": ";
    json_string(out, r.label);
    out += r.status == CLI_EXIT_PASSED ? ", \"status\": \"passed\"" : ", \"status\": \"failed\"";
    out += ", \"kind\": \"" + std::string(r.kind) + "\", \"exit\": " + std::to_string(r.status);
    out += ", \"reason\": ";
    json_string(out, reason);
    out += ", \"errno\": ";
    json_string(out, number);
    char numbers[96];
    snprintf(numbers, sizeof numbers, ", \"ms\": %.1f, \"attempts\": %d", r.milliseconds, attempts);
    out += numbers;
    if (!r.explanation.empty()) {
        out += ", \"explanation\": ";
        json_string(out, r.explanation);
    }
    // The server's own answer; the library's failures hold nothing more.
    if (result && (r.status == CLI_EXIT_PASSED || r.status == CLI_EXIT_FAILED))
        out += ", \"result\": " + compact_json(result);
    out += "}\n";
}

void format_row(call_report &r, std::string reason, const std::string &number)
{
    std::replace_if(
        reason.begin(), reason.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
    char head[160];
    snprintf(head, sizeof head, "%-24s  %-6s  %-9s  %5s  %9.1f  ", r.label.c_str(),
             r.status == CLI_EXIT_PASSED ? "passed" : "failed", r.kind,
             number.empty() ? "-" : number.c_str(), r.milliseconds);
    r.line = head + reason + "\n";
}

void format_report(call_report &r, bool table, const std::string &reason, const std::string &number,
                   int attempts, const cx_elem_t *result)
{
    if (table)
        format_row(r, reason, number);
    else
        format_json(r, reason, number, attempts, result);
}

// A server that was never called: its line could not be read or resolved.
call_report local_report(size_t seq, const std::string &label, bool table,
                         const std::string &problem)
{
    call_report r;
    r.seq = seq;
    r.label = label;
    r.status = CLI_EXIT_USAGE;
    r.kind = "local";
    format_report(r, table, problem, "", 0, nullptr);
    return r;
}

struct job {
    size_t seq = 0;
    corvex_target target;
    std::string password;
    ~job() { cli_wipe(password); }
};

// The handle a thread is calling on, for the cancel of an interrupt.
struct cancel_slot {
    std::mutex lock;
    cx_server_t *server = nullptr;

    void hold(cx_server_t *s)
    {
        std::lock_guard<std::mutex> held(lock);
        server = s;
    }
    void cancel()
    {
        std::lock_guard<std::mutex> held(lock);
        if (server)
            cx_server_cancel(server);
    }
};

struct tally {
    size_t done = 0, passed = 0;
    std::map<std::string, size_t> kinds;
    std::vector<std::pair<double, std::string>> slowest; // the three slowest, slowest first
    int worst = CLI_EXIT_PASSED;

    void count(const call_report &r)
    {
        done++;
        passed += r.status == CLI_EXIT_PASSED;
        if (r.status != CLI_EXIT_PASSED)
            kinds[r.kind]++;
        worst = std::max(worst, r.status);
        if (r.status == CLI_EXIT_USAGE)
            return;
        slowest.emplace_back(r.milliseconds, r.label);
        std::sort(slowest.begin(), slowest.end(), std::greater<>());
        if (slowest.size() > 3)
            slowest.pop_back();
    }
};

class fanout_run
{
  public:
    fanout_run(const corvex_fanout_settings &s, const cx_elem_t *a, long t)
        : settings(s), api(a), total(t), window(static_cast<size_t>(4 * s.parallel))
    {
    }

    const corvex_fanout_settings &settings;
    const cx_elem_t *api;
    const long total;
    // --ordered: the most finished lines that wait for an earlier one, and
    // so the furthest the list is read ahead of the first line not written.
    const size_t window;
    const clock_type::time_point started = clock_type::now();
    std::vector<std::unique_ptr<cancel_slot>> slots;
    std::atomic<bool> stop{false}, finished{false};

    std::mutex lock; // everything below
    std::condition_variable wake_workers, wake_reader, wake_waiters;
    std::deque<std::unique_ptr<job>> queue;
    bool no_more = false;
    size_t in_flight = 0, next_line = 0;
    std::map<size_t, call_report> waiting;
    std::vector<std::string> columns; // of a table of records: the first result's
    std::vector<size_t> widths;
    bool progress_shown = false;
    tally totals;

    // A finished server: counted, and its line written now or when the
    // lines before it are.
    void deliver(call_report &r, bool from_worker)
    {
        std::lock_guard<std::mutex> held(lock);
        totals.count(r);
        in_flight -= from_worker;
        if (!settings.ordered) {
            write_report(r);
        } else {
            waiting.emplace(r.seq, std::move(r));
            for (auto at = waiting.find(next_line); at != waiting.end();
                 at = waiting.find(next_line)) {
                write_report(at->second);
                waiting.erase(at);
                next_line++;
            }
        }
        wake_reader.notify_all();
        wake_waiters.notify_all();
    }

    // Whether the reader may hand out seq: a free place in the queue and,
    // with --ordered, inside the window.
    bool room_for(size_t seq) const
    {
        return queue.size() < static_cast<size_t>(settings.parallel) &&
               (!settings.ordered || seq < next_line + window);
    }

    // Wait before another try of a call; false when interrupted meanwhile.
    bool back_off(int attempt)
    {
        auto pause = std::chrono::milliseconds(std::min(100 << std::min(attempt - 1, 5), 2000));
        std::unique_lock<std::mutex> held(lock);
        return !wake_waiters.wait_for(held, pause, [this] { return stop.load(); });
    }

    void write_report(const call_report &r)
    {
        clear_progress();
        if (settings.records)
            write_records(r);
        else
            fputs(r.line.c_str(), stdout);
        fflush(stdout);
    }

    // Rows of records, the server first; the columns and their widths are
    // those of the first result with records (a longer cell later pushes
    // its row along).
    void write_records(const call_report &r)
    {
        fputs(r.note.c_str(), stderr);
        if (columns.empty() && !r.records.empty()) {
            columns.push_back("SERVER");
            widths.push_back(std::max<size_t>(6, r.label.size()));
            for (const auto &record : r.records) {
                for (const auto &[name, text] : record) {
                    auto at = std::find(columns.begin(), columns.end(), name);
                    if (at == columns.end()) {
                        columns.push_back(name);
                        widths.push_back(name.size());
                        at = columns.end() - 1;
                    }
                    size_t k = static_cast<size_t>(at - columns.begin());
                    widths[k] = std::max(widths[k], text.size());
                }
            }
            write_row(columns);
        }
        for (const auto &record : r.records) {
            std::vector<std::string> row(columns.size());
            row[0] = r.label;
            for (const auto &[name, text] : record) {
                auto at = std::find(columns.begin(), columns.end(), name);
                if (at != columns.end())
                    row[static_cast<size_t>(at - columns.begin())] = text;
            }
            write_row(row);
        }
    }

    void write_row(const std::vector<std::string> &row)
    {
        std::string line;
        for (size_t k = 0; k < row.size(); k++) {
            line += row[k];
            if (k + 1 < row.size())
                line +=
                    std::string(widths[k] > row[k].size() ? widths[k] - row[k].size() : 0, ' ') +
                    "  ";
        }
        fputs((line + "\n").c_str(), stdout);
    }

    void clear_progress()
    {
        if (progress_shown)
            fputs("\r\033[K", stderr);
        progress_shown = false;
    }

    double seconds() const
    {
        return std::chrono::duration<double>(clock_type::now() - started).count();
    }

    void show_progress()
    {
        std::lock_guard<std::mutex> held(lock);
        double elapsed = seconds(), rate = elapsed > 0 ? totals.done / elapsed : 0;
        char line[200];
        int used =
            snprintf(line, sizeof line, "\r\033[K%zu done, %zu failed, %zu in flight, %.1f/s",
                     totals.done, totals.done - totals.passed, in_flight, rate);
        if (total >= 0 && rate > 0 && used > 0 && static_cast<size_t>(used) < sizeof line)
            snprintf(line + used, sizeof line - static_cast<size_t>(used), ", %.0f s left",
                     static_cast<double>(total - static_cast<long>(totals.done)) / rate);
        fputs(line, stderr);
        fflush(stderr);
        progress_shown = true;
    }

    // The summary on standard error; the lock is held.
    void summary(bool interrupted)
    {
        clear_progress();
        fprintf(stderr, "corvex: %s%zu server%s in %.2f s: %zu passed, %zu failed",
                interrupted ? "interrupted after " : "", totals.done, totals.done == 1 ? "" : "s",
                seconds(), totals.passed, totals.done - totals.passed);
        const char *separator = " (";
        for (const auto &[kind, count] : totals.kinds) {
            fprintf(stderr, "%s%zu %s", separator, count, kind.c_str());
            separator = ", ";
        }
        fputs(totals.kinds.empty() ? "\n" : ")\n", stderr);
        if (totals.slowest.empty())
            return;
        fputs("corvex: slowest:", stderr);
        for (const auto &[ms, label] : totals.slowest)
            fprintf(stderr, " %s %.1f ms%s", label.c_str(), ms,
                    &label == &totals.slowest.back().second ? "" : ",");
        fputc('\n', stderr);
    }

    // Ctrl-C: cancel the calls in flight, let them report (for a short
    // while), write the lines that wait, the partial summary, and leave
    // at once, whatever the reader is waiting for.
    [[noreturn]] void interrupt()
    {
        {
            std::lock_guard<std::mutex> held(lock);
            stop = true;
            wake_workers.notify_all();
            wake_reader.notify_all();
            wake_waiters.notify_all();
        }
        auto give_up = clock_type::now() + std::chrono::milliseconds(700);
        std::unique_lock<std::mutex> held(lock);
        // Cancels again while waiting: one that comes just before a call
        // starts has no effect on it.
        while (in_flight > 0 && clock_type::now() < give_up) {
            held.unlock();
            for (auto &slot : slots)
                slot->cancel();
            held.lock();
            wake_waiters.wait_for(held, std::chrono::milliseconds(50),
                                  [this] { return in_flight == 0; });
        }
        for (auto &[seq, waiting_report] : waiting)
            write_report(waiting_report);
        fflush(stdout);
        summary(true);
        fflush(stderr);
        _exit(130);
    }
};

// The library's texts of a handle (socket-mode messages, traces) on
// standard error, a whole text at a time.
void library_output(void *context, int, const char *text, size_t length)
{
    auto *run = static_cast<fanout_run *>(context);
    std::lock_guard<std::mutex> held(run->lock);
    run->clear_progress();
    fwrite(text, 1, length, stderr);
}

// One server: the call, tried again after a failure to connect as often
// as --retries allows, and its line.
call_report call_server(fanout_run &run, cancel_slot &slot, const job &j, cx_elem_t *api)
{
    call_report r;
    r.seq = j.seq;
    r.label = j.target.label;
    auto first = clock_type::now();
    for (int attempt = 1;; attempt++) {
        std::string pin;
        cx_server_t *server = corvex_target_open(j.target, j.password.c_str(), &pin);
        if (!server)
            return local_report(j.seq, j.target.label, run.settings.table,
                                "cannot set up the handle");
        cx_server_set_output(server, library_output, &run);
        slot.hold(server);
        if (run.stop)
            cx_server_cancel(server);
        corvex_outcome out;
        corvex_call_on(server, j.target, pin, api, false, out);
        r.status = out.status;
        r.kind = outcome_kind(out.status, out.result, server->note);
        int retries = j.target.retries >= 0 ? j.target.retries : run.settings.retries;
        bool retry = attempt <= retries && may_retry(r.kind, server->note);
        slot.hold(nullptr);
        cx_server_close(server);
        if (retry && !run.stop && run.back_off(attempt))
            continue;
        r.milliseconds =
            std::chrono::duration<double, std::milli>(clock_type::now() - first).count();
        const cx_elem_t *results = corvex_results_of(out.result);
        // The first line of the explanation, without the program's name.
        r.explanation = out.explanation.substr(0, out.explanation.find('\n'));
        if (r.explanation.rfind("corvex: ", 0) == 0)
            r.explanation.erase(0, 8);
        format_report(r, run.settings.table, corvex_attribute_text(results, "reason"),
                      corvex_attribute_text(results, "errno"), attempt, out.result);
        if (run.settings.records)
            take_records(r, out.result, corvex_attribute_text(results, "reason"));
        return r;
    }
}

void work(fanout_run &run, cancel_slot &slot)
{
    cx_elem_t *api = copy_elem(run.api);
    for (;;) {
        std::unique_ptr<job> next;
        {
            std::unique_lock<std::mutex> held(run.lock);
            run.wake_workers.wait(held,
                                  [&run] { return !run.queue.empty() || run.no_more || run.stop; });
            if (run.queue.empty() || run.stop)
                break;
            next = std::move(run.queue.front());
            run.queue.pop_front();
            run.in_flight++;
            run.wake_reader.notify_one();
        }
        call_report r =
            api ? call_server(run, slot, *next, api)
                : local_report(next->seq, next->target.label, run.settings.table, "out of memory");
        run.deliver(r, true);
    }
    cx_elem_free(api);
}

// Ctrl-C and SIGTERM, taken by this thread alone (SIGUSR1 wakes it at
// the end); the progress line.
void watch(fanout_run &run, sigset_t signals)
{
    const timespec tick = {0, 200 * 1000 * 1000};
    while (!run.finished) {
        int sig = sigtimedwait(&signals, nullptr, &tick);
        if (sig == SIGINT || sig == SIGTERM)
            run.interrupt();
        if (run.settings.progress && !run.finished)
            run.show_progress();
    }
}

// Read the list and hand its servers to the threads, never further ahead
// than they (and, with --ordered, the lines waiting) allow.
void read_list(fanout_run &run, corvex_server_list &list, const corvex_args &args,
               const std::vector<cli_profile> &profiles)
{
    corvex_password_cache passwords;
    corvex_list_entry entry;
    for (size_t seq = 0; !run.stop && list.next(entry); seq++) {
        {
            std::unique_lock<std::mutex> held(run.lock);
            run.wake_reader.wait(held, [&] { return run.stop || run.room_for(seq); });
            if (run.stop)
                break;
        }
        auto next = std::make_unique<job>();
        next->seq = seq;
        if (corvex_list_target(entry, list, args, profiles, next->target) ||
            passwords.get(next->target, next->password)) {
            call_report r = local_report(seq, entry.server, run.settings.table,
                                         "the server's line or password is not usable");
            run.deliver(r, false);
            continue;
        }
        std::lock_guard<std::mutex> held(run.lock);
        run.queue.push_back(std::move(next));
        run.wake_workers.notify_one();
    }
    std::lock_guard<std::mutex> held(run.lock);
    run.no_more = true;
    run.wake_workers.notify_all();
}

} // namespace

int corvex_fanout(const char *list_name, const corvex_args &args, cx_elem_t *api,
                  const corvex_fanout_settings &settings)
{
    std::vector<cli_profile> profiles;
    corvex_server_list list;
    if (cli_profiles_load(profiles) || list.open(list_name, profiles))
        return CLI_EXIT_USAGE;
    corvex_fanout_settings own = settings;
    if (list.total() >= 0)
        own.parallel = static_cast<int>(std::max(1L, std::min<long>(own.parallel, list.total())));
    fanout_run run(own, api, list.total());
    if (own.table && !own.records)
        printf("%-24s  %-6s  %-9s  %5s  %9s  %s\n", "SERVER", "STATUS", "KIND", "ERRNO", "MS",
               "REASON");
    sigset_t signals, before;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, &before);
    for (int k = 0; k < own.parallel; k++)
        run.slots.push_back(std::make_unique<cancel_slot>());
    std::thread watcher(watch, std::ref(run), signals);
    std::vector<std::thread> workers;
    for (auto &slot : run.slots)
        workers.emplace_back(work, std::ref(run), std::ref(*slot));
    read_list(run, list, args, profiles);
    for (std::thread &w : workers)
        w.join();
    run.finished = true;
    pthread_kill(watcher.native_handle(), SIGUSR1);
    watcher.join();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    std::lock_guard<std::mutex> held(run.lock);
    run.summary(false);
    return run.totals.worst;
}
