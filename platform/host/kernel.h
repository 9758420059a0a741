// The host side of the NT kernel of this platform: what the kernel host (and tests, which play
// the host in their own process) call to feed the kernel with events and to inspect it. Not a
// Windows interface: drivers never call these.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nt/ntddk.h"

namespace platform::kernel {

struct OpenFile;

// ---- Processes -----------------------------------------------------------------------------------

// A process being created, as a source reports it.
struct ProcessCreation {
    uint32_t processId = 0;
    uint32_t parentProcessId = 0;
    // The NT path of the image being executed (what ZwQueryInformationProcess reports).
    std::u16string imagePath;
    // An open descriptor of the file being executed, or -1: ZwOpenFile of imagePath during the
    // call reopens this file instead of looking the path up again. Not taken over.
    int imageFd = -1;
    // The kernel host's own: the open description of the file being executed, its status and
    // whether a lease vouches for its content; ZwOpenFile of imagePath during the call shares it (in
    // place of imageFd).
    std::shared_ptr<OpenFile> imageFile;
    // The source follows the ends of processes: the process is opened only when a routine
    // terminates it, after the source has said it has not ended (so that its id cannot name another
    // process by then).
    bool endsFollowed = false;
    // False for a file that the same exec opens after its image (the dynamic loader, a script's
    // interpreter) and for a dynamic loader started directly (the program it opens is the image):
    // the routines check it, but what they send to ports during the call is dropped.
    bool report = true;
    // Simulated processes only: ZwTerminateProcess of it fails with STATUS_ACCESS_DENIED, as for a
    // protected process.
    bool refuseTermination = false;
};

struct CreationOutcome {
    // A routine terminated the process (ZwTerminateProcess) or refused its creation (Ex routine).
    bool terminated = false;
    NTSTATUS exitStatus = STATUS_SUCCESS;
};

// Calls every installed notify routine for a new process, on the calling thread, and reports
// whether the process was terminated meanwhile. While the call runs, ZwOpenProcess of the id
// opens this process (not whatever Linux process has the id); a real process that is terminated
// is killed as well (signal 9), a simulated one only recorded.
CreationOutcome notifyProcessCreated(const ProcessCreation& creation, bool simulated = false);
// Calls every installed routine for a process that ended.
void notifyProcessExited(uint32_t processId, uint32_t parentProcessId);
// Whether a routine's sends on this thread are to be dropped (a check-only call, see `report`).
bool notificationsSuppressed();

// While a scope lives on a thread, the messages that routines on it send to communication ports
// (FltSendMessage) are taken by the client's receives as usual, but their bytes are written to
// the client only when the scope ends (or the outermost scope is flushed): an exec is answered
// without waiting for the wake-up of the client's thread. Messages still reach the client in the
// order they were taken: one that another thread sends meanwhile waits for them (so flush before
// the thread waits long, or before it sends again to a client that asks for one message at a time).
// A scope within another changes nothing.
class PortWritesAfterScope {
public:
    PortWritesAfterScope();
    ~PortWritesAfterScope();
    PortWritesAfterScope(const PortWritesAfterScope&) = delete;
    PortWritesAfterScope& operator=(const PortWritesAfterScope&) = delete;
    // Writes what waits so far (the outermost scope only); later sends wait again for the scope.
    void flush();

private:
    void flushLateWrites();
    bool outermost_;
};

// Number of installed notify routines (both forms).
size_t installedNotifyRoutines();

// ---- Event sources of the kernel host ---------------------------------------------------------------

// What the host watches for process creations. Nothing is watched unless a setting says so;
// a mount of "/" only when it is named.
struct EventSourceSettings {
    std::vector<std::string> mounts;  // every exec on the mount of each path
    std::vector<std::string> folders; // execs of files in each folder's whole tree, folders made later included
    unsigned workers = 8;             // threads that run the notify routines
    // An exec still waiting for the routines' judgement this long after it was asked about is
    // denied, unjudged (a routine may wait 5 s in a send).
    unsigned watchdogMilliseconds = 15000;
    bool reportExits = true;          // ends of the processes shown created, from the process connector
};
// [kernel] of the machine settings: watch = "folder:<path>;mount:<path>;...", workers,
// watchdog_ms, exits (default 1).
EventSourceSettings eventSourceSettingsFromMachine();
// Starts watching: false with the reason when a source cannot be set up.
bool startProcessEvents(const EventSourceSettings& settings, std::string* error);
// Stops watching; execs still waiting for a worker are denied, unjudged.
void stopProcessEvents();
// Execs and program starts in the watched areas answered FAN_DENY without the routines' judgement
// (not judged in time, or still waiting when the sources stopped) since the sources last started.
uint64_t unjudgedDenials();

// ---- Pool accounting and failure injection ------------------------------------------------------

// Live allocations with the tag (0: all tags).
size_t poolLiveCount(ULONG tag = 0);
// After `skip` further successful allocations with `tag` (0: any tag), the next `count` fail.
void failPoolAllocations(ULONG tag, size_t skip, size_t count = 1);
void clearPoolFailures();
// A tag from its four characters in memory order: poolTag("TmHt").
constexpr ULONG poolTag(const char (&text)[5]) {
    return ULONG(uint8_t(text[0])) | ULONG(uint8_t(text[1])) << 8 | ULONG(uint8_t(text[2])) << 16 |
           ULONG(uint8_t(text[3])) << 24;
}

// ---- Executive resources -------------------------------------------------------------------------

// Threads waiting to own the resource exclusively now.
ULONG exclusiveWaitersOf(PERESOURCE Resource);

// ---- Debug output ------------------------------------------------------------------------------------

// Where DbgPrint's text goes (each call's text as it was formatted); null restores the default,
// standard error.
void setDebugOutput(std::function<void(const std::string&)> sink);
// The debug-print filter: while off, DbgPrint returns at once without formatting its text. On by
// default in a process that plays the host itself; the kernel host sets it from the machine's
// `[kernel] debug_print` setting (off unless set).
void setDebugPrintEnabled(bool enabled);
// DbgPrint's formatting, for tests of the formatter itself.
std::string formatDebugText(const char* format, ...);

// ---- Exported routines ----------------------------------------------------------------------------------

// Hides an exported routine from MmGetSystemRoutineAddress (true) or shows it again (false).
void hideSystemRoutine(const std::u16string& name, bool hidden);

// ---- Filters -------------------------------------------------------------------------------------------

// Filters registered now.
size_t registeredFilters();
// Unloads the filter the driver registered by calling its unload callback (which unregisters
// it). STATUS_FLT_FILTER_NOT_FOUND when the driver has none; STATUS_FLT_DO_NOT_DETACH when the
// filter cannot be unloaded; else the callback's status.
NTSTATUS unloadDriverFilter(PDRIVER_OBJECT driver, ULONG flags);

// ---- Handles ------------------------------------------------------------------------------------------------

// Kernel handles open now (files, sections, keys, processes).
size_t openKernelHandles();
// Views mapped now.
size_t mappedViews();
// Called right after ZwMapViewOfSection maps a view (tests change the file under it); null removes it.
void setViewMappedHook(std::function<void(PVOID base, SIZE_T size)> hook);

} // namespace platform::kernel
