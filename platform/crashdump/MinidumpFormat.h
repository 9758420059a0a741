// The minidump container format: the structures the writer lays into a dump file, with the
// offsets and sizes the format fixes (little-endian, RVAs relative to the start of the file).
#pragma once

#include <cstddef>
#include <cstdint>

namespace crashdump::format {

constexpr uint32_t kSignature = 0x504d444du; // "MDMP"
constexpr uint32_t kVersion = 0xa793u;

// Stream types.
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint32_t kMemory64ListStream = 9;
constexpr uint32_t kHandleDataStream = 12;
constexpr uint32_t kMiscInfoStream = 15;

constexpr uint16_t kProcessorArchitectureAmd64 = 9;
constexpr uint32_t kMiscProcessId = 0x1;

// Context flags of an x64 thread context.
constexpr uint32_t kContextAmd64 = 0x00100000u;
constexpr uint32_t kContextControl = kContextAmd64 | 0x1u;
constexpr uint32_t kContextInteger = kContextAmd64 | 0x2u;
constexpr uint32_t kContextSegments = kContextAmd64 | 0x4u;
constexpr uint32_t kContextFloatingPoint = kContextAmd64 | 0x8u;

constexpr uint32_t kExceptionNoncontinuable = 0x1u;

#pragma pack(push, 4)

struct LocationDescriptor {
    uint32_t DataSize;
    uint32_t Rva;
};

struct MemoryDescriptor {
    uint64_t StartOfMemoryRange;
    LocationDescriptor Memory;
};

struct MemoryDescriptor64 {
    uint64_t StartOfMemoryRange;
    uint64_t DataSize;
};

struct Header {
    uint32_t Signature;
    uint32_t Version;
    uint32_t NumberOfStreams;
    uint32_t StreamDirectoryRva;
    uint32_t CheckSum;
    uint32_t TimeDateStamp;
    uint64_t Flags;
};

struct Directory {
    uint32_t StreamType;
    LocationDescriptor Location;
};

struct SystemInfo {
    uint16_t ProcessorArchitecture;
    uint16_t ProcessorLevel;
    uint16_t ProcessorRevision;
    uint8_t NumberOfProcessors;
    uint8_t ProductType;
    uint32_t MajorVersion;
    uint32_t MinorVersion;
    uint32_t BuildNumber;
    uint32_t PlatformId;
    uint32_t CSDVersionRva;
    uint16_t SuiteMask;
    uint16_t Reserved2;
    uint64_t ProcessorFeatures[2]; // the non-x86 form of the CPU information
    uint64_t CpuInformationTail;   // the x86 form of that union is 8 bytes longer
};

struct MiscInfo {
    uint32_t SizeOfInfo;
    uint32_t Flags1;
    uint32_t ProcessId;
    uint32_t ProcessCreateTime;
    uint32_t ProcessUserTime;
    uint32_t ProcessKernelTime;
};

struct ExceptionRecord {
    uint32_t ExceptionCode;
    uint32_t ExceptionFlags;
    uint64_t ExceptionRecord;
    uint64_t ExceptionAddress;
    uint32_t NumberParameters;
    uint32_t UnusedAlignment;
    uint64_t ExceptionInformation[15];
};

struct ExceptionStream {
    uint32_t ThreadId;
    uint32_t Alignment;
    ExceptionRecord Exception;
    LocationDescriptor ThreadContext;
};

struct Thread {
    uint32_t ThreadId;
    uint32_t SuspendCount;
    uint32_t PriorityClass;
    uint32_t Priority;
    uint64_t Teb;
    MemoryDescriptor Stack;
    LocationDescriptor ThreadContext;
};

struct FixedFileInfo {
    uint32_t Fields[13];
};

struct Module {
    uint64_t BaseOfImage;
    uint32_t SizeOfImage;
    uint32_t CheckSum;
    uint32_t TimeDateStamp;
    uint32_t ModuleNameRva;
    FixedFileInfo VersionInfo;
    LocationDescriptor CvRecord;
    LocationDescriptor MiscRecord;
    uint64_t Reserved0;
    uint64_t Reserved1;
};

struct HandleDataStream {
    uint32_t SizeOfHeader;
    uint32_t SizeOfDescriptor;
    uint32_t NumberOfDescriptors;
    uint32_t Reserved;
};

struct HandleDescriptor {
    uint64_t Handle;
    uint32_t TypeNameRva;
    uint32_t ObjectNameRva;
    uint32_t Attributes;
    uint32_t GrantedAccess;
    uint32_t HandleCount;
    uint32_t PointerCount;
};

struct Memory64List {
    uint64_t NumberOfMemoryRanges;
    uint64_t BaseRva;
};

#pragma pack(pop)

struct M128 {
    uint64_t Low;
    uint64_t High;
};

// The x64 thread context.
struct ContextAmd64 {
    uint64_t P1Home, P2Home, P3Home, P4Home, P5Home, P6Home;
    uint32_t ContextFlags;
    uint32_t MxCsr;
    uint16_t SegCs, SegDs, SegEs, SegFs, SegGs, SegSs;
    uint32_t EFlags;
    uint64_t Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
    uint64_t Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi;
    uint64_t R8, R9, R10, R11, R12, R13, R14, R15;
    uint64_t Rip;
    uint8_t FltSave[512]; // the FXSAVE image: x87, MXCSR, XMM0-15
    M128 VectorRegister[26];
    uint64_t VectorControl;
    uint64_t DebugControl;
    uint64_t LastBranchToRip;
    uint64_t LastBranchFromRip;
    uint64_t LastExceptionToRip;
    uint64_t LastExceptionFromRip;
};

static_assert(sizeof(Header) == 32);
static_assert(sizeof(Directory) == 12);
static_assert(sizeof(SystemInfo) == 56);
static_assert(sizeof(MiscInfo) == 24);
static_assert(sizeof(ExceptionRecord) == 152);
static_assert(sizeof(ExceptionStream) == 168);
static_assert(sizeof(Thread) == 48);
static_assert(sizeof(Module) == 108);
static_assert(sizeof(MemoryDescriptor) == 16);
static_assert(sizeof(MemoryDescriptor64) == 16);
static_assert(sizeof(HandleDataStream) == 16);
static_assert(sizeof(HandleDescriptor) == 32);
static_assert(sizeof(Memory64List) == 16);
static_assert(sizeof(ContextAmd64) == 1232);
static_assert(offsetof(ContextAmd64, ContextFlags) == 0x30);
static_assert(offsetof(ContextAmd64, MxCsr) == 0x34);
static_assert(offsetof(ContextAmd64, EFlags) == 0x44);
static_assert(offsetof(ContextAmd64, Rax) == 0x78);
static_assert(offsetof(ContextAmd64, Rsp) == 0x98);
static_assert(offsetof(ContextAmd64, Rip) == 0xf8);
static_assert(offsetof(ContextAmd64, FltSave) == 0x100);
static_assert(offsetof(ContextAmd64, VectorRegister) == 0x300);
static_assert(offsetof(ContextAmd64, VectorControl) == 0x4a0);

} // namespace crashdump::format
