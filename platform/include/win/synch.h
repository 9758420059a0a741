// Slim reader/writer locks: process-local locks of one pointer's size that need no set-up and no
// clean-up (SRWLOCK_INIT, or zero, is an unlocked lock; a static one is constant-initialised).
// Not recursive, shared or exclusive. Once an exclusive acquirer waits, new shared acquirers wait
// behind it, so a steady stream of readers cannot keep a writer out.
#pragma once

#include "win/basetypes.h"

struct SRWLOCK {
    PVOID Ptr;
};
using PSRWLOCK = SRWLOCK*;

#define SRWLOCK_INIT {nullptr}

void InitializeSRWLock(PSRWLOCK lock);
void AcquireSRWLockShared(PSRWLOCK lock);
void ReleaseSRWLockShared(PSRWLOCK lock);
void AcquireSRWLockExclusive(PSRWLOCK lock);
void ReleaseSRWLockExclusive(PSRWLOCK lock);
// Take the lock only when that needs no wait; nonzero when taken. A shared attempt fails while
// an exclusive acquirer waits.
BOOLEAN TryAcquireSRWLockShared(PSRWLOCK lock);
BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK lock);
