/*
 * Checks wqlQuery against a WMI fixture written under a TestRoot, using platform counters of
 * locators created and ConnectServer calls. The caller owns the locator, services and enumerator
 * holders; wqlQuery fills empty ones and reuses filled ones. It logs each query at Info and throws
 * WMIError on a failed connect or query. A failed connect keeps the locator but leaves services
 * empty, so the next call connects again. A failed query leaves the enumerator empty.
 */
#include <gtest/gtest.h>

#include "platform/testsupport/TestRoot.h"
#include "port/errors/Win32Error.h"
#include "port/system/Wql.h"
#include "port/testsupport/LogCapture.h"
#include "host/wmi.h"

using testsupport::TestRoot;

TEST(Wql, OneLocatorAndOneConnectionForQueriesOnTheSameHolders) {
    TestRoot root;
    // Each fixture line is a property with a type prefix, or null.
    root.writeFile("wmi/fixture.ini", "[ROOT\\CIMV2:Win32_ComputerSystemProduct]\n"
                                      "IdentifyingNumber = string:SN-1\n"
                                      "UUID = null\n");
    testsupport::LogCapture log;
    CComPtr<IWbemLocator> locator;
    CComPtr<IWbemServices> services;
    CComPtr<IEnumWbemClassObject> enumerator;
    // Only the change across the calls is checked, not absolute counts.
    platform::WmiCounters before = platform::wmiCounters();
    EXPECT_EQ(wqlQuery(locator, services, enumerator, L"ROOT\\CIMV2", L"SELECT * FROM Win32_ComputerSystemProduct"),
              WBEM_S_NO_ERROR);
    EXPECT_EQ(wqlQuery(locator, services, enumerator, L"ROOT\\CIMV2", L"SELECT * FROM Win32_ComputerSystemProduct"),
              WBEM_S_NO_ERROR);
    platform::WmiCounters after = platform::wmiCounters();
    EXPECT_EQ(after.locatorsCreated - before.locatorsCreated, 1u);
    EXPECT_EQ(after.connectCalls - before.connectCalls, 1u);
    // One Info line per call, so two with the same text.
    EXPECT_EQ(log.count(tavrin::LogLevel::Info,
                        L"WQL query; namespace = ROOT\\CIMV2, query = SELECT * FROM Win32_ComputerSystemProduct", "Wql"),
              2u)
        << log.dump();

    // The fixture's null property reaches the caller as a null value.
    CComPtr<IWbemClassObject> product;
    ULONG n = 0;
    // The enumerator is the one from the second query.
    ASSERT_EQ(enumerator->Next(WBEM_INFINITE, 1, &product, &n), WBEM_S_NO_ERROR);
    VARIANT v;
    VariantInit(&v);
    ASSERT_EQ(product->Get(L"UUID", 0, &v, nullptr, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(v.vt, VT_NULL);
    ASSERT_EQ(product->Get(L"IdentifyingNumber", 0, &v, nullptr, nullptr), WBEM_S_NO_ERROR);
    ASSERT_EQ(v.vt, VT_BSTR);
    EXPECT_STREQ(v.bstrVal, L"SN-1");
    VariantClear(&v);
}

TEST(Wql, ABadNamespaceThrowsAndTheNextCallConnectsAgain) {
    TestRoot root;
    testsupport::LogCapture log;
    CComPtr<IWbemLocator> locator;
    CComPtr<IWbemServices> services;
    CComPtr<IEnumWbemClassObject> enumerator;
    platform::WmiCounters before = platform::wmiCounters();
    try {
        wqlQuery(locator, services, enumerator, L"ROOT\\CIMV2\\NoSuchNamespace", L"SELECT DeviceId FROM Win32_Volume");
        ADD_FAILURE() << "no exception";
    } catch (const win32::WMIError& e) {
        EXPECT_EQ(static_cast<HRESULT>(e.code().value()), WBEM_E_INVALID_NAMESPACE);
        // rfind at position 0 is a prefix test: the message starts with the failing call's name.
        EXPECT_EQ(std::string(e.what()).rfind("loc->ConnectServer() failed", 0), 0u) << e.what();
    }
    EXPECT_EQ(log.count(tavrin::LogLevel::Warn, L"loc->ConnectServer() failed", "Wql"), 1u) << log.dump();
    // The locator survives the failure; only the connection is dropped.
    EXPECT_TRUE(locator);
    EXPECT_FALSE(services);

    EXPECT_EQ(wqlQuery(locator, services, enumerator, L"ROOT\\CIMV2", L"SELECT DeviceId FROM Win32_Volume"), S_OK);
    platform::WmiCounters after = platform::wmiCounters();
    EXPECT_EQ(after.locatorsCreated - before.locatorsCreated, 1u);
    // One locator serves both calls, but there are two connects: the failed one and the retry.
    EXPECT_EQ(after.connectCalls - before.connectCalls, 2u);

    EXPECT_THROW(wqlQuery(locator, services, enumerator, L"ROOT\\CIMV2", L"SELECT * FROM Win32_NoSuchClass"),
                 win32::WMIError);
    EXPECT_EQ(log.count(tavrin::LogLevel::Warn, L"svc->ExecQuery() failed", "Wql"), 1u);
    // A failed query leaves no enumerator from the earlier call behind.
    EXPECT_FALSE(enumerator);
}
