#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "alloc_failure.h"
#include "vovedi/hash.h"

namespace
{

// An entry as the default comparison expects it: the key text first.
struct item {
    const char *key;
    int value;
    hash_link_t link;
};

std::vector<int> released;

void release_item(void *entry)
{
    released.push_back(static_cast<item *>(entry)->value);
}

// Every key in its own bucket, or all in one: the hash is the key's length.
uint16_t length_hash(const char *key)
{
    return static_cast<uint16_t>(strlen(key));
}

std::vector<int> iterated(hash_t *table)
{
    std::vector<int> values;
    hash_iter_t cursor;
    for (void *e = hash_first(table, &cursor); e; e = hash_next(table, &cursor))
        values.push_back(static_cast<item *>(e)->value);
    return values;
}

} // namespace

TEST(Hash, DefaultHashValues)
{
    const struct {
        std::string key;
        unsigned hash;
    } cases[] = {
        {"version", 8266},
        {"xmlns", 3908},
        {"status", 5894},
        {"reason", 5674},
        {"errno", 3894},
        {"ERRNO", 3894},                 // capitals fold to lower case
        {"", 0},                         // nothing to weigh
        {"\xff", 65535},                 // bytes are signed: -1 modulo 65536
        {std::string(128, 'a'), 41696},  // 97 x 8 x 476 (the weights' sum) mod 65536
        {std::string(128, 'a') + "tail", // only the first 128 bytes count
         41696},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hash_default(c.key.c_str()), c.hash) << c.key.substr(0, 20);
    item entry = {"Status", 0, {}};
    EXPECT_EQ(hash_compare_default("STATUS", &entry), 0);
    EXPECT_NE(hash_compare_default("state", &entry), 0);
}

TEST(Hash, InsertLookupIterateAndRelease)
{
    // Buckets by key length: "a" and "b" share bucket 1, "ccc" is in 3, and
    // a 12-byte key lands in bucket 12 % 5 = 2.
    const struct {
        const char *key;
        int value;
    } entries[] = {{"a", 1}, {"ccc", 2}, {"b", 3}, {"dddddddddddd", 4}};
    hash_t *table = hash_new(5, offsetof(item, link), length_hash, nullptr, release_item);
    ASSERT_NE(table, nullptr);
    std::vector<item> items;
    for (const auto &e : entries)
        items.push_back({e.key, e.value, {}});
    for (item &i : items)
        EXPECT_EQ(hash_insert(table, i.key, &i), 0);
    EXPECT_EQ(table->entry_count, 4u);
    for (const auto &e : entries) {
        auto *found = static_cast<item *>(hash_lookup(table, e.key));
        ASSERT_NE(found, nullptr) << e.key;
        EXPECT_EQ(found->value, e.value);
    }
    EXPECT_EQ(hash_lookup(table, "e"), nullptr); // same bucket as "a", not equal
    EXPECT_EQ(hash_lookup(table, "zz"), nullptr);
    // Ascending buckets; within one, the latest insertion first.
    EXPECT_EQ(iterated(table), (std::vector<int>{3, 1, 4, 2}));
    released.clear();
    hash_free(table);
    EXPECT_EQ(released, (std::vector<int>{3, 1, 4, 2}));
    hash_free(nullptr);
}

TEST(Hash, RefusalsAndAllocationFailures)
{
    errno = 0;
    EXPECT_EQ(hash_new(0, 0, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    hash_t *empty = hash_new(101, offsetof(item, link), nullptr, nullptr, nullptr);
    hash_iter_t cursor;
    EXPECT_EQ(hash_first(empty, &cursor), nullptr);
    EXPECT_EQ(hash_next(empty, &cursor), nullptr);
    hash_free(empty);
    alloc_failure_sweep([] {
        hash_t *table = hash_new(101, offsetof(item, link), nullptr, nullptr, nullptr);
        EXPECT_TRUE(table || errno == ENOMEM);
        hash_free(table);
        return table != nullptr;
    });
}

TEST(Hash, ThreadsInsertAndLookUpOneTable)
{
    constexpr int threads = 4, per_thread = 300;
    hash_t *table = hash_new(101, offsetof(item, link), nullptr, nullptr, nullptr);
    ASSERT_NE(table, nullptr);
    std::vector<std::string> keys(threads * per_thread);
    std::vector<item> items(keys.size());
    for (size_t k = 0; k < keys.size(); k++) {
        keys[k] = "key" + std::to_string(k);
        items[k] = {keys[k].c_str(), static_cast<int>(k), {}};
    }
    std::vector<std::thread> workers;
    std::vector<int> misses(threads, 0);
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; i++) {
                size_t k = static_cast<size_t>(t * per_thread + i);
                hash_insert(table, keys[k].c_str(), &items[k]);
                misses[static_cast<size_t>(t)] += hash_lookup(table, keys[k].c_str()) != &items[k];
            }
        });
    }
    for (std::thread &w : workers)
        w.join();
    EXPECT_EQ(misses, std::vector<int>(threads, 0));
    EXPECT_EQ(table->entry_count, keys.size());
    EXPECT_EQ(iterated(table).size(), keys.size());
    hash_free(table);
}
