// The driver's SHA-1 against OpenSSL's, in the manner of `openssl speed sha1`: for each buffer
// size, as many digests as fit in a fixed time, then MB/s of both and their ratio. OpenSSL is
// called through its EVP interface with one context and one digest object reused for every
// digest, as a program that hashes many buffers does (the one-shot call looks the algorithm up
// each time, which costs more than hashing a small buffer). Each figure is the best of a few runs.
// Goal: at least 0.9 of OpenSSL's speed on this machine.
//
//   sha1_speed [seconds per figure] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <openssl/evp.h>
#include <vector>

#include "Sha1.h"

namespace {

template <typename Digest>
double megabytesPerSecond(const std::vector<uint8_t>& buffer, size_t size, double seconds, Digest digest) {
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    uint64_t count = 0;
    const int batch = size >= (1u << 20) ? 1 : 64;
    while (count == 0 || std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < batch; ++i) digest(buffer.data(), size);
        count += static_cast<uint64_t>(batch);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(count) * static_cast<double>(size) / elapsed / 1e6;
}

volatile uint8_t sink;

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 0.5;
    const int runs = argc > 2 ? atoi(argv[2]) : 3;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const EVP_MD* sha1 = EVP_sha1();
    if (!context || !sha1) return 1;
    printf("SHA instructions used by the driver: %s\n", Sha1UsesShaExtensions() ? "yes" : "no");
    printf("%10s %14s %14s %8s\n", "bytes", "driver MB/s", "OpenSSL MB/s", "ratio");
    const size_t sizes[] = {16, 64, 256, 1024, 8192, 16384, 35 * 1024, 2u << 20, 16u << 20};
    std::vector<uint8_t> buffer(16u << 20);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 31 + 7);
    double worst = 1e9;
    for (size_t size : sizes) {
        double ours = 0, theirs = 0;
        // Taking turns, so that the machine's other load weighs on both alike.
        for (int r = 0; r < runs; ++r) {
            ours = std::max(ours, megabytesPerSecond(buffer, size, seconds, [](const uint8_t* data, size_t n) {
                ImageDigest digest;
                Sha1Digest(data, static_cast<uint32_t>(n), &digest);
                sink = static_cast<uint8_t>(digest.words[0]);
            }));
            theirs = std::max(theirs, megabytesPerSecond(buffer, size, seconds, [&](const uint8_t* data, size_t n) {
                unsigned char digest[EVP_MAX_MD_SIZE];
                unsigned int length = 0;
                EVP_DigestInit_ex(context, sha1, nullptr);
                EVP_DigestUpdate(context, data, n);
                EVP_DigestFinal_ex(context, digest, &length);
                sink = digest[0];
            }));
        }
        printf("%10zu %14.1f %14.1f %8.3f\n", size, ours, theirs, ours / theirs);
        if (ours / theirs < worst) worst = ours / theirs;
    }
    printf("lowest ratio %.3f; goal at least 0.9: %s\n", worst, worst >= 0.9 ? "met" : "not met");
    EVP_MD_CTX_free(context);
    return 0;
}
