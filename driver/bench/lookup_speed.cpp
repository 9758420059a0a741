// The driver's hash list at 10, 10,000 and 1,000,000 distinct digests: the time to build each
// list, the median time of a lookup of a listed and of an unlisted digest in a hot loop, and as
// the host meets it on an exec (caches cold: a lookup after the processor's caches were filled
// with other data). Also the time to build a list of 80,000 digests that all share one bucket.
//
//   lookup_speed [list sizes, comma-separated]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "Driver.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

double medianNanoseconds(const std::vector<ImageDigest>& digests) {
    std::vector<double> times;
    times.reserve(digests.size());
    ULONG type;
    for (const ImageDigest& d : digests) {
        const auto start = Clock::now();
        FindInCurrentHashList(&d, &type);
        times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    return median(times);
}

// Lookups each after 32 MiB of other data went through the caches.
double medianColdNanoseconds(const std::vector<ImageDigest>& digests, size_t count) {
    static std::vector<uint8_t> other(32u << 20, 1);
    std::vector<double> times;
    ULONG type;
    volatile uint8_t sink = 0;
    for (size_t i = 0; i < count && i < digests.size(); ++i) {
        for (size_t j = 0; j < other.size(); j += 64) sink = static_cast<uint8_t>(sink + ++other[j]);
        const auto start = Clock::now();
        FindInCurrentHashList(&digests[i], &type);
        times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    return median(times);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<size_t> sizes;
    for (const char* p = argc > 1 ? argv[1] : "10,10000,1000000"; *p;) {
        sizes.push_back(strtoul(p, const_cast<char**>(&p), 10));
        if (*p == ',') ++p;
    }
    constexpr size_t kProbes = 200000, kColdProbes = 300;
    ExInitializeResourceLite(&CurrentHashListLock);
    for (size_t listedCount : sizes) {
        std::mt19937_64 random(42);
        std::vector<HashRecord> records(listedCount);
        for (size_t i = 0; i < listedCount; ++i) {
            for (auto& b : records[i].digest) b = static_cast<uint8_t>(random());
            const uint32_t n = static_cast<uint32_t>(i); // all distinct
            memcpy(&records[i].digest[4], &n, sizeof n);
            records[i].flag = static_cast<uint8_t>(random() & 1);
        }
        ImageHashTable* table = AllocateHashList();
        if (!table) return 1;
        const auto built = Clock::now();
        FillHashList(table, records.data(), static_cast<ULONG>(records.size()));
        const double buildMs = std::chrono::duration<double, std::milli>(Clock::now() - built).count();
        PublishHashList(table);
        std::vector<ImageDigest> listed(kProbes), unlisted(kProbes);
        for (size_t i = 0; i < kProbes; ++i) {
            memcpy(listed[i].words, records[random() % listedCount].digest, 20);
            for (auto& w : unlisted[i].words) w = static_cast<uint32_t>(random());
        }
        printf("%zu digests: built in %.1f ms; lookup hot: listed %.0f ns, unlisted %.0f ns; caches cold: listed %.0f ns, "
               "unlisted %.0f ns\n",
               listedCount, buildMs, medianNanoseconds(listed), medianNanoseconds(unlisted),
               medianColdNanoseconds(listed, kColdProbes), medianColdNanoseconds(unlisted, kColdProbes));
        fflush(stdout);
        PublishHashList(nullptr);
    }

    // Digests that differ only outside the bucket's ten bits.
    constexpr uint32_t kCrowded = 80000;
    std::vector<HashRecord> crowded(kCrowded);
    for (uint32_t i = 0; i < kCrowded; ++i) {
        memset(crowded[i].digest, 0x5A, sizeof crowded[i].digest);
        memcpy(&crowded[i].digest[8], &i, sizeof i);
    }
    ImageHashTable* table = AllocateHashList();
    if (!table) return 1;
    const auto crowdedStart = Clock::now();
    FillHashList(table, crowded.data(), kCrowded);
    printf("built a list of %u digests sharing one bucket in %.0f ms\n", kCrowded,
           std::chrono::duration<double, std::milli>(Clock::now() - crowdedStart).count());
    FreeHashList(table);
    ExDeleteResourceLite(&CurrentHashListLock);
    return 0;
}
