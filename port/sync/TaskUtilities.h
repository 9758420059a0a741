// Loops that repeat a step until success or cancellation, periodic tasks and cancellable sleeps.
#pragma once

#include <functional>
#include <string>

#include <pplx/pplxtasks.h>

#include "windows.h"

// The result of a wait that timed out (all ones), as the task runtime reports it.
constexpr DWORD COOPERATIVE_WAIT_TIMEOUT = 0xFFFFFFFFu;

struct RetryLoopSettings {
    pplx::cancellation_token token;  // ends the loop; must come from a cancellation source
    DWORD initial;                   // ms: the first interval and the one after each success
    DWORD max;                       // ms: the largest interval; 0xFFFFFFFF means equal to initial
    DWORD increment;                 // ms added after each failure; 0: the interval doubles instead
    bool exitOnSuccess;              // end after the first successful step
};

// Runs step (through runGuarded: a step that throws counts as failed) until the token is
// cancelled or, with exitOnSuccess, until it succeeds, waiting between passes. After a failure
// the interval grows by the increment (or doubles) and saturates at max; after a success it is
// back at initial. A failure that leaves the interval at 0 still waits
// kRetryLoopZeroIntervalFailureWaitMs. A task cancellation thrown by the step propagates; the
// token registration is removed on every way out. Logs "Starting loop %s", "Updated the dynamic
// interval to %d for %s" (TRACE), "%s loop was ended due to success", "%s loop was canceled",
// "Exit loop %s".
void runRetryLoop(const std::function<bool()>& step, const std::wstring& name, RetryLoopSettings settings);

// The wait after a failed pass whose interval is 0 (no busy loop on a failing step).
constexpr DWORD kRetryLoopZeroIntervalFailureWaitMs = 1000;

// Calls callback every intervalMs until the token is cancelled (a failure does not change the period).
void runPeriodically(pplx::cancellation_token token, DWORD intervalMs, const std::function<void()>& callback,
                     const std::wstring& name);

// Sleeps ms milliseconds unless the token is cancelled first (or already): 0 when cancelled,
// COOPERATIVE_WAIT_TIMEOUT when the time passed.
DWORD sleepCancellable(pplx::cancellation_token token, DWORD milliseconds);
