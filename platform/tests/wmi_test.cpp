// WMI: BSTR and VARIANT, the locator, namespaces, the WQL subset, providers and the fixture file.
#include <gtest/gtest.h>

#include <map>

#include "platform/testsupport/TestRoot.h"
#include "windows.h"
#include "host/machine.h"
#include "host/wmi.h"

using testsupport::TestRoot;

namespace {

struct Bstr {
    explicit Bstr(const wchar_t* s) : b(SysAllocString(s)) {}
    ~Bstr() { SysFreeString(b); }
    BSTR b;
};

IWbemServices* connect(const wchar_t* ns, HRESULT* hr = nullptr) {
    IWbemLocator* loc = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                               reinterpret_cast<void**>(&loc)),
              S_OK);
    IWbemServices* svc = nullptr;
    Bstr name(ns);
    HRESULT r = loc->ConnectServer(name.b, nullptr, nullptr, nullptr, WBEM_FLAG_CONNECT_USE_MAX_WAIT, nullptr, nullptr,
                                   &svc);
    loc->Release();
    if (hr) *hr = r;
    return svc;
}

// A value as text: "null", the string, the number, "true"/"false".
std::wstring text(const VARIANT& v) {
    switch (v.vt) {
    case VT_NULL: return L"null";
    case VT_BSTR: return std::wstring(v.bstrVal, SysStringLen(v.bstrVal));
    case VT_I4: return std::to_wstring(v.lVal);
    case VT_I2: return std::to_wstring(v.iVal);
    case VT_UI1: return std::to_wstring(v.bVal);
    case VT_BOOL: return v.boolVal ? L"true" : L"false";
    default: return L"?";
    }
}

using Row = std::map<std::wstring, std::wstring>;

// Runs a query and reads the given properties of every object; the HRESULT of ExecQuery otherwise.
HRESULT query(const wchar_t* ns, const wchar_t* wql, const std::vector<std::wstring>& props, std::vector<Row>& rows) {
    rows.clear();
    IWbemServices* svc = connect(ns);
    if (!svc) return WBEM_E_INVALID_NAMESPACE;
    Bstr lang(L"WQL"), q(wql);
    IEnumWbemClassObject* e = nullptr;
    HRESULT hr = svc->ExecQuery(lang.b, q.b, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &e);
    svc->Release();
    if (FAILED(hr)) return hr;
    while (true) {
        IWbemClassObject* obj = nullptr;
        ULONG n = 0;
        HRESULT next = e->Next(WBEM_INFINITE, 1, &obj, &n);
        if (n == 0) {
            EXPECT_EQ(next, WBEM_S_FALSE);
            break;
        }
        Row row;
        for (auto& p : props) {
            VARIANT v;
            VariantInit(&v);
            HRESULT g = obj->Get(p.c_str(), 0, &v, nullptr, nullptr);
            row[p] = SUCCEEDED(g) ? text(v) : L"error";
            VariantClear(&v);
        }
        rows.push_back(row);
        obj->Release();
    }
    e->Release();
    return hr;
}

const char* kVolumes = R"(
[ROOT\CIMV2:Win32_Volume]
DeviceID = string:\\?\Volume{1}\
DriveType = uint32:3
FileSystem = string:NTFS
Capacity = uint64:5000000000
[ROOT\CIMV2:Win32_Volume]
DeviceID = string:\\?\Volume{2}\
DriveType = uint32:3
FileSystem = null
Capacity = uint64:5000000000
[ROOT\CIMV2:Win32_Volume]
DeviceID = string:\\?\Volume{3}\
DriveType = uint32:3
FileSystem = string:FAT32
Capacity = uint64:1073741824
[ROOT\CIMV2:Win32_Volume]
DeviceID = string:\\?\Volume{4}\
DriveType = uint32:2
FileSystem = string:FAT32
Capacity = uint64:8000000000
)";

} // namespace

TEST(OleAuto, BstrAndVariant) {
    BSTR b = SysAllocString(L"h\u00e9llo");
    EXPECT_EQ(SysStringLen(b), 5u);
    EXPECT_EQ(SysStringByteLen(b), 5u * sizeof(wchar_t));
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    VARIANT a, c;
    VariantInit(&a);
    VariantInit(&c);
    a.vt = VT_BSTR;
    a.bstrVal = b;
    ASSERT_EQ(VariantCopy(&c, &a), S_OK);
    EXPECT_NE(c.bstrVal, a.bstrVal);
    EXPECT_STREQ(c.bstrVal, L"h\u00e9llo");
    VariantClear(&a);
    VariantClear(&c);
    EXPECT_EQ(a.vt, VT_EMPTY);
    BSTR embedded = SysAllocStringLen(L"a\0b", 3);
    EXPECT_EQ(SysStringLen(embedded), 3u);
    SysFreeString(embedded);
}

TEST(Wmi, CreatingTheLocator) {
    void* p = nullptr;
    const IID other = {1, 2, 3, {4}};
    struct Case {
        const CLSID& clsid;
        IUnknown* outer;
        const IID& iid;
        HRESULT want;
    } cases[] = {
        {CLSID_WbemLocator, nullptr, IID_IWbemLocator, S_OK},
        {CLSID_WbemLocator, nullptr, IID_IUnknown, S_OK},
        {other, nullptr, IID_IWbemLocator, REGDB_E_CLASSNOTREG},
        {CLSID_WbemLocator, nullptr, other, E_NOINTERFACE},
    };
    for (auto& c : cases) {
        EXPECT_EQ(CoCreateInstance(c.clsid, c.outer, CLSCTX_INPROC_SERVER, c.iid, &p), c.want);
        if (p) static_cast<IUnknown*>(p)->Release();
        p = nullptr;
    }
    EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, nullptr), E_POINTER);
    EXPECT_EQ(CoSetProxyBlanket(nullptr, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
              E_INVALIDARG);
}

TEST(Wmi, Namespaces) {
    TestRoot root;
    struct Case {
        const wchar_t* ns;
        HRESULT want;
    } cases[] = {
        {L"ROOT\\CIMV2", WBEM_S_NO_ERROR},
        {L"\\\\.\\root\\cimv2", WBEM_S_NO_ERROR},
        {L"//./root/cimv2", WBEM_S_NO_ERROR},
        {L"ROOT\\NoSuchSpace", WBEM_E_INVALID_NAMESPACE},
        {L"ROOT\\CIMV2\\Security\\MicrosoftVolumeEncryption", WBEM_S_NO_ERROR},
        {L"\\\\otherhost\\root\\cimv2", WBEM_E_TRANSPORT_FAILURE},
    };
    for (auto& c : cases) {
        HRESULT hr = S_OK;
        IWbemServices* svc = connect(c.ns, &hr);
        EXPECT_EQ(hr, c.want) << c.ns;
        EXPECT_EQ(svc != nullptr, SUCCEEDED(c.want));
        if (svc) {
            EXPECT_EQ(CoSetProxyBlanket(svc, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                        RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
                      S_OK);
            svc->Release();
        }
    }
    IWbemLocator* loc = nullptr;
    CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, reinterpret_cast<void**>(&loc));
    Bstr ns(L"ROOT\\CIMV2"), user(L"someone");
    IWbemServices* svc = nullptr;
    EXPECT_EQ(loc->ConnectServer(ns.b, user.b, nullptr, nullptr, 0, nullptr, nullptr, &svc), WBEM_E_LOCAL_CREDENTIALS);
    loc->Release();
}

TEST(Wql, QueryErrors) {
    TestRoot root;
    IWbemServices* svc = connect(L"ROOT\\CIMV2");
    ASSERT_NE(svc, nullptr);
    struct Case {
        const wchar_t* language;
        const wchar_t* query;
        HRESULT want;
    } cases[] = {
        {L"SQL", L"SELECT * FROM Win32_Volume", WBEM_E_INVALID_QUERY_TYPE},
        {L"WQL", L"SELECT * FROM Win32_NoSuchClass", WBEM_E_INVALID_CLASS},
        {L"WQL", L"SELECT NoSuchProperty FROM Win32_Volume", WBEM_E_INVALID_QUERY},
        {L"WQL", L"SELECT * FROM Win32_Volume WHERE NoSuchProperty = 1", WBEM_E_INVALID_QUERY},
        {L"WQL", L"SELECT * FROM Win32_Volume WHERE", WBEM_E_INVALID_QUERY},
        {L"WQL", L"SELECT * FROM Win32_Volume WHERE DriveType = 'three'", WBEM_E_TYPE_MISMATCH},
        {L"WQL", L"SELECT * FROM Win32_Volume WHERE DriveLetter = 'C:", WBEM_E_INVALID_QUERY},
        {L"WQL", L"SELECT * Win32_Volume", WBEM_E_INVALID_QUERY},
        {L"WQL", L"SELECT * FROM Win32_Volume extra", WBEM_E_INVALID_QUERY},
        {L"WQL", L"select deviceid from win32_volume where drivetype = 3 and (filesystem is not null)", WBEM_S_NO_ERROR},
    };
    for (auto& c : cases) {
        Bstr lang(c.language), q(c.query);
        IEnumWbemClassObject* e = reinterpret_cast<IEnumWbemClassObject*>(1);
        EXPECT_EQ(svc->ExecQuery(lang.b, q.b, WBEM_FLAG_FORWARD_ONLY, nullptr, &e), c.want) << c.query;
        if (SUCCEEDED(c.want)) e->Release();
        else EXPECT_EQ(e, nullptr);
    }
    svc->Release();
}

// Conditions nest only so deep: far past the bound a query is refused, not a stack overflow.
TEST(Wql, DeeplyNestedConditionsAreRefused) {
    TestRoot root;
    IWbemServices* svc = connect(L"ROOT\\CIMV2");
    ASSERT_NE(svc, nullptr);
    const std::wstring term = L"DriveType = 3";
    auto repeat = [](const std::wstring& s, int n) {
        std::wstring out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    auto chain = [&](const wchar_t* op, int n) {
        std::wstring out = term;
        for (int i = 0; i < n; ++i) out += op + term;
        return out;
    };
    struct Case {
        std::wstring where;
        HRESULT want;
    } cases[] = {
        {repeat(L"(", 50) + term + repeat(L")", 50), WBEM_S_NO_ERROR},
        {repeat(L"NOT ", 50) + term, WBEM_S_NO_ERROR},
        {chain(L" AND ", 50), WBEM_S_NO_ERROR},
        {repeat(L"(", 10000) + term + repeat(L")", 10000), WBEM_E_INVALID_QUERY},
        {repeat(L"NOT ", 10000) + term, WBEM_E_INVALID_QUERY},
        {chain(L" AND ", 10000), WBEM_E_INVALID_QUERY},
        {chain(L" OR ", 10000), WBEM_E_INVALID_QUERY},
        {repeat(L"(NOT ", 10000) + term + repeat(L")", 10000), WBEM_E_INVALID_QUERY},
    };
    for (const auto& c : cases) {
        Bstr lang(L"WQL"), q((L"SELECT DeviceID FROM Win32_Volume WHERE " + c.where).c_str());
        IEnumWbemClassObject* e = nullptr;
        EXPECT_EQ(svc->ExecQuery(lang.b, q.b, WBEM_FLAG_FORWARD_ONLY, nullptr, &e), c.want) << c.where.size();
        if (e) e->Release();
    }
    svc->Release();
}

TEST(Wql, ConditionsOnFixtureInstances) {
    TestRoot root;
    root.writeFile("wmi/fixture.ini", kVolumes);
    struct Case {
        const wchar_t* where;
        std::vector<std::wstring> ids;
    } cases[] = {
        {L"DriveType = 3 AND FileSystem IS NOT NULL AND Capacity > 1073741824", {L"\\\\?\\Volume{1}\\"}},
        {L"FileSystem IS NULL", {L"\\\\?\\Volume{2}\\"}},
        {L"filesystem = 'fat32'", {L"\\\\?\\Volume{3}\\", L"\\\\?\\Volume{4}\\"}},
        {L"FileSystem <> \"FAT32\"", {L"\\\\?\\Volume{1}\\"}},
        {L"1073741824 >= Capacity OR DriveType != 3", {L"\\\\?\\Volume{3}\\", L"\\\\?\\Volume{4}\\"}},
        {L"NOT (DriveType = 3 AND Capacity > 1073741824)", {L"\\\\?\\Volume{3}\\", L"\\\\?\\Volume{4}\\"}},
        {L"Capacity >= 5000000000 AND Capacity <= 5000000000", {L"\\\\?\\Volume{1}\\", L"\\\\?\\Volume{2}\\"}},
        {L"DeviceID = '\\\\\\\\?\\\\Volume{9}\\\\'", {}},
    };
    for (auto& c : cases) {
        std::wstring q = std::wstring(L"SELECT DeviceId FROM Win32_Volume WHERE ") + c.where;
        std::vector<Row> rows;
        ASSERT_EQ(query(L"ROOT\\CIMV2", q.c_str(), {L"DeviceId"}, rows), WBEM_S_NO_ERROR) << c.where;
        std::vector<std::wstring> ids;
        for (auto& r : rows) ids.push_back(r[L"DeviceId"]);
        EXPECT_EQ(ids, c.ids) << c.where;
    }
}

TEST(Wql, PropertiesAndNullsOfAnInstance) {
    TestRoot root;
    root.writeFile("wmi/fixture.ini", "[ROOT\\CIMV2:Win32_ComputerSystemProduct]\n"
                                      "IdentifyingNumber = string:SN-0042\n"
                                      "UUID = null\n");
    std::vector<Row> rows;
    ASSERT_EQ(query(L"ROOT\\CIMV2", L"SELECT * FROM Win32_ComputerSystemProduct",
                    {L"IdentifyingNumber", L"UUID", L"Vendor", L"__CLASS", L"NoSuchProperty"}, rows),
              S_OK);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][L"IdentifyingNumber"], L"SN-0042");
    EXPECT_EQ(rows[0][L"UUID"], L"null");
    EXPECT_EQ(rows[0][L"Vendor"], L"null");   // a property of the class the fixture leaves out
    EXPECT_EQ(rows[0][L"__CLASS"], L"Win32_ComputerSystemProduct");
    EXPECT_EQ(rows[0][L"NoSuchProperty"], L"error");

    // Types and the WBEM code of an unknown property.
    IWbemServices* svc = connect(L"ROOT\\CIMV2");
    Bstr lang(L"WQL"), q(L"SELECT UUID FROM Win32_ComputerSystemProduct");
    IEnumWbemClassObject* e = nullptr;
    ASSERT_EQ(svc->ExecQuery(lang.b, q.b, 48, nullptr, &e), S_OK);
    IWbemClassObject* obj = nullptr;
    ULONG n = 0;
    ASSERT_EQ(e->Next(WBEM_INFINITE, 1, &obj, &n), WBEM_S_NO_ERROR);
    VARIANT v;
    VariantInit(&v);
    CIMTYPE type = 0;
    EXPECT_EQ(obj->Get(L"uuid", 0, &v, &type, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(v.vt, VT_NULL);
    EXPECT_EQ(type, CIM_STRING);
    EXPECT_EQ(obj->Get(L"IdentifyingNumber", 0, &v, &type, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(v.vt, VT_NULL); // not selected
    EXPECT_EQ(obj->Get(L"Nope", 0, &v, nullptr, nullptr), WBEM_E_NOT_FOUND);
    obj->Release();
    EXPECT_EQ(e->Next(WBEM_INFINITE, 1, &obj, &n), WBEM_S_FALSE);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(e->Reset(), WBEM_E_INVALID_OPERATION);
    e->Release();
    svc->Release();
}

TEST(Wql, EnumeratorHandsOutObjectsInBatches) {
    TestRoot root;
    root.writeFile("wmi/fixture.ini", kVolumes);
    IWbemServices* svc = connect(L"ROOT\\CIMV2");
    Bstr lang(L"WQL"), q(L"SELECT * FROM Win32_Volume");
    IEnumWbemClassObject* e = nullptr;
    ASSERT_EQ(svc->ExecQuery(lang.b, q.b, 0, nullptr, &e), S_OK);
    IWbemClassObject* objs[3] = {};
    ULONG n = 0;
    EXPECT_EQ(e->Next(0, 3, objs, &n), WBEM_S_NO_ERROR);
    EXPECT_EQ(n, 3u);
    for (ULONG i = 0; i < n; ++i) objs[i]->Release();
    EXPECT_EQ(e->Next(0, 3, objs, &n), WBEM_S_FALSE);
    EXPECT_EQ(n, 1u);
    objs[0]->Release();
    EXPECT_EQ(e->Reset(), WBEM_S_NO_ERROR); // not forward-only
    EXPECT_EQ(e->Next(0, 3, objs, nullptr), WBEM_E_INVALID_PARAMETER);
    e->Release();
    svc->Release();
}

TEST(Providers, VolumesOfThisMachineHaveStableIds) {
    TestRoot root;
    std::vector<Row> rows;
    ASSERT_EQ(query(L"ROOT\\CIMV2", L"SELECT * FROM Win32_Volume", {L"DeviceID", L"DriveType", L"Capacity"}, rows), S_OK);
    for (auto& row : rows) {
        const std::wstring& id = row[L"DeviceID"];
        EXPECT_EQ(id.rfind(L"\\\\?\\Volume{", 0), 0u) << id;
        EXPECT_EQ(id.size(), 49u) << id;
    }
    std::vector<Row> again;
    query(L"ROOT\\CIMV2", L"SELECT DeviceID FROM Win32_Volume", {L"DeviceID"}, again);
    ASSERT_EQ(again.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(again[i][L"DeviceID"], rows[i][L"DeviceID"]); // stable
}

TEST(Providers, EncryptionNamespaceUnlessTheRootRemovesIt) {
    TestRoot root;
    std::vector<Row> rows;
    EXPECT_EQ(query(L"ROOT\\CIMV2\\Security\\MicrosoftVolumeEncryption", L"SELECT * FROM Win32_EncryptableVolume",
                    {L"DeviceID"}, rows),
              S_OK);
    platform::writeSetting("wmi", "EncryptionNamespace", "0");
    EXPECT_EQ(query(L"ROOT\\CIMV2\\Security\\MicrosoftVolumeEncryption", L"SELECT * FROM Win32_EncryptableVolume", {},
                    rows),
              WBEM_E_INVALID_NAMESPACE);

    // A fixture can declare the class empty, and the namespace with it.
    TestRoot other;
    platform::writeSetting("wmi", "EncryptionNamespace", "0");
    other.writeFile("wmi/fixture.ini", "[ROOT\\CIMV2\\Security\\MicrosoftVolumeEncryption:Win32_EncryptableVolume]\n@none\n");
    ASSERT_EQ(query(L"ROOT\\CIMV2\\Security\\MicrosoftVolumeEncryption",
                    L"SELECT DeviceId FROM Win32_EncryptableVolume WHERE ProtectionStatus = 1", {L"DeviceId"}, rows),
              S_OK);
    EXPECT_TRUE(rows.empty());
}

TEST(Providers, ComputerSystemAndCounters) {
    TestRoot root;
    platform::writeSetting("os", "ComputerName", "BOX1");
    platform::WmiCounters before = platform::wmiCounters();
    std::vector<Row> rows;
    ASSERT_EQ(query(L"ROOT\\CIMV2", L"SELECT * FROM Win32_ComputerSystem", {L"Name", L"Manufacturer", L"Model"}, rows),
              S_OK);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][L"Name"], L"BOX1");
    EXPECT_NE(rows[0][L"Manufacturer"], L"error");
    EXPECT_NE(rows[0][L"Model"], L"error");
    platform::WmiCounters after = platform::wmiCounters();
    EXPECT_EQ(after.locatorsCreated - before.locatorsCreated, 1u);
    EXPECT_EQ(after.connectCalls - before.connectCalls, 1u);
    EXPECT_EQ(after.queries - before.queries, 1u);
}
