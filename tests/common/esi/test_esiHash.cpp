// ESI hash table: the hash function, put semantics, growth and iteration.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "esiHash.h"

namespace {

// Compares computed hashes with values worked out in the tests, then puts, replaces, removes and
// iterates over entries of small tables. The caller computes the hash of a key and passes it with
// the key to put and get. The tables hold pointers to the tests' own variables, so results are
// compared by address.
TEST(EsiHash, HashIsTimes33PlusSignedByteWrapping)
{
    EXPECT_EQ(esiHashCompute(""), 0);
    EXPECT_EQ(esiHashCompute("a"), 'a');
    EXPECT_EQ(esiHashCompute("ab"), 'a' * 33 + 'b');
    EXPECT_EQ(esiHashCompute("\xff"), -1);  // a signed byte
    std::string longKey(64, 'z');
    // Unsigned arithmetic wraps by definition, while overflow of a signed int would be undefined.
    unsigned h = 0;
    for (char c : longKey) h = h * 33u + static_cast<unsigned>(c);
    EXPECT_EQ(esiHashCompute(longKey.c_str()), static_cast<int>(h));
}

TEST(EsiHash, PutAddsReplacesAndRemoves)
{
    ESI_HashTable* ht = esiHashTableCreate(nullptr);
    int a = 1, b = 2;
    const int h = esiHashCompute("k");
    EXPECT_EQ(esiHashPut(ht, "k", h, &a), nullptr);
    EXPECT_EQ(esiHashPut(ht, "k", h, &a), nullptr);  // the same value again
    EXPECT_EQ(esiHashPut(ht, "k", h, &b), &a);
    EXPECT_EQ(esiHashGet(ht, "k", h), &b);
    EXPECT_EQ(esiHashGetCount(ht), 1);
    // A null value means removal: put returns the value taken out, and the key is gone.
    EXPECT_EQ(esiHashPut(ht, "k", h, nullptr), &b);
    EXPECT_EQ(esiHashGet(ht, "k", h), nullptr);
    EXPECT_EQ(esiHashGetCount(ht), 0);
    EXPECT_EQ(esiHashPut(ht, "absent", esiHashCompute("absent"), nullptr), nullptr);
    esiHashTableDestroy(ht);
}

int cleaned = 0;
void countClean(void*) { ++cleaned; }

TEST(EsiHash, SeventeenthKeyGrowsTheTableAndEveryKeyStaysReachable)
{
    ESI_HashTable* ht = esiHashTableCreate(countClean);
    std::vector<std::string> keys;
    for (int i = 0; i < 40; ++i) keys.push_back("key" + std::to_string(i));
    // Sized once, so the addresses handed to the table stay valid.
    std::vector<int> vals(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        esiHashPut(ht, keys[i].c_str(), esiHashCompute(keys[i].c_str()), &vals[i]);
        if (i == 15) {
            EXPECT_EQ(ht->max, 15);
        }
        if (i == 16) {
            EXPECT_EQ(ht->max, 31);  // count 16 > max 15 when the 17th is added
        }
    }
    // By the same rule the 33rd key, added at count 32 > 31, brings the second growth.
    EXPECT_EQ(ht->max, 63);
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(esiHashGet(ht, keys[i].c_str(), esiHashCompute(keys[i].c_str())), &vals[i]);

    // Iteration visits each entry once, also when entries are removed on the way.
    std::set<std::string> seen;
    ESI_HashIterator* it = esiHashIteratorCreate(ht);
    while (esiHashNext(it)) {
        seen.insert(esiHashThisKey(it));
        // Removes the current entry at every second key, 20 of 40, after its key was copied into
        // seen.
        if (seen.size() % 2 == 0) esiHashPut(ht, esiHashThisKey(it), esiHashCompute(esiHashThisKey(it)), nullptr);
    }
    esiHashIteratorDestroy(it);
    EXPECT_EQ(seen.size(), keys.size());
    EXPECT_EQ(esiHashGetCount(ht), 20);
    cleaned = 0;
    esiHashTableClean(ht);
    EXPECT_EQ(cleaned, 20);
    EXPECT_EQ(esiHashGetCount(ht), 0);
    esiHashTableDestroy(ht);
}

}  // namespace
