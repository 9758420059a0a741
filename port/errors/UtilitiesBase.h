// Running callbacks that must not let an exception escape.
#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

// Runs the callback and answers its result, or false when it threw: HTTP client errors are
// logged at TRACE, other exceptions (and thrown pointers to them, and anything else) at ERROR,
// each with the name. A task cancellation is logged at TRACE and rethrown. An empty callback
// counts as a thrown std::bad_function_call.
bool runGuarded(const std::function<bool()>& callback, const std::wstring& name);
// As above for a callback without a result: true when it returned normally.
bool runGuarded(const std::function<void()>& callback, const std::wstring& name);

// Lambdas and other callables: the overload follows what the callable returns.
template <typename F>
    requires(!std::is_same_v<std::decay_t<F>, std::function<bool()>> &&
             !std::is_same_v<std::decay_t<F>, std::function<void()>> && std::is_invocable_v<F&>)
bool runGuarded(F&& callback, const std::wstring& name) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>)
        return runGuarded(std::function<void()>(std::forward<F>(callback)), name);
    else
        return runGuarded(std::function<bool()>(std::forward<F>(callback)), name);
}
