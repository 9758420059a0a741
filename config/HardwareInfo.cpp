#include "config/HardwareInfo.h"

#include <cstdint>
#include <vector>

#include "port/system/ComInitializer.h"
#include "port/system/ComPtr.h"
#include "port/logging/Log.h"
#include "port/registry/RegKey.h"
#include "port/checksums/SHA1.h"
#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"
#include "port/system/Wql.h"
#include "port/strings/Strings.h"
#include "windows.h"

namespace tavrin {

namespace {

void addPiece(crypto::SHA1& hash, const std::wstring& text) {
    const std::string bytes = toUtf16le(text);
    hash.update(bytes.data(), bytes.size());
}

} // namespace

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

} // namespace tavrin
