// Demo of the product's main road on this machine: the driver is loaded into the kernel host,
// handed a blocked list, and a listed program in a watched folder cannot run while an unlisted
// one runs; the notifications the driver sends are printed as they arrive.
//
//   block_demo <scratch folder>     (a machine root made by machine_setup; run as root)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include "host/machine.h"
#include "port/files/FileUtilities.h"
#include "port/strings/Strings.h"
#include "MonitorProtocol.h"
#include "windows.h"

namespace {

// hexEncode gives UTF-16 text, which is converted to UTF-8 for printf.
std::string hex(const uint8_t* bytes, size_t n) { return utf16ToUtf8(hexEncode(bytes, n)); }

// Runs a program and tells how it ended.
std::string run(const std::string& path, pid_t* pid) {
    *pid = ::fork();
    // The child runs the program with no arguments and exits with 126 if exec fails. The parent
    // waits, so run returns only after the program has ended.
    if (*pid == 0) {
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        ::execv(argv[0], argv);
        _exit(126);
    }
    int status = 0;
    ::waitpid(*pid, &status, 0);
    // A normal exit reports its code, a signal is reported by its name, and anything else is just
    // "ended".
    if (WIFEXITED(status)) return "exited with code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("was stopped by signal ") + strsignal(WTERMSIG(status));
    return "ended";
}

// Keeps a receive pending on the port (the driver hands a notification only to a waiting
// receive) and prints what arrives, until stopped.
class Listener {
public:
    // port_ and stop_ are declared before thread_, so they are initialized before the thread
    // starts reading them.
    explicit Listener(HANDLE port) : port_(port), thread_([this] { loop(); }) {}
    // loop checks stop_ at least every 100 ms, so join returns soon after it is set.
    ~Listener() {
        stop_ = true;
        thread_.join();
    }

private:
    void loop() {
        std::vector<uint8_t> buffer(kMonitorReceiveBufferSize);
        OVERLAPPED ov{};
        // The event is manual-reset, so each pass resets it before posting a new receive.
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        while (!stop_) {
            ResetEvent(ov.hEvent);
            HRESULT hr = FilterGetMessage(port_, reinterpret_cast<PFILTER_MESSAGE_HEADER>(buffer.data()),
                                          static_cast<DWORD>(buffer.size()), &ov);
            // A pending result is the normal case for an overlapped receive. Any other failure
            // ends the loop.
            if (hr != HRESULT_FROM_WIN32(ERROR_IO_PENDING) && FAILED(hr)) break;
            while (!stop_ && WaitForSingleObject(ov.hEvent, 100) != WAIT_OBJECT_0) {
            }
            DWORD bytes = 0;
            // A receive still pending is cancelled and waited for, so the driver cannot write into
            // buffer or ov after loop returns.
            if (stop_) {
                CancelIo(port_);
                GetOverlappedResult(port_, &ov, &bytes, TRUE);
                break;
            }
            if (!GetOverlappedResult(port_, &ov, &bytes, FALSE)) break;
            // The byte count includes the message header, which is skipped to reach the body.
            print(buffer.data() + sizeof(MonitorMessageHeader), bytes - sizeof(MonitorMessageHeader));
        }
        CloseHandle(ov.hEvent);
    }

    // The first 4 bytes give the type. Copying min(size, sizeof n) into a zeroed struct leaves any
    // fields a short body lacks at zero.
    static void print(const uint8_t* body, size_t size) {
        uint32_t type = 0;
        std::memcpy(&type, body, 4);
        if (type == NotifyProcessExited) {
            ProcessExitNotification n{};
            std::memcpy(&n, body, std::min(size, sizeof n));
            // Every process of the machine ends here: print only the demo's own children.
            if (n.parentProcessId == static_cast<uint32_t>(::getpid()))
                std::printf("demo:   driver says: exited  pid %u\n", n.processId);
            return;
        }
        ProcessNotification n{};
        std::memcpy(&n, body, std::min(size, sizeof n));
        // imagePathLength is passed together with the UTF-16LE image path it describes.
        std::wstring image = fromUtf16le(n.imagePath, n.imagePathLength);
        std::printf("demo:   driver says: %s pid %u (parent %u) %s sha1 %s\n",
                    n.type == NotifyProcessBlocked ? "BLOCKED" : "created", n.processId, n.parentProcessId,
                    utf16ToUtf8(image).c_str(), hex(n.imageDigest, 20).c_str());
    }

    HANDLE port_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: block_demo <watched scratch folder>\n");
        return 2;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "block_demo: the driver's process events need root\n");
        return 2;
    }
    const std::string scratch = argv[1];
    const std::string blocked = scratch + "/blocked-touch";
    const std::string allowed = scratch + "/allowed-true";
    // Overwriting lets the demo run again on the same scratch folder.
    std::filesystem::copy_file("/usr/bin/touch", blocked, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file("/bin/true", allowed, std::filesystem::copy_options::overwrite_existing);

    HRESULT hr = FilterLoad(L"TavrinMonitor");
    if (FAILED(hr)) {
        std::fprintf(stderr, "block_demo: FilterLoad failed: 0x%08X\n", static_cast<unsigned>(hr));
        return 1;
    }
    std::printf("demo: driver TavrinMonitor loaded\n");

    HANDLE port = INVALID_HANDLE_VALUE;
    // rc stays 1 if this connection fails. The driver is unloaded at the end either way.
    hr = FilterConnectCommunicationPort(kMonitorPortName, 0, nullptr, 0, nullptr, &port);
    int rc = 1;
    if (SUCCEEDED(hr)) {
        uint32_t code = MsgStatus;
        StatusReply status{};
        DWORD returned = 0;
        if (SUCCEEDED(FilterSendMessage(port, &code, sizeof code, &status, sizeof status, &returned)))
            std::printf("demo: driver build %s\n", status.buildId);
        // Registers this connection as the client that receives notifications. The result is not
        // checked.
        code = MsgSetAsNotificationsClientPort;
        FilterSendMessage(port, &code, sizeof code, nullptr, 0, &returned);

        std::vector<uint8_t> digest = hashFile(platform::toWindowsPath(blocked));
        // The request holds two uint32 values (the code and a record count of 1), followed by one
        // HashRecord at byte 8.
        std::vector<uint8_t> request(updateHashesRequestSize(1));
        uint32_t header[2] = {MsgUpdateHashes, 1};
        std::memcpy(request.data(), header, sizeof header);
        HashRecord record{};
        std::memcpy(record.digest, digest.data(), 20);
        record.flag = 0;
        std::memcpy(request.data() + 8, &record, sizeof record);
        hr = FilterSendMessage(port, request.data(), static_cast<DWORD>(request.size()), nullptr, 0, &returned);
        std::printf("demo: blocked list sent (%s, sha1 %s): 0x%08X\n", blocked.c_str(), hex(digest.data(), 20).c_str(),
                    static_cast<unsigned>(hr));

        pid_t pid = 0;
        {
            // The listener's scope ends before CloseHandle, so its pending receive is cancelled
            // while the port is still open. Each 300 ms pause gives notifications time to arrive
            // and print.
            Listener listener(port);
            std::printf("demo: %s %s\n", allowed.c_str(), run(allowed, &pid).c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            std::printf("demo: %s %s\n", blocked.c_str(), run(blocked, &pid).c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        CloseHandle(port);
        std::printf("demo: (no client connected now)\n");
        // Runs the listed program again after the only client has disconnected, to show how it
        // ends then.
        std::printf("demo: %s %s\n", blocked.c_str(), run(blocked, &pid).c_str());
        rc = 0;
    } else {
        std::fprintf(stderr, "block_demo: connecting to the driver's port failed: 0x%08X\n", static_cast<unsigned>(hr));
    }
    // Also reached when connecting failed, so a loaded driver is not left behind.
    hr = FilterUnload(L"TavrinMonitor");
    std::printf("demo: driver unloaded: 0x%08X\n", static_cast<unsigned>(hr));
    return rc;
}
