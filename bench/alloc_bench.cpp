// The tracked allocator against the C library's: a VV_MALLOC / VV_FREE pair
// (file, line, the allocation hook, the count of live blocks, no pool
// current) beside a plain malloc / free pair of the same size, on 1 and on 4
// threads at once, in alternating rounds.
//
//   alloc_bench [rounds] [pairs]   default 21 rounds of 2,000,000 pairs per
//                                  thread; prints the median nanoseconds of
//                                  processor time per pair of each and their
//                                  ratio (the goal is at most 1.3).

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "vovedi/pool.h"

namespace
{

constexpr size_t block_size = 48; // a typical element or entry

// Keeps the compiler from dropping a pair whose block is never used.
inline void use(void *block)
{
    asm volatile("" : : "r"(block) : "memory");
}

void tracked_pairs(long pairs)
{
    for (long i = 0; i < pairs; i++) {
        void *block = VV_MALLOC(block_size);
        use(block);
        VV_FREE(block);
    }
}

void plain_pairs(long pairs)
{
    for (long i = 0; i < pairs; i++) {
        void *block = malloc(block_size);
        use(block);
        free(block);
    }
}

// The calling thread's own processor time in seconds: on a machine shared
// with other work, time spent waiting for a processor is not counted.
double thread_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Nanoseconds of processor time per pair, averaged over threads that each
// run pairs of them at the same time.
double time_pairs(void (*run)(long), int threads, long pairs)
{
    std::vector<double> spent(static_cast<size_t>(threads));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([run, pairs, &spent, t] {
            double start = thread_seconds();
            run(pairs);
            spent[static_cast<size_t>(t)] = thread_seconds() - start;
        });
    }
    double total = 0;
    for (int t = 0; t < threads; t++) {
        workers[static_cast<size_t>(t)].join();
        total += spent[static_cast<size_t>(t)];
    }
    return total * 1e9 / static_cast<double>(pairs) / threads;
}

void compare(int threads, int rounds, long pairs)
{
    std::vector<double> tracked, plain;
    for (int r = 0; r < rounds; r++) {
        // Alternate which goes first so that neither gains from the other's
        // warm caches.
        if (r % 2) {
            plain.push_back(time_pairs(plain_pairs, threads, pairs));
            tracked.push_back(time_pairs(tracked_pairs, threads, pairs));
        } else {
            tracked.push_back(time_pairs(tracked_pairs, threads, pairs));
            plain.push_back(time_pairs(plain_pairs, threads, pairs));
        }
    }
    double t = bench::median(tracked), p = bench::median(plain);
    printf("%d thread%s   tracked %6.1f ns   malloc/free %6.1f ns   ratio %.2f x  (goal <= 1.3)\n",
           threads, threads == 1 ? " " : "s", t, p, t / p);
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 21;
    long pairs = argc > 2 ? atol(argv[2]) : 2000000;
    if (rounds < 1 || pairs < 1) {
        fprintf(stderr, "usage: alloc_bench [rounds] [pairs]\n");
        return 2;
    }
    printf("one %zu-byte block allocated and released, median of %d rounds of %ld pairs per "
           "thread\n",
           block_size, rounds, pairs);
    compare(1, rounds, pairs);
    compare(4, rounds, pairs);
    return 0;
}
