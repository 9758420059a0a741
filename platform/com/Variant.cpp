// BSTR, VARIANT and one-dimensional SAFEARRAYs.
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "win/com.h"

namespace {

// A BSTR's block: the byte length, then the text and a terminator.
struct BstrBlock {
    uint32_t bytes;
};

size_t elementSize(VARTYPE vt) {
    switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_DATE: return 8;
    case VT_BSTR: return sizeof(BSTR);
    case VT_VARIANT: return sizeof(VARIANT);
    default: return 0;
    }
}

// The element type is kept in fFeatures' high byte's place: arrays made here know their type.
constexpr USHORT kFeatureBstr = 0x0100;
constexpr USHORT kFeatureVariant = 0x0800;
constexpr USHORT kFeatureHaveVartype = 0x0080;

struct ArrayBlock {
    VARTYPE vt;
    SAFEARRAY array;
};

ArrayBlock* blockOf(SAFEARRAY* a) {
    return reinterpret_cast<ArrayBlock*>(reinterpret_cast<char*>(a) - offsetof(ArrayBlock, array));
}

bool indexOf(SAFEARRAY* a, const LONG* indices, size_t* at) {
    if (!a || !indices) return false;
    LONG i = indices[0] - a->rgsabound[0].lLbound;
    if (i < 0 || static_cast<ULONG>(i) >= a->rgsabound[0].cElements) return false;
    *at = static_cast<size_t>(i);
    return true;
}

} // namespace

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
    auto* block = static_cast<char*>(std::malloc(sizeof(BstrBlock) + (length + 1) * sizeof(OLECHAR)));
    if (!block) return nullptr;
    reinterpret_cast<BstrBlock*>(block)->bytes = length * sizeof(OLECHAR);
    BSTR s = reinterpret_cast<BSTR>(block + sizeof(BstrBlock));
    if (text) std::wmemcpy(s, text, length);
    else std::wmemset(s, 0, length);
    s[length] = 0;
    return s;
}

BSTR SysAllocString(const OLECHAR* text) {
    if (!text) return nullptr;
    return SysAllocStringLen(text, static_cast<UINT>(std::wcslen(text)));
}

void SysFreeString(BSTR text) {
    if (text) std::free(reinterpret_cast<char*>(text) - sizeof(BstrBlock));
}

UINT SysStringByteLen(BSTR text) {
    return text ? reinterpret_cast<BstrBlock*>(reinterpret_cast<char*>(text) - sizeof(BstrBlock))->bytes : 0;
}

UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements) {
    size_t size = elementSize(vt);
    if (!size) return nullptr;
    auto* block = static_cast<ArrayBlock*>(std::calloc(1, sizeof(ArrayBlock)));
    if (!block) return nullptr;
    block->vt = vt;
    SAFEARRAY* a = &block->array;
    a->cDims = 1;
    a->fFeatures = kFeatureHaveVartype | (vt == VT_BSTR ? kFeatureBstr : 0) | (vt == VT_VARIANT ? kFeatureVariant : 0);
    a->cbElements = static_cast<ULONG>(size);
    a->rgsabound[0] = SAFEARRAYBOUND{elements, lowerBound};
    a->pvData = std::calloc(elements ? elements : 1, size);
    if (!a->pvData) {
        std::free(block);
        return nullptr;
    }
    return a;
}

HRESULT SafeArrayDestroy(SAFEARRAY* a) {
    if (!a) return S_OK;
    ArrayBlock* block = blockOf(a);
    for (ULONG i = 0; i < a->rgsabound[0].cElements; ++i) {
        if (block->vt == VT_BSTR) SysFreeString(static_cast<BSTR*>(a->pvData)[i]);
        if (block->vt == VT_VARIANT) VariantClear(&static_cast<VARIANT*>(a->pvData)[i]);
    }
    std::free(a->pvData);
    std::free(block);
    return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* a, UINT dimension, LONG* bound) {
    if (!a || !bound) return E_INVALIDARG;
    if (dimension != 1) return DISP_E_BADINDEX;
    *bound = a->rgsabound[0].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* a, UINT dimension, LONG* bound) {
    if (!a || !bound) return E_INVALIDARG;
    if (dimension != 1) return DISP_E_BADINDEX;
    *bound = a->rgsabound[0].lLbound + static_cast<LONG>(a->rgsabound[0].cElements) - 1;
    return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* a, VARTYPE* vt) {
    if (!a || !vt) return E_INVALIDARG;
    *vt = blockOf(a)->vt;
    return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* a, LONG* indices, void* value) {
    size_t at = 0;
    if (!value) return E_INVALIDARG;
    if (!indexOf(a, indices, &at)) return DISP_E_BADINDEX;
    VARTYPE vt = blockOf(a)->vt;
    char* src = static_cast<char*>(a->pvData) + at * a->cbElements;
    if (vt == VT_BSTR) {
        BSTR s = *reinterpret_cast<BSTR*>(src);
        BSTR copy = s ? SysAllocStringLen(s, SysStringLen(s)) : nullptr;
        if (s && !copy) return E_OUTOFMEMORY;
        *static_cast<BSTR*>(value) = copy;
        return S_OK;
    }
    if (vt == VT_VARIANT) {
        VariantInit(static_cast<VARIANT*>(value));
        return VariantCopy(static_cast<VARIANT*>(value), reinterpret_cast<VARIANT*>(src));
    }
    std::memcpy(value, src, a->cbElements);
    return S_OK;
}

HRESULT SafeArrayPutElement(SAFEARRAY* a, LONG* indices, void* value) {
    size_t at = 0;
    if (!indexOf(a, indices, &at)) return DISP_E_BADINDEX;
    VARTYPE vt = blockOf(a)->vt;
    char* dst = static_cast<char*>(a->pvData) + at * a->cbElements;
    if (vt == VT_BSTR) {
        BSTR s = static_cast<BSTR>(value);
        BSTR copy = s ? SysAllocStringLen(s, SysStringLen(s)) : nullptr;
        if (s && !copy) return E_OUTOFMEMORY;
        SysFreeString(*reinterpret_cast<BSTR*>(dst));
        *reinterpret_cast<BSTR*>(dst) = copy;
        return S_OK;
    }
    if (vt == VT_VARIANT) {
        VariantClear(reinterpret_cast<VARIANT*>(dst));
        return VariantCopy(reinterpret_cast<VARIANT*>(dst), static_cast<VARIANT*>(value));
    }
    if (!value) return E_INVALIDARG;
    std::memcpy(dst, value, a->cbElements);
    return S_OK;
}

void VariantInit(VARIANT* v) {
    if (!v) return;
    std::memset(v, 0, sizeof *v);
    v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
    if (!v) return E_INVALIDARG;
    if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
    else if (v->vt & VT_ARRAY) SafeArrayDestroy(v->parray);
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* destination, const VARIANT* source) {
    if (!destination || !source) return E_INVALIDARG;
    if (destination == source) return S_OK;
    VariantClear(destination);
    VARIANT copy = *source;
    if (source->vt == VT_BSTR && source->bstrVal) {
        copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
        if (!copy.bstrVal) return E_OUTOFMEMORY;
    } else if ((source->vt & VT_ARRAY) && source->parray) {
        SAFEARRAY* from = source->parray;
        VARTYPE vt = blockOf(from)->vt;
        SAFEARRAY* to = SafeArrayCreateVector(vt, from->rgsabound[0].lLbound, from->rgsabound[0].cElements);
        if (!to) return E_OUTOFMEMORY;
        for (ULONG i = 0; i < from->rgsabound[0].cElements; ++i) {
            LONG index = from->rgsabound[0].lLbound + static_cast<LONG>(i);
            char* src = static_cast<char*>(from->pvData) + i * from->cbElements;
            HRESULT hr = SafeArrayPutElement(to, &index, vt == VT_BSTR ? *reinterpret_cast<void**>(src) : src);
            if (FAILED(hr)) {
                SafeArrayDestroy(to);
                return hr;
            }
        }
        copy.parray = to;
    } else if (source->vt != VT_EMPTY && source->vt != VT_NULL && !elementSize(source->vt) &&
               source->vt != VT_UNKNOWN) {
        return DISP_E_BADVARTYPE;
    }
    *destination = copy;
    return S_OK;
}
