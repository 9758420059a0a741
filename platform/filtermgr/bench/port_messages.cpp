// Benchmark of port messages (not a test): a server sends --count messages one after another to a
// client in a process of its own that receives them as the agent's message loop does (an
// overlapped receive, then a wait on its event and a stop event). Prints the client's CPU time,
// its voluntary context switches (wake-ups after a sleep) per message, and the messages per second.
//   port_messages [--count N] [--runs N]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/testsupport/ChildProcess.h"
#include "platform/testsupport/PortTestServer.h"
#include "platform/testsupport/TestRoot.h"
#include "windows.h"

namespace {

constexpr const char16_t* kName = u"\\PortMessagesBench";

int intOption(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    return fallback;
}

// The client: receives `count` messages, then prints "cpu-us switches".
int client(int count) {
    HANDLE port = nullptr;
    if (FilterConnectCommunicationPort(L"\\PortMessagesBench", 0, nullptr, 0, nullptr, &port) != S_OK) return 1;
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE received = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<uint8_t> buffer(1024);
    std::printf("connected\n");
    std::fflush(stdout);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    for (int i = 0; i < count; ++i) {
        OVERLAPPED ov{};
        ResetEvent(received);
        ov.hEvent = received;
        HRESULT hr = FilterGetMessage(port, reinterpret_cast<PFILTER_MESSAGE_HEADER>(buffer.data()),
                                      static_cast<DWORD>(buffer.size()), &ov);
        if (hr != S_OK) {
            if (hr != HRESULT_FROM_WIN32(ERROR_IO_PENDING)) return 1;
            const HANDLE events[2] = {received, stop};
            if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) return 1;
        }
        DWORD bytes = 0;
        if (!GetOverlappedResult(port, &ov, &bytes, FALSE)) return 1;
    }
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    auto us = [](const timeval& t) { return t.tv_sec * 1000000.0 + t.tv_usec; };
    const double cpu = us(after.ru_utime) + us(after.ru_stime) - us(before.ru_utime) - us(before.ru_stime);
    std::printf("%.1f %ld\n", cpu, after.ru_nvcsw - before.ru_nvcsw);
    std::fflush(stdout);
    CloseHandle(port);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const int count = intOption(argc, argv, "--count", 20000);
    if (argc >= 2 && std::strcmp(argv[1], "client") == 0) return client(count);
    const int runs = intOption(argc, argv, "--runs", 5);
    testsupport::TestRoot root;
    testsupport::PortTestServer server(kName);
    if (server.status != 0) {
        std::fprintf(stderr, "cannot serve the port\n");
        return 1;
    }
    for (int run = 0; run < runs; ++run) {
        testsupport::ChildProcess child({"/proc/self/exe", "client", "--count", std::to_string(count)});
        if (!child.waitForLine("connected")) {
            std::fprintf(stderr, "the client did not connect\n");
            return 1;
        }
        const auto start = std::chrono::steady_clock::now();
        const uint32_t message[4] = {0x1001, 0, 0, 0};
        for (int i = 0; i < count; ++i)
            if (server.sendMessage(static_cast<size_t>(run), message, sizeof message, 10000) != 0) {
                std::fprintf(stderr, "message %d not taken\n", i);
                return 1;
            }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        auto line = child.readLine();
        double cpu = 0;
        long switches = 0;
        if (!line || std::sscanf(line->c_str(), "%lf %ld", &cpu, &switches) != 2) {
            std::fprintf(stderr, "the client failed\n");
            return 1;
        }
        std::printf("run %d: %d messages, %.0f/s; client CPU %.2f us per message, %.2f wake-ups per message\n", run + 1,
                    count, count / seconds, cpu / count, static_cast<double>(switches) / count);
        std::fflush(stdout);
    }
    return 0;
}
