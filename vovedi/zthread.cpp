// Once-only set-up and a simple semaphore-based mutex.

#include "vovedi/zthread.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "vovedi/log.h"
#include "vovedi/pool.h"

struct zthread_mutex_s {
    sem_t semaphore;         // count 1, at most 1
    std::atomic<long> owner; // thread holding the mutex, 0 when free
};

void zthread_once(zthread_once_t *once, void (*setup)(void))
{
    std::atomic_ref<int> done(once->done);
    if (done.load(std::memory_order_acquire))
        return;
    std::atomic_ref<long> counter(once->counter);
    if (counter.fetch_add(1, std::memory_order_acq_rel) == 0) {
        setup();
        done.store(1, std::memory_order_release);
        return;
    }
    while (!done.load(std::memory_order_acquire))
        sched_yield();
}

int zthread_init(void)
{
    // Nothing to set up: the mutexes stand on semaphores of their own.
    return 1;
}

namespace
{

// The kernel's id of this thread, asked once per thread: every lock and
// unlock needs it, and a system call each time would dominate them. A
// forked child asks again, since its thread has a new id.
thread_local long cached_thread_id;
zthread_once_t fork_once = ZTHREAD_ONCE_INIT;

void forget_thread_id()
{
    cached_thread_id = 0;
}

void register_fork_handler()
{
    pthread_atfork(nullptr, nullptr, forget_thread_id);
}

} // namespace

long zthread_self(void)
{
    if (cached_thread_id == 0) {
        zthread_once(&fork_once, register_fork_handler);
        cached_thread_id = static_cast<long>(syscall(SYS_gettid));
    }
    return cached_thread_id;
}

zthread_mutex_t *zthread_mutex_new(void)
{
    auto *mutex = static_cast<zthread_mutex_t *>(VV_CALLOC(sizeof(zthread_mutex_t)));
    if (!mutex) {
        log_nomem("zthread_mutex_s");
        return nullptr;
    }
    new (&mutex->owner) std::atomic<long>(0);
    if (sem_init(&mutex->semaphore, 0, 1) != 0) {
        VV_FREE(mutex);
        return nullptr;
    }
    return mutex;
}

int zthread_mutex_lock(zthread_mutex_t *mutex)
{
    if (!mutex)
        return 1;
    int rc;
    while ((rc = sem_wait(&mutex->semaphore)) != 0 && errno == EINTR)
        ;
    if (rc != 0)
        return 1;
    mutex->owner.store(zthread_self(), std::memory_order_relaxed);
    return 0;
}

int zthread_mutex_unlock(zthread_mutex_t *mutex)
{
    if (!mutex || mutex->owner.load(std::memory_order_relaxed) != zthread_self())
        return 1;
    mutex->owner.store(0, std::memory_order_relaxed);
    sem_post(&mutex->semaphore);
    return 0;
}

void zthread_mutex_free(zthread_mutex_t *mutex)
{
    if (!mutex)
        return;
    sem_destroy(&mutex->semaphore);
    mutex->owner.~atomic();
    VV_FREE(mutex);
}
