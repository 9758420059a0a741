// The machine's default WinHTTP proxy, read from the registry value Windows keeps it in.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/testsupport/TestRoot.h"
#include "win/winhttp.h"
#include "windows.h"

using testsupport::TestRoot;

namespace {

const wchar_t* const kConnections = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

void putDword(std::vector<BYTE>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

void putText(std::vector<BYTE>& out, const std::string& text) {
    putDword(out, static_cast<uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

std::vector<BYTE> setting(uint32_t flags, const std::string& proxy, const std::string& bypass) {
    std::vector<BYTE> out;
    putDword(out, 0x18);
    putDword(out, 7);
    putDword(out, flags);
    putText(out, proxy);
    putText(out, bypass);
    return out;
}

void store(const std::vector<BYTE>& bytes, DWORD type = REG_BINARY) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kConnections, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, L"WinHttpSettings", 0, type, bytes.data(), static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// The owner of the test's machine root administers it and writes HKEY_LOCAL_MACHINE as root does.
class WinHttpProxy : public ::testing::Test {
protected:
    TestRoot root;
};

} // namespace

TEST_F(WinHttpProxy, NoSettingIsDirectAccess) {
    WINHTTP_PROXY_INFO info{99, reinterpret_cast<wchar_t*>(1), reinterpret_cast<wchar_t*>(1)};
    ASSERT_TRUE(WinHttpGetDefaultProxyConfiguration(&info));
    EXPECT_EQ(info.dwAccessType, WINHTTP_ACCESS_TYPE_NO_PROXY);
    EXPECT_EQ(info.lpszProxy, nullptr);
    EXPECT_EQ(info.lpszProxyBypass, nullptr);
}

TEST_F(WinHttpProxy, SettingsGiveTheirAccessTypeAndTexts) {
    struct Case {
        std::vector<BYTE> bytes;
        DWORD access;
        const wchar_t* proxy;
        const wchar_t* bypass;
    } cases[] = {
        {setting(1, "", ""), WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr},
        {setting(3, "proxy.example:3128", "<local>"), WINHTTP_ACCESS_TYPE_NAMED_PROXY, L"proxy.example:3128",
         L"<local>"},
        {setting(3, "http=p1:80;https=p2:443", ""), WINHTTP_ACCESS_TYPE_NAMED_PROXY, L"http=p1:80;https=p2:443",
         nullptr},
        // The proxy flag without a list, and a list without the flag, are direct access.
        {setting(3, "", ""), WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr},
        {setting(1, "stale:8080", ""), WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr},
        // A length that counts the terminating NUL.
        {setting(3, std::string("p:1\0", 4), ""), WINHTTP_ACCESS_TYPE_NAMED_PROXY, L"p:1", nullptr},
    };
    for (const Case& c : cases) {
        store(c.bytes);
        WINHTTP_PROXY_INFO info{};
        ASSERT_TRUE(WinHttpGetDefaultProxyConfiguration(&info));
        EXPECT_EQ(info.dwAccessType, c.access);
        EXPECT_EQ(info.lpszProxy ? std::wstring(info.lpszProxy) : L"<null>", c.proxy ? c.proxy : L"<null>");
        EXPECT_EQ(info.lpszProxyBypass ? std::wstring(info.lpszProxyBypass) : L"<null>", c.bypass ? c.bypass : L"<null>");
        GlobalFree(info.lpszProxy);
        GlobalFree(info.lpszProxyBypass);
    }
}

TEST_F(WinHttpProxy, AMalformedSettingFails) {
    std::vector<BYTE> truncated = setting(3, "proxy.example:3128", "");
    truncated.resize(20); // the proxy length claims more than follows
    for (const auto& bytes : {truncated, std::vector<BYTE>{1, 2, 3}}) {
        store(bytes);
        WINHTTP_PROXY_INFO info{};
        SetLastError(0);
        EXPECT_FALSE(WinHttpGetDefaultProxyConfiguration(&info));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    }
    store(setting(3, "p:1", ""), REG_DWORD + 0); // the right bytes under the wrong type
    WINHTTP_PROXY_INFO info{};
    EXPECT_FALSE(WinHttpGetDefaultProxyConfiguration(&info));
    EXPECT_FALSE(WinHttpGetDefaultProxyConfiguration(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}
