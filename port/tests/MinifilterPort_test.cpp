// The connection to the driver's port.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "port/system/MinifilterPort.h"
#include "platform/testsupport/PortTestServer.h"
#include "platform/testsupport/TestRoot.h"
#include "port/errors/Win32Error.h"
#include "port/testsupport/LogCapture.h"

using testsupport::LogCapture;
using testsupport::TestRoot;

namespace {

// With nobody serving the port, the throwing constructor raises Win32Error 2 and logs one warning.
// The non-throwing one keeps HRESULT 0x80070002 and an invalid handle, and logs nothing.
TEST(MinifilterPort, DriverNotLoaded) {
    TestRoot root;
    LogCapture log;
    try {
        tavrin::MinifilterPort port(true);
        ADD_FAILURE() << "connecting to a port nobody serves must throw";
    } catch (const win32::Win32Error& e) {
        EXPECT_EQ(e.code().value(), 2);
    }
    EXPECT_EQ(log.count(tavrin::LogLevel::Warn, L"Exception thrown; type = win32::Win32Error", "MinifilterPort"), 1u)
        << log.dump();

    // The log is cleared so that the next block can check that the quiet form logs nothing at all.
    log.clear();
    {
        tavrin::MinifilterPort port(false);
        EXPECT_EQ(port.hresult(), static_cast<HRESULT>(0x80070002));
        EXPECT_EQ(port.handle(), INVALID_HANDLE_VALUE);
    }
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST(MinifilterPort, ConnectsUpToTheDriversLimit) {
    TestRoot root;
    // The test server accepts at most 5 connections, which makes the sixth below fail.
    testsupport::PortTestServer driver(u"\\TavrinMonitorPort", 5);
    ASSERT_EQ(driver.status, 0);
    std::vector<std::unique_ptr<tavrin::MinifilterPort>> ports;
    for (int i = 0; i < 5; ++i) {
        ports.push_back(std::make_unique<tavrin::MinifilterPort>(true));
        EXPECT_EQ(ports.back()->hresult(), S_OK);
    }
    char in[] = {'x', 'y'};
    char out[2] = {};
    DWORD returned = 0;
    // The test server answers the two bytes with two bytes.
    EXPECT_EQ(FilterSendMessage(ports[0]->handle(), in, 2, out, 2, &returned), S_OK);
    EXPECT_EQ(returned, 2u);

    // A sixth: refused with the port's connection limit, thrown as its Win32 code.
    try {
        tavrin::MinifilterPort sixth(true);
        ADD_FAILURE() << "the sixth connection must be refused";
    } catch (const win32::Win32Error& e) {
        EXPECT_EQ(e.code().value(), ERROR_CONNECTION_COUNT_LIMIT);
    }
    // The quiet constructor records the same refusal as HRESULT 0x800704D6, whose low 16 bits are
    // 1238.
    tavrin::MinifilterPort quiet(false);
    EXPECT_EQ(quiet.hresult(), static_cast<HRESULT>(0x800704D6));

    // Destroying a connection closes its handle and frees its place.
    ports.pop_back();
    // The test waits until the server has seen the disconnect, so the freed place is really
    // available before it connects again.
    EXPECT_TRUE(driver.waitForDisconnects(1));
    tavrin::MinifilterPort again(true);
    EXPECT_EQ(again.hresult(), S_OK);
}

TEST(MinifilterPort, ErrorCodeOfAFailedConnection) {
    struct Case {
        uint32_t hresult;
        uint32_t code;
    } cases[] = {
        {0x80070002, 2},
        {0x800704D6, 1238},
        {0x80070005, 5},
        {0x80004005, 0x80004005}, // E_FAIL: facility 0, thrown whole
        {0x801F0001, 0x801F0001}, // another facility: thrown whole
    };
    // Facility-7 HRESULTs map to their low 16 bits, so 0x80070005 gives 5. Codes from other
    // facilities, such as E_FAIL, come back unchanged.
    for (const auto& c : cases)
        EXPECT_EQ(tavrin::MinifilterPort::errorCode(static_cast<HRESULT>(c.hresult)), c.code) << std::hex << c.hresult;
}

} // namespace
