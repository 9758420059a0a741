// Lookups in a hash list of 1,000,000 digests: median time of a lookup of a listed and of an
// unlisted digest. Also the time to build a list of 80,000 digests that all share one bucket.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "Driver.h"

namespace {

double medianNanoseconds(const std::vector<ImageDigest>& digests) {
    std::vector<double> times;
    times.reserve(digests.size());
    ULONG type;
    for (const ImageDigest& d : digests) {
        const auto start = std::chrono::steady_clock::now();
        FindInCurrentHashList(&d, &type);
        times.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(times.begin(), times.begin() + static_cast<long>(times.size() / 2), times.end());
    return times[times.size() / 2];
}

} // namespace

int main() {
    constexpr size_t kListed = 1000000, kProbes = 200000;
    std::mt19937_64 random(42);
    std::vector<HashRecord> records(kListed);
    for (HashRecord& r : records) {
        for (auto& b : r.digest) b = static_cast<uint8_t>(random());
        r.flag = static_cast<uint8_t>(random() & 1);
    }
    ExInitializeResourceLite(&CurrentHashListLock);
    ImageHashTable* table = AllocateHashList();
    if (!table) return 1;
    const auto built = std::chrono::steady_clock::now();
    FillHashList(table, records.data(), static_cast<ULONG>(records.size()));
    printf("built a list of %zu digests in %.0f ms\n", kListed,
           std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - built).count());
    PublishHashList(table);

    std::vector<ImageDigest> listed(kProbes), unlisted(kProbes);
    for (size_t i = 0; i < kProbes; ++i) {
        memcpy(listed[i].words, records[random() % kListed].digest, 20);
        for (auto& w : unlisted[i].words) w = static_cast<uint32_t>(random());
    }
    printf("median lookup, listed digest:   %.0f ns\n", medianNanoseconds(listed));
    printf("median lookup, unlisted digest: %.0f ns\n", medianNanoseconds(unlisted));
    PublishHashList(nullptr);

    // Digests that differ only outside the bucket's ten bits.
    constexpr uint32_t kCrowded = 80000;
    std::vector<HashRecord> crowded(kCrowded);
    for (uint32_t i = 0; i < kCrowded; ++i) {
        memset(crowded[i].digest, 0x5A, sizeof crowded[i].digest);
        memcpy(&crowded[i].digest[8], &i, sizeof i);
    }
    table = AllocateHashList();
    if (!table) return 1;
    const auto crowdedStart = std::chrono::steady_clock::now();
    FillHashList(table, crowded.data(), kCrowded);
    printf("built a list of %u digests sharing one bucket in %.0f ms\n", kCrowded,
           std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - crowdedStart).count());
    FreeHashList(table);
    ExDeleteResourceLite(&CurrentHashListLock);
    return 0;
}
