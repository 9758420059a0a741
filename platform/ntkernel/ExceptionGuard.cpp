// The structured guard: SIGSEGV and SIGBUS inside a guarded body become exception records and a
// long jump back to the guard. Faults outside any guard go to the handler that was there before.
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <mutex>
#include <ucontext.h>

#include "nt/ntddk.h"

namespace {

struct GuardFrame {
    sigjmp_buf jump;
    GuardFrame* outer;
    EXCEPTION_RECORD record;
};

thread_local GuardFrame* innermost = nullptr;

struct sigaction previousSegv;
struct sigaction previousBus;

void onFault(int signal, siginfo_t* info, void* context) {
    GuardFrame* frame = innermost;
    if (!frame) {
        // Not ours: the handler that was there before decides (the default one ends the process
        // when the fault happens again on return).
        const struct sigaction& previous = signal == SIGSEGV ? previousSegv : previousBus;
        if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
            previous.sa_sigaction(signal, info, context);
        } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
            previous.sa_handler(signal);
        } else {
            struct sigaction fallback;
            memset(&fallback, 0, sizeof fallback);
            fallback.sa_handler = SIG_DFL;
            sigaction(signal, &fallback, nullptr);
        }
        return;
    }
    EXCEPTION_RECORD& r = frame->record;
    memset(&r, 0, sizeof r);
    ULONG_PTR accessType = 0;
#if defined(__x86_64__)
    auto* uc = static_cast<ucontext_t*>(context);
    r.ExceptionAddress = reinterpret_cast<PVOID>(uc->uc_mcontext.gregs[REG_RIP]);
    accessType = (uc->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;
#else
    (void)context;
#endif
    r.ExceptionInformation[0] = accessType;
    r.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(info->si_addr);
    if (signal == SIGBUS) {
        r.ExceptionCode = STATUS_IN_PAGE_ERROR;
        r.NumberParameters = 3;
        r.ExceptionInformation[2] =
            static_cast<ULONG_PTR>(static_cast<ULONG>(info->si_code == BUS_ADRERR ? STATUS_END_OF_FILE : STATUS_IO_DEVICE_ERROR));
    } else {
        r.ExceptionCode = STATUS_ACCESS_VIOLATION;
        r.NumberParameters = 2;
    }
    siglongjmp(frame->jump, 1);
}

void installHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_sigaction = onFault;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &previousSegv);
        sigaction(SIGBUS, &action, &previousBus);
    });
}

// Offers an exception to the filters from the given frame outwards.
[[noreturn]] void deliverOutward(GuardFrame* frame, const EXCEPTION_RECORD& record);

} // namespace

NTSTATUS SehTryExcept(PSEH_GUARDED_BODY body, PVOID context, PSEH_EXCEPTION_FILTER filter) {
    installHandlers();
    GuardFrame frame;
    frame.outer = innermost;
    // The signal mask is not saved (that would cost a system call at every guard): the fault handler
    // blocks nothing more while it runs (SA_NODEFER, an empty mask), so the mask it jumps back with is
    // the mask of the guarded body.
    if (sigsetjmp(frame.jump, 0) == 0) {
        innermost = &frame;
        NTSTATUS status = body(context);
        innermost = frame.outer;
        return status;
    }
    // A fault, or an exception handed on by an inner guard: the body has been left.
    innermost = frame.outer;
    EXCEPTION_RECORD record = frame.record;
    EXCEPTION_POINTERS pointers{&record, nullptr};
    LONG verdict = filter ? filter(static_cast<ULONG>(record.ExceptionCode), &pointers) : EXCEPTION_CONTINUE_SEARCH;
    if (verdict == EXCEPTION_EXECUTE_HANDLER) return record.ExceptionCode;
    deliverOutward(frame.outer, record);
}

namespace {

void deliverOutward(GuardFrame* frame, const EXCEPTION_RECORD& record) {
    if (!frame)
        KeBugCheckEx(KMODE_EXCEPTION_NOT_HANDLED, static_cast<ULONG>(record.ExceptionCode),
                     reinterpret_cast<ULONG_PTR>(record.ExceptionAddress), record.ExceptionInformation[0],
                     record.ExceptionInformation[1]);
    frame->record = record;
    siglongjmp(frame->jump, 1);
}

} // namespace
