// The part of the crash-dump writer that runs inside the signal handler: it lays a minidump of
// the current process into an open file using only system calls and memory prepared in advance.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>

#include "crashdump/MinidumpFormat.h"

namespace crashdump::detail {

struct Region {
    uint64_t start;
    uint64_t end;
    uint64_t offset;
    uint64_t inode;
    uint32_t device;
    uint32_t perms;      // kRead | kWrite | kExec | kPrivate
    uint32_t pathOffset; // into Scratch::paths; pathLength 0: anonymous
    uint32_t pathLength;
};
constexpr uint32_t kRead = 1, kWrite = 2, kExec = 4, kPrivate = 8;

struct Block {
    uint64_t start;
    uint64_t size;
};

struct ThreadSlot {
    int tid;
    bool hasRegisters; // sp and pc known
    uint64_t sp;
    uint64_t pc;
    int stackBlock;    // index into Scratch::blocks, or -1
};

// Working memory of one dump, mapped and touched when the handler is prepared. Tables that fill
// up drop what does not fit (the dump holds less, it is never corrupt).
// Sized for a service process (a few hundred mappings and threads) with room to spare: it stays
// resident for the process's whole life.
struct Scratch {
    static constexpr size_t kMaxRegions = 4096;
    static constexpr size_t kPathPool = 256 << 10;
    static constexpr size_t kMaxThreads = 4096;
    static constexpr size_t kMaxBlocks = 4096;
    static constexpr size_t kMaxRanges = 8192;
    static constexpr size_t kMaxHandles = 16384;
    static constexpr size_t kIoSize = 64 * 1024;
    static constexpr size_t kMaxUnits = 4096;

    Region regions[kMaxRegions];
    size_t regionCount;
    char paths[kPathPool];
    size_t pathUsed;
    ThreadSlot threads[kMaxThreads];
    size_t threadCount;
    Block blocks[kMaxBlocks]; // thread stacks, then indirectly referenced memory
    size_t blockCount;
    format::MemoryDescriptor64 ranges[kMaxRanges]; // private read-write memory
    size_t rangeCount;
    int handles[kMaxHandles];
    size_t handleCount;
    char io[kIoSize];
    char line[8192];
    uint16_t units[kMaxUnits + 1];
    uint64_t blockData[kMaxBlocks]; // file offsets of the blocks' data
    format::ContextAmd64 context;
    uint8_t zeros[4096];
};

// What the handler prepared before any crash.
struct PreparedSystem {
    format::SystemInfo info;
    uint16_t csdVersion[128];
    uint32_t csdUnits;
    uint64_t pageSize;
    // The drive table, so that module and file names come out as Windows paths.
    struct DriveRoot {
        char root[512]; // Linux folder, no trailing slash except for "/"
        size_t length;
        char letter;
    };
    DriveRoot drives[26];
    uint32_t driveCount;
};

struct DumpRequest {
    int fd;
    int signal;
    const siginfo_t* info;
    const ucontext_t* context;
    int threadId;
    int processId;
    uint32_t dumpType;
    uint64_t maxMemoryBytes;
    uint32_t exceptionCode;
    const PreparedSystem* system;
    Scratch* scratch;
    // Memory of the writer itself, left out of the dump.
    uint64_t excluded[2][2];
};

// Writes the dump; true when every part was written. Async-signal-safe.
bool writeMinidump(const DumpRequest& request);

// The Windows exception code that stands for a signal and its si_code.
uint32_t exceptionCodeFor(int signal, int code);

} // namespace crashdump::detail
