/*
 * Runs a WQL query through WMI. The locator and the namespace connection are created lazily in
 * holders the caller owns, so they are reused across queries, and only the enumerator is replaced
 * on each call. A small BSTR holder turns std::wstring arguments into the strings the COM calls
 * take and frees them afterwards.
 */
#include "port/system/Wql.h"

#include "port/logging/Log.h"
#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"

namespace {

// A BSTR made from a wide string and freed at scope exit.
class Bstr {
public:
    // SysAllocStringLen copies exactly size characters, so embedded nulls survive, and a null
    // result is reported as out of memory.
    explicit Bstr(const std::wstring& text) : b_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {
        if (!b_) throw win32::WMIError(E_OUTOFMEMORY, L"SysAllocStringLen() failed");
    }
    ~Bstr() { SysFreeString(b_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    operator BSTR() const { return b_; }

private:
    BSTR b_;
};

} // namespace

HRESULT wqlQuery(CComPtr<IWbemLocator>& locator, CComPtr<IWbemServices>& services,
                 CComPtr<IEnumWbemClassObject>& enumerator, const std::wstring& ns, const std::wstring& query) {
    LOG_INFO(L"WQL query; namespace = %s, query = %s", ns.c_str(), query.c_str());
    if (!locator) {
        IWbemLocator* created = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                      reinterpret_cast<void**>(&created));
        if (FAILED(hr)) THROW_LOGGED(win32::WMIError, hr, L"CoCreateInstance() failed");
        // Attach takes over the reference CoCreateInstance already added, so no extra AddRef is
        // made.
        locator.Attach(created);
    }
    if (!services) {
        Bstr name(ns);
        IWbemServices* connected = nullptr;
        HRESULT hr = locator->ConnectServer(name, nullptr, nullptr, nullptr, WBEM_FLAG_CONNECT_USE_MAX_WAIT, nullptr,
                                            nullptr, &connected);
        if (FAILED(hr)) THROW_LOGGED(win32::WMIError, hr, L"loc->ConnectServer() failed");
        services.Attach(connected);
        // This sets per-call authentication and impersonation-level access on the proxy that later
        // calls on services go through.
        hr = CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                               RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
        if (FAILED(hr)) THROW_LOGGED(win32::Win32Error, static_cast<DWORD>(hr), L"CoSetProxyBlanket() failed");
    }
    // The old results are dropped first, so a failing ExecQuery leaves the holder empty rather
    // than holding stale results.
    enumerator.Release();
    Bstr language(L"WQL"), text(query);
    IEnumWbemClassObject* results = nullptr;
    // The results are forward-only and arrive while the call has already returned, so they can be
    // walked only once.
    HRESULT hr = services->ExecQuery(language, text, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                     &results);
    if (FAILED(hr)) THROW_LOGGED(win32::WMIError, hr, L"svc->ExecQuery() failed");
    enumerator.Attach(results);
    return hr;
}
