// Test points: value replacement, traces and timers for tests.

#include "vovedi/testpoint.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex.h>

#include "vovedi/log.h"
#include "vovedi/pool.h"
#include "vovedi/zthread.h"

namespace
{

// Longest pattern or event text copy_text accepts into the text_max + 1 fields; categories
// formatted at evaluation are cut to 63 characters.
constexpr size_t text_max = 64;
// Each test point times at most this many threads at once. A thread uses slot thread id modulo 16,
// so two threads whose ids share a remainder compete for one slot.
constexpr int timer_slots = 16;

// Start time of one thread's running timer.
struct timer_slot {
    long sec;
    long usec;
    long thread; // -1 when free
};

} // namespace

// One test point: filters on category pattern, event and thread, a rule for when it fires, the
// value it substitutes, counters, and per-thread timers.
struct testpoint_s {
    char category_pattern[text_max + 1];
    char event[text_max + 1];
    char timer_start_event[text_max + 2];
    regex_t compiled;
    bool has_compiled;
    timer_slot timers[timer_slots];
    long last_sec;
    long last_usec;
    int verbose;
    uint64_t every;
    uint64_t fire_at; // fire on this evaluation count only; 0 when unused
    long thread;      // only this thread's evaluations count; 0 for any
    testpoint_value_t replacement;
    // Evaluations that passed every filter, counted before the firing rule is checked; hits counts
    // only those that fired.
    uint64_t evaluations;
    uint64_t hits;
    testpoint_t *next;
};

namespace
{

// The table of test points in definition order, the enabled flag and the
// lock that serialises evaluation.
std::atomic<int> enabled{0};
// Evaluation walks from the head, and definition appends at the tail.
testpoint_t *table_head;
testpoint_t *table_tail;
zthread_mutex_t *table_lock;
zthread_once_t table_once = ZTHREAD_ONCE_INIT;

// Set while this thread evaluates or edits the table, so that allocations
// and log lines made meanwhile pass their hooks untouched instead of
// waiting on the lock this thread holds.
thread_local bool inside_table;

// Run once, through zthread_once, by the first table_guard to lock.
void table_setup()
{
    // The lock's own allocation passes a hook: keep it from recursing here.
    inside_table = true;
    table_lock = zthread_mutex_new();
    inside_table = false;
}

// Hold the table lock for one scope; passes through when the lock is missing
// or this thread already holds it.
class table_guard
{
  public:
    // A thread already inside the table does not lock again; the nested guard holds nothing, and
    // the outer guard alone unlocks.
    table_guard()
    {
        if (inside_table)
            return;
        zthread_once(&table_once, table_setup);
        // If locking fails, the guard holds nothing and locked() reports false.
        if (zthread_mutex_lock(table_lock) != 0)
            return;
        inside_table = true;
        locked_ = true;
    }
    ~table_guard()
    {
        if (!locked_)
            return;
        inside_table = false;
        zthread_mutex_unlock(table_lock);
    }
    table_guard(const table_guard &) = delete;
    table_guard &operator=(const table_guard &) = delete;
    bool locked() const { return locked_; }

  private:
    bool locked_ = false;
};

// Monotonic time keeps intervals unaffected by changes to the wall clock; nanoseconds are
// truncated to microseconds.
void now(long *sec, long *usec)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    *sec = ts.tv_sec;
    *usec = ts.tv_nsec / 1000;
}

// Copies src only when it fits with its NUL in room bytes: with room 65 the limit is 64
// characters. A null src counts as empty, which means no filter.
bool copy_text(char *dst, size_t room, const char *src)
{
    if (!src)
        src = "";
    size_t n = strlen(src);
    if (n >= room)
        return false;
    memcpy(dst, src, n + 1);
    return true;
}

void timer_start(testpoint_t *tp, const char *category, const char *event)
{
    long self = zthread_self();
    unsigned slot = static_cast<unsigned>(self % timer_slots);
    timer_slot &t = tp->timers[slot];
    // A free slot is claimed. A repeated start from the same thread keeps the first start time,
    // and a slot held by another thread drops this start; both cases are logged only when verbose.
    if (t.thread == self) {
        if (tp->verbose)
            log_event(LOG_LEVEL_DEBUG, "Warning: thread %ld is already timing %s/%s.\n", self,
                      category, event);
    } else if (t.thread != -1) {
        if (tp->verbose)
            log_event(LOG_LEVEL_DEBUG,
                      "Warning: thread %ld can't time %s/%s because thread %ld is using slot "
                      "%u.\n",
                      self, category, event, t.thread, slot);
    } else {
        t.thread = self;
        now(&t.sec, &t.usec);
    }
}

void timer_stop(testpoint_t *tp, const char *category, const char *event)
{
    long self = zthread_self();
    timer_slot &t = tp->timers[self % timer_slots];
    if (t.thread != self)
        return;
    if (tp->verbose) {
        // The interval ends at last_sec/last_usec, which testpoint_eval stamps just before calling
        // here, so it runs up to the counted evaluation of the ending event.
        double seconds = static_cast<double>(tp->last_sec - t.sec) +
                         static_cast<double>(tp->last_usec - t.usec) * 1e-6;
        log_event(LOG_LEVEL_DEBUG, "%s (thread %ld): %s to %s in %.4f seconds\n", category, self,
                  tp->timer_start_event, event, seconds);
    }
    // Freeing the slot lets the next start event begin a new interval.
    t.thread = -1;
}

bool fires(testpoint_t *tp)
{
    // A one-shot setting wins and fires only when the count equals fire_at exactly. Otherwise
    // every 1 always fires, every n > 1 fires through rand() with a chance of about 1 in n, and 0
    // never fires.
    if (tp->fire_at)
        return tp->evaluations == tp->fire_at;
    if (tp->every == 1)
        return true;
    return tp->every > 1 && static_cast<uint64_t>(rand()) % tp->every == 0;
}

// Format the category and evaluate under the table lock.
VV_PRINTF(2, 0)
testpoint_value_t *evaluate(testpoint_value_t *value, const char *category_format,
                            const char *event, const char *file, int line, va_list args)
{
    // Categories longer than 63 characters are truncated here, before pattern matching.
    char category[text_max];
    vsnprintf(category, sizeof category, category_format, args);
    return testpoint_eval(value, category, event, file, line);
}

} // namespace

// Takes no lock itself; testpoint_ptr and testpoint_int call it with the table guard held. Every
// test point is visited, and when several fire, the last in definition order supplies the result.
testpoint_value_t *testpoint_eval(testpoint_value_t *value, const char *category, const char *event,
                                  const char *file, int line)
{
    testpoint_value_t *result = value;
    long self = zthread_self();
    for (testpoint_t *tp = table_head; tp; tp = tp->next) {
        // The category pattern is compiled without REG_ICASE and is unanchored unless it uses ^ or
        // $, so it is case-sensitive and may match anywhere in the category.
        if (tp->has_compiled && regexec(&tp->compiled, category, 0, nullptr, 0) != 0)
            continue;
        // The start event of a timed test point only starts the timer; it is never counted and
        // never fires.
        if (tp->timer_start_event[0] && strcmp(tp->timer_start_event, event) == 0) {
            timer_start(tp, category, event);
            continue;
        }
        // Empty event text or thread 0 means that filter is off.
        if (tp->event[0] && strcmp(tp->event, event) != 0)
            continue;
        if (tp->thread && tp->thread != self)
            continue;
        tp->evaluations++;
        // Stamped on every counted evaluation, fired or not; timer_stop reads this time.
        now(&tp->last_sec, &tp->last_usec);
        if (fires(tp)) {
            if (tp->verbose)
                log_event(LOG_LEVEL_DEBUG, "%s: %d: hit %s/%s testpoint\n", file, line, category,
                          event);
            tp->hits++;
            result = &tp->replacement;
        }
        // Any counted event other than the start event ends this thread's interval, whether it
        // fired or not.
        if (tp->timer_start_event[0])
            timer_stop(tp, category, event);
    }
    return result;
}

void *testpoint_ptr(void *value, const char *category_format, const char *event, const char *file,
                    int line, ...)
{
    // Checking before the guard means disabled test points cost one atomic load. inside_table
    // returns the value untouched when this thread is already in the table, as from an allocation
    // hook.
    if (!enabled.load(std::memory_order_relaxed) || inside_table)
        return value;
    table_guard guard;
    if (!guard.locked())
        return value;
    // The caller's value goes in the pointer field; when nothing fires, the record itself comes
    // back and that pointer is returned unchanged.
    testpoint_value_t record = {0, value};
    va_list args;
    va_start(args, line);
    testpoint_value_t *chosen = evaluate(&record, category_format, event, file, line, args);
    va_end(args);
    return chosen->p;
}

int testpoint_int(int value, const char *category_format, const char *event, const char *file,
                  int line, ...)
{
    if (!enabled.load(std::memory_order_relaxed) || inside_table)
        return value;
    table_guard guard;
    if (!guard.locked())
        return value;
    // Here the int field carries the caller's value, returned unchanged when nothing fires.
    testpoint_value_t record = {value, nullptr};
    va_list args;
    va_start(args, line);
    testpoint_value_t *chosen = evaluate(&record, category_format, event, file, line, args);
    va_end(args);
    return chosen->i;
}

// Appends a test point and returns its handle, which is valid until testpoint_clear frees it. A
// null text means no filter; text that is too long, or a pattern that does not compile, fails with
// EINVAL.
testpoint_t *testpoint_define(const char *category_pattern, const char *event,
                              const char *timer_start_event)
{
    table_guard guard;
    auto *tp = static_cast<testpoint_t *>(VV_CALLOC(sizeof(testpoint_t)));
    if (!tp) {
        errno = ENOMEM;
        return nullptr;
    }
    if (!copy_text(tp->category_pattern, text_max + 1, category_pattern) ||
        !copy_text(tp->event, text_max + 1, event) ||
        !copy_text(tp->timer_start_event, text_max + 2, timer_start_event)) {
        VV_FREE(tp);
        errno = EINVAL;
        return nullptr;
    }
    if (tp->category_pattern[0]) {
        if (regcomp(&tp->compiled, tp->category_pattern, REG_EXTENDED | REG_NOSUB) != 0) {
            VV_FREE(tp);
            errno = EINVAL;
            return nullptr;
        }
        tp->has_compiled = true;
    }
    // calloc leaves every slot with thread 0, so each is marked free with -1.
    for (timer_slot &t : tp->timers)
        t.thread = -1;
    // Appending at the tail keeps definition order, which decides the result when several points
    // fire.
    if (table_tail)
        table_tail->next = tp;
    else
        table_head = tp;
    table_tail = tp;
    return tp;
}

void testpoint_set_every(testpoint_t *tp, uint64_t every)
{
    table_guard guard;
    // fire_at takes precedence in fires(), so it is cleared for every to take effect.
    tp->every = every;
    tp->fire_at = 0;
}

void testpoint_set_nth(testpoint_t *tp, uint64_t nth)
{
    table_guard guard;
    // Counted from now: with 10 evaluations so far and nth 3, it fires on evaluation 13 only,
    // once. nth 0 leaves both rules off, so the point never fires.
    tp->fire_at = nth ? tp->evaluations + nth : 0;
    tp->every = 0;
}

void testpoint_set_thread(testpoint_t *tp, long thread)
{
    table_guard guard;
    tp->thread = thread;
}

void testpoint_set_replacement(testpoint_t *tp, int i, void *p)
{
    table_guard guard;
    tp->replacement.i = i;
    tp->replacement.p = p;
}

void testpoint_set_verbose(testpoint_t *tp, int verbose)
{
    table_guard guard;
    tp->verbose = verbose;
}

uint64_t testpoint_evaluations(const testpoint_t *tp)
{
    table_guard guard;
    return tp->evaluations;
}

uint64_t testpoint_hits(const testpoint_t *tp)
{
    table_guard guard;
    return tp->hits;
}

void testpoint_enable(int on)
{
    // Relaxed ordering is enough: the flag only gates entry, and the table itself is guarded by
    // the lock.
    enabled.store(on ? 1 : 0, std::memory_order_relaxed);
}

void testpoint_clear(void)
{
    // Disabling first makes new evaluations return before taking the lock, and the guard waits out
    // any evaluation in progress before the points are freed. Handles from testpoint_define are
    // invalid afterwards.
    enabled.store(0, std::memory_order_relaxed);
    table_guard guard;
    testpoint_t *tp = table_head;
    table_head = table_tail = nullptr;
    while (tp) {
        testpoint_t *next = tp->next;
        if (tp->has_compiled)
            regfree(&tp->compiled);
        VV_FREE(tp);
        tp = next;
    }
}
