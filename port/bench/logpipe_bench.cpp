// Cost of one log call through the whole in-process pipeline into a binary log file, beside the
// same message through a synchronous file logger (spdlog's basic file sink), single-threaded and
// with 4 threads. Prints calls per second of both and their ratio.
//
//   logpipe_bench [calls per run]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "port/logging/InProcessLogger.h"
#include "port/logging/Log.h"
#include "platform/testsupport/TestRoot.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double callsPerSecond(long calls, int threads, F call) {
    std::vector<std::thread> pool;
    auto start = Clock::now();
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (long i = t; i < calls; i += threads) call(static_cast<int>(i));
        });
    for (auto& th : pool) th.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(calls) / seconds;
}

} // namespace

int main(int argc, char** argv) {
    const long calls = argc > 1 ? std::atol(argv[1]) : 400000;
    testsupport::TestRoot root;
    const std::wstring wide = L"wide text";

    auto holder = tavrin::InProcessLogger::startPipeline();
    auto ours = [&](int i) { LOG_INFO(L"value %d name %S wide %s", i, "narrow", wide); };
    callsPerSecond(calls / 10, 1, ours); // warm-up
    double ours1 = callsPerSecond(calls, 1, ours);
    double ours4 = callsPerSecond(calls, 4, ours);
    holder.reset();
    tavrin::InProcessLogger::releasePipeline();

    auto logger = spdlog::basic_logger_mt("bench", root.path() + "/spdlog.txt", true);
    const std::string wideAsUtf8 = "wide text";
    auto theirs = [&](int i) { logger->info("value {} name {} wide {}", i, "narrow", wideAsUtf8); };
    callsPerSecond(calls / 10, 1, theirs);
    double theirs1 = callsPerSecond(calls, 1, theirs);
    double theirs4 = callsPerSecond(calls, 4, theirs);
    logger->flush();
    spdlog::drop_all();

    std::printf("1 thread:  pipeline %.0f calls/s, file logger %.0f calls/s, ratio %.2f\n", ours1, theirs1,
                ours1 / theirs1);
    std::printf("4 threads: pipeline %.0f calls/s, file logger %.0f calls/s, ratio %.2f\n", ours4, theirs4,
                ours4 / theirs4);
    return 0;
}
