// The process-wide scheduler of asynchronous tasks: every task runs on a new detached thread.
#pragma once

#include <pplx/pplx.h>

namespace tavrin {

class NewThreadScheduler : public pplx::scheduler_interface {
public:
    // Starts proc(param) on a new detached thread. A thread that cannot be created is retried a
    // few times after a short pause; then the task is dropped with a WARN line (it never runs).
    void schedule(pplx::TaskProc_t proc, void* param) override;

    // Test equipment: makes the next `failures` thread creations fail as if the system refused.
    static void failThreadCreationForTests(int failures);
};

// Makes the shared NewThreadScheduler pplx's ambient scheduler for the rest of the process.
// Called once at start-up, before any task exists.
void installNewThreadScheduler();

} // namespace tavrin
