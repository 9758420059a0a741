// Driver entry, the port server's requests, the notification slot and unload, with the driver
// loaded in this process and real clients on its port.
#include <gtest/gtest.h>

#include <atomic>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "driver/testsupport/LoadedDriver.h"

using namespace testsupport;

namespace {

HashRecord recordOf(uint8_t id, uint8_t flag) {
    HashRecord r{};
    for (int i = 0; i < 20; ++i) r.digest[i] = static_cast<uint8_t>(id * 7 + i);
    r.flag = flag;
    return r;
}

bool listed(const HashRecord& r, ULONG* type) {
    ImageDigest d;
    memcpy(d.words, r.digest, 20);
    return FindInCurrentHashList(&d, type);
}

std::vector<uint8_t> bytesOf(std::initializer_list<uint32_t> words, size_t size) {
    std::vector<uint8_t> out(size);
    size_t i = 0;
    for (uint32_t w : words) {
        if (i + 4 <= size) memcpy(out.data() + i, &w, 4);
        i += 4;
    }
    return out;
}

// The driver loaded in this process, in a fresh machine root.
class DriverPort : public ::testing::Test {
protected:
    void SetUp() override {
        createServiceKey();
        ASSERT_EQ(driver.load(), STATUS_SUCCESS);
    }
    testsupport::TestRoot root;
    LoadedDriver driver;
};

} // namespace

TEST_F(DriverPort, RequestsAreAnsweredAsTheProtocolSays) {
    auto client = connectPort();
    ASSERT_NE(client, nullptr);

    // A list to see whether updates change it.
    const HashRecord first = recordOf(1, 0);
    ASSERT_EQ(send(*client, updateRequest({first})).status, STATUS_SUCCESS);

    std::vector<uint8_t> one = updateRequest({recordOf(2, 1)});
    std::vector<uint8_t> countTwoIn49 = updateRequest({recordOf(3, 0), recordOf(4, 0)});
    countTwoIn49.pop_back();
    struct Case {
        const char* name;
        std::vector<uint8_t> input;
        uint32_t outputSize;
        NTSTATUS status;
        uint32_t returned;
        bool listReplaced;
    } cases[] = {
        {"no input", {}, 0, STATUS_INVALID_PARAMETER, 0, false},
        {"3 bytes", {5, 0, 0}, 264, STATUS_INVALID_PARAMETER, 0, false},
        {"status without output", bytesOf({MsgStatus}, 4), 0, STATUS_INVALID_PARAMETER, 0, false},
        {"status into 263 bytes", bytesOf({MsgStatus}, 4), 263, STATUS_BUFFER_OVERFLOW, 0, false},
        {"status into 264 bytes", bytesOf({MsgStatus}, 4), 264, STATUS_SUCCESS, 264, false},
        {"status into 300 bytes", bytesOf({MsgStatus}, 4), 300, STATUS_SUCCESS, 264, false},
        {"kill process", bytesOf({MsgKillProcess, 1234}, 8), 0, STATUS_INVALID_PARAMETER, 0, false},
        {"config changed", bytesOf({MsgConfigChanged}, 4), 0, STATUS_INVALID_PARAMETER, 0, false},
        {"unknown code", bytesOf({0x4242}, 4), 16, STATUS_INVALID_PARAMETER, 0, false},
        {"update of 24 bytes", bytesOf({MsgUpdateHashes, 0}, 24), 0, STATUS_INFO_LENGTH_MISMATCH, 0, false},
        {"update of 25 bytes, count 0", bytesOf({MsgUpdateHashes, 0}, 25), 0, STATUS_SUCCESS, 0, false},
        {"update of 28 bytes, count 0", bytesOf({MsgUpdateHashes, 0}, 28), 0, STATUS_SUCCESS, 0, false},
        {"update of 29 bytes, count 0", bytesOf({MsgUpdateHashes, 0}, 29), 0, STATUS_SUCCESS, 0, false},
        {"count 2 in 49 bytes", countTwoIn49, 0, STATUS_INFO_LENGTH_MISMATCH, 0, false},
        {"21 x count beyond 32 bits", bytesOf({MsgUpdateHashes, 0x0C30C30D}, 29), 0, STATUS_INFO_LENGTH_MISMATCH, 0, false},
        {"update of 29 bytes, count 1", one, 0, STATUS_SUCCESS, 0, true},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> output(c.outputSize + 8, 0xEE);
        Answer a = send(*client, c.input, c.outputSize ? output.data() : nullptr, c.outputSize);
        EXPECT_EQ(a.status, c.status) << c.name;
        EXPECT_EQ(a.returned, c.returned) << c.name;
        if (c.returned == 264) {
            StatusReply reply;
            memcpy(&reply, output.data(), sizeof reply);
            EXPECT_EQ(reply.magic, kStatusReplyMagic);
            EXPECT_EQ(reply.reserved, 0);
            EXPECT_STREQ(reply.buildId, DriverBuildId());
            EXPECT_EQ(std::string(reply.buildId).find('+'), 7u) << reply.buildId; // "3.2.0.0+<40 hex>-<config>.<arch>"
            for (size_t i = strlen(reply.buildId); i < sizeof reply.buildId; ++i) EXPECT_EQ(reply.buildId[i], 0);
            EXPECT_EQ(output[264], 0xEE) << "wrote past the reply";
        } else {
            for (uint32_t i = 0; i < c.outputSize; ++i) ASSERT_EQ(output[i], 0xEE) << c.name << ": wrote on failure";
        }
        ULONG type;
        EXPECT_EQ(listed(first, &type), !c.listReplaced) << c.name;
    }
    ULONG type = 9;
    EXPECT_TRUE(listed(recordOf(2, 1), &type));
    EXPECT_EQ(type, 1u);
}

TEST_F(DriverPort, AnUpdateWithoutMemoryForItsListFailsAndKeepsTheList) {
    auto client = connectPort();
    ASSERT_NE(client, nullptr);
    const HashRecord first = recordOf(1, 0), second = recordOf(2, 0);
    ASSERT_EQ(send(*client, updateRequest({first})).status, STATUS_SUCCESS);
    platform::kernel::failPoolAllocations(kTagHashTable, 0);
    const Answer a = send(*client, updateRequest({second}));
    platform::kernel::clearPoolFailures();
    EXPECT_EQ(a.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(a.returned, 0u);
    ULONG type;
    EXPECT_TRUE(listed(first, &type));
    EXPECT_FALSE(listed(second, &type));
    EXPECT_EQ(platform::kernel::poolLiveCount(kTagHashTable), 1u);
}

TEST_F(DriverPort, OneConnectionHoldsTheNotificationSlot) {
    auto a = connectPort(), b = connectPort();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(sendCode(*a, MsgSetAsNotificationsClientPort).status, STATUS_SUCCESS);
    EXPECT_EQ(sendCode(*a, MsgSetAsNotificationsClientPort).status, STATUS_ACCESS_DENIED); // keeps it all the same
    EXPECT_EQ(sendCode(*b, MsgSetAsNotificationsClientPort).status, STATUS_ACCESS_DENIED);
    // Other requests work on the notification client's connection too.
    StatusReply reply;
    EXPECT_EQ(sendCode(*a, MsgStatus, &reply, sizeof reply).status, STATUS_SUCCESS);

    // The slot still belongs to a: an exit notification reaches it.
    Receiver receiver(*a);
    platform::kernel::notifyProcessExited(4100, 4000);
    std::vector<uint8_t> message;
    ASSERT_TRUE(receiver.wait(&message));
    ASSERT_EQ(message.size(), 14u);
    ProcessExitNotification exitMessage;
    memcpy(&exitMessage, message.data(), 14);
    EXPECT_EQ(exitMessage.type, NotifyProcessExited);
    EXPECT_EQ(exitMessage.processId, 4100u);
    EXPECT_EQ(exitMessage.parentProcessId, 4000u);
    EXPECT_EQ(exitMessage.zero, 0);

    a->close();
    EXPECT_EQ(NotificationClientPort, nullptr);
    EXPECT_EQ(sendCode(*b, MsgSetAsNotificationsClientPort).status, STATUS_SUCCESS);
}

TEST_F(DriverPort, AtMostFiveConnections) {
    std::vector<std::unique_ptr<platform::ports::PortClient>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(connectPort());
        ASSERT_NE(clients.back(), nullptr) << i;
    }
    HRESULT hr = 0;
    EXPECT_EQ(connectPort(&hr), nullptr);
    EXPECT_LT(hr, 0);
    clients.back()->close();
    clients.pop_back();
    EXPECT_NE(connectPort(), nullptr);
}

TEST_F(DriverPort, UnloadWithConnectionsLeavesNothing) {
    auto a = connectPort(), b = connectPort();
    ASSERT_TRUE(a && b);
    ASSERT_EQ(sendCode(*a, MsgSetAsNotificationsClientPort).status, STATUS_SUCCESS);
    ASSERT_EQ(send(*b, updateRequest({recordOf(1, 0), recordOf(2, 1)})).status, STATUS_SUCCESS);
    driver.unload(); // checks that nothing is left
    EXPECT_EQ(sendCode(*a, MsgStatus).status, STATUS_PORT_DISCONNECTED);
}

TEST_F(DriverPort, UnreadableCallerBufferEndsTheRequestWithTheExceptionCode) {
    TraceCapture traces;
    DebugLevel = 0xF;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto* area = static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    // An update whose records run into a page that cannot be read.
    uint8_t* message = area + page - 12;
    const uint32_t header[2] = {MsgUpdateHashes, 3};
    memcpy(message, header, 8);
    ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
    PortContext context{nullptr, FALSE};
    ULONG returned = 7;
    EXPECT_EQ(TavrinMonitorMessageNotifyCallback(&context, message, 8 + 21 * 3, nullptr, 0, &returned),
              STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(returned, 0u);
    EXPECT_NE(traces.text().find("Access violation accessing 0x"), std::string::npos) << traces.text();
    // A first word that cannot be read at all.
    EXPECT_EQ(TavrinMonitorMessageNotifyCallback(&context, area + page, 4, nullptr, 0, &returned), STATUS_ACCESS_VIOLATION);
    // The driver goes on, with its list as it was and nothing leaked.
    auto client = connectPort();
    ASSERT_NE(client, nullptr);
    StatusReply reply;
    EXPECT_EQ(sendCode(*client, MsgStatus, &reply, sizeof reply).status, STATUS_SUCCESS);
    EXPECT_EQ(platform::kernel::poolLiveCount(kTagHashTable), 1u);
    EXPECT_EQ(platform::kernel::poolLiveCount(kTagHashEntry), 0u);
    munmap(area, 2 * page);
}

TEST(NotificationSlot, ConcurrentClaimsOnOneConnectionLeaveItTheHolder) {
    // Two requests of one connection claim the slot at once: one wins, the other is refused, and
    // the connection's disconnect must free the slot again.
    const PFLT_PORT port = reinterpret_cast<PFLT_PORT>(uintptr_t{0x5107});
    for (int round = 0; round < 300; ++round) {
        PVOID cookie = nullptr;
        ASSERT_EQ(TavrinMonitorConnectNotifyCallback(port, nullptr, nullptr, 0, &cookie), STATUS_SUCCESS);
        auto* context = static_cast<PortContext*>(cookie);
        std::atomic<int> ready{0};
        NTSTATUS statuses[2];
        auto claim = [&](int i) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            statuses[i] = HandleMsgSetAsNotificationsClientPort(context, nullptr, 0);
        };
        std::thread first(claim, 0), second(claim, 1);
        first.join();
        second.join();
        ASSERT_EQ((statuses[0] == STATUS_SUCCESS) + (statuses[1] == STATUS_SUCCESS), 1) << "round " << round;
        ASSERT_EQ(NotificationClientPort, port);
        TavrinMonitorDisconnectNotifyCallback(context);
        ASSERT_EQ(NotificationClientPort, nullptr) << "the slot stayed taken after its holder left, round " << round;
    }
    EXPECT_EQ(platform::kernel::poolLiveCount(kTagPortContext), 0u);
}

// ---- Load failures ----------------------------------------------------------------------------------------

namespace {

template <int N>
void placeholderRoutine(HANDLE, HANDLE, BOOLEAN) {}

template <int... N>
void placeholders(bool remove, std::integer_sequence<int, N...>) {
    (PsSetCreateProcessNotifyRoutine(placeholderRoutine<N>, remove ? TRUE : FALSE), ...);
}

} // namespace

TEST(DriverEntry, AFailureAtAnyStepLeavesNothingBehind) {
    testsupport::TestRoot root;
    createServiceKey();
    using platform::kernel::failPoolAllocations;
    using platform::kernel::poolTag;
    PFLT_PORT squatter = nullptr;
    struct Case {
        const char* step;
        std::function<void()> arrange;
        NTSTATUS expected;
    } cases[] = {
        {"filter registration", [] { failPoolAllocations(poolTag("FMfl"), 0); }, STATUS_INSUFFICIENT_RESOURCES},
        {"port security descriptor", [] { failPoolAllocations(poolTag("FMsd"), 0); }, STATUS_INSUFFICIENT_RESOURCES},
        {"port name taken",
         [&] {
             UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\TavrinMonitorPort");
             OBJECT_ATTRIBUTES attributes;
             InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
             ASSERT_EQ(FltCreateCommunicationPort(reinterpret_cast<PFLT_FILTER>(&squatter), &squatter, &attributes, nullptr,
                                                  TavrinMonitorConnectNotifyCallback,
                                                  TavrinMonitorDisconnectNotifyCallback,
                                                  TavrinMonitorMessageNotifyCallback, 1),
                       STATUS_SUCCESS);
         },
         STATUS_OBJECT_NAME_COLLISION},
        {"start filtering", [] { failPoolAllocations(poolTag("FMin"), 0); }, STATUS_INSUFFICIENT_RESOURCES},
        {"notify routine", [] { placeholders(false, std::make_integer_sequence<int, 64>()); }, STATUS_INVALID_PARAMETER},
        {"config path buffer", [] { failPoolAllocations(kTagRegConfigPath, 0); }, STATUS_INSUFFICIENT_RESOURCES},
        {"hash list", [] { failPoolAllocations(kTagHashTable, 0); }, STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases) {
        c.arrange();
        LoadedDriver driver;
        EXPECT_EQ(driver.load(), c.expected) << c.step;
        platform::kernel::clearPoolFailures();
        if (squatter) {
            FltCloseCommunicationPort(squatter);
            squatter = nullptr;
        }
        placeholders(true, std::make_integer_sequence<int, 64>());
        expectNothingLeft();
    }
}

TEST(DriverEntry, ConfigKeyMustExist) {
    testsupport::TestRoot root;
    createServiceKey(false);
    LoadedDriver driver;
    EXPECT_EQ(driver.load(), STATUS_OBJECT_NAME_NOT_FOUND);
    expectNothingLeft();
}

TEST(DriverEntry, RegistryPathTooLongForTheConfigSuffix) {
    testsupport::TestRoot root;
    std::u16string longPath(32767, u'x');
    longPath[0] = u'\\';
    UNICODE_STRING path{static_cast<USHORT>(longPath.size() * 2), static_cast<USHORT>(longPath.size() * 2), longPath.data()};
    DRIVER_OBJECT object{};
    EXPECT_EQ(DriverEntry(&object, &path), STATUS_BUFFER_OVERFLOW);
    expectNothingLeft();
}
