#include "driver/testsupport/LoadedDriver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "shared/RegistryStore.h"
#include "host/machine.h"
#include "host/text.h"

namespace testsupport {

void createServiceKey(bool withConfig) {
    std::shared_ptr<platform::RegistryKey> key;
    const std::wstring service = platform::utf16ToWide(kServiceKey);
    ASSERT_EQ(platform::createRegistryKey(withConfig ? service + L"\\Config" : service, key), 0u);
}

std::u16string ntPathOf(const std::string& linuxPath) { return platform::wideToUtf16(platform::toDevicePath(linuxPath)); }

std::unique_ptr<platform::ports::PortClient> connectPort(HRESULT* result) {
    std::unique_ptr<platform::ports::PortClient> client;
    HRESULT hr = platform::ports::PortClient::connect(kMonitorPortNameUtf16, nullptr, 0, &client);
    if (result) *result = hr;
    return client;
}

Answer send(platform::ports::PortClient& client, const std::vector<uint8_t>& input, void* output, uint32_t outputSize) {
    uint32_t returned = 0xFFFF;
    NTSTATUS status = client.send(input.empty() ? nullptr : input.data(), static_cast<uint32_t>(input.size()), output,
                                  outputSize, &returned);
    return {status, returned};
}

Answer sendCode(platform::ports::PortClient& client, uint32_t code, void* output, uint32_t outputSize) {
    std::vector<uint8_t> input(4);
    memcpy(input.data(), &code, 4);
    return send(client, input, output, outputSize);
}

std::vector<uint8_t> updateRequest(const std::vector<HashRecord>& records) {
    std::vector<uint8_t> bytes(8 + 21 * records.size());
    const uint32_t code = MsgUpdateHashes, count = static_cast<uint32_t>(records.size());
    memcpy(bytes.data(), &code, 4);
    memcpy(bytes.data() + 4, &count, 4);
    if (!records.empty()) memcpy(bytes.data() + 8, records.data(), 21 * records.size());
    return bytes;
}

Receiver::Receiver(platform::ports::PortClient& client) : state_(std::make_shared<State>()) {
    state_->buffer.resize(kMonitorReceiveBufferSize);
    future_ = state_->done.get_future();
    auto state = state_;
    bool started = client.get(state->buffer.data(), state->buffer.size(), [state](NTSTATUS status, size_t bytes) {
        state->done.set_value({status, bytes});
    });
    if (!started) state_->done.set_value({STATUS_PORT_DISCONNECTED, 0});
}

bool Receiver::wait(std::vector<uint8_t>* message, double seconds) {
    if (future_.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) return false;
    auto [status, bytes] = future_.get();
    if (status != STATUS_SUCCESS || bytes < sizeof(MonitorMessageHeader)) return false;
    message->assign(state_->buffer.begin() + sizeof(MonitorMessageHeader), state_->buffer.begin() + static_cast<long>(bytes));
    return true;
}

bool Receiver::ended(double seconds) {
    return future_.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
}

Collector::Collector(platform::ports::PortClient& client) : client_(client) {
    thread_ = std::thread([this] {
        while (!stop_) {
            Receiver receiver(client_);
            while (!stop_ && !receiver.ended(0.1)) {
            }
            std::vector<uint8_t> message;
            if (stop_ || !receiver.wait(&message, 0)) return;
            std::lock_guard<std::mutex> guard(lock_);
            messages_.push_back(std::move(message));
            if (messages_.size() > 100000) messages_.pop_front();
            arrived_.notify_all();
        }
    });
}

Collector::~Collector() {
    stop_ = true;
    thread_.join();
}

bool Collector::waitFor(uint32_t type, uint32_t pid, std::vector<uint8_t>* message, double seconds) {
    std::unique_lock<std::mutex> guard(lock_);
    return arrived_.wait_for(guard, std::chrono::duration<double>(seconds), [&] {
        for (const auto& m : messages_) {
            uint32_t head[2];
            memcpy(head, m.data(), 8);
            if (head[0] == type && head[1] == pid) {
                *message = m;
                return true;
            }
        }
        return false;
    });
}

std::vector<std::pair<uint32_t, uint32_t>> Collector::heads() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::pair<uint32_t, uint32_t>> heads;
    for (const auto& m : messages_) {
        uint32_t head[2];
        memcpy(head, m.data(), 8);
        heads.emplace_back(head[0], head[1]);
    }
    return heads;
}

size_t Collector::count(uint32_t type, uint32_t pid) {
    size_t n = 0;
    for (const auto& [t, p] : heads()) n += t == type && p == pid;
    return n;
}

std::vector<uint32_t> Collector::typesOf(uint32_t pid) {
    std::vector<uint32_t> types;
    for (const auto& [t, p] : heads())
        if (p == pid) types.push_back(t);
    return types;
}

std::vector<uint32_t> Collector::pidsOf(uint32_t type) {
    std::vector<uint32_t> pids;
    for (const auto& [t, p] : heads())
        if (t == type) pids.push_back(p);
    return pids;
}

LoadedDriver::LoadedDriver() = default;

LoadedDriver::~LoadedDriver() {
    if (loaded) unload();
}

NTSTATUS LoadedDriver::load() {
    UNICODE_STRING path{static_cast<USHORT>(kServiceKey.size() * 2), static_cast<USHORT>(kServiceKey.size() * 2),
                        const_cast<char16_t*>(kServiceKey.data())};
    NTSTATUS status = DriverEntry(&driverObject, &path);
    loaded = NT_SUCCESS(status);
    return status;
}

void LoadedDriver::unload() {
    EXPECT_EQ(platform::kernel::unloadDriverFilter(&driverObject, 0), STATUS_SUCCESS);
    loaded = false;
    expectNothingLeft();
}

void expectNothingLeft() {
    EXPECT_EQ(platform::kernel::registeredFilters(), 0u);
    EXPECT_EQ(platform::kernel::installedNotifyRoutines(), 0u);
    EXPECT_EQ(platform::kernel::poolLiveCount(0), 0u);
    EXPECT_EQ(FilterHandle, nullptr);
    EXPECT_EQ(ServerPort, nullptr);
    EXPECT_EQ(CurrentHashList, nullptr);
    HRESULT hr = 0;
    EXPECT_EQ(connectPort(&hr), nullptr);
    EXPECT_EQ(static_cast<uint32_t>(hr), 0x80070002u);
}

struct TraceBuffer {
    std::mutex lock;
    std::string text;
};

TraceCapture::TraceCapture() : buffer_(std::make_shared<TraceBuffer>()) {
    auto buffer = buffer_;
    platform::kernel::setDebugOutput([buffer](const std::string& text) {
        std::lock_guard<std::mutex> guard(buffer->lock);
        buffer->text += text;
    });
}

TraceCapture::~TraceCapture() { platform::kernel::setDebugOutput(nullptr); }

std::string TraceCapture::text() {
    std::lock_guard<std::mutex> guard(buffer_->lock);
    return buffer_->text;
}

} // namespace testsupport
