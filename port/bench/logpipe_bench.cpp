// Cost of one log call through the whole in-process pipeline into a binary log file, beside the
// same message through a synchronous file logger (spdlog's basic file sink), single-threaded and
// with 4 threads. Each run is timed from the first call until everything logged is in the file:
// the pipeline's writer flushed (its buffer handed to the file), the file logger flushed. The two
// take turns over several runs; prints calls per second of both per run, and the min and median
// of their ratio. Goal: a ratio of at least 1.0 at the median.
//
//   logpipe_bench [calls per run] [runs]
#include <algorithm>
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

// Calls per second from the first call until `drain` has returned (all calls made and written).
template <typename F, typename D>
double callsPerSecond(long calls, int threads, F call, D drain) {
    std::vector<std::thread> pool;
    auto start = Clock::now();
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (long i = t; i < calls; i += threads) call(static_cast<int>(i));
        });
    for (auto& th : pool) th.join();
    drain();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(calls) / seconds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const long calls = argc > 1 ? std::atol(argv[1]) : 200000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
    testsupport::TestRoot root;
    const std::wstring wide = L"wide text";

    auto ours = [&](int i) { LOG_INFO(L"value %d name %S wide %s", i, "narrow", wide); };
    auto logger = spdlog::basic_logger_mt("bench", root.path() + "/spdlog.txt", true);
    const std::string wideAsUtf8 = "wide text";
    auto theirs = [&](int i) { logger->info("value {} name {} wide {}", i, "narrow", wideAsUtf8); };
    auto runTheirs = [&](long n, int threads) { return callsPerSecond(n, threads, theirs, [&] { logger->flush(); }); };
    // The pipeline is started for each run of its own and stopped after it (outside the time), so
    // that nothing of it is left when the file logger runs.
    auto runOurs = [&](long n, int threads) {
        auto holder = tavrin::InProcessLogger::startPipeline();
        const double rate = callsPerSecond(n, threads, ours, [] {
            if (auto* pipeline = tavrin::InProcessLogger::pipeline()) pipeline->service()->flush();
        });
        holder.reset();
        tavrin::InProcessLogger::releasePipeline();
        return rate;
    };
    runOurs(calls / 10, 1); // warm-up
    runTheirs(calls / 10, 1);

    for (int threads : {1, 4}) {
        std::vector<double> ratios;
        for (int r = 0; r < runs; ++r) {
            const double o = runOurs(calls, threads);
            const double t = runTheirs(calls, threads);
            ratios.push_back(o / t);
            std::printf("%d thread%s run %d: pipeline %.0f calls/s, file logger %.0f calls/s, ratio %.2f\n", threads,
                        threads == 1 ? "" : "s", r + 1, o, t, o / t);
        }
        std::printf("%d thread%s: ratio min %.2f median %.2f over %d runs; goal median at least 1.0: %s\n", threads,
                    threads == 1 ? "" : "s", *std::min_element(ratios.begin(), ratios.end()), median(ratios), runs,
                    median(ratios) >= 1.0 ? "met" : "not met");
        std::fflush(stdout);
    }
    logger->flush();
    spdlog::drop_all();
    return 0;
}
