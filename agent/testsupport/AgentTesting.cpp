/*
 * Supplies the agent tests with a private machine root built by running machine_setup, a fake
 * server channel that records what the agent sends, and helpers that make executables with digests
 * of their own, start or run them, and build expected JSON. RecordingChannel keeps all its records
 * under one mutex; each record call notifies changed_, and the wait methods re-check their count
 * under the same lock, so a test can block until the agent has sent enough. The process helpers
 * watch /proc and wait statuses to tell when an exec has finished or was refused.
 */
#include "agent/testsupport/AgentTesting.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "platform/testsupport/Eventually.h"
#include "port/checksums/SHA1.h"
#include "port/strings/Strings.h"
#include "port/system/MinifilterPort.h"
#include "protocol/MonitorProtocol.h"
#include "host/machine.h"

namespace testsupport {

MachineRoot::MachineRoot() {
    // The folder that holds the machine_setup binary is passed to it as --bin.
    const std::string bin = std::filesystem::path(testsupport::binPath("machine_setup")).parent_path().string();
    const int status =
        testsupport::runProgram({testsupport::binPath("machine_setup"), "--root", root_.path(), "--bin", bin},
                                root_.path() + "/machine_setup.log");
    // EXPECT rather than ASSERT, so construction goes on after a failed setup; the setup log is
    // printed with the failure.
    EXPECT_EQ(status, 0) << testsupport::readFile(root_.path() + "/machine_setup.log");
    // Settings are reread after setup so that this process sees what machine_setup wrote into the
    // new root.
    platform::reloadMachineSettings();
}

void MachineRoot::logAsText() const {
    // The logging configuration is UTF-16 with its byte-order mark.
    std::string document = "\xff\xfe";
    // Each ASCII character becomes one little-endian UTF-16 unit by adding a zero byte, e.g. '{'
    // becomes the bytes 0x7B 0x00.
    for (char c : std::string(R"({"mode":"text"})")) document += std::string{c, '\0'};
    std::filesystem::create_directories(dataFolder() + "/Config");
    // Binary mode, so no byte of the UTF-16 text is translated; any earlier file is overwritten.
    std::ofstream(dataFolder() + "/Config/logProcessorService.json", std::ios::binary) << document;
}

std::string MachineRoot::agentLog() const {
    std::string text;
    std::error_code error;
    // The error_code overload makes a missing logs folder give an empty string instead of
    // throwing; files are joined in the iterator's order, which is unspecified.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dataFolder() + "/logs", error))
        if (entry.is_regular_file() && entry.path().extension() == ".log")
            text += testsupport::readFile(entry.path().string());
    return text;
}

pplx::task<web::json::value> RecordingChannel::sendNotification(const std::wstring& path, const web::json::value& body,
                                                                tavrin::NotificationKind kind) {
    std::lock_guard<std::mutex> guard(mutex_);
    // The notification is recorded before failDeliveries is checked, so a failed delivery still
    // appears in notifications() and still wakes waiters.
    notifications_.push_back({path, body, kind});
    changed_.notify_all();
    if (failDeliveries) return pplx::task_from_exception<web::json::value>(std::runtime_error("shutting down"));
    return pplx::task_from_result(web::json::value::object());
}

void RecordingChannel::queueOsEvents(std::vector<web::json::value> items) {
    std::lock_guard<std::mutex> guard(mutex_);
    graphs_.push_back(std::move(items));
    changed_.notify_all();
}

bool RecordingChannel::isImageReported(const tavrin::Sha1Digest& digest) const {
    std::lock_guard<std::mutex> guard(mutex_);
    // reported_ starts empty, so every digest counts as not reported until addReportedImageHash
    // adds it.
    return reported_.count(digest) != 0;
}

void RecordingChannel::addReportedImageHash(const tavrin::Sha1Digest& digest) {
    std::lock_guard<std::mutex> guard(mutex_);
    reported_.insert(digest);
}

std::vector<RecordingChannel::Notification> RecordingChannel::notifications() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return notifications_;
}

std::vector<RecordingChannel::Notification> RecordingChannel::notificationsTo(const std::wstring& path) const {
    std::vector<Notification> found;
    // Filters a snapshot taken under the lock by notifications(), so the comparison runs without
    // holding mutex_.
    for (auto& n : notifications())
        if (n.path == path) found.push_back(n);
    return found;
}

std::vector<std::vector<web::json::value>> RecordingChannel::graphs() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return graphs_;
}

bool RecordingChannel::waitForNotifications(size_t count) const {
    std::unique_lock<std::mutex> guard(mutex_);
    // The predicate guards against spurious wakeups; false means the 20 s ran out first, and a
    // count of 0 returns true at once.
    return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return notifications_.size() >= count; });
}

bool RecordingChannel::waitForGraphs(size_t count) const {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return graphs_.size() >= count; });
}

std::string uniqueProgram(const MachineRoot& root, const std::string& relative) {
    std::string content = testsupport::readFile("/bin/sleep");
    std::random_device random;
    // The 32 random bytes go after the copied image, so each call gives a digest different from
    // /bin/sleep's and from every other call's; random() is cut to its low byte.
    for (int i = 0; i < 32; ++i) content.push_back(static_cast<char>(random()));
    const std::string path = root.writeFile(relative, content);
    ::chmod(path.c_str(), 0755);
    return path;
}

std::string uniqueTrue(const std::string& linuxPath) {
    std::string content = testsupport::readFile("/bin/true");
    // The suffix comes from the path, so copies at different paths differ, but two calls for the
    // same path give the same bytes and the same digest.
    content += "unique:" + linuxPath;
    std::filesystem::create_directories(std::filesystem::path(linuxPath).parent_path());
    std::ofstream(linuxPath, std::ios::binary) << content;
    ::chmod(linuxPath.c_str(), 0755);
    return linuxPath;
}

tavrin::Sha1Digest digestOf(const std::string& linuxPath) {
    const std::string content = testsupport::readFile(linuxPath);
    tavrin::crypto::SHA1 sha;
    sha.update(content.data(), content.size());
    const std::vector<uint8_t> bytes = sha.digest();
    tavrin::Sha1Digest digest{};
    // The SHA-1 result bytes are copied in order into the fixed-size digest.
    std::copy(bytes.begin(), bytes.end(), digest.begin());
    return digest;
}

std::wstring devicePathOf(const std::string& linuxPath) { return platform::toDevicePath(linuxPath); }

std::string toText(const web::json::value& value) { return value.serialize(); }

web::json::value expectedJson(std::string text, const std::vector<std::wstring>& arguments) {
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string marker = "{" + std::to_string(i) + "}";
        // The argument as the inside of a JSON string.
        std::string escaped = web::json::value::string(utf16ToUtf8(arguments[i])).serialize();
        // serialize gives a quoted, escaped JSON string; dropping the first and last characters
        // leaves only the escaped inside, e.g. the argument a"b becomes a\"b.
        escaped = escaped.substr(1, escaped.size() - 2);
        // The search resumes after the inserted text, so a marker that appears inside an argument,
        // such as an argument "{0}", is not replaced again.
        for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + escaped.size()))
            text.replace(at, marker.size(), escaped);
    }
    // parse throws when the filled-in text is not valid JSON.
    return web::json::value::parse(text);
}

std::unique_ptr<testsupport::ChildProcess> startProgram(const std::string& linuxPath,
                                                        const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{linuxPath};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto child = std::make_unique<testsupport::ChildProcess>(argv);
    // The exec is over once the program sleeps: its image and its arguments are in place.
    const std::string proc = "/proc/" + std::to_string(child->pid());
    std::string commandLine;
    // /proc/<pid>/cmdline holds each argument followed by a NUL, so the expected text is built the
    // same way.
    for (const std::string& a : argv) commandLine += a + '\0';
    const bool runs = eventually([&] {
        std::error_code error;
        const std::string stat = testsupport::readFile(proc + "/stat");
        // The state follows the last ')' because the command name in parentheses may itself
        // contain ')'; e.g. "1234 (sleep) S 1 ..." matches ") S".
        const size_t end = stat.rfind(')');
        return std::filesystem::read_symlink(proc + "/exe", error).string() == linuxPath &&
               testsupport::readFile(proc + "/cmdline") == commandLine && end != std::string::npos &&
               stat.compare(end, 3, ") S") == 0;
    });
    // EXPECT, so the child is returned and later cleaned up even when it was never seen sleeping.
    EXPECT_TRUE(runs) << linuxPath;
    return child;
}

int runAndWait(const std::string& linuxPath) {
    const pid_t child = fork();
    if (child == 0) {
        // argv[0] is the path itself and no other arguments are passed.
        execl(linuxPath.c_str(), linuxPath.c_str(), static_cast<char*>(nullptr));
        // _exit skips the parent's atexit handlers and stream flushes in the forked child.
        _exit(126); // the exec was refused
    }
    int status = 0;
    // The raw wait status is returned, for WIFEXITED or killedAtExec to decode.
    waitpid(child, &status, 0);
    return status;
}

// Only death by SIGKILL counts; the child's own exit with 126 after a failed exec does not.
bool killedAtExec(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

bool notificationsClientConnected() {
    tavrin::MinifilterPort port(false);
    uint32_t claim = MsgSetAsNotificationsClientPort;
    DWORD returned = 0;
    // True only when the port was opened and the claim to be the notifications client is answered
    // with E_ACCESSDENIED; any other answer gives false.
    return SUCCEEDED(port.hresult()) &&
           FilterSendMessage(port.handle(), &claim, sizeof claim, nullptr, 0, &returned) == E_ACCESSDENIED;
}

} // namespace testsupport
