/*
 * Tests that constructing UserConfig leaves UserConfig.json in one plain form, whatever it held
 * before, with exactly mgmtServer and proxy in that order, and that print writes both as
 * tab-separated lines.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "config/UserConfig.h"
#include "config/testsupport/ConfigRoot.h"
#include "windows.h"
#include "host/text.h"

namespace {

using tavrin::Structs::UserConfig;
using testsupport::ConfigRoot;

// The bytes expected of a plain document: two marker bytes, then the JSON text re-encoded from
// UTF-8 to UTF-16LE.
std::string plainDocument(const std::string& json) {
    return "\xFF\xFE" + platform::wideToUtf16le(platform::utf8ToWide(json));
}

TEST(UserConfig, TheThreeStartStatesAsFileBytes) {
    const std::string defaultServer = "http://127.0.0.1:8080";
    // Keeps the expected texts below honest: the default server they spell out must equal the
    // class constant.
    ASSERT_EQ(platform::utf8ToWide(defaultServer), UserConfig::kDefaultMgmtServer);
    struct Case {
        const char* what;
        const char* existing; // null: no file
        bool scrambled;
        std::string expected;
    } cases[] = {
        {"no file", nullptr, false, plainDocument("{\"mgmtServer\":\"" + defaultServer + "\",\"proxy\":\"\"}")},
        {"a third key is dropped", "{\"mgmtServer\":\"http://mgmt:81\",\"other\":1,\"proxy\":\"http://p:3128\"}", false,
         plainDocument("{\"mgmtServer\":\"http://mgmt:81\",\"proxy\":\"http://p:3128\"}")},
        {"only the proxy, scrambled: the default server is added and the file becomes plain", "{\"proxy\":\"auto\"}",
         true, plainDocument("{\"mgmtServer\":\"" + defaultServer + "\",\"proxy\":\"auto\"}")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh ConfigRoot per case, so no case sees the file an earlier one left.
        ConfigRoot config;
        if (c.existing) config.writeDocument("UserConfig.json", platform::utf8ToWide(c.existing), c.scrambled);
        UserConfig user;
        EXPECT_EQ(config.bytes("UserConfig.json"), c.expected);
    }
}

TEST(UserConfig, PrintsTwoServerLines) {
    ConfigRoot config;
    UserConfig user;
    std::wostringstream plain;
    // With an empty prefix no extra dot appears; with "P" it goes between "server." and the key
    // name.
    user.print(plain, L"");
    EXPECT_EQ(plain.str(), std::wstring(L"server.mgmtServer\t") + UserConfig::kDefaultMgmtServer + L"\nserver.proxy\t\n");
    user.proxy = L"none";
    std::wostringstream prefixed;
    user.print(prefixed, L"P");
    EXPECT_EQ(prefixed.str(),
              std::wstring(L"server.P.mgmtServer\t") + UserConfig::kDefaultMgmtServer + L"\nserver.P.proxy\tnone\n");
}

} // namespace
