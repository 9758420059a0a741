// Console control handlers. The console events come from signals here: SIGINT is CTRL_C_EVENT,
// SIGQUIT CTRL_BREAK_EVENT, SIGHUP CTRL_CLOSE_EVENT, SIGTERM CTRL_SHUTDOWN_EVENT.
#pragma once

#include "win/basetypes.h"

#define CTRL_C_EVENT 0u
#define CTRL_BREAK_EVENT 1u
#define CTRL_CLOSE_EVENT 2u
#define CTRL_LOGOFF_EVENT 5u
#define CTRL_SHUTDOWN_EVENT 6u

using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrlType);

// add TRUE appends the handler (the last one added is called first), FALSE removes it
// (ERROR_INVALID_PARAMETER when it is not registered). A null handler with add TRUE makes the
// process ignore CTRL_C_EVENT; with add FALSE it restores it. Handlers run on a thread of their
// own; the first that returns TRUE ends the dispatch. When none does, the default handler ends the
// process by the signal. After CTRL_CLOSE_EVENT and CTRL_SHUTDOWN_EVENT the process ends even when
// a handler returned TRUE, once the handlers returned or the system's time (5 s for close, 20 s
// for shutdown) has passed.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);
