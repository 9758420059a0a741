// Trace-session control: no sessions exist on this platform.
#include "win/errors.h"
#include "win/etw.h"

ULONG ControlTraceW(TRACEHANDLE session, const wchar_t* sessionName, EVENT_TRACE_PROPERTIES* properties,
                    ULONG controlCode) {
    if (!properties || properties->Wnode.BufferSize < sizeof(EVENT_TRACE_PROPERTIES) || controlCode > 3 ||
        (session == 0 && (!sessionName || !*sessionName)))
        return ERROR_INVALID_PARAMETER;
    return ERROR_WMI_INSTANCE_NOT_FOUND;
}
