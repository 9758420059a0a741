// IRQL and critical regions are per-thread bookkeeping here: nothing is masked, but every rule
// a driver must keep (raise only upwards, lower only downwards, pageable code and waits at
// APC_LEVEL or below, balanced critical regions) is checked.
#include "nt/ntddk.h"

namespace {
thread_local KIRQL currentIrql = PASSIVE_LEVEL;
thread_local LONG criticalRegionDepth = 0;
} // namespace

KIRQL KeGetCurrentIrql() { return currentIrql; }

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    if (NewIrql < currentIrql || NewIrql > HIGH_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, currentIrql, NewIrql, 0, 1);
    *OldIrql = currentIrql;
    currentIrql = NewIrql;
}

void KeLowerIrql(KIRQL NewIrql) {
    if (NewIrql > currentIrql) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, currentIrql, NewIrql, 0, 2);
    currentIrql = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

void KePagedCodeCheck(const char* function) {
    if (currentIrql > APC_LEVEL)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, currentIrql, 0, reinterpret_cast<ULONG_PTR>(function), 3);
}

void KeEnterCriticalRegion() { ++criticalRegionDepth; }

void KeLeaveCriticalRegion() {
    if (criticalRegionDepth <= 0) KeBugCheckEx(APC_INDEX_MISMATCH, 0, 0, static_cast<ULONG_PTR>(criticalRegionDepth), 0);
    --criticalRegionDepth;
}

BOOLEAN KeAreApcsDisabled() { return criticalRegionDepth > 0 || currentIrql >= APC_LEVEL; }
