// The NT kernel routines of the driver's side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/testsupport/PrivateFilesystem.h"
#include "platform/testsupport/TestRoot.h"
#include "host/kernel.h"
#include "nt/ntstrsafe.h"
#include "shared/RegistryStore.h"
#include "host/machine.h"
#include "host/text.h"

using namespace platform::kernel;

namespace {

// Turns a host path into the \Device\HarddiskVolumeN form the kernel routines take. The file tests
// expect drive_c to come out as HarddiskVolume1, in the on-disk case.
std::u16string ntPathOf(const std::string& linuxPath) { return platform::wideToUtf16(platform::toDevicePath(linuxPath)); }

// Bundles a counted name with object attributes that point at it. name.Buffer points into this
// object's own text and attributes points at name, so an NtName must stay where it was built: a
// copy would keep pointers aimed at the original.
struct NtName {
    explicit NtName(std::u16string text) : text(std::move(text)) {
        // Length and MaximumLength are both the byte count with no terminator counted. The
        // parameter shadows the member, hence this->.
        name.Buffer = this->text.data();
        name.Length = name.MaximumLength = static_cast<USHORT>(this->text.size() * 2);
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    }
    std::u16string text;
    UNICODE_STRING name;
    OBJECT_ATTRIBUTES attributes;
};

// Opens a kernel path for reading, with read and write sharing and synchronous I/O. The I/O status
// block is discarded and only the returned status counts.
NTSTATUS openForRead(const std::u16string& path, HANDLE* handle) {
    NtName name(path);
    IO_STATUS_BLOCK io{};
    return ZwOpenFile(handle, GENERIC_READ, &name.attributes, &io, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      FILE_SYNCHRONOUS_IO_NONALERT);
}

} // namespace

// ---- Lists ---------------------------------------------------------------------------------------

TEST(NtKernelLists, KeepOrderAndReportEmptiness) {
    // Inserting b and c at the tail and a at the head builds head, a, b, c. RemoveEntryList
    // returns FALSE because entries remain, and after the last two removals head links to itself,
    // which IsListEmpty reports.
    LIST_ENTRY head, a, b, c;
    InitializeListHead(&head);
    EXPECT_TRUE(IsListEmpty(&head));
    InsertTailList(&head, &b);
    InsertTailList(&head, &c);
    InsertHeadList(&head, &a);
    EXPECT_EQ(head.Flink, &a);
    EXPECT_EQ(a.Flink, &b);
    EXPECT_EQ(b.Flink, &c);
    EXPECT_EQ(head.Blink, &c);
    EXPECT_FALSE(RemoveEntryList(&b));
    EXPECT_EQ(RemoveHeadList(&head), &a);
    EXPECT_EQ(RemoveTailList(&head), &c);
    EXPECT_TRUE(IsListEmpty(&head));
}

TEST(NtKernelListsDeathTest, CorruptLinksEndTheProcess) {
    LIST_ENTRY head, a, b;
    InitializeListHead(&head);
    InsertTailList(&head, &a);
    InsertTailList(&head, &b);
    LIST_ENTRY stray;
    a.Flink = &stray; // a's successor no longer points back at a
    EXPECT_DEATH(RemoveEntryList(&a), "STOP: 0x00000139");
    EXPECT_DEATH(InsertHeadList(&a, &stray), "STOP: 0x00000139");
}

// ---- IRQL and critical regions --------------------------------------------------------------------

TEST(NtKernelIrql, RaiseAndLowerAreBookkept) {
    // Tests start at PASSIVE_LEVEL with APCs enabled. Raising to APC_LEVEL and entering a critical
    // region each disable APCs, and each is undone only by its counterpart.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_FALSE(KeAreApcsDisabled());
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_TRUE(KeAreApcsDisabled());
    KeLowerIrql(old);
    KeEnterCriticalRegion();
    EXPECT_TRUE(KeAreApcsDisabled());
    KeLeaveCriticalRegion();
    EXPECT_FALSE(KeAreApcsDisabled());
}

// Raising to a level below the current one and lowering to one above it are both stop 0xA. Leaving
// a critical region never entered is 0x1, and asking for paged pool at DISPATCH_LEVEL is 0xC2.
TEST(NtKernelIrqlDeathTest, BrokenRulesAreBugChecks) {
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            KeRaiseIrql(APC_LEVEL, &old);
        },
        "STOP: 0x0000000A");
    EXPECT_DEATH(KeLowerIrql(APC_LEVEL), "STOP: 0x0000000A");
    EXPECT_DEATH(KeLeaveCriticalRegion(), "STOP: 0x00000001");
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            ExAllocatePoolWithTag(PagedPool, 8, poolTag("Test"));
        },
        "STOP: 0x000000C2");
}

// ---- Executive resources ---------------------------------------------------------------------------

TEST(NtKernelResource, SharedHoldersCoexistAndExclusiveWaits) {
    ERESOURCE resource;
    ExInitializeResourceLite(&resource);
    // A shared acquire outside a critical region is a bug check (see the death test below), so
    // every thread here enters one before acquiring and leaves it after releasing.
    KeEnterCriticalRegion();
    ASSERT_TRUE(ExAcquireResourceSharedLite(&resource, TRUE));

    // Another thread gets it shared at once, but not exclusive while this thread holds it.
    std::async(std::launch::async, [&] {
        KeEnterCriticalRegion();
        EXPECT_TRUE(ExAcquireResourceSharedLite(&resource, FALSE));
        ExReleaseResourceLite(&resource);
        // While this test's thread still holds the resource shared, a non-waiting exclusive
        // request fails at once instead of blocking.
        EXPECT_FALSE(ExAcquireResourceExclusiveLite(&resource, FALSE));
        KeLeaveCriticalRegion();
    }).get();

    std::atomic<bool> acquired{false};
    auto writer = std::async(std::launch::async, [&] {
        KeEnterCriticalRegion();
        ExAcquireResourceExclusiveLite(&resource, TRUE);
        acquired = true;
        EXPECT_TRUE(ExIsResourceAcquiredExclusiveLite(&resource));
        ExReleaseResourceLite(&resource);
        KeLeaveCriticalRegion();
    });
    // The writer gets 50 ms to show it is still blocked behind the shared holder. Only the release
    // below lets it in.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(acquired);
    ExReleaseResourceLite(&resource);
    KeLeaveCriticalRegion();
    writer.get();
    EXPECT_TRUE(acquired);
    // Deleted only after the writer has released it, since deleting an owned resource is a bug
    // check.
    ExDeleteResourceLite(&resource);
}

// A writer waiting for a resource held shared goes before readers that come after it, so readers
// that keep taking it in turn cannot keep the writer out for ever; a thread that holds it shared
// takes it again at once (else it would wait for a writer that waits for it).
TEST(NtKernelResource, ConcurrentExclusiveWaiterGoesBeforeNewSharedHolders) {
    ERESOURCE resource;
    ExInitializeResourceLite(&resource);
    KeEnterCriticalRegion();
    ASSERT_TRUE(ExAcquireResourceSharedLite(&resource, TRUE));
    std::atomic<bool> owned{false};
    auto writer = std::async(std::launch::async, [&] {
        KeEnterCriticalRegion();
        ExAcquireResourceExclusiveLite(&resource, TRUE);
        owned = true;
        ExReleaseResourceLite(&resource);
        KeLeaveCriticalRegion();
    });
    while (exclusiveWaitersOf(&resource) == 0) std::this_thread::yield();

    // With a writer waiting, a new shared request from another thread fails without waiting. This
    // thread is already a shared holder, so its own second shared acquire succeeds at once. It
    // then holds the resource twice and must release twice.
    const bool newReader = std::async(std::launch::async, [&] {
        KeEnterCriticalRegion();
        const bool got = ExAcquireResourceSharedLite(&resource, FALSE);
        if (got) ExReleaseResourceLite(&resource);
        KeLeaveCriticalRegion();
        return got;
    }).get();
    EXPECT_FALSE(newReader);
    EXPECT_TRUE(ExAcquireResourceSharedLite(&resource, FALSE));
    EXPECT_FALSE(owned);
    ExReleaseResourceLite(&resource);
    // The second release matches the recursive acquire; only then does the shared count reach zero
    // and the waiting writer get the resource.
    ExReleaseResourceLite(&resource);
    KeLeaveCriticalRegion();
    writer.get();
    EXPECT_TRUE(owned);
    EXPECT_EQ(exclusiveWaitersOf(&resource), 0u);
    ExDeleteResourceLite(&resource);
}

// Three misuses each end with stop 0xE3: a shared acquire with normal APCs on, deleting a resource
// still owned exclusively, and releasing one never acquired.
TEST(NtKernelResourceDeathTest, MisuseIsABugCheck) {
    EXPECT_DEATH(
        {
            ERESOURCE r;
            ExInitializeResourceLite(&r);
            ExAcquireResourceSharedLite(&r, TRUE); // normal kernel APCs still on
        },
        "STOP: 0x000000E3");
    EXPECT_DEATH(
        {
            ERESOURCE r;
            ExInitializeResourceLite(&r);
            KeEnterCriticalRegion();
            ExAcquireResourceExclusiveLite(&r, TRUE);
            ExDeleteResourceLite(&r);
        },
        "STOP: 0x000000E3");
    EXPECT_DEATH(
        {
            ERESOURCE r;
            ExInitializeResourceLite(&r);
            ExReleaseResourceLite(&r);
        },
        "STOP: 0x000000E3");
}

// ---- Pool -----------------------------------------------------------------------------------------------

TEST(NtKernelPool, CountsPerTagAndInjectsFailures) {
    const ULONG a = poolTag("TsAa"), b = poolTag("TsBb");
    EXPECT_EQ(a, 0x61417354u); // "TsAa" read little-endian
    // Allocations are counted per tag, a zero-byte request included, and the first pointer is
    // expected to be 16-byte aligned.
    PVOID p1 = ExAllocatePoolWithTag(NonPagedPool, 10, a);
    PVOID p2 = ExAllocatePoolWithTag(PagedPool, 0, a);
    PVOID p3 = ExAllocatePoolWithTag(NonPagedPool, 100, b);
    ASSERT_TRUE(p1 && p2 && p3);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p1) % 16, 0u);
    EXPECT_EQ(poolLiveCount(a), 2u);
    EXPECT_EQ(poolLiveCount(b), 1u);

    failPoolAllocations(b, 1, 2); // one more success with b, then two failures, then successes
    // The injected schedule applies only to tag b. This allocation with tag a neither fails nor
    // uses up b's schedule.
    PVOID other = ExAllocatePoolWithTag(NonPagedPool, 8, a);
    EXPECT_NE(other, nullptr);
    PVOID q1 = ExAllocatePoolWithTag(NonPagedPool, 8, b);
    EXPECT_NE(q1, nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, b), nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, b), nullptr);
    PVOID q2 = ExAllocatePoolWithTag(NonPagedPool, 8, b);
    EXPECT_NE(q2, nullptr);
    // Cleared so that later allocations see no injected failures.
    clearPoolFailures();

    // Each block is freed with the tag it was allocated under. The matching frees bring both live
    // counts back to zero.
    for (PVOID p : {p1, p2, other}) ExFreePoolWithTag(p, a);
    for (PVOID p : {p3, q1, q2}) ExFreePoolWithTag(p, b);
    EXPECT_EQ(poolLiveCount(a), 0u);
    EXPECT_EQ(poolLiveCount(b), 0u);
}

// Freeing a block with a tag other than the one it was allocated with is stop 0xC2.
TEST(NtKernelPoolDeathTest, WrongTagIsABugCheck) {
    EXPECT_DEATH(ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 8, poolTag("TsAa")), poolTag("TsBb")),
                 "STOP: 0x000000C2");
}

// ---- Strings ---------------------------------------------------------------------------------------------

TEST(NtKernelStrings, BoundedCopiesCutAndReport) {
    // narrow holds three characters and a terminator, so "abc" fits exactly and "abcd" is cut to
    // "abc" with STATUS_BUFFER_OVERFLOW. A zero-byte destination is a parameter error.
    char narrow[4];
    EXPECT_EQ(RtlStringCbCopyA(narrow, sizeof narrow, "abc"), STATUS_SUCCESS);
    EXPECT_STREQ(narrow, "abc");
    EXPECT_EQ(RtlStringCbCopyA(narrow, sizeof narrow, "abcd"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(narrow, "abc");
    EXPECT_EQ(RtlStringCbCopyA(narrow, 0, "a"), STATUS_INVALID_PARAMETER);

    WCHAR wide[4];
    UNICODE_STRING source = RTL_CONSTANT_STRING(u"abc");
    EXPECT_EQ(RtlStringCbCopyUnicodeString(wide, sizeof wide, &source), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(wide), u"abc");
    // Six bytes hold three WCHARs, two characters and the terminator, so the copy is cut to "ab".
    EXPECT_EQ(RtlStringCbCopyUnicodeString(wide, 6, &source), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(wide), u"ab");

    WCHAR buffer[8];
    UNICODE_STRING s;
    // The buffer gives the counted string 16 bytes. "abc" takes 6 and "\Cfg" 8, which leaves room
    // for only one of "xy", so that append stops at 16 bytes with STATUS_BUFFER_OVERFLOW.
    // RtlAppendUnicodeToString then finds no room and reports STATUS_BUFFER_TOO_SMALL.
    RtlInitEmptyUnicodeString(&s, buffer, sizeof buffer);
    EXPECT_EQ(RtlUnicodeStringCopy(&s, &source), STATUS_SUCCESS);
    EXPECT_EQ(RtlUnicodeStringCatString(&s, u"\\Cfg"), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(s.Buffer, s.Length / 2), u"abc\\Cfg");
    EXPECT_EQ(RtlUnicodeStringCatString(&s, u"xy"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(s.Length, 16);
    EXPECT_EQ(RtlAppendUnicodeToString(&s, u"z"), STATUS_BUFFER_TOO_SMALL);

    UNICODE_STRING upper = RTL_CONSTANT_STRING(u"ABC");
    // Only the case-insensitive comparison matches abc with ABC.
    EXPECT_TRUE(RtlEqualUnicodeString(&source, &upper, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&source, &upper, FALSE));
}

// ---- Debug output --------------------------------------------------------------------------------------

TEST(NtKernelDbgPrint, FormatsTheKernelConversions) {
    // The accented characters in the path are expected to come out of %wZ as UTF-8 bytes.
    UNICODE_STRING path = RTL_CONSTANT_STRING(u"\\Device\\HarddiskVolume1\\\u00e9t\u00e9.exe");
    // An ANSI_STRING is counted, so Length 3 tells %Z how many bytes to print.
    ANSI_STRING ansi{3, 3, const_cast<char*>("abc")};
    struct Case {
        std::string got;
        std::string expected;
    } cases[] = {
        {formatDebugText("Image: %wZ\n", &path), "Image: \\Device\\HarddiskVolume1\\\xc3\xa9t\xc3\xa9.exe\n"},
        {formatDebugText("%Z|%s|%ws|%S", &ansi, "narrow", u"wide", u"W"), "abc|narrow|wide|W"},
        {formatDebugText("%08X%08x", 0xABCu, 0xdefu), "00000ABC00000def"},
        {formatDebugText("%d %i %u %lu", -5, 7, 4000000000u, 12ul), "-5 7 4000000000 12"},
        {formatDebugText("%p", reinterpret_cast<void*>(0x1234)), "0000000000001234"},
        {formatDebugText("%Ix %I64X", size_t(0xfedcba9876), 0x1122334455667788ull), "fedcba9876 1122334455667788"},
        {formatDebugText("[%-4d][%4d][%04d][%.2s]", 1, 2, -3, "xyz"), "[1   ][   2][-003][xy]"},
        {formatDebugText("100%% %x", 0x10), "100% 10"},
        {formatDebugText("%wZ", static_cast<UNICODE_STRING*>(nullptr)), "(null)"},
    };
    // Among the expected forms: %p is sixteen zero-padded hex digits with no prefix, %Ix takes a
    // pointer-sized value, %I64X a 64-bit one, and a null %wZ prints (null).
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);

    std::string captured;
    // DbgPrint output goes to the lambda. The sink is reset with nullptr before captured, which
    // the lambda refers to, goes out of scope.
    setDebugOutput([&](const std::string& text) { captured += text; });
    DbgPrint("status = 0x%x\n", 0xC0000034u);
    setDebugOutput(nullptr);
    EXPECT_EQ(captured, "status = 0xc0000034\n");
}

// ---- Routine lookup ------------------------------------------------------------------------------------

TEST(NtKernelRoutines, LookupByNameWithHiding) {
    // Lookup is by exact, case-sensitive name. A known routine resolves to its own address, while
    // a wrong-case spelling and an unknown name both give null. hideSystemRoutine makes a known
    // routine give null until it is unhidden.
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"ZwQueryInformationProcess");
    EXPECT_EQ(MmGetSystemRoutineAddress(&name), reinterpret_cast<PVOID>(&ZwQueryInformationProcess));
    hideSystemRoutine(u"ZwQueryInformationProcess", true);
    EXPECT_EQ(MmGetSystemRoutineAddress(&name), nullptr);
    hideSystemRoutine(u"ZwQueryInformationProcess", false);
    EXPECT_NE(MmGetSystemRoutineAddress(&name), nullptr);
    UNICODE_STRING unknown = RTL_CONSTANT_STRING(u"ZwNoSuchRoutine");
    UNICODE_STRING wrongCase = RTL_CONSTANT_STRING(u"zwqueryinformationprocess");
    EXPECT_EQ(MmGetSystemRoutineAddress(&unknown), nullptr);
    EXPECT_EQ(MmGetSystemRoutineAddress(&wrongCase), nullptr);
}

// ---- Structured guard -----------------------------------------------------------------------------------

namespace {

// Holds where to read and what was read. The volatile pointer keeps the compiler from dropping or
// moving the read, which is the access meant to fault.
struct GuardProbe {
    const volatile uint8_t* address;
    uint8_t value;
};

// Guarded body: reads one byte through the probe, which faults if the address is unreadable, and
// otherwise returns success.
NTSTATUS readOneByte(PVOID context) {
    auto* probe = static_cast<GuardProbe*>(context);
    probe->value = *probe->address;
    return STATUS_SUCCESS;
}

// Copy of the last record handleAll saw, checked after SehTryExcept returns.
EXCEPTION_RECORD lastRecord;
// Filter that records the exception and asks for the handler to run, so SehTryExcept returns the
// exception code as its status.
LONG handleAll(ULONG, PEXCEPTION_POINTERS pointers) {
    lastRecord = *pointers->ExceptionRecord;
    return EXCEPTION_EXECUTE_HANDLER;
}
// Filter that declines, so the search goes on to an enclosing guard or, if there is none, ends in
// a bug check.
LONG passOn(ULONG, PEXCEPTION_POINTERS) { return EXCEPTION_CONTINUE_SEARCH; }

// Nests one guard inside another. The inner filter declines, so the fault reaches the outer
// filter.
NTSTATUS innerGuardPassingOn(PVOID context) { return SehTryExcept(readOneByte, context, passOn); }

} // namespace

TEST(NtKernelGuard, FaultsBecomeExceptionStatuses) {
    // Reading offset 5 of a no-access page raises an access violation. Its record carries two
    // parameters: 0 for a read, and the faulting address.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* noAccess = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(noAccess, MAP_FAILED);
    GuardProbe probe{static_cast<const uint8_t*>(noAccess) + 5, 0};
    EXPECT_EQ(SehTryExcept(readOneByte, &probe, handleAll), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(lastRecord.NumberParameters, 2u);
    EXPECT_EQ(lastRecord.ExceptionInformation[0], 0u); // a read
    EXPECT_EQ(lastRecord.ExceptionInformation[1], reinterpret_cast<ULONG_PTR>(probe.address));
    EXPECT_NE(lastRecord.ExceptionAddress, nullptr);

    // An inner guard whose filter passes the exception on: the outer one handles it.
    EXPECT_EQ(SehTryExcept(innerGuardPassingOn, &probe, handleAll), STATUS_ACCESS_VIOLATION);

    // Pages of a mapped file that was cut short: an in-page error with the underlying status.
    char path[] = "/tmp/ntkernel-guard-XXXXXX";
    // A three-page shared mapping is made of a file that is then truncated to nothing. The mapping
    // stays, but its third page has no file data behind it, which the guard reports as an in-page
    // error.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(3 * page)), 0);
    void* view = mmap(nullptr, 3 * page, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(view, MAP_FAILED);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    GuardProbe mapped{static_cast<const uint8_t*>(view) + 2 * page, 0};
    EXPECT_EQ(SehTryExcept(readOneByte, &mapped, handleAll), STATUS_IN_PAGE_ERROR);
    EXPECT_EQ(lastRecord.NumberParameters, 3u);
    EXPECT_EQ(static_cast<NTSTATUS>(lastRecord.ExceptionInformation[2]), STATUS_END_OF_FILE);

    // Without a fault the body's own status comes back, and guards can be used again.
    static const uint8_t readable = 42;
    // A readable static byte: the body's own STATUS_SUCCESS comes back and the value read is 42.
    GuardProbe fine{&readable, 0};
    EXPECT_EQ(SehTryExcept(readOneByte, &fine, handleAll), STATUS_SUCCESS);
    EXPECT_EQ(fine.value, 42);
    EXPECT_EQ(SehTryExcept(readOneByte, &probe, handleAll), STATUS_ACCESS_VIOLATION);

    munmap(view, 3 * page);
    munmap(noAccess, page);
    close(fd);
    unlink(path);
}

TEST(NtKernelGuardDeathTest, UnhandledExceptionIsABugCheck) {
    // The only filter declines, so nothing handles the fault and the process stops with 0x1E.
    auto* noAccess = static_cast<const uint8_t*>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    GuardProbe probe{noAccess, 0};
    EXPECT_DEATH(SehTryExcept(readOneByte, &probe, passOn), "STOP: 0x0000001E");
    munmap(const_cast<uint8_t*>(noAccess), 4096);
}

// ---- Files, sections and views -------------------------------------------------------------------------

TEST(NtKernelFiles, OpenQueryMapAndRelease) {
    // TestRoot supplies the drive_c tree the kernel paths resolve into. handlesBefore lets the end
    // of the test check that every handle opened here was closed.
    testsupport::TestRoot root;
    const std::string content = "hello, section";
    const std::string file = root.writeFile("drive_c/data/file.bin", content);
    root.writeFile("drive_c/data/empty.bin", "");
    const size_t handlesBefore = openKernelHandles();

    HANDLE h = nullptr;
    // The name says DATA while the folder is data, so the open is case-insensitive. ntPathOf gives
    // back the on-disk case.
    ASSERT_EQ(openForRead(u"\\Device\\HarddiskVolume1\\DATA\\file.bin", &h), STATUS_SUCCESS);
    EXPECT_EQ(ntPathOf(file), u"\\Device\\HarddiskVolume1\\data\\file.bin");

    IO_STATUS_BLOCK io{};
    FILE_STANDARD_INFORMATION standard{};
    ASSERT_EQ(ZwQueryInformationFile(h, &io, &standard, sizeof standard, FileStandardInformation), STATUS_SUCCESS);
    EXPECT_EQ(standard.EndOfFile.QuadPart, static_cast<LONGLONG>(content.size()));
    EXPECT_FALSE(standard.Directory);
    FILE_INTERNAL_INFORMATION internal{};
    // Four bytes are too few for FILE_INTERNAL_INFORMATION, whose IndexNumber is 64 bits, so that
    // query reports a length mismatch and the full-size one succeeds.
    EXPECT_EQ(ZwQueryInformationFile(h, &io, &internal, 4, FileInternalInformation), STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(ZwQueryInformationFile(h, &io, &internal, sizeof internal, FileInternalInformation), STATUS_SUCCESS);
    EXPECT_NE(internal.IndexNumber.QuadPart, 0);

    HANDLE section = nullptr;
    // A read-only section of a read-only handle is allowed; asking for PAGE_READWRITE on the same
    // handle is refused.
    ASSERT_EQ(ZwCreateSection(&section, SECTION_MAP_READ, nullptr, nullptr, PAGE_READONLY, SEC_COMMIT, h), STATUS_SUCCESS);
    HANDLE writableSection = nullptr;
    EXPECT_EQ(ZwCreateSection(&writableSection, SECTION_MAP_READ, nullptr, nullptr, PAGE_READWRITE, SEC_COMMIT, h),
              STATUS_ACCESS_DENIED);
    PVOID base = nullptr;
    SIZE_T size = content.size();
    // The requested size is the 14-byte content length. On return, size is rounded up to whole
    // pages.
    ASSERT_EQ(ZwMapViewOfSection(section, ZwCurrentProcess(), &base, 0, 0, nullptr, &size, ViewUnmap, 0, PAGE_READONLY),
              STATUS_SUCCESS);
    EXPECT_EQ(size % 4096, 0u);
    EXPECT_EQ(std::string(static_cast<const char*>(base), content.size()), content);
    EXPECT_EQ(mappedViews(), 1u);
    // A megabyte is far past the file's end, so this second view is refused.
    SIZE_T tooBig = 1 << 20;
    PVOID other = nullptr;
    EXPECT_EQ(ZwMapViewOfSection(section, ZwCurrentProcess(), &other, 0, 0, nullptr, &tooBig, ViewUnmap, 0, PAGE_READONLY),
              STATUS_INVALID_VIEW_SIZE);
    EXPECT_EQ(ZwClose(section), STATUS_SUCCESS);
    EXPECT_EQ(std::string(static_cast<const char*>(base), 5), "hello"); // the view outlives the section handle
    EXPECT_EQ(ZwUnmapViewOfSection(ZwCurrentProcess(), base), STATUS_SUCCESS);
    // A view can be unmapped only once; the second attempt finds nothing at base. The second
    // ZwClose likewise finds the handle gone.
    EXPECT_EQ(ZwUnmapViewOfSection(ZwCurrentProcess(), base), STATUS_NOT_MAPPED_VIEW);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);

    HANDLE empty = nullptr;
    ASSERT_EQ(openForRead(u"\\Device\\HarddiskVolume1\\data\\empty.bin", &empty), STATUS_SUCCESS);
    // A zero-length file opens, but no section can be made of it.
    EXPECT_EQ(ZwCreateSection(&section, SECTION_MAP_READ, nullptr, nullptr, PAGE_READONLY, SEC_COMMIT, empty),
              STATUS_MAPPED_FILE_SIZE_ZERO);
    EXPECT_EQ(ZwClose(empty), STATUS_SUCCESS);
    // The handle count is back to its starting value and no views remain, so nothing opened here
    // is still held.
    EXPECT_EQ(openKernelHandles(), handlesBefore);
    EXPECT_EQ(mappedViews(), 0u);
}

namespace {
// What a notify routine found when it opened the image of the creation it was told of.
struct ImageOpen {
    // Starts as a failure, so a routine that never reached the open leaves a status the test
    // rejects.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    LONGLONG fileId = 0;
};
ImageOpen imageOpened;

// Notify routine that acts on creations only. It opens the process by id, asks for its image name,
// opens that name as a file and records the file's index number.
void openingRoutine(HANDLE, HANDLE pid, BOOLEAN create) {
    if (!create) return;
    imageOpened = ImageOpen{};
    CLIENT_ID id{pid, nullptr};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE process = nullptr;
    if (ZwOpenProcess(&process, GENERIC_ALL, &attributes, &id) != STATUS_SUCCESS) return;
    // Aligned so that the UNICODE_STRING at the start of the reply can be read in place.
    alignas(UNICODE_STRING) uint8_t buffer[1024];
    ULONG length = 0;
    if (ZwQueryInformationProcess(process, ProcessImageFileName, buffer, sizeof buffer, &length) == STATUS_SUCCESS) {
        const auto* image = reinterpret_cast<UNICODE_STRING*>(buffer);
        HANDLE file = nullptr;
        imageOpened.status = openForRead(std::u16string(image->Buffer, image->Length / 2), &file);
        if (file) {
            IO_STATUS_BLOCK io{};
            FILE_INTERNAL_INFORMATION internal{};
            ZwQueryInformationFile(file, &io, &internal, sizeof internal, FileInternalInformation);
            imageOpened.fileId = internal.IndexNumber.QuadPart;
            ZwClose(file);
        }
    }
    ZwClose(process);
}
} // namespace

// During a creation the image is read from the exec's own file, even where its name leads through
// the drive table to another file or to none.
TEST(NtKernelFiles, TheImageOfACreationIsOpenedFromTheExecsFile) {
    testsupport::TestRoot root;
    ASSERT_TRUE(platform::writeSetting("drives", "Z", "")); // no drive for what lies outside C:
    root.writeFile("drive_c/bin/prog", "a decoy");
    struct Case {
        const char* what;
        std::string file;
    };
    // The first file's name ends in a dot and sits beside a decoy without the dot. The second file
    // lies outside drive_c, where the empty Z setting leaves no drive.
    const Case cases[] = {
        {"a name that the drive table turns into another file's", root.writeFile("drive_c/bin/prog.", "the image")},
        {"a file on no drive", root.writeFile("elsewhere/prog", "the image")},
    };
    ASSERT_EQ(PsSetCreateProcessNotifyRoutine(openingRoutine, FALSE), STATUS_SUCCESS);
    uint32_t pid = 4245000;
    // Each case passes the exec's own descriptor as imageFd and compares the index of the file the
    // routine opened with that descriptor's inode. A match shows the image came from the exec's
    // file, not from wherever its name leads. Each creation is followed by its exit notification.
    for (const Case& c : cases) {
        const int fd = open(c.file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << c.what;
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        ProcessCreation creation;
        creation.processId = ++pid;
        creation.parentProcessId = 1;
        creation.imagePath = ntPathOf(c.file);
        creation.imageFd = fd;
        notifyProcessCreated(creation, true);
        notifyProcessExited(pid, 1);
        close(fd);
        EXPECT_EQ(imageOpened.status, STATUS_SUCCESS) << c.what;
        EXPECT_EQ(imageOpened.fileId, static_cast<LONGLONG>(st.st_ino)) << c.what;
    }
    EXPECT_EQ(PsSetCreateProcessNotifyRoutine(openingRoutine, TRUE), STATUS_SUCCESS);
}

// Views read one after another: each shows its own file's bytes and zeros to the end of its last
// page, never what an earlier, longer view held.
TEST(NtKernelFiles, SuccessiveViewsShowOnlyTheirOwnBytes) {
    // With 4096-byte pages, the 10000-byte file maps as three pages (12288 bytes, the last 2288
    // zero) and the 5-byte file as one page (4091 zeros). Alternating them over three rounds
    // checks that the short view never shows bytes the long one left.
    testsupport::TestRoot root;
    const std::string longer(10000, 'L');
    root.writeFile("drive_c/data/long.bin", longer);
    root.writeFile("drive_c/data/short.bin", "short");
    // Maps a whole view of one file and returns a copy of its bytes. It unmaps and closes before
    // returning, so only one view is live at a time.
    auto view = [](const char16_t* path, size_t length) {
        HANDLE file = nullptr, section = nullptr;
        EXPECT_EQ(openForRead(path, &file), STATUS_SUCCESS);
        EXPECT_EQ(ZwCreateSection(&section, SECTION_MAP_READ, nullptr, nullptr, PAGE_READONLY, SEC_COMMIT, file),
                  STATUS_SUCCESS);
        PVOID base = nullptr;
        SIZE_T size = length;
        EXPECT_EQ(ZwMapViewOfSection(section, ZwCurrentProcess(), &base, 0, 0, nullptr, &size, ViewUnmap, 0, PAGE_READONLY),
                  STATUS_SUCCESS);
        std::string bytes(static_cast<const char*>(base), size);
        EXPECT_EQ(ZwUnmapViewOfSection(ZwCurrentProcess(), base), STATUS_SUCCESS);
        ZwClose(section);
        ZwClose(file);
        return bytes;
    };
    for (int round = 0; round < 3; ++round) {
        const std::string first = view(u"\\Device\\HarddiskVolume1\\data\\long.bin", longer.size());
        ASSERT_EQ(first.size(), 12288u);
        EXPECT_EQ(first.substr(0, longer.size()), longer);
        EXPECT_EQ(first.substr(longer.size()), std::string(12288 - longer.size(), '\0'));
        const std::string second = view(u"\\Device\\HarddiskVolume1\\data\\short.bin", 5);
        ASSERT_EQ(second.size(), 4096u);
        EXPECT_EQ(second, "short" + std::string(4091, '\0'));
    }
    EXPECT_EQ(mappedViews(), 0u);
}

namespace {

// A file of `size` bytes, each a function of its offset, so that a misplaced chunk shows.
std::string patternedContent(size_t size, uint8_t salt) {
    std::string content(size, '\0');
    // The i / 4096 term matters: i * 131 alone repeats every 256 bytes and a page is a multiple of
    // 256, so without it a chunk shifted by whole pages would match. The salt makes each file's
    // bytes differ from the others'.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + i / 4096 + salt) & 0xFF);
    return content;
}

// Releases the view, then the section, then the file when it leaves scope, even when an ASSERT
// returns early. base is set only by a successful map, so a failed map is not unmapped.
struct SectionView {
    HANDLE file = nullptr;
    HANDLE section = nullptr;
    PVOID base = nullptr;
    SIZE_T size = 0;
    ~SectionView() {
        if (base) {
            EXPECT_EQ(ZwUnmapViewOfSection(ZwCurrentProcess(), base), STATUS_SUCCESS);
        }
        if (section) ZwClose(section);
        if (file) ZwClose(file);
    }
};

} // namespace

// Read-only views of every size, past the buffers that hold small views, past the largest view
// that is read into a buffer, and one after another in either order: each shows its file's bytes
// and zeros to the end of its last page.
TEST(NtKernelFiles, ViewsOfEverySizeShowTheirFile) {
    testsupport::TestRoot root;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    struct Case {
        const char* what;
        size_t size;
    };
    // The odd tails leave the last page partly filled, so every case also checks the zero fill
    // after the content.
    const Case cases[] = {
        {"a small view", 100 * 1024 + 7},
        {"one page past the small views", 512 * 1024 + 1},
        {"a large view", 3 * 1024 * 1024 + 123},
        {"a shorter large view after it", 2 * 1024 * 1024 + 5},
        {"the largest read into a buffer", 32 * 1024 * 1024},
        {"a view past that, mapped", 32 * 1024 * 1024 + 4097},
        {"a large view after a mapped one", 3 * 1024 * 1024 + 123},
    };
    uint8_t salt = 0;
    for (const Case& c : cases) {
        const std::string content = patternedContent(c.size, ++salt);
        const std::string name = "drive_c/data/view" + std::to_string(salt) + ".bin";
        const std::string path = root.writeFile(name, content);
        SectionView v;
        ASSERT_EQ(openForRead(ntPathOf(path), &v.file), STATUS_SUCCESS) << c.what;
        ASSERT_EQ(ZwCreateSection(&v.section, SECTION_MAP_READ, nullptr, nullptr, PAGE_READONLY, SEC_COMMIT, v.file),
                  STATUS_SUCCESS);
        v.size = c.size;
        ASSERT_EQ(ZwMapViewOfSection(v.section, ZwCurrentProcess(), &v.base, 0, 0, nullptr, &v.size, ViewUnmap, 0,
                                     PAGE_READONLY),
                  STATUS_SUCCESS)
            << c.what;
        // Worked example with 4096-byte pages: 102407 bytes round up to 26 pages, or 106496 bytes.
        ASSERT_EQ(v.size, (c.size + page - 1) / page * page) << c.what;
        const char* bytes = static_cast<const char*>(v.base);
        EXPECT_TRUE(memcmp(bytes, content.data(), c.size) == 0) << c.what;
        EXPECT_EQ(std::string(bytes + c.size, v.size - c.size), std::string(v.size - c.size, '\0')) << c.what;
        // The previous case's SectionView has already released its view, so exactly one view is
        // live.
        EXPECT_EQ(mappedViews(), 1u) << c.what;
        std::filesystem::remove(path);
    }
    EXPECT_EQ(mappedViews(), 0u);
}

// A file that holds fewer bytes than the view (cut short after its section was made): the bytes it
// has are shown, and reading past its end raises an in-page error, whatever the view's size.
TEST(NtKernelFiles, ViewsOfAFileShorterThanTheViewFaultPastItsEnd) {
    testsupport::TestRoot root;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // After the section exists, the file is cut to half its size plus ten, so the view is larger
    // than the file.
    for (const size_t size : {size_t(64 * 1024), size_t(4 * 1024 * 1024)}) {
        const std::string content = patternedContent(size, 9);
        const std::string path = root.writeFile("drive_c/data/short.bin", content);
        SectionView v;
        ASSERT_EQ(openForRead(ntPathOf(path), &v.file), STATUS_SUCCESS);
        ASSERT_EQ(ZwCreateSection(&v.section, SECTION_MAP_READ, nullptr, nullptr, PAGE_READONLY, SEC_COMMIT, v.file),
                  STATUS_SUCCESS);
        // Worked example for 64 KiB with 4096-byte pages: kept is 32778, whose page ends at 36864.
        // The byte at 32778 reads as zero, while offset 36864 and the last byte, 65535, raise
        // in-page errors.
        const size_t kept = size / 2 + 10;
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(kept)), 0);
        v.size = size;
        ASSERT_EQ(ZwMapViewOfSection(v.section, ZwCurrentProcess(), &v.base, 0, 0, nullptr, &v.size, ViewUnmap, 0,
                                     PAGE_READONLY),
                  STATUS_SUCCESS)
            << size;
        const auto* bytes = static_cast<const uint8_t*>(v.base);
        EXPECT_TRUE(memcmp(bytes, content.data(), kept) == 0) << size;
        // Seeded with 0xFF so that reading a zero is visible.
        GuardProbe inLastPage{bytes + kept, 0xFF};
        EXPECT_EQ(SehTryExcept(readOneByte, &inLastPage, handleAll), STATUS_SUCCESS) << size;
        EXPECT_EQ(inLastPage.value, 0) << size; // the rest of the file's last page reads as zeros
        GuardProbe pastTheEnd{bytes + (kept + page - 1) / page * page, 0};
        EXPECT_EQ(SehTryExcept(readOneByte, &pastTheEnd, handleAll), STATUS_IN_PAGE_ERROR) << size;
        GuardProbe lastByte{bytes + size - 1, 0};
        EXPECT_EQ(SehTryExcept(readOneByte, &lastByte, handleAll), STATUS_IN_PAGE_ERROR) << size;
    }
    EXPECT_EQ(mappedViews(), 0u);
}

// A missing file in an existing folder and a missing folder give different statuses. An unknown
// volume counts as a missing path, and a name that does not start at the root is a syntax error.
TEST(NtKernelFiles, OpenFailuresCarryTheirStatus) {
    testsupport::TestRoot root;
    root.writeFile("drive_c/data/file.bin", "x");
    struct Case {
        std::u16string path;
        NTSTATUS expected;
    } cases[] = {
        {u"\\Device\\HarddiskVolume1\\data\\missing.bin", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\Device\\HarddiskVolume1\\nofolder\\file.bin", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\Device\\HarddiskVolume9\\file.bin", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"relative\\file.bin", STATUS_OBJECT_PATH_SYNTAX_BAD},
    };
    for (const Case& c : cases) {
        // Seeded non-null so the check below proves that a failed open clears the handle.
        HANDLE h = reinterpret_cast<HANDLE>(1);
        EXPECT_EQ(openForRead(c.path, &h), c.expected) << platform::utf16ToWide(c.path).size();
        EXPECT_EQ(h, nullptr);
    }
    // A directory opens, but no section can be made of it.
    HANDLE dir = nullptr;
    ASSERT_EQ(openForRead(u"\\Device\\HarddiskVolume1\\data", &dir), STATUS_SUCCESS);
    HANDLE section = nullptr;
    EXPECT_EQ(ZwCreateSection(&section, SECTION_MAP_READ, nullptr, nullptr, PAGE_READONLY, SEC_COMMIT, dir),
              STATUS_INVALID_FILE_FOR_SECTION);
    ZwClose(dir);
}

// ---- Registry keys ------------------------------------------------------------------------------------------

// A stamp is given only while the host follows the file's filesystem and no writer has the file
// open, and every write changes it, even one that leaves the size, the times and the bytes as
// they were.
TEST(NtKernelFiles, ContentStampsFollowEveryModification) {
    // PrivateFilesystem gives the watched folder a filesystem of its own, while elsewhere.bin
    // stays on one that is not followed.
    SKIP_UNLESS_ROOT("fanotify filesystem marks need root");
    testsupport::TestRoot root;
    testsupport::PrivateFilesystem filesystem(root.driveC() + "/fs");
    const std::string watched = filesystem.path() + "/watched";
    std::filesystem::create_directories(watched);
    const std::string content = "unchanged bytes";
    const std::string file = root.writeFile("drive_c/fs/watched/file.bin", content);
    const std::string elsewhere = root.writeFile("drive_c/elsewhere.bin", content);

    auto stampOf = [](const std::string& path, FILE_CONTENT_STAMP* stamp) {
        HANDLE h = nullptr;
        NTSTATUS status = openForRead(ntPathOf(path), &h);
        if (NT_SUCCESS(status)) status = QueryFileContentStamp(h, stamp);
        if (h) ZwClose(h);
        return status;
    };
    auto same = [](const FILE_CONTENT_STAMP& a, const FILE_CONTENT_STAMP& b) { return memcmp(&a, &b, sizeof a) == 0; };
    FILE_CONTENT_STAMP first{}, second{};
    // Before startProcessEvents no filesystem is followed, so even this file has no stamp.
    EXPECT_EQ(stampOf(file, &first), STATUS_NOT_SUPPORTED); // no host follows it

    EventSourceSettings settings;
    settings.folders = {watched};
    settings.workers = 1;
    settings.reportExits = false;
    std::string error;
    ASSERT_TRUE(startProcessEvents(settings, &error)) << error;
    ASSERT_EQ(stampOf(file, &first), STATUS_SUCCESS);
    EXPECT_EQ(first.EndOfFile, static_cast<LONGLONG>(content.size()));
    ASSERT_EQ(stampOf(file, &second), STATUS_SUCCESS);
    // Two stamps with nothing written in between are byte-for-byte equal.
    EXPECT_TRUE(same(first, second));
    EXPECT_EQ(stampOf(elsewhere, &second), STATUS_NOT_SUPPORTED); // a filesystem not followed

    // The same bytes written again, the times put back: the stamp changes all the same.
    struct stat before;
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    // The same bytes are written again and the access and modification times put back afterwards,
    // so size, times and content all match the first stamp.
    int writer = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(pwrite(writer, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
    // While a writer has it open, it may change through a mapping that reports nothing.
    EXPECT_EQ(stampOf(file, &second), STATUS_SHARING_VIOLATION);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(futimens(writer, times), 0);
    close(writer);
    ASSERT_EQ(stampOf(file, &second), STATUS_SUCCESS);
    EXPECT_EQ(second.LastWriteTime, first.LastWriteTime);
    // Only the modification count tells the two stamps apart.
    EXPECT_NE(second.Modifications, first.Modifications);
    EXPECT_FALSE(same(first, second));
    // A truncation to the same size counts as well.
    ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(content.size())), 0);
    ASSERT_EQ(stampOf(file, &first), STATUS_SUCCESS);
    EXPECT_NE(first.Modifications, second.Modifications);

    // Once the events stop, the file is no longer followed and stamps are refused again.
    stopProcessEvents();
    EXPECT_EQ(stampOf(file, &first), STATUS_NOT_SUPPORTED);
}

// A stamp is vouched for by a lease the host holds on the file: a writer who opens the file is
// heard at once and goes on (it does not wait for the kernel to take the lease away, 45 s), and no
// stamp given before the writer came, even one asked again of a handle open all along, is given
// after it; nor does that handle tell the file's size as it was.
TEST(NtKernelFiles, AStampHoldsUntilAWriterComesWhoGoesOnAtOnce) {
    SKIP_UNLESS_ROOT("fanotify filesystem marks need root");
    testsupport::TestRoot root;
    testsupport::PrivateFilesystem filesystem(root.driveC() + "/fs");
    const std::string watched = filesystem.path() + "/watched";
    std::filesystem::create_directories(watched);
    const std::string file = root.writeFile("drive_c/fs/watched/held.bin", "the content");
    EventSourceSettings settings;
    settings.folders = {watched};
    settings.workers = 1;
    settings.reportExits = false;
    std::string error;
    ASSERT_TRUE(startProcessEvents(settings, &error)) << error;

    // held stays open across both writes, and each stamp is asked of this same handle.
    HANDLE held = nullptr;
    ASSERT_EQ(openForRead(ntPathOf(file), &held), STATUS_SUCCESS);
    FILE_CONTENT_STAMP before{}, again{}, after{};
    ASSERT_EQ(QueryFileContentStamp(held, &before), STATUS_SUCCESS);
    ASSERT_EQ(QueryFileContentStamp(held, &again), STATUS_SUCCESS);
    EXPECT_EQ(memcmp(&before, &again, sizeof before), 0);
    for (const auto& write : std::vector<std::function<bool()>>{
             [&] { // an open for writing, which writes nothing
                 const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
                 return fd >= 0 && close(fd) == 0;
             },
             [&] { return truncate(file.c_str(), 4) == 0; }, // a truncation by name
         }) {
        // On a thread of its own, so that a writer left waiting shows as a time-out here.
        auto written = std::async(std::launch::async, write);
        // Ten seconds is well under the 45 s lease break, so a ready result means the writer did
        // not wait for it.
        ASSERT_EQ(written.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the writer waits";
        EXPECT_TRUE(written.get());
        // What the handle tells of the file is what it is now, not what it was under the old lease.
        FILE_STANDARD_INFORMATION standard{};
        IO_STATUS_BLOCK io{};
        ASSERT_EQ(ZwQueryInformationFile(held, &io, &standard, sizeof standard, FileStandardInformation), STATUS_SUCCESS);
        EXPECT_EQ(standard.EndOfFile.QuadPart, static_cast<LONGLONG>(std::filesystem::file_size(file)));
        ASSERT_EQ(QueryFileContentStamp(held, &after), STATUS_SUCCESS);
        EXPECT_NE(after.Modifications, before.Modifications);
        EXPECT_EQ(after.EndOfFile, standard.EndOfFile.QuadPart);
        // Carried forward so the truncation is compared with the stamp taken after the empty open.
        before = after;
    }
    ZwClose(held);
    stopProcessEvents();
}

// Refusals that need no followed filesystem: no stamp to fill (before the handle is looked at), a
// handle that is none, a folder.
TEST(NtKernelFiles, ContentStampRefusals) {
    testsupport::TestRoot root;
    root.writeFile("drive_c/data/file.bin", "x");
    HANDLE dir = nullptr;
    ASSERT_EQ(openForRead(u"\\Device\\HarddiskVolume1\\data", &dir), STATUS_SUCCESS);
    FILE_CONTENT_STAMP stamp{};
    // A null stamp is refused even with a valid handle, so that check comes before the handle is
    // examined.
    EXPECT_EQ(QueryFileContentStamp(dir, nullptr), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(QueryFileContentStamp(nullptr, &stamp), STATUS_INVALID_HANDLE);
    EXPECT_EQ(QueryFileContentStamp(dir, &stamp), STATUS_NOT_SUPPORTED);
    ZwClose(dir);
}

TEST(NtKernelRegistry, OpenKeyByItsKernelName) {
    testsupport::TestRoot root;
    std::shared_ptr<platform::RegistryKey> created;
    // The key is created by its kernel name; a zero result is the success the test requires.
    ASSERT_EQ(platform::createRegistryKey(L"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Svc\\Config", created), 0u);
    struct Case {
        std::u16string name;
        NTSTATUS expected;
    } cases[] = {
        {u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Svc\\Config", STATUS_SUCCESS},
        {u"\\Registry\\Machine\\system\\currentcontrolset\\services\\SVC\\config", STATUS_SUCCESS},
        {u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Other\\Config", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"REGISTRY\\MACHINE", STATUS_OBJECT_PATH_SYNTAX_BAD},
    };
    // Names match case-insensitively. A missing key gives name-not-found, and a name without the
    // leading backslash is a syntax error. A handle comes back only on success.
    for (const Case& c : cases) {
        NtName name(c.name);
        HANDLE key = nullptr;
        EXPECT_EQ(ZwOpenKey(&key, KEY_READ, &name.attributes), c.expected);
        EXPECT_EQ(key != nullptr, c.expected == STATUS_SUCCESS);
        if (key) {
            EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
        }
    }
}

// ---- Processes and notify routines ------------------------------------------------------------------------

namespace {

// Shared between the routine, which runs on the notifying thread, and the test. Every access goes
// through lock. terminateNext tells the routine to end the next created process.
struct RoutineLog {
    std::mutex lock;
    std::vector<std::string> events;
    bool terminateNext = false;
    std::u16string lastImage;
};
RoutineLog routineLog;

// Logs "create" or "exit" with the process and parent ids. On a creation it reads the image name
// in two queries: a null, zero-size one for the needed length, then one with a buffer of that
// length.
void recordingRoutine(HANDLE parent, HANDLE pid, BOOLEAN create) {
    const auto p = static_cast<unsigned>(reinterpret_cast<uintptr_t>(pid));
    const auto pp = static_cast<unsigned>(reinterpret_cast<uintptr_t>(parent));
    std::string line = (create ? "create " : "exit ") + std::to_string(p) + " " + std::to_string(pp);
    if (create) {
        CLIENT_ID id{pid, nullptr};
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE process = nullptr;
        if (ZwOpenProcess(&process, GENERIC_ALL, &attributes, &id) == STATUS_SUCCESS) {
            ULONG needed = 0;
            NTSTATUS probe = ZwQueryInformationProcess(process, ProcessImageFileName, nullptr, 0, &needed);
            std::vector<uint8_t> buffer(needed);
            if (probe == STATUS_INFO_LENGTH_MISMATCH &&
                ZwQueryInformationProcess(process, ProcessImageFileName, buffer.data(), needed, &needed) == STATUS_SUCCESS) {
                auto* s = reinterpret_cast<UNICODE_STRING*>(buffer.data());
                std::lock_guard<std::mutex> guard(routineLog.lock);
                routineLog.lastImage.assign(s->Buffer, s->Length / 2);
                // The reply is the UNICODE_STRING header followed by the text and a two-byte
                // terminator. For a 20-unit path, needed is sizeof(UNICODE_STRING) + 40 + 2.
                EXPECT_EQ(needed, sizeof(UNICODE_STRING) + s->Length + 2);
            }
            // The flag is copied under the lock, and the lock is released before
            // ZwTerminateProcess, so that call runs without the log locked.
            bool terminate;
            {
                std::lock_guard<std::mutex> guard(routineLog.lock);
                terminate = routineLog.terminateNext;
            }
            if (terminate) {
                // The status passed here is the one the test expects back in outcome.exitStatus.
                EXPECT_EQ(ZwTerminateProcess(process, STATUS_ACCESS_DENIED), STATUS_SUCCESS);
            }
            ZwClose(process);
        }
    }
    std::lock_guard<std::mutex> guard(routineLog.lock);
    routineLog.events.push_back(line);
}

// Extended routine: info is null for exits, so only creations are examined. An image ending in
// bad.exe has its creation refused through CreationStatus.
void refusingRoutineEx(PEPROCESS process, HANDLE pid, PPS_CREATE_NOTIFY_INFO info) {
    if (!info) return;
    EXPECT_EQ(PsGetProcessId(process), pid);
    if (std::u16string(info->ImageFileName->Buffer, info->ImageFileName->Length / 2).ends_with(u"bad.exe"))
        info->CreationStatus = STATUS_ACCESS_DENIED;
}

} // namespace

TEST(NtKernelProcesses, SimulatedCreationsReachTheRoutines) {
    ASSERT_EQ(PsSetCreateProcessNotifyRoutine(recordingRoutine, FALSE), STATUS_SUCCESS);
    // Registering a routine that is already registered is refused, as is removing one that is no
    // longer registered (below).
    EXPECT_EQ(PsSetCreateProcessNotifyRoutine(recordingRoutine, FALSE), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(PsSetCreateProcessNotifyRoutineEx(refusingRoutineEx, FALSE), STATUS_SUCCESS);

    ProcessCreation creation;
    creation.processId = 4242001;
    creation.parentProcessId = 7;
    creation.imagePath = u"\\Device\\HarddiskVolume1\\Program Files\\x.exe";
    // Neither routine objects to x.exe, so it is not terminated, and the basic routine saw the
    // image path the creation carried.
    CreationOutcome outcome = notifyProcessCreated(creation, true);
    EXPECT_FALSE(outcome.terminated);
    {
        std::lock_guard<std::mutex> guard(routineLog.lock);
        EXPECT_EQ(routineLog.lastImage, creation.imagePath);
        routineLog.terminateNext = true;
    }
    creation.processId = 4242002;
    outcome = notifyProcessCreated(creation, true);
    EXPECT_TRUE(outcome.terminated);
    EXPECT_EQ(outcome.exitStatus, STATUS_ACCESS_DENIED);
    {
        std::lock_guard<std::mutex> guard(routineLog.lock);
        routineLog.terminateNext = false;
    }
    creation.processId = 4242003;
    creation.imagePath = u"\\Device\\HarddiskVolume1\\bad.exe";
    // Only the extended routine's CreationStatus refuses this one; terminateNext is already false.
    outcome = notifyProcessCreated(creation, true);
    EXPECT_TRUE(outcome.terminated);

    notifyProcessExited(4242001, 7);
    EXPECT_EQ(PsSetCreateProcessNotifyRoutine(recordingRoutine, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(PsSetCreateProcessNotifyRoutine(recordingRoutine, TRUE), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PsSetCreateProcessNotifyRoutineEx(refusingRoutineEx, TRUE), STATUS_SUCCESS);
    notifyProcessExited(4242002, 7); // no routine any more

    // The exit of 4242002 came after the removal and is absent; no exit was ever sent for 4242003.
    std::lock_guard<std::mutex> guard(routineLog.lock);
    EXPECT_EQ(routineLog.events, (std::vector<std::string>{"create 4242001 7", "create 4242002 7",
                                                           "create 4242003 7", "exit 4242001 7"}));
    routineLog.events.clear();
}

namespace {
// Set by the test before registering. The routine signals that it has been entered, then blocks
// until released.
std::promise<void>* routineEntered;
std::shared_future<void>* routineRelease;
void blockingRoutine(HANDLE, HANDLE, BOOLEAN) {
    routineEntered->set_value();
    routineRelease->wait();
}
} // namespace

TEST(NtKernelProcesses, RemovalWaitsForCallsInFlight) {
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    routineEntered = &entered;
    routineRelease = &released;
    ASSERT_EQ(PsSetCreateProcessNotifyRoutine(blockingRoutine, FALSE), STATUS_SUCCESS);
    // Notifies an exit on its own thread, which stays inside blockingRoutine until release is set.
    auto call = std::async(std::launch::async, [] { notifyProcessExited(4243000, 1); });
    entered.get_future().wait();
    auto removal = std::async(std::launch::async, [] { return PsSetCreateProcessNotifyRoutine(blockingRoutine, TRUE); });
    // While the call is inside the routine, removal must not return; 100 ms shows it is still
    // waiting.
    EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(removal.get(), STATUS_SUCCESS);
    call.get();
    // No routine remains once both the removal and the call have finished.
    EXPECT_EQ(installedNotifyRoutines(), 0u);
}

namespace {
// Two threads of one process exec at once: two creations with one id are in their routines together.
struct SameIdCreations {
    // The promises order the two routines. The first signals entry and waits for the second to be
    // inside; the second reads and records its image, signals, and waits until the first is done.
    // Both creations are in their routines together.
    std::promise<void> firstEntered, secondInside, firstDone;
    std::shared_future<void> secondInsideSeen = secondInside.get_future().share();
    std::shared_future<void> firstDoneSeen = firstDone.get_future().share();
    std::mutex lock;
    std::map<std::string, std::u16string> seen; // creation -> the image its routine read
};
SameIdCreations* sameId;
// Set by each notifying thread before it notifies, so the routine, running on that thread, knows
// which creation it serves. A thread with no role is ignored.
thread_local const char* creationRole = nullptr;

void sameIdRoutine(HANDLE, HANDLE pid, BOOLEAN create) {
    if (!create || !creationRole) return;
    const std::string role = creationRole;
    if (role == "first") {
        sameId->firstEntered.set_value();
        // The first reads its image only after the second has read its own. An open by id that
        // reached the latest creation would give the first the other image.
        sameId->secondInsideSeen.wait();
    }
    CLIENT_ID id{pid, nullptr};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE process = nullptr;
    std::u16string text;
    EXPECT_EQ(ZwOpenProcess(&process, GENERIC_ALL, &attributes, &id), STATUS_SUCCESS);
    alignas(UNICODE_STRING) uint8_t buffer[512];
    ULONG length = 0;
    if (process && ZwQueryInformationProcess(process, ProcessImageFileName, buffer, sizeof buffer, &length) == STATUS_SUCCESS) {
        const auto* image = reinterpret_cast<UNICODE_STRING*>(buffer);
        text.assign(image->Buffer, image->Length / 2);
    }
    // Only the listed image is terminated, so each outcome shows which process the routine's
    // handle reached.
    if (text.ends_with(u"listed.exe")) {
        EXPECT_EQ(ZwTerminateProcess(process, STATUS_ACCESS_DENIED), STATUS_SUCCESS);
    }
    if (process) ZwClose(process);
    {
        std::lock_guard<std::mutex> guard(sameId->lock);
        sameId->seen[role] = text;
    }
    if (role == "second") {
        sameId->secondInside.set_value();
        sameId->firstDoneSeen.wait();
    } else {
        sameId->firstDone.set_value();
    }
}
} // namespace

TEST(NtKernelProcesses, ConcurrentCreationsOfOneIdEachOpenTheirOwnProcess) {
    SameIdCreations state;
    sameId = &state;
    ASSERT_EQ(PsSetCreateProcessNotifyRoutine(sameIdRoutine, FALSE), STATUS_SUCCESS);
    // Both creations use the same id, 4244000, and differ only in their image.
    auto notify = [](const char* role, std::u16string image) {
        creationRole = role;
        ProcessCreation creation;
        creation.processId = 4244000;
        creation.parentProcessId = 1;
        creation.imagePath = std::move(image);
        return notifyProcessCreated(creation, true);
    };
    const std::u16string listed = u"\\Device\\HarddiskVolume1\\listed.exe";
    const std::u16string other = u"\\Device\\HarddiskVolume1\\other.exe";
    auto first = std::async(std::launch::async, notify, "first", listed);
    state.firstEntered.get_future().wait();
    auto second = std::async(std::launch::async, notify, "second", other);
    const CreationOutcome firstOutcome = first.get();
    const CreationOutcome secondOutcome = second.get();
    EXPECT_EQ(PsSetCreateProcessNotifyRoutine(sameIdRoutine, TRUE), STATUS_SUCCESS);
    // One exit notification ends the shared id after both creations are done.
    notifyProcessExited(4244000, 1);

    EXPECT_EQ(state.seen["first"], listed);
    EXPECT_EQ(state.seen["second"], other);
    EXPECT_TRUE(firstOutcome.terminated) << "the listed image's exec would go on";
    EXPECT_FALSE(secondOutcome.terminated);
}

TEST(NtKernelProcesses, RealProcessesAreOpenedQueriedAndKilled) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Wait until the child runs its image.
    char exe[4096];
    // Polls /proc/<pid>/exe for up to about a second (200 tries of 5 ms) until it names sleep, so
    // the image query sees the exec'd program.
    for (int i = 0; i < 200; ++i) {
        ssize_t n = readlink(("/proc/" + std::to_string(child) + "/exe").c_str(), exe, sizeof exe - 1);
        if (n > 0 && std::string(exe, static_cast<size_t>(n)).find("sleep") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    CLIENT_ID id{reinterpret_cast<HANDLE>(static_cast<uintptr_t>(child)), nullptr};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE process = nullptr;
    ASSERT_EQ(ZwOpenProcess(&process, GENERIC_ALL, &attributes, &id), STATUS_SUCCESS);
    uint8_t buffer[1024];
    ULONG length = 0;
    // An 8-byte buffer cannot hold even the UNICODE_STRING header, so the query reports a length
    // mismatch.
    EXPECT_EQ(ZwQueryInformationProcess(process, ProcessImageFileName, buffer, 8, &length), STATUS_INFO_LENGTH_MISMATCH);
    ASSERT_EQ(ZwQueryInformationProcess(process, ProcessImageFileName, buffer, sizeof buffer, &length), STATUS_SUCCESS);
    auto* image = reinterpret_cast<UNICODE_STRING*>(buffer);
    char resolved[4096];
    ASSERT_NE(realpath("/bin/sleep", resolved), nullptr);
    // The expected image is the realpath of /bin/sleep, with links resolved, in kernel form.
    EXPECT_EQ(std::u16string(image->Buffer, image->Length / 2), ntPathOf(resolved));
    EXPECT_EQ(ZwTerminateProcess(process, STATUS_ACCESS_DENIED), STATUS_SUCCESS);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The child is expected to have died of SIGKILL.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(ZwClose(process), STATUS_SUCCESS);

    // An id the test expects no process to have gives STATUS_INVALID_CID.
    id.UniqueProcess = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFFFFF0));
    EXPECT_EQ(ZwOpenProcess(&process, GENERIC_ALL, &attributes, &id), STATUS_INVALID_CID);
}

namespace {
// The first creation's routine waits until it is released; the others return at once.
struct HeldCreations {
    // calls counts creations. Only the one that finds it at zero signals firstEntered and waits on
    // release.
    std::atomic<int> calls{0};
    std::promise<void> firstEntered;
    std::shared_future<void> release;
};
HeldCreations* heldCreations;
void holdingRoutine(HANDLE, HANDLE, BOOLEAN create) {
    if (!create) return;
    if (heldCreations->calls++ == 0) {
        heldCreations->firstEntered.set_value();
        heldCreations->release.wait();
    }
}

// Starts a child that execs the program; a failed exec ends it with 100 + errno. The child keeps
// none of this process's descriptors on its way: the listener's among them would keep the
// listener open, and the kernel asking it, while the child waits for its answer.
pid_t startExec(const std::string& program) {
    const pid_t child = fork();
    if (child == 0) {
        // Closes every descriptor from 3 up in the child, keeping only the standard ones. If exec
        // returns, errno is folded into the exit status, so EPERM yields 100 + EPERM.
        syscall(SYS_close_range, 3u, ~0u, 0u);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(100 + errno);
    }
    return child;
}
} // namespace

// When the event sources stop, the creations still waiting for a thread have not been judged and
// will not be: they are denied, and counted. The one being judged gets its judgement.
TEST(NtKernelProcesses, AStopConcurrentWithAJudgementDeniesTheCreationsStillWaiting) {
    SKIP_UNLESS_ROOT("fanotify permission events need root");
    testsupport::TestRoot root;
    testsupport::PrivateFilesystem filesystem(root.driveC() + "/fs");
    const std::string watched = filesystem.path() + "/watched";
    std::filesystem::create_directories(watched);
    const std::string program = watched + "/true";
    std::filesystem::copy_file("/bin/true", program);
    chmod(program.c_str(), 0755);
    HeldCreations state;
    std::promise<void> release;
    state.release = release.get_future().share();
    heldCreations = &state;
    // Whatever happens below, nothing stays held, watched or installed.
    struct Cleanup {
        std::promise<void>& release;
        bool released = false;
        bool stopped = false;
        ~Cleanup() {
            if (!released) release.set_value();
            if (!stopped) stopProcessEvents();
            PsSetCreateProcessNotifyRoutine(holdingRoutine, TRUE);
        }
    } cleanup{release};
    ASSERT_EQ(PsSetCreateProcessNotifyRoutine(holdingRoutine, FALSE), STATUS_SUCCESS);
    EventSourceSettings settings;
    settings.folders = {watched};
    // With one worker, later creations can only queue while the first is held in its routine.
    settings.workers = 1;
    settings.reportExits = false;
    std::string error;
    ASSERT_TRUE(startProcessEvents(settings, &error)) << error;

    // The first exec is held in its routine; the next ones wait for a thread (the one worker
    // reads while the first is held).
    const pid_t first = startExec(program);
    ASSERT_EQ(state.firstEntered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::vector<pid_t> waiting;
    for (int i = 0; i < 3; ++i) waiting.push_back(startExec(program));
    // Half a second for the three execs to be read and queued behind the held one.
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // read and queued by now
    // The stop runs on another thread because it waits for the running routine, which is released
    // only below.
    auto stopping = std::async(std::launch::async, [] { stopProcessEvents(); });
    // The stop waits for the routine that runs; it returns once the stop has begun.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    release.set_value();
    cleanup.released = true;
    stopping.get();
    cleanup.stopped = true;

    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);
    // The held creation was judged by a routine that does not object, so it runs /bin/true and
    // exits 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const pid_t child : waiting) {
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Each queued creation is denied, so its exec fails with EPERM and the child exits with
        // 100 + EPERM.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 100 + EPERM) << status;
    }
    // Every queued creation is counted as an unjudged denial, and the routine ran only for the
    // first.
    EXPECT_EQ(unjudgedDenials(), waiting.size());
    EXPECT_EQ(state.calls, 1) << "a waiting creation was judged after the stop began";
}
