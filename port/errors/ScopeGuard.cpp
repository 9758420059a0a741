#include "port/errors/ScopeGuard.h"


#include <exception>
#include <stdexcept>

#include "port/errors/Throw.h"
#include "port/errors/UtilitiesBase.h"

ScopeGuard::ScopeGuard(When when, std::wstring name, std::function<void()> action)
    : when_(when), action_(std::move(action)), name_(std::move(name)), uncaughtAtStart_(std::uncaught_exceptions()) {
    if (static_cast<uint8_t>(when) > static_cast<uint8_t>(When::OnSuccess))
        THROW_LOGGED_AT("ScopeGuard", std::invalid_argument, "Bad value for \"when\".");
}

ScopeGuard::ScopeGuard(When when, std::function<void()> action) : ScopeGuard(when, std::wstring(), std::move(action)) {}

ScopeGuard::~ScopeGuard() {
    if (!armed_) return;
    // An exception leaves this scope when more are in flight now than when the guard was made
    // (a guard made inside a destructor during unwinding sees its own scope end normally).
    const bool unwinding = std::uncaught_exceptions() > uncaughtAtStart_;
    const bool run = when_ == When::Always || (when_ == When::OnException && unwinding) ||
                     (when_ == When::OnSuccess && !unwinding);
    if (!run) return;
    try {
        runGuarded(action_, name_);
    } catch (...) {
        // Only a task cancellation leaves runGuarded; it was logged at TRACE there, and a
        // destructor must not throw.
    }
}
