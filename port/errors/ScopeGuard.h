// An action run when a scope ends: always, only while an exception propagates out of the
// scope, or only when none does. The action runs through runGuarded, so it never throws out
// of the destructor.
//
//   ScopeGuard cleanup(ScopeGuard::When::OnException, L"remove partial file", [&] { ... });
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class ScopeGuard {
public:
    enum class When : uint8_t { Always = 0, OnException = 1, OnSuccess = 2 };

    // A mode above 2 throws std::invalid_argument "Bad value for \"when\"." (after the record).
    ScopeGuard(When when, std::wstring name, std::function<void()> action);
    ScopeGuard(When when, std::function<void()> action);
    ~ScopeGuard();
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

    // The action will not run.
    void dismiss() { armed_ = false; }

private:
    bool armed_ = true;
    When when_;
    std::function<void()> action_;
    std::wstring name_;
    int uncaughtAtStart_;
};
