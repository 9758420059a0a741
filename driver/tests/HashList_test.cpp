// The driver's hash list: building from updates, lookups, failures, and lookups racing updates.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Driver.h"
#include "host/kernel.h"

namespace {

// A digest whose first two bytes choose its bucket and whose last byte tells it apart.
HashRecord record(uint8_t b0, uint8_t b1, uint8_t id, uint8_t flag) {
    HashRecord r{};
    r.digest[0] = b0;
    r.digest[1] = b1;
    r.digest[19] = id;
    r.digest[10] = 0xA5;
    r.flag = flag;
    return r;
}

ImageDigest digestOf(const HashRecord& r) {
    ImageDigest d;
    memcpy(d.words, r.digest, 20);
    return d;
}

size_t entriesIn(ImageHashTable* table) {
    size_t n = 0;
    for (ULONG i = 0; i < kHashBuckets; ++i)
        for (LIST_ENTRY* l = table->buckets[i].head.Flink; l != &table->buckets[i].head; l = l->Flink) ++n;
    return n;
}

class HashListTest : public ::testing::Test {
protected:
    void SetUp() override {
        DebugLevel = 2;
        ExInitializeResourceLite(&CurrentHashListLock);
        platform::kernel::setDebugOutput([this](const std::string& text) {
            std::lock_guard<std::mutex> guard(lock_);
            traces_ += text;
        });
    }
    void TearDown() override {
        PublishHashList(nullptr);
        ExDeleteResourceLite(&CurrentHashListLock);
        platform::kernel::setDebugOutput(nullptr);
        platform::kernel::clearPoolFailures();
        EXPECT_EQ(platform::kernel::poolLiveCount(kTagHashTable), 0u);
        EXPECT_EQ(platform::kernel::poolLiveCount(kTagHashEntry), 0u);
    }
    ImageHashTable* build(const std::vector<HashRecord>& records) {
        ImageHashTable* table = AllocateHashList();
        if (table) FillHashList(table, records.data(), static_cast<ULONG>(records.size()));
        return table;
    }
    std::string traces() {
        std::lock_guard<std::mutex> guard(lock_);
        return traces_;
    }
    std::mutex lock_;
    std::string traces_;
};

} // namespace

TEST_F(HashListTest, UpdatesDecideWhatIsListedAndHow) {
    const HashRecord a0 = record(0x11, 0x01, 1, 0), a1 = record(0x11, 0x01, 1, 1);
    const HashRecord b = record(0x11, 0x05, 2, 0); // byte 1 differs above its two low bits: same bucket
    const HashRecord c = record(0x22, 0x00, 3, 9); // any non-zero flag lists with type 1
    struct Lookup {
        HashRecord digest;
        bool found;
        ULONG type;
    };
    struct Case {
        const char* name;
        std::vector<HashRecord> update;
        std::vector<Lookup> lookups;
        size_t entries;
    } cases[] = {
        {"blocked first keeps type 0", {a0, a1}, {{a0, true, 0}}, 1},
        {"allowed first keeps type 1", {a1, a0}, {{a0, true, 1}}, 1},
        {"bucket collision, both found", {a0, b}, {{a0, true, 0}, {b, true, 0}}, 2},
        {"all the same digest", {b, b, b, b}, {{b, true, 0}}, 1},
        {"non-zero flag", {c}, {{c, true, 1}, {a0, false, 0}}, 1},
    };
    EXPECT_EQ(digestOf(a0).words[0] & 0x3FF, digestOf(b).words[0] & 0x3FF);
    for (const Case& c : cases) {
        ImageHashTable* table = build(c.update);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(entriesIn(table), c.entries) << c.name;
        PublishHashList(table);
        for (const Lookup& l : c.lookups) {
            ImageDigest d = digestOf(l.digest);
            ULONG type = 77;
            EXPECT_EQ(FindInCurrentHashList(&d, &type), l.found) << c.name;
            if (l.found) {
                EXPECT_EQ(type, l.type) << c.name;
            }
        }
    }
    // The last update replaced the earlier lists whole.
    ImageDigest gone = digestOf(b);
    ULONG type;
    EXPECT_FALSE(FindInCurrentHashList(&gone, &type));
}

// A list whose digests all share one bucket, each sent twice with opposite flags and the second
// copies in another order: the build keeps each digest's first type, and its duplicate check
// makes about n log n comparisons, not one per entry already in the bucket.
TEST_F(HashListTest, ACrowdedBucketIsBuiltWithoutComparingEachDigestToTheWholeBucket) {
    constexpr uint32_t kDigests = 20000;
    auto crowded = [](uint32_t i, uint8_t flag) {
        HashRecord r = record(0x11, 0x00, 0, flag); // all in bucket 0x011
        memcpy(&r.digest[4], &i, sizeof i);
        return r;
    };
    std::vector<HashRecord> update;
    for (uint32_t i = 0; i < kDigests; ++i) update.push_back(crowded(i, i % 2));
    for (uint32_t i = 0; i < kDigests; ++i) {
        const uint32_t j = (i * 7919u) % kDigests; // every digest once more, in another order
        update.push_back(crowded(j, (j + 1) % 2));
    }
    const LONG64 before = HashListBuildComparisons;
    ImageHashTable* table = build(update);
    const LONG64 comparisons = HashListBuildComparisons - before;
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(entriesIn(table), size_t{kDigests});
    // n = 40,000 records: n log2 n is about 612,000; one lookup per record would be 600,000,000.
    const double n = static_cast<double>(update.size());
    EXPECT_LE(static_cast<double>(comparisons), n * (std::log2(n) + 1)) << comparisons;
    PublishHashList(table);
    for (uint32_t i = 0; i < kDigests; i += 997) {
        ImageDigest d = digestOf(crowded(i, 0));
        ULONG type = 7;
        ASSERT_TRUE(FindInCurrentHashList(&d, &type)) << i;
        EXPECT_EQ(type, i % 2) << i;
    }
    ImageDigest absent = digestOf(crowded(kDigests, 0));
    ULONG type;
    EXPECT_FALSE(FindInCurrentHashList(&absent, &type));
}

TEST_F(HashListTest, NoPublishedListFindsNothing) {
    ImageDigest d = digestOf(record(1, 2, 3, 0));
    ULONG type;
    EXPECT_FALSE(FindInCurrentHashList(&d, &type));
}

TEST_F(HashListTest, DuplicatesAreTracedWithTheirDigestAtDetailLevel) {
    DebugLevel = 4;
    HashRecord r = record(0xAB, 0xCD, 0xEF, 1);
    ImageHashTable* table = build({record(0xAB, 0xCD, 0xEF, 0), r});
    FreeHashList(table);
    EXPECT_NE(traces().find("Adding hash: ABCD0000000000000000A50000000000000000EF, type = 1 found, unique required\n"),
              std::string::npos)
        << traces();
    char text[41];
    ImageDigest d = digestOf(r);
    HashToString(&d, text);
    EXPECT_STREQ(text, "ABCD0000000000000000A50000000000000000EF");
}

TEST_F(HashListTest, AllocationFailures) {
    DebugLevel = 8;
    platform::kernel::failPoolAllocations(kTagHashTable, 0, 1);
    EXPECT_EQ(AllocateHashList(), nullptr);
    EXPECT_NE(traces().find("Failed to allocate hash list, not enough memory\n"), std::string::npos);

    // The second entry cannot be allocated: it is missing, the others are there.
    const HashRecord r1 = record(1, 0, 1, 0), r2 = record(2, 0, 2, 0), r3 = record(3, 0, 3, 1);
    platform::kernel::failPoolAllocations(kTagHashEntry, 1, 1);
    ImageHashTable* table = build({r1, r2, r3});
    ASSERT_NE(table, nullptr);
    EXPECT_NE(traces().find("Add hash, not enough memory\n"), std::string::npos);
    PublishHashList(table);
    ULONG type;
    ImageDigest d1 = digestOf(r1), d2 = digestOf(r2), d3 = digestOf(r3);
    EXPECT_TRUE(FindInCurrentHashList(&d1, &type));
    EXPECT_FALSE(FindInCurrentHashList(&d2, &type));
    EXPECT_TRUE(FindInCurrentHashList(&d3, &type));

    // The first record of a digest could not be allocated: the next record of it is listed, with
    // its own type, as when the records are added one by one.
    const HashRecord first = record(4, 0, 4, 0), second = record(4, 0, 4, 1);
    platform::kernel::failPoolAllocations(kTagHashEntry, 0, 1);
    table = build({first, second, first});
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(entriesIn(table), 1u);
    PublishHashList(table);
    ImageDigest d4 = digestOf(first);
    type = 7;
    EXPECT_TRUE(FindInCurrentHashList(&d4, &type));
    EXPECT_EQ(type, 1u);
}

TEST_F(HashListTest, ConcurrentLookupsAndUpdatesSeeWholeLists) {
    // Every list holds `steady` (type 1); odd updates also block `toggled`. A lookup sees either
    // list whole, and retired tables are freed under running lookups without harm.
    const HashRecord steady = record(0x40, 0x00, 1, 1), toggled = record(0x40, 0x00, 2, 0);
    std::vector<HashRecord> filler;
    for (int i = 0; i < 200; ++i) filler.push_back(record(static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 3), 9, 0));
    PublishHashList(build({steady}));
    std::atomic<bool> stop{false};
    std::atomic<long> lookups{0}, wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            ImageDigest s = digestOf(steady), x = digestOf(toggled);
            while (!stop) {
                ULONG type = 5;
                if (!FindInCurrentHashList(&s, &type) || type != 1) ++wrong;
                if (FindInCurrentHashList(&x, &type) && type != 0) ++wrong;
                ++lookups;
            }
        });
    }
    for (int update = 0; update < 300; ++update) {
        std::vector<HashRecord> records = filler;
        records.push_back(steady);
        if (update % 2) records.push_back(toggled);
        ImageHashTable* table = build(records);
        ASSERT_NE(table, nullptr);
        PublishHashList(table);
    }
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(lookups.load(), 0);
}
