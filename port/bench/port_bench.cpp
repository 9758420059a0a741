// Benchmarks of the base library (not a test): the cost of one log call with three arguments
// into a provider that drops the record, and the throughput of Crc32c.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "port/checksums/Crc32c.h"
#include "port/logging/Log.h"

namespace {

class DroppingProvider : public etw::IEtwProvider {
public:
    void write(const etw::EtwEvent& event) override { sink_ += event.itemCount; }
    size_t sink_ = 0;
};

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

} // namespace

int main() {
    tavrin::Log::install(std::make_unique<tavrin::Log>(std::make_unique<DroppingProvider>()));
    const std::wstring path = L"C:\\ProgramData\\Tavrin\\config\\config.json";
    const long calls = 2000000;
    for (long i = 0; i < calls / 10; ++i) LOG_INFO(L"Loaded %s (%d bytes, %S)", path, static_cast<int>(i), "ok");
    auto start = Clock::now();
    for (long i = 0; i < calls; ++i) LOG_INFO(L"Loaded %s (%d bytes, %S)", path, static_cast<int>(i), "ok");
    const double perCall = seconds(start) / calls;
    tavrin::Log::install(nullptr);
    std::printf("log call, 3 arguments, dropping provider: %.1f ns per call\n", perCall * 1e9);

    std::vector<uint8_t> data(64 * 1024 * 1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    const int rounds = 16;
    uint32_t crc = Crc32c(0, data.data(), data.size()); // warm up, selects the routine
    start = Clock::now();
    for (int r = 0; r < rounds; ++r) crc = Crc32c(crc, data.data(), data.size());
    const double gbPerSecond = static_cast<double>(data.size()) * rounds / seconds(start) / 1e9;
    std::printf("Crc32c (%s): %.2f GB/s (crc %08x)\n", hasSse42() ? "SSE4.2" : "table", gbPerSecond, crc);
    return 0;
}
