// Tracked allocation: pools that record what was allocated in them, and the
// allocation idiom every library allocation goes through.
//
// The allocator stands on nothing else in the library: the test point it
// passes every block through is a hook that the test-point module installs,
// and its locks are the standard library's. With no pool current, an
// allocation or a release takes no process-wide lock: the count of live
// blocks is kept per thread, and a release looks at the default pool's
// records only when that pool records any object at all.

#include "vovedi/pool.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace
{

struct record {
    const char *file; // the compiler's name for the file, not copied
    int line;
    void *object;
    vv_release_fn release;
    record *next;
    record *prev;
};

void heap_free(void *object)
{
    free(object);
}

// The count of live blocks, kept per thread so that no two threads write
// the same memory: each thread's share is listed once, on its first block,
// and folded into the shares of gone threads when it ends. A share is only
// ever written by its own thread, so it changes with a plain load and store.
struct block_share {
    std::atomic<long> blocks{0};
    block_share *next = nullptr;
    enum { unlisted, listed, gone } state = unlisted;
};

thread_local block_share own_share;
std::mutex shares_lock;
block_share *shares_head;
std::atomic<long> gone_blocks{0};
pthread_key_t share_key;
// pthread_once rather than std::call_once: the standard one instantiates a
// template whose static member the shared library would export.
pthread_once_t share_key_once = PTHREAD_ONCE_INIT;

void fold_gone_share(void *)
{
    block_share &share = own_share;
    std::lock_guard<std::mutex> guard(shares_lock);
    for (block_share **link = &shares_head; *link; link = &(*link)->next) {
        if (*link == &share) {
            *link = share.next;
            break;
        }
    }
    gone_blocks.fetch_add(share.blocks.load(std::memory_order_relaxed));
    share.blocks.store(0, std::memory_order_relaxed);
    share.state = block_share::gone;
}

void make_share_key()
{
    pthread_key_create(&share_key, fold_gone_share);
    // A child forked while another thread held the list must find it free.
    pthread_atfork([] { shares_lock.lock(); }, [] { shares_lock.unlock(); },
                   [] { shares_lock.unlock(); });
}

// The first block of a thread lists its share; blocks taken or released by
// a thread past its end count in the gone threads' total.
[[gnu::noinline]] void count_blocks_slowly(long delta)
{
    block_share &share = own_share;
    if (share.state == block_share::gone) {
        gone_blocks.fetch_add(delta, std::memory_order_relaxed);
        return;
    }
    pthread_once(&share_key_once, make_share_key);
    // The key's value only has to be set for its destructor to run.
    pthread_setspecific(share_key, &share);
    {
        std::lock_guard<std::mutex> guard(shares_lock);
        share.next = shares_head;
        shares_head = &share;
        share.state = block_share::listed;
    }
    share.blocks.store(share.blocks.load(std::memory_order_relaxed) + delta,
                       std::memory_order_relaxed);
}

inline void count_blocks(long delta)
{
    block_share &share = own_share;
    if (share.state != block_share::listed) [[unlikely]] {
        count_blocks_slowly(delta);
        return;
    }
    share.blocks.store(share.blocks.load(std::memory_order_relaxed) + delta,
                       std::memory_order_relaxed);
}

long count_live_blocks()
{
    std::lock_guard<std::mutex> guard(shares_lock);
    long total = gone_blocks.load(std::memory_order_relaxed);
    for (block_share *share = shares_head; share; share = share->next)
        total += share->blocks.load(std::memory_order_relaxed);
    return total;
}

std::atomic<pool_alloc_hook_fn> installed_hook{nullptr};

// Where the live blocks came from, kept while tests ask for it: an
// open-addressing table of block addresses (linear probing, deletion by
// shifting back), in plain heap memory so that keeping it never passes
// through the allocation it watches.
class site_table
{
  public:
    struct site {
        uintptr_t block; // 0: a free slot
        const char *file;
        int line;
        uint64_t serial;
    };

    bool on() const { return on_.load(std::memory_order_relaxed); }

    void switch_on(bool on)
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!on) {
            free(slots_);
            slots_ = nullptr;
            capacity_ = used_ = 0;
        }
        on_.store(on, std::memory_order_relaxed);
    }

    uint64_t serial() const { return serial_.load(std::memory_order_relaxed); }

    void add(const void *block, const char *file, int line)
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!on() || !room_for_one())
            return;
        site *s = slot_of(reinterpret_cast<uintptr_t>(block));
        if (!s->block)
            used_++;
        *s = {reinterpret_cast<uintptr_t>(block), file, line, serial_.fetch_add(1) + 1};
    }

    void remove(uintptr_t block)
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!slots_)
            return;
        site *s = slot_of(block);
        if (!s->block)
            return;
        // Move later members of the probe run back into the hole.
        size_t hole = static_cast<size_t>(s - slots_);
        s->block = 0;
        used_--;
        for (size_t k = (hole + 1) & (capacity_ - 1); slots_[k].block;
             k = (k + 1) & (capacity_ - 1)) {
            size_t home = hash(slots_[k].block);
            bool stays = hole <= k ? (hole < home && home <= k) : (hole < home || home <= k);
            if (stays)
                continue;
            slots_[hole] = slots_[k];
            slots_[k].block = 0;
            hole = k;
        }
    }

    size_t each_since(uint64_t since, void (*each)(const char *, int, void *), void *context)
    {
        std::lock_guard<std::mutex> guard(lock_);
        size_t count = 0;
        for (size_t k = 0; k < capacity_; k++) {
            if (slots_[k].block && slots_[k].serial > since) {
                count++;
                if (each)
                    each(slots_[k].file, slots_[k].line, context);
            }
        }
        return count;
    }

  private:
    size_t hash(uintptr_t block) const
    {
        return (block >> 4) * 0x9e3779b97f4a7c15ull >> 20 & (capacity_ - 1);
    }

    site *slot_of(uintptr_t block)
    {
        size_t k = hash(block);
        while (slots_[k].block && slots_[k].block != block)
            k = (k + 1) & (capacity_ - 1);
        return &slots_[k];
    }

    // Keep the table at most half full, doubling it as needed.
    bool room_for_one()
    {
        if (slots_ && 2 * (used_ + 1) <= capacity_)
            return true;
        size_t capacity = capacity_ ? 2 * capacity_ : 1024;
        auto *grown = static_cast<site *>(calloc(capacity, sizeof(site)));
        if (!grown)
            return false;
        site *old = slots_;
        size_t old_capacity = capacity_;
        slots_ = grown;
        capacity_ = capacity;
        for (size_t k = 0; k < old_capacity; k++) {
            if (old[k].block)
                *slot_of(old[k].block) = old[k];
        }
        free(old);
        return true;
    }

    std::atomic<bool> on_{false};
    std::atomic<uint64_t> serial_{0};
    std::mutex lock_;
    site *slots_ = nullptr;
    size_t capacity_ = 0;
    size_t used_ = 0;
};

site_table &sites()
{
    static site_table table;
    return table;
}

[[gnu::noinline]] void add_site(const void *block, const char *file, int line)
{
    sites().add(block, file, line);
}

[[gnu::noinline]] void remove_site(uintptr_t block)
{
    sites().remove(block);
}

inline void site_added(const void *block, const char *file, int line)
{
    if (sites().on()) [[unlikely]]
        add_site(block, file, line);
}

inline void site_removed(uintptr_t block)
{
    if (sites().on()) [[unlikely]]
        remove_site(block);
}

} // namespace

struct pool_s {
    record *head = nullptr;
    record *tail = nullptr;
    size_t count = 0;
    // Records of an object (not null), readable without the lock: a release
    // that finds none has no record to look for.
    std::atomic<size_t> objects{0};
    std::mutex mutex;
    std::atomic<int> shutting_down{0};
};

namespace
{

pool_t default_pool;
pthread_once_t default_once = PTHREAD_ONCE_INIT;

void shutdown_default_pool()
{
    pool_shutdown(&default_pool);
}

void default_pool_setup()
{
    pool_init(&default_pool);
}

// The pool an operation acts on: the given one, or the default pool, set up
// on first use.
pool_t *target_pool(pool_t *pool)
{
    pthread_once(&default_once, default_pool_setup);
    return pool ? pool : &default_pool;
}

// Locks the record list for one scope, except while the pool shuts down:
// then the shutting-down thread already holds the lock and its release
// functions must not wait for it.
class list_guard
{
  public:
    explicit list_guard(pool_t *pool) : pool_(pool)
    {
        if (!pool_->shutting_down.load(std::memory_order_acquire)) {
            pool_->mutex.lock();
            locked_ = true;
        }
    }
    ~list_guard()
    {
        if (locked_)
            pool_->mutex.unlock();
    }
    list_guard(const list_guard &) = delete;
    list_guard &operator=(const list_guard &) = delete;

  private:
    pool_t *pool_;
    bool locked_ = false;
};

void unlink_record(pool_t *pool, record *r)
{
    (r->prev ? r->prev->next : pool->head) = r->next;
    (r->next ? r->next->prev : pool->tail) = r->prev;
    pool->count--;
    if (r->object)
        pool->objects.fetch_sub(1, std::memory_order_relaxed);
}

// Whether a release must look for a record of block in pool: not when the
// pool records no object at all.
bool may_hold_record(pool_t *pool)
{
    return pool->objects.load(std::memory_order_acquire) != 0;
}

// Remove and free the first record of the object at address; the caller
// holds the list. Addresses are compared as numbers because the object may
// already be gone (a block that realloc moved).
bool remove_record(pool_t *pool, uintptr_t address)
{
    for (record *r = pool->head; r; r = r->next) {
        if (reinterpret_cast<uintptr_t>(r->object) == address) {
            unlink_record(pool, r);
            free(r);
            return true;
        }
    }
    return false;
}

inline void *note_block(pool_t *pool, void *block, const char *file, int line)
{
    if (!block) [[unlikely]]
        return nullptr;
    count_blocks(1);
    site_added(block, file, line);
    if (pool) [[unlikely]]
        pool_register(pool, heap_free, block, file, line);
    return block;
}

// Pass a fresh block through an installed hook. A replaced block is
// released here so that a simulated exhaustion leaks nothing.
[[gnu::noinline]] void *hooked(pool_alloc_hook_fn hook, void *block, const char *file, int line)
{
    void *result = hook(block, file, line);
    if (result == block || !block)
        return result;
    // The replaced block was recorded nowhere when no pool is current; it is
    // released without touching the default pool, whose own set-up may be
    // the allocation that was made to fail.
    if (pool_t *pool = pool_current()) {
        pool_free(pool, block);
    } else {
        count_blocks(-1);
        site_removed(reinterpret_cast<uintptr_t>(block));
        free(block);
    }
    return result;
}

inline void *alloc_hook(void *block, const char *file, int line)
{
    pool_alloc_hook_fn hook = installed_hook.load(std::memory_order_acquire);
    return hook ? hooked(hook, block, file, line) : block;
}

} // namespace

pool_t *pool_current(void)
{
    return nullptr;
}

void pool_set_alloc_hook(pool_alloc_hook_fn hook)
{
    installed_hook.store(hook, std::memory_order_release);
}

void pool_init(pool_t *pool)
{
    std::lock_guard<std::mutex> guard(pool->mutex);
    pool->head = pool->tail = nullptr;
    pool->count = 0;
    pool->objects.store(0);
    pool->shutting_down.store(0);
    // Should registering fail (memory exhausted at start-up), the pool is
    // still usable; only its clean-up at exit is lost.
    if (pool == &default_pool)
        (void)atexit(shutdown_default_pool);
}

pool_t *pool_new(void)
{
    void *memory = VV_CALLOC(sizeof(pool_t));
    if (!memory) {
        errno = ENOMEM;
        return nullptr;
    }
    auto *pool = new (memory) pool_t();
    pool_init(pool);
    return pool;
}

void *pool_malloc(pool_t *pool, size_t size, const char *file, int line)
{
    return note_block(pool, malloc(size ? size : 1), file, line);
}

void *pool_calloc(pool_t *pool, size_t size, const char *file, int line)
{
    return note_block(pool, calloc(1, size ? size : 1), file, line);
}

char *pool_strdup(pool_t *pool, const char *text, const char *file, int line)
{
    if (!text) {
        errno = EINVAL;
        return nullptr;
    }
    return static_cast<char *>(note_block(pool, strdup(text), file, line));
}

void *pool_realloc(pool_t *pool, void *block, size_t size, const char *file, int line)
{
    if (!block)
        return pool_malloc(pool, size, file, line);
    // Only the old address is needed afterwards, as the key of its record.
    auto old_address = reinterpret_cast<uintptr_t>(block);
    void *moved = realloc(block, size ? size : 1);
    if (moved) {
        site_removed(old_address);
        site_added(moved, file, line);
    }
    if (!moved || reinterpret_cast<uintptr_t>(moved) == old_address || !pool)
        return moved;
    {
        list_guard guard(pool);
        remove_record(pool, old_address);
    }
    pool_register(pool, heap_free, moved, file, line);
    return moved;
}

void pool_free(pool_t *pool, void *block)
{
    if (!block)
        return;
    // The default pool has no records before its set-up, so a release needs
    // neither the set-up nor the lock until it records an object.
    pool_t *target = pool ? pool : &default_pool;
    if (may_hold_record(target)) {
        list_guard guard(target);
        remove_record(target, reinterpret_cast<uintptr_t>(block));
    }
    count_blocks(-1);
    site_removed(reinterpret_cast<uintptr_t>(block));
    free(block);
}

void pool_release(void *block)
{
    // With no pool current, no record of an object and no sites kept, a
    // release is the count and the heap call.
    if (block && !pool_current() && !may_hold_record(&default_pool) && !sites().on()) [[likely]] {
        count_blocks(-1);
        free(block);
        return;
    }
    pool_free(pool_current(), block);
}

void pool_register(pool_t *pool, vv_release_fn release, void *object, const char *file, int line)
{
    pool_t *target = target_pool(pool);
    auto *r = static_cast<record *>(calloc(1, sizeof(record)));
    if (!r)
        return;
    r->file = file;
    r->line = line;
    r->object = object;
    r->release = release;
    list_guard guard(target);
    r->prev = target->tail;
    (target->tail ? target->tail->next : target->head) = r;
    target->tail = r;
    target->count++;
    if (object)
        target->objects.fetch_add(1, std::memory_order_release);
}

int pool_unregister(pool_t *pool, void *object)
{
    pool_t *target = target_pool(pool);
    list_guard guard(target);
    return remove_record(target, reinterpret_cast<uintptr_t>(object)) ? 1 : 0;
}

void pool_shutdown(pool_t *pool)
{
    pool_t *target = target_pool(pool);
    target->mutex.lock();
    target->shutting_down.store(1, std::memory_order_release);
    // Each record leaves the list before its object is released, so a
    // release function that frees another recorded object removes that
    // record and nothing is released twice.
    while (record *r = target->head) {
        unlink_record(target, r);
        if (r->release)
            r->release(r->object);
        free(r);
    }
    target->mutex.unlock();
    if (target != &default_pool) {
        target->~pool_s();
        pool_free(nullptr, target);
    }
}

size_t pool_record_count(pool_t *pool)
{
    pool_t *target = target_pool(pool);
    list_guard guard(target);
    return target->count;
}

long pool_live_blocks(void)
{
    return count_live_blocks();
}

void pool_prefault(void *block, size_t size)
{
#ifdef MADV_POPULATE_WRITE
    static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    auto start = reinterpret_cast<uintptr_t>(block);
    uintptr_t first = (start + page - 1) & ~(page - 1);
    uintptr_t end = (start + size) & ~(page - 1);
    if (block && end > first)
        (void)madvise(reinterpret_cast<void *>(first), end - first, MADV_POPULATE_WRITE);
#else
    (void)block;
    (void)size;
#endif
}

void pool_track_sites(int on)
{
    sites().switch_on(on != 0);
}

uint64_t pool_site_serial(void)
{
    return sites().serial();
}

size_t pool_live_sites(uint64_t since, void (*each)(const char *file, int line, void *context),
                       void *context)
{
    return sites().each_since(since, each, context);
}

namespace
{

// Whether a fresh block needs nothing but counting: no pool current, no
// hook installed, no sites kept. Then the file and line go unused, and the
// heap call is all the work there is.
inline bool bare_allocation()
{
    return !pool_current() && !installed_hook.load(std::memory_order_acquire) && !sites().on();
}

[[gnu::noinline]] void *tracked_malloc(size_t size, const char *file, int line)
{
    void *block = note_block(pool_current(), malloc(size ? size : 1), file, line);
    return alloc_hook(block, file, line);
}

} // namespace

void *vv_malloc_at(size_t size, const char *file, int line)
{
    if (!bare_allocation()) [[unlikely]]
        return tracked_malloc(size, file, line);
    void *block = malloc(size ? size : 1);
    if (block) [[likely]]
        count_blocks(1);
    return block;
}

void *vv_calloc_at(size_t size, const char *file, int line)
{
    if (bare_allocation()) [[likely]] {
        void *block = calloc(1, size ? size : 1);
        if (block)
            count_blocks(1);
        return block;
    }
    void *block = note_block(pool_current(), calloc(1, size ? size : 1), file, line);
    return alloc_hook(block, file, line);
}

char *vv_strdup_at(const char *text, const char *file, int line)
{
    return static_cast<char *>(
        alloc_hook(pool_strdup(pool_current(), text, file, line), file, line));
}

void *vv_realloc_at(void *block, size_t size, const char *file, int line)
{
    if (!block)
        return vv_malloc_at(size, file, line);
    // A resize may move the block and free the old one, so a simulated
    // failure is decided before the heap is touched: the caller keeps its
    // block intact, exactly as after a real failure.
    pool_alloc_hook_fn hook = installed_hook.load(std::memory_order_acquire);
    if (hook && !hook(block, file, line))
        return nullptr;
    return pool_realloc(pool_current(), block, size, file, line);
}
