/*
 * Retry loops and cancellable sleeps built on pplx cancellation. CancellationEvent turns a token's
 * cancellation into an event that the loop waits on between passes, so a cancellation ends a
 * pending wait at once rather than after the interval.
 */
#include "port/sync/TaskUtilities.h"

#include <algorithm>
#include <cstdint>

#include "port/logging/Log.h"
#include "port/errors/UtilitiesBase.h"

namespace {

// An event that the token's cancellation sets, registered for as long as the object lives.
class CancellationEvent {
public:
    explicit CancellationEvent(const pplx::cancellation_token& token) : token_(token) {
        // The callback captures this, so the destructor must deregister it before event_ is
        // destroyed.
        registration_ = token_.register_callback([this] { event_.set(); });
    }
    ~CancellationEvent() { token_.deregister_callback(registration_); }
    CancellationEvent(const CancellationEvent&) = delete;
    CancellationEvent& operator=(const CancellationEvent&) = delete;

    // 0 when set, COOPERATIVE_WAIT_TIMEOUT when the time passed.
    DWORD wait(DWORD ms) { return event_.wait(ms); }

private:
    pplx::cancellation_token token_;
    pplx::extensibility::event_t event_;
    pplx::cancellation_token_registration registration_;
};

DWORD grow(DWORD interval, DWORD increment, DWORD max) {
    // Example: interval 100 with increment 50 gives 150; with increment 0 it gives 200. The sum is
    // computed in 64 bits, so doubling 0x90000000 cannot wrap before the clamp to max.
    uint64_t next = increment ? uint64_t(interval) + increment : uint64_t(interval) * 2;
    return static_cast<DWORD>(std::min<uint64_t>(next, max));
}

} // namespace

void runRetryLoop(const std::function<bool()>& step, const std::wstring& name, RetryLoopSettings settings) {
    // runPeriodically passes 0xFFFFFFFF, so its max equals its interval and a failure leaves the
    // period unchanged.
    DWORD max = settings.max == 0xFFFFFFFFu ? settings.initial : settings.max;
    LOG_INFO(L"Starting loop %s", name);
    CancellationEvent cancelled(settings.token); // refuses a token that cannot be cancelled
    DWORD interval = settings.initial;
    for (;;) {
        if (settings.token.is_canceled()) break;
        bool ok = runGuarded(step, name);
        if (ok && settings.exitOnSuccess) {
            LOG_INFO(L"%s loop was ended due to success", name);
            break;
        }
        DWORD wait = interval;
        if (ok) {
            interval = settings.initial;
            wait = interval;
        } else {
            interval = grow(interval, settings.increment, max);
            LOG_TRACE(L"Updated the dynamic interval to %d for %s", interval, name);
            // With interval 0 and increment 0, doubling keeps the interval at 0, so the fixed
            // pause is used instead.
            wait = interval ? interval : kRetryLoopZeroIntervalFailureWaitMs;
        }
        // Only a success with initial 0 reaches this point; the next pass runs at once, after the
        // cancellation check at the top.
        if (wait == 0) continue;
        if (cancelled.wait(wait) == 0) {
            LOG_INFO(L"%s loop was canceled", name);
            break;
        }
    }
    LOG_INFO(L"Exit loop %s", name);
}

void runPeriodically(pplx::cancellation_token token, DWORD intervalMs, const std::function<void()>& callback,
                     const std::wstring& name) {
    runRetryLoop(
        [callback] {
            callback();
            return true;
        },
        name, RetryLoopSettings{token, intervalMs, 0xFFFFFFFFu, 0, false});
}

DWORD sleepCancellable(pplx::cancellation_token token, DWORD milliseconds) {
    if (token.is_canceled()) return 0;
    if (!token.is_cancelable()) {
        pplx::extensibility::event_t never;
        return never.wait(milliseconds);
    }
    CancellationEvent cancelled(token);
    return cancelled.wait(milliseconds);
}
