// WQL queries against WMI, with the locator and the connection kept in the caller's holders.
#pragma once

#include <string>

#include "port/system/ComPtr.h"
#include "windows.h"

// Logs INFO "WQL query; namespace = %s, query = %s", creates the locator and connects to the
// namespace when the holders are empty, and runs the query into `enumerator` (released first).
// Failures throw win32::WMIError ("CoCreateInstance() failed", "loc->ConnectServer() failed",
// "svc->ExecQuery() failed") or win32::Win32Error ("CoSetProxyBlanket() failed") after the exception
// record; the holders keep what was made before the failure. Returns the query's HRESULT.
HRESULT wqlQuery(CComPtr<IWbemLocator>& locator, CComPtr<IWbemServices>& services,
                 CComPtr<IEnumWbemClassObject>& enumerator, const std::wstring& ns, const std::wstring& query);
