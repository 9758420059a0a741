/*
 * schedule puts the task into a heap ScheduledTask whose ownership passes to the new thread's
 * threadEntry, which deletes it before running proc. When no thread starts, ownership stays with
 * schedule, which retries and finally deletes it.
 */
#include "port/sync/ThreadpoolSchedulers.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include <pplx/pplx.h>

#include "port/logging/Log.h"

namespace tavrin {

namespace {

struct ScheduledTask {
    pplx::TaskProc_t proc;
    void* param;
};

constexpr int kCreateAttempts = 4;
constexpr auto kRetryPause = std::chrono::milliseconds(20);

std::atomic<int> g_failuresForTests{0};

void threadEntry(ScheduledTask* task) {
    if (!task) {
        LOG_ERROR(L"_call(...) called with null data!");
        return;
    }
    if (!task->proc) {
        LOG_ERROR(L"_call(...) called with null runnable!");
        delete task;
        return;
    }
    pplx::TaskProc_t proc = task->proc;
    void* param = task->param;
    delete task;
    try {
        proc(param);
    } catch (const std::exception& e) {
        // pplx captures the exceptions of task bodies; anything else must not end the process.
        LOG_ERROR(L"Task thread ended with exception %S", e.what());
    } catch (...) {
        LOG_ERROR(L"Task thread ended with an unknown exception");
    }
}

int startDetached(ScheduledTask* task) {
    // The load skips fetch_sub when no failures are pending, and fetch_sub's old value settles
    // races. Example: with 1 pending, two threads both load 1; the first gets 1 and fails, the
    // second gets 0 and starts its thread.
    if (g_failuresForTests.load() > 0 && g_failuresForTests.fetch_sub(1) > 0) return EAGAIN;
    try {
        std::thread(threadEntry, task).detach();
        return 0;
    } catch (const std::system_error& e) {
        return e.code().value();
    }
}

} // namespace

void NewThreadScheduler::schedule(pplx::TaskProc_t proc, void* param) {
    auto* task = new ScheduledTask{proc, param};
    int rc = 0;
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        // Four attempts with 20 ms pauses between them: at most 60 ms of pauses before the task is
        // dropped.
        if (attempt > 0) std::this_thread::sleep_for(kRetryPause);
        rc = startDetached(task);
        if (rc == 0) return;
    }
    LOG_WARN(L"Failed to schedule new task via _beginthreadex! errno: %d (id: %p)", rc, static_cast<void*>(task));
    delete task;
}

void NewThreadScheduler::failThreadCreationForTests(int failures) { g_failuresForTests.store(failures); }

void installNewThreadScheduler() { pplx::set_ambient_scheduler(std::make_shared<NewThreadScheduler>()); }

} // namespace tavrin
