// Windows Installer product information over the root's product table.
#include <gtest/gtest.h>

#include "platform/testsupport/TestRoot.h"
#include "win/msi.h"
#include "windows.h"

using testsupport::TestRoot;

// Before msi/products.ini exists in the root, every product code is unknown.
TEST(Msi, ProductPropertiesFromTheTable) {
    TestRoot root;
    const wchar_t* product = L"{12345678-ABCD-ABCD-ABCD-1234567890AB}";
    wchar_t value[32];
    DWORD length = 32;
    EXPECT_EQ(MsiGetProductInfoW(product, L"InstalledProductName", value, &length),
              static_cast<UINT>(ERROR_UNKNOWN_PRODUCT));

    // The section is in lower case while the query uses upper case, so product codes match
    // regardless of case.
    root.writeFile("msi/products.ini", "[{12345678-abcd-abcd-abcd-1234567890ab}]\n"
                                       "InstalledProductName = Report Viewer\nVersionString = 10.0.1\n");
    length = 32;
    ASSERT_EQ(MsiGetProductInfoW(product, L"InstalledProductName", value, &length), static_cast<UINT>(ERROR_SUCCESS));
    EXPECT_STREQ(value, L"Report Viewer");
    // length comes back as the 13 characters of the value, without the terminator.
    EXPECT_EQ(length, 13u);

    // Too small: the length without the terminator comes back; no buffer: only the length.
    length = 13;
    // A buffer of 13 is one short, since the value needs 14 with its terminator.
    EXPECT_EQ(MsiGetProductInfoW(product, L"InstalledProductName", value, &length), static_cast<UINT>(ERROR_MORE_DATA));
    EXPECT_EQ(length, 13u);
    length = 0;
    EXPECT_EQ(MsiGetProductInfoW(product, L"VersionString", nullptr, &length), static_cast<UINT>(ERROR_SUCCESS));
    EXPECT_EQ(length, 6u);

    length = 32;
    EXPECT_EQ(MsiGetProductInfoW(product, L"Publisher", value, &length), static_cast<UINT>(ERROR_UNKNOWN_PROPERTY));
    // Property names are case-sensitive.
    EXPECT_EQ(MsiGetProductInfoW(product, L"versionstring", value, &length), static_cast<UINT>(ERROR_UNKNOWN_PROPERTY));
    // A product name in place of a braced code is rejected as an invalid parameter rather than an
    // unknown product.
    EXPECT_EQ(MsiGetProductInfoW(L"Report Viewer", L"VersionString", value, &length),
              static_cast<UINT>(ERROR_INVALID_PARAMETER));
    // A null length pointer is rejected even when the property exists.
    EXPECT_EQ(MsiGetProductInfoW(product, L"VersionString", value, nullptr), static_cast<UINT>(ERROR_INVALID_PARAMETER));
}
