// BSTR strings and VARIANT values.
#include <cstdlib>
#include <cstring>

#include "win/oleauto.h"

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {
// The allocation: 4 bytes of padding, the 32-bit byte length, then the characters and a terminator.
constexpr size_t kHeader = 8;
} // namespace

BSTR SysAllocStringLen(const wchar_t* text, UINT length) {
    size_t bytes = static_cast<size_t>(length) * sizeof(wchar_t);
    auto* block = static_cast<char*>(std::malloc(kHeader + bytes + sizeof(wchar_t)));
    if (!block) return nullptr;
    uint32_t byteLength = static_cast<uint32_t>(bytes);
    std::memcpy(block + 4, &byteLength, 4);
    auto* chars = reinterpret_cast<wchar_t*>(block + kHeader);
    if (text) std::memcpy(chars, text, bytes);
    else std::memset(chars, 0, bytes);
    chars[length] = L'\0';
    return chars;
}

BSTR SysAllocString(const wchar_t* text) {
    if (!text) return nullptr;
    return SysAllocStringLen(text, static_cast<UINT>(std::wcslen(text)));
}

void SysFreeString(BSTR text) {
    if (text) std::free(reinterpret_cast<char*>(text) - kHeader);
}

UINT SysStringByteLen(BSTR text) {
    if (!text) return 0;
    uint32_t byteLength = 0;
    std::memcpy(&byteLength, reinterpret_cast<char*>(text) - 4, 4);
    return byteLength;
}

UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(wchar_t); }

void VariantInit(VARIANT* v) {
    if (!v) return;
    std::memset(v, 0, sizeof *v);
    v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
    if (!v) return E_INVALIDARG;
    if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
    else if (v->vt == VT_UNKNOWN && v->punkVal) v->punkVal->Release();
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* destination, const VARIANT* source) {
    if (!destination || !source) return E_INVALIDARG;
    if (destination == source) return S_OK;
    VariantClear(destination);
    *destination = *source;
    if (source->vt == VT_BSTR && source->bstrVal) {
        destination->bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
        if (!destination->bstrVal) {
            VariantInit(destination);
            return E_OUTOFMEMORY;
        }
    } else if (source->vt == VT_UNKNOWN && source->punkVal) {
        source->punkVal->AddRef();
    }
    return S_OK;
}
