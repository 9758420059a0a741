// An owning pointer to a COM interface: releases its reference on destruction.
#pragma once

#include <utility>

template <typename T>
class CComPtr {
public:
    CComPtr() = default;
    // Takes a new reference.
    CComPtr(T* p) : p(p) {
        if (p) p->AddRef();
    }
    CComPtr(const CComPtr& other) : CComPtr(other.p) {}
    CComPtr(CComPtr&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
    CComPtr& operator=(CComPtr other) noexcept {
        std::swap(p, other.p);
        return *this;
    }
    ~CComPtr() { Release(); }

    void Release() {
        if (T* old = std::exchange(p, nullptr)) old->Release();
    }
    // Takes over a reference without adding one.
    void Attach(T* q) {
        Release();
        p = q;
    }
    T* Detach() { return std::exchange(p, nullptr); }

    T* operator->() const { return p; }
    operator T*() const { return p; }
    // The address for an out parameter; the holder must be empty.
    T** operator&() { return &p; }
    explicit operator bool() const { return p != nullptr; }

    T* p = nullptr;
};
