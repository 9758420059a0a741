// The machine's hardware: the identifier of the machine that the agent identifier is made of, and
// the hardware summary of the machine inventories.
#include "config/HardwareInfo.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "port/checksums/SHA1.h"
#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"
#include "port/logging/Log.h"
#include "port/registry/RegKey.h"
#include "port/strings/Strings.h"
#include "port/system/ComInitializer.h"
#include "port/system/ComPtr.h"
#include "port/system/System.h"
#include "port/system/Wql.h"
#include "windows.h"

namespace tavrin {

namespace {

void addPiece(crypto::SHA1& hash, const std::wstring& text) {
    const std::string bytes = toUtf16le(text);
    hash.update(bytes.data(), bytes.size());
}

constexpr BYTE kNoSystemBattery = 0x80; // also set in 255, "unknown status"
constexpr DWORD kMaxProcessorInformation = 1048576;

// The processor's brand text (CPUID 0x80000002..0x80000004), leading blanks skipped; empty when the
// processor has no brand leaves (the highest extended leaf is checked first).
std::wstring processorBrand() {
    int regs[4] = {};
    __cpuid(regs, static_cast<int>(0x80000000u));
    if (static_cast<uint32_t>(regs[0]) < 0x80000004u) return {};
    char brand[49] = {};
    for (int leaf = 0; leaf < 3; ++leaf) {
        __cpuid(regs, static_cast<int>(0x80000002u + static_cast<uint32_t>(leaf)));
        std::memcpy(brand + 16 * leaf, regs, 16);
    }
    const char* text = brand;
    while (*text == ' ') ++text;
    return utf8ToUtf16(text);
}

std::wstring textProperty(IWbemClassObject* object, const wchar_t* name, const wchar_t* failure) {
    VARIANT value;
    VariantInit(&value);
    HRESULT hr = object->Get(name, 0, &value, nullptr, nullptr);
    // A value that is not text (a null one) counts as a failed read.
    if (SUCCEEDED(hr) && (value.vt != VT_BSTR || !value.bstrVal)) hr = WBEM_E_TYPE_MISMATCH;
    if (FAILED(hr)) {
        VariantClear(&value);
        THROW_LOGGED(win32::WMIError, hr, failure);
    }
    std::wstring text(value.bstrVal, SysStringLen(value.bstrVal));
    VariantClear(&value);
    return text;
}

// "<Manufacturer> - <Model>" of Win32_ComputerSystem; failures throw after their records.
std::wstring computerSystemModel() {
    win32::ComInitializer com;
    CComPtr<IWbemLocator> locator;
    CComPtr<IWbemServices> services;
    CComPtr<IEnumWbemClassObject> enumerator;
    wqlQuery(locator, services, enumerator, L"ROOT\\CIMV2", L"SELECT * FROM Win32_ComputerSystem");
    CComPtr<IWbemClassObject> system;
    ULONG returned = 0;
    HRESULT hr = enumerator->Next(WBEM_INFINITE, 1, &system, &returned);
    if (FAILED(hr) || returned == 0) THROW_LOGGED(win32::WMIError, hr, L"enumerator->Next() failed");
    const std::wstring manufacturer = textProperty(system, L"Manufacturer", L"clsObj->Get(\"Manufacturer\") failed");
    const std::wstring model = textProperty(system, L"Model", L"clsObj->Get(\"Model\") failed");
    return manufacturer + L" - " + model;
}

uint32_t logicalProcessorsOfCores() {
    DWORD length = 0;
    if (GetLogicalProcessorInformation(nullptr, &length) || GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
        length == 0 || length > kMaxProcessorInformation)
        return 1;
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records(length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION) + 1);
    if (!GetLogicalProcessorInformation(records.data(), &length) || length == 0) return 1;
    uint32_t count = 0;
    for (size_t i = 0; i < length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION); ++i)
        if (records[i].Relationship == RelationProcessorCore)
            count += static_cast<uint32_t>(__builtin_popcountll(static_cast<unsigned long long>(records[i].ProcessorMask)));
    return count;
}

const std::map<int32_t, std::wstring>& machineTypeNames() {
    static const std::map<int32_t, std::wstring> names{{0, L"desktop"}, {1, L"laptop"}, {2, L"server"}};
    return names;
}

} // namespace

// ---- Machine identifier ------------------------------------------------------------------------

std::wstring HardwareInfo::generateUUID() {
    win32::ComInitializer com;
    crypto::SHA1 hash;
    {
        CComPtr<IWbemLocator> locator;
        CComPtr<IWbemServices> services;
        CComPtr<IEnumWbemClassObject> enumerator;
        HRESULT hr = wqlQuery(locator, services, enumerator, L"ROOT\\CIMV2",
                              L"SELECT * FROM Win32_ComputerSystemProduct");
        if (FAILED(hr)) THROW_LOGGED(win32::Win32Error, static_cast<DWORD>(hr), L"WQL query initialization failed");

        CComPtr<IWbemClassObject> product;
        ULONG returned = 0;
        hr = enumerator->Next(WBEM_INFINITE, 1, &product, &returned);
        if (FAILED(hr) || returned == 0)
            THROW_LOGGED(win32::Win32Error, static_cast<DWORD>(hr), L"enumerator->Next() failed");

        for (const wchar_t* property : {L"IdentifyingNumber", L"UUID"}) {
            VARIANT value;
            VariantInit(&value);
            hr = product->Get(property, 0, &value, nullptr, nullptr);
            if (hr == WBEM_S_NO_MORE_DATA) break;
            if (FAILED(hr))
                THROW_LOGGED(win32::Win32Error, static_cast<DWORD>(hr),
                             L"Failed to enumerate values in computer system product");
            if (value.vt == VT_BSTR && value.bstrVal) {
                const std::wstring text(value.bstrVal, SysStringLen(value.bstrVal));
                addPiece(hash, text);
                LOG_TRACE(L"generateUUID; property = %s, value = %s", property, text);
            } else {
                LOG_WARN(L"generateUUID: Unsupported type; field = %s", property);
            }
            VariantClear(&value);
        }
    }

    RegKey cryptography(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography");
    cryptography.open(KEY_READ | KEY_WOW64_64KEY);
    const std::wstring machineGuid = cryptography.getStringValue(L"MachineGuid");
    LOG_TRACE(L"UUID generator; MachineGuid = %s", machineGuid);
    addPiece(hash, machineGuid);

    const std::wstring uuid = hexEncode(hash.digest());
    LOG_TRACE(L"UUID generator; uuid = %s", uuid);
    return uuid;
}

// ---- Hardware summary --------------------------------------------------------------------------

void HardwareInfo::collect() {
    const int32_t withoutBattery = isServerEdition() ? 2 : 0;
    try {
        SYSTEM_POWER_STATUS power{};
        if (!GetSystemPowerStatus(&power)) THROW_LOGGED(win32::Win32Error, L"GetSystemPowerStatus() failed");
        // A machine with a system battery is a laptop whatever the battery's charge or charging state.
        machineType = (power.BatteryFlag & kNoSystemBattery) ? withoutBattery : 1;
    } catch (const win32::Win32Error& e) {
        LOG_ERROR(L"Failed to read the power status: %S", e.what());
        machineType = withoutBattery;
    }

    cpuId = processorBrand();

    try {
        MEMORYSTATUSEX memory{};
        memory.dwLength = sizeof memory;
        if (!GlobalMemoryStatusEx(&memory)) THROW_LOGGED(win32::Win32Error, L"GlobalMemoryStatusEx() failed");
        totalMemory = memory.ullTotalPhys;
    } catch (const win32::Win32Error& e) {
        LOG_ERROR(L"Failed to read the memory status: %S", e.what());
        totalMemory = 0;
    }

    try {
        modelName = computerSystemModel();
    } catch (const std::exception&) {
        modelName = L"Unknown"; // the thrower wrote the record
    }

    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    coreCount = system.dwNumberOfProcessors ? system.dwNumberOfProcessors : 1;
    cpuCount = logicalProcessorsOfCores();
}

web::json::value HardwareInfo::toJson() const {
    web::json::value json = web::json::value::object();
    json["total_memory"] = web::json::value::number(static_cast<int32_t>(totalMemory >> 20));
    json["model_name"] = web::json::value::string(utf16ToUtf8(modelName));
    auto type = machineTypeNames().find(machineType);
    json["machine_type"] = web::json::value::string(
        utf16ToUtf8(type != machineTypeNames().end() ? type->second : std::wstring()));
    json["cpu_id"] = web::json::value::string(utf16ToUtf8(cpuId));
    json["cpu_count"] = web::json::value::number(cpuCount);
    json["core_count"] = web::json::value::number(coreCount);
    return json;
}

} // namespace tavrin
