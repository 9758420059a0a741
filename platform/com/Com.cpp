// COM initialisation bookkeeping per thread.
#include "win/com.h"
#include "host/com.h"

namespace {

struct ThreadCom {
    unsigned count = 0;       // successful initialisations not yet matched by CoUninitialize
    DWORD model = 0;          // COINIT_APARTMENTTHREADED or COINIT_MULTITHREADED
};

thread_local ThreadCom t_com;

} // namespace

HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit) {
    if (reserved) return E_INVALIDARG;
    DWORD model = coInit & COINIT_APARTMENTTHREADED;
    if (t_com.count > 0 && t_com.model != model) return RPC_E_CHANGED_MODE;
    t_com.model = model;
    return t_com.count++ == 0 ? S_OK : S_FALSE;
}

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
    if (t_com.count > 0) --t_com.count;
}

namespace platform {
bool comInitializedOnThread() { return t_com.count > 0; }
} // namespace platform
