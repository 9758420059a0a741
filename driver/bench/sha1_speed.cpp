// The driver's SHA-1 against OpenSSL's, in the manner of `openssl speed sha1`: for each buffer
// size, as many one-shot digests as fit in a fixed time, then MB/s of both and their ratio.
// Goal: at least 0.9 of OpenSSL's speed on this machine.
#include <chrono>
#include <cstdio>
#include <openssl/sha.h>
#include <vector>

#include "Sha1.h"

namespace {

template <typename Digest>
double megabytesPerSecond(size_t size, double seconds, Digest digest) {
    std::vector<uint8_t> buffer(size);
    for (size_t i = 0; i < size; ++i) buffer[i] = static_cast<uint8_t>(i * 31 + 7);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    uint64_t count = 0;
    while (std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < 64; ++i) digest(buffer.data(), size);
        count += 64;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(count) * static_cast<double>(size) / elapsed / 1e6;
}

volatile uint8_t sink;

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 1.0;
    printf("SHA instructions used by the driver: %s\n", Sha1UsesShaExtensions() ? "yes" : "no");
    printf("%10s %14s %14s %8s\n", "bytes", "driver MB/s", "OpenSSL MB/s", "ratio");
    const size_t sizes[] = {16, 64, 256, 1024, 8192, 16384};
    double worst = 1e9;
    for (size_t size : sizes) {
        const double ours = megabytesPerSecond(size, seconds, [](const uint8_t* data, size_t n) {
            ImageDigest digest;
            Sha1Digest(data, static_cast<uint32_t>(n), &digest);
            sink = static_cast<uint8_t>(digest.words[0]);
        });
        const double theirs = megabytesPerSecond(size, seconds, [](const uint8_t* data, size_t n) {
            unsigned char digest[SHA_DIGEST_LENGTH];
            SHA1(data, n, digest);
            sink = digest[0];
        });
        printf("%10zu %14.1f %14.1f %8.3f\n", size, ours, theirs, ours / theirs);
        if (ours / theirs < worst) worst = ours / theirs;
    }
    printf("lowest ratio %.3f (goal: at least 0.9)\n", worst);
    return 0;
}
