// Host facts that a machine root may show from trees of its own: the power supplies, processors,
// the process table (with process identity across samples) and the block devices behind WMI's volumes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/testsupport/FakeHost.h"
#include "platform/testsupport/TestRoot.h"
#include "windows.h"
#include "host/machine.h"
#include "core/HostFiles.h"

using testsupport::FakeProcTable;
using testsupport::FakeSysTree;
using testsupport::TestRoot;

namespace {

using Attributes = std::vector<std::pair<std::string, std::string>>;

SYSTEM_POWER_STATUS power() {
    SYSTEM_POWER_STATUS s{};
    EXPECT_TRUE(GetSystemPowerStatus(&s));
    return s;
}

} // namespace

// Each case gets a fresh root and sysfs tree, so no supply from one case carries into the next.
// The expected numbers use the Windows encodings: BatteryFlag 1 high, 2 low, 4 critical, 8
// charging, 128 no system battery, 255 unknown; BatteryLifePercent 255 means unknown; ACLineStatus
// 1 online, 0 offline.
TEST(PowerStatus, SystemBatteriesOnly) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, Attributes>> supplies;
        // Expected BatteryFlag, BatteryLifePercent and ACLineStatus, in that order, for the
        // supplies of the case.
        int flag, percent, ac;
    };
    // Traced through the table: a battery with present 0 or scope Device counts as no battery
    // (128, 255). capacity_level alone gives a flag but no percent. Batteries at 100 and 40 give
    // 70 and a high flag. In every case here the line reads online unless a battery reports
    // Discharging.
    const Case cases[] = {
        {"nothing", {}, 128, 255, 1},
        {"mains only", {{"AC", {{"type", "Mains"}, {"online", "1"}}}}, 128, 255, 1},
        {"high", {{"BAT0", {{"type", "Battery"}, {"capacity", "80"}, {"status", "Discharging"}}}}, 1, 80, 0},
        {"middle and charging",
         {{"AC", {{"type", "Mains"}, {"online", "1"}}},
          {"BAT0", {{"type", "Battery"}, {"scope", "System"}, {"capacity", "50"}, {"status", "Charging"}}}},
         8, 50, 1},
        {"low", {{"BAT1", {{"type", "Battery"}, {"capacity", "20"}, {"status", "Discharging"}}}}, 2, 20, 0},
        {"critical", {{"BAT1", {{"type", "Battery"}, {"capacity", "3"}}}}, 4, 3, 1},
        {"level only", {{"BAT0", {{"type", "Battery"}, {"capacity_level", "Low"}}}}, 2, 255, 1},
        {"unreadable charge", {{"BAT0", {{"type", "Battery"}, {"status", "Unknown"}}}}, 255, 255, 1},
        {"removed battery", {{"BAT0", {{"type", "Battery"}, {"present", "0"}, {"capacity", "90"}}}}, 128, 255, 1},
        {"a mouse's battery",
         {{"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "90"}, {"status", "Charging"}}}},
         128, 255, 1},
        {"two batteries", {{"BAT0", {{"type", "Battery"}, {"capacity", "100"}}}, {"BAT1", {{"type", "Battery"}, {"capacity", "40"}}}},
         1, 70, 1},
    };
    for (const Case& c : cases) {
        TestRoot root;
        FakeSysTree sys(root);
        for (auto& [name, attributes] : c.supplies) sys.powerSupply(name, attributes);
        // The status is read once, after every supply of the case is written, so all of them
        // count.
        SYSTEM_POWER_STATUS s = power();
        EXPECT_EQ(s.BatteryFlag, c.flag) << c.what;
        EXPECT_EQ(s.BatteryLifePercent, c.percent) << c.what;
        EXPECT_EQ(s.ACLineStatus, c.ac) << c.what;
    }
}

TEST(Processors, FromTheOnlineList) {
    TestRoot root;
    FakeSysTree sys(root);
    // "0-2,5" names cpus 0, 1, 2 and 5, so four are online; the gap at 3 and 4 must not be
    // counted.
    sys.onlineCpus("0-2,5");
    for (int cpu : {0, 1, 2, 5}) {
        sys.file("devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/physical_package_id", "0");
        // core_id is cpu / 2, giving 0, 0, 1, 2 for cpus 0, 1, 2, 5, all in package 0.
        sys.file("devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/core_id", std::to_string(cpu / 2));
    }
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    EXPECT_EQ(info.dwNumberOfProcessors, 4u);

    DWORD length = 0;
    // A null buffer only asks for the size: the call fails and sets length to the bytes needed.
    ASSERT_FALSE(GetLogicalProcessorInformation(nullptr, &length));
    // Dividing the byte count by the record size gives the number of records to allocate.
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records(length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    ASSERT_TRUE(GetLogicalProcessorInformation(records.data(), &length));
    std::vector<ULONG_PTR> cores;
    // Records of any other relationship are skipped; only per-core masks are compared.
    for (auto& r : records)
        if (r.Relationship == RelationProcessorCore) cores.push_back(r.ProcessorMask);
    // cpus 0 and 1 share core 0; 2 is core 1; 5 is core 2.
    EXPECT_EQ(cores, (std::vector<ULONG_PTR>{0x3, 0x4, 0x20}));
}

// The name in a stat line is the program's own to choose: spaces, parentheses and digits in it do
// not shift the fields after it (the last parenthesis ends it).
// The folders that stand for /proc and /sys follow the settings and the root as they change, though
// each thread keeps what it last read.
TEST(ProcessTable, TheProcessFolderFollowsTheSettingsAndTheRoot) {
    // With no ProcRoot setting the real /proc is reported.
    TestRoot first;
    EXPECT_EQ(platform::hostProcRoot(), "/proc");
    EXPECT_TRUE(platform::hostProcIsReal());
    ASSERT_TRUE(platform::writeSetting("host", "ProcRoot", first.path() + "/fakeproc/"));
    // The trailing slash written in the setting is gone from the root and from every path joined
    // to it.
    EXPECT_EQ(platform::hostProcRoot(), first.path() + "/fakeproc");
    EXPECT_EQ(platform::hostProcPath("1/stat"), first.path() + "/fakeproc/1/stat");
    EXPECT_FALSE(platform::hostProcIsReal());
    EXPECT_EQ(platform::hostSysRoot(), "/sys");
    {
        TestRoot second; // another root: its own settings
        // While the second root is live, the first root's ProcRoot no longer applies.
        EXPECT_EQ(platform::hostProcRoot(), "/proc");
        ASSERT_TRUE(platform::writeSetting("host", "SysRoot", second.path() + "/fakesys"));
        EXPECT_EQ(platform::hostSysRoot(), second.path() + "/fakesys");
    }
    // Once the second root is destroyed the first root's settings apply again, and the SysRoot
    // written under the second root is gone with it.
    EXPECT_EQ(platform::hostProcRoot(), first.path() + "/fakeproc");
    EXPECT_EQ(platform::hostSysRoot(), "/sys");
    // A file rewritten behind the cache's back counts once the settings are reloaded.
    {
        // Truncating replaces the whole machine.ini with ProcRoot=/proc alone; the enclosing
        // braces close the stream so the file is flushed before the reload reads it.
        std::ofstream(first.path() + "/machine.ini", std::ios::trunc) << "[host]\nProcRoot=/proc\n";
    }
    // Without this reload the cached fake folder would still be reported.
    platform::reloadMachineSettings();
    EXPECT_TRUE(platform::hostProcIsReal());
}

TEST(ProcessTable, ANameThatLooksLikeFieldsDoesNotShiftTheStatLine) {
    TestRoot root;
    // The times below expect creation at this base plus starttime at 100 per second: starttime 700
    // adds 7 seconds.
    FakeProcTable procs(root, 1700000000);
    // Each name puts parentheses, spaces or digits where a split on the first parenthesis would
    // take fields from; a lone "(" or ")" tests the edges.
    for (const char* name : {"plain", "a b", "x) S 1 2 (y", ") 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 (", "(", ")"}) {
        SCOPED_TRACE(name);
        const FakeProcTable::Process p{.pid = 5000003, .comm = name, .exe = "/usr/bin/named", .ppid = 5000002,
                                       .utime = 300, .stime = 100, .starttime = 700};
        // The same pid serves every name, so each entry is removed at the end of its iteration
        // before the next is added.
        procs.add(p);
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, p.pid);
        ASSERT_NE(process, nullptr);
        PROCESS_BASIC_INFORMATION basic{};
        ASSERT_EQ(NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, nullptr),
                  STATUS_SUCCESS);
        // ppid 5000002 must come through whatever the name holds.
        EXPECT_EQ(basic.InheritedFromUniqueProcessId, 5000002u);
        FILETIME created{}, exited{}, kernel{}, user{};
        ASSERT_TRUE(GetProcessTimes(process, &created, &exited, &kernel, &user));
        // FILETIME counts 100 ns ticks since 1601; 116444736000000000 is the well-known gap to
        // 1970 in those ticks, and 10000000 ticks make one second.
        EXPECT_EQ((static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime,
                  (1700000000ull + 7) * 10000000ull + 116444736000000000ull);
        // utime 300 and stime 100 at 100 per second give 3 s user and 1 s kernel, small enough to
        // fit the low word.
        EXPECT_EQ(user.dwLowDateTime, 3u * 10000000u);
        EXPECT_EQ(kernel.dwLowDateTime, 1u * 10000000u);
        CloseHandle(process);
        procs.remove(p.pid);
    }
}

// A handle keeps its process's creator and creation time, as Windows keeps them, when the process
// is handed to another parent; a handle made after that knows only the parent it has now.
TEST(ProcessTable, AHandleKeepsTheCreatorOfAProcessHandedToAnotherParent) {
    TestRoot root;
    FakeProcTable procs(root, 1700000000);
    // starttime 500 puts creation 5 seconds after the table's base.
    FakeProcTable::Process worker{.pid = 5000001, .comm = "worker", .exe = "/usr/bin/worker", .ppid = 5000000,
                                  .starttime = 500};
    procs.add(worker);
    // Returns the parent pid, or all ones if the query fails, so a failure never matches an
    // expected pid.
    const auto parentOf = [](HANDLE process) {
        PROCESS_BASIC_INFORMATION basic{};
        return NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) ==
                       STATUS_SUCCESS
                   ? static_cast<uint64_t>(basic.InheritedFromUniqueProcessId)
                   : ~0ull;
    };
    // Returns the creation time as one 64-bit tick count, or 0 if GetProcessTimes fails.
    const auto createdOf = [](HANDLE process) {
        FILETIME created{}, exited{}, kernel{}, user{};
        if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0ull;
        return (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    };
    HANDLE opened = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, worker.pid);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(parentOf(opened), 5000000u);
    const unsigned long long created = (1700000000ull + 5) * 10000000ull + 116444736000000000ull;
    EXPECT_EQ(createdOf(opened), created);

    worker.ppid = 1; // its creator ended
    worker.utime = 200;
    // Adding the same pid with the same starttime updates the entry as the same process, now
    // reparented to 1 with more user time.
    procs.add(worker);
    // The earlier handle still reports the creator it saw when opened.
    EXPECT_EQ(parentOf(opened), 5000000u);
    EXPECT_EQ(createdOf(opened), created);
    // A new handle takes the parent from the table as it is now; the creation time is unchanged
    // because the process is the same.
    HANDLE later = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, worker.pid);
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(parentOf(later), 1u);
    EXPECT_EQ(createdOf(later), created);
    // The times that change are read live by both.
    FILETIME c{}, e{}, k{}, u{};
    ASSERT_TRUE(GetProcessTimes(opened, &c, &e, &k, &u));
    // utime 200 reads as 2 seconds through the earlier handle, so the live times are not frozen at
    // open.
    EXPECT_EQ(u.dwLowDateTime, 2u * 10000000u);
    CloseHandle(later);
    CloseHandle(opened);
}

TEST(ProcessTable, ProcessesOfAFakeTable) {
    TestRoot root;
    FakeProcTable procs(root, 1700000000);
    FakeProcTable::Process editor{.pid = 5000001, .comm = "editor", .exe = "/usr/bin/editor", .utime = 300, .stime = 100,
                                  .starttime = 500};
    procs.add(editor);
    // Leaving exe unset gives a process with no image.
    procs.add({.pid = 5000002, .comm = "kworker"}); // no image

    DWORD ids[16];
    DWORD bytes = 0;
    ASSERT_TRUE(EnumProcesses(ids, sizeof ids, &bytes));
    // bytes counts bytes of DWORD ids, so bytes / 4 is the id count; id 0 comes ahead of the
    // table's processes.
    EXPECT_EQ(std::vector<DWORD>(ids, ids + bytes / 4), (std::vector<DWORD>{0, 5000001, 5000002}));

    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE, 5000001);
    ASSERT_NE(h, nullptr);
    FILETIME created{}, exited{}, kernel{}, user{};
    ASSERT_TRUE(GetProcessTimes(h, &created, &exited, &kernel, &user));
    auto value = [](const FILETIME& f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    EXPECT_EQ(value(created), (1700000000ull + 5) * 10000000ull + 116444736000000000ull);
    // A running process has an exit time of 0.
    EXPECT_EQ(value(exited), 0u);
    EXPECT_EQ(value(user), 3 * 10000000ull);
    EXPECT_EQ(value(kernel), 1 * 10000000ull);
    wchar_t image[MAX_PATH];
    ASSERT_GT(GetProcessImageFileNameW(h, image, MAX_PATH), 0u);
    // The image is reported as an NT device path under \Device\HarddiskVolume2, with the slashes
    // turned into backslashes.
    EXPECT_STREQ(image, L"\\Device\\HarddiskVolume2\\usr\\bin\\editor");
    // A zero timeout on a live process gives WAIT_TIMEOUT.
    EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // Another process under the same id: the handle keeps the first one's times and reports it ended.
    FakeProcTable::Process successor = editor;
    // A different starttime under the same pid marks a different process.
    successor.starttime = 9000;
    successor.utime = 7000;
    procs.add(successor);
    ASSERT_TRUE(GetProcessTimes(h, &created, &exited, &kernel, &user));
    EXPECT_EQ(value(user), 3 * 10000000ull);
    // The handle's process is taken as ended once its pid holds another process, and its user time
    // stays at the first one's 3 seconds.
    EXPECT_NE(value(exited), 0u);
    EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(h);

    HANDLE noImage = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 5000002);
    ASSERT_NE(noImage, nullptr);
    // A process without an image yields 0 characters.
    EXPECT_EQ(GetProcessImageFileNameW(noImage, image, MAX_PATH), 0u);
    CloseHandle(noImage);
    // A pid not in the table cannot be opened.
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 5000003), nullptr);
}

namespace {

// A volume's properties by device id.
using Volume = std::map<std::wstring, std::wstring>;

// Runs one WQL query in the given namespace and returns the listed properties of each result in
// enumeration order. A failed connect or query returns one entry whose "error" key holds the
// HRESULT as decimal text; the last volume test relies on this.
std::vector<Volume> volumes(const wchar_t* ns, const wchar_t* wql, std::vector<std::wstring> properties) {
    std::vector<Volume> out;
    IWbemLocator* locator = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                               reinterpret_cast<void**>(&locator)),
              S_OK);
    IWbemServices* services = nullptr;
    // The three BSTRs are freed once the query has run, whether or not it succeeded.
    BSTR nsText = SysAllocString(ns), language = SysAllocString(L"WQL"), query = SysAllocString(wql);
    HRESULT hr = locator->ConnectServer(nsText, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
    locator->Release();
    IEnumWbemClassObject* e = nullptr;
    if (SUCCEEDED(hr)) hr = services->ExecQuery(language, query, WBEM_FLAG_FORWARD_ONLY, nullptr, &e);
    SysFreeString(nsText);
    SysFreeString(language);
    SysFreeString(query);
    if (services) services->Release();
    if (FAILED(hr)) {
        out.push_back({{L"error", std::to_wstring(hr)}});
        return out;
    }
    while (true) {
        IWbemClassObject* object = nullptr;
        ULONG n = 0;
        // Any result other than WBEM_S_NO_ERROR, or no object returned, ends the loop; errors
        // while enumerating are not reported separately.
        if (e->Next(WBEM_INFINITE, 1, &object, &n) != WBEM_S_NO_ERROR || n == 0) break;
        Volume v;
        for (auto& p : properties) {
            VARIANT value;
            VariantInit(&value);
            object->Get(p.c_str(), 0, &value, nullptr, nullptr);
            // Strings are copied with their full BSTR length and 32-bit integers become decimal
            // text; any other variant type, a null value included, is stored as "null".
            v[p] = value.vt == VT_BSTR ? std::wstring(value.bstrVal, SysStringLen(value.bstrVal))
                   : value.vt == VT_I4 ? std::to_wstring(value.lVal)
                                       : L"null";
            VariantClear(&value);
        }
        object->Release();
        out.push_back(v);
    }
    e->Release();
    return out;
}

// A block device of the fake sysfs: dev/block/<maj:min> with its size (sectors) and, for a
// device-mapper device, its dm uuid and the devices below it.
void blockDevice(const FakeSysTree& sys, const std::string& number, const std::string& name, uint64_t sectors,
                 const std::string& dmUuid = {}, const std::vector<std::string>& slaves = {}) {
    // All files and links of the device live in one folder under devices/virtual/block.
    const std::string folder = "devices/virtual/block/" + name;
    sys.file(folder + "/size", std::to_string(sectors));
    if (!dmUuid.empty()) sys.file(folder + "/dm/uuid", dmUuid);
    // Each slave link points to the sibling folder of that name, so blockDevice must also be
    // called for the slave.
    for (auto& s : slaves) sys.link(folder + "/slaves/" + s, "../../" + s);
    // Links under dev/block by major:minor and class/block by name both lead to the same folder.
    sys.link("dev/block/" + number, "../../" + folder);
    sys.link("class/block/" + name, "../../" + folder);
}

} // namespace

TEST(Volumes, TheHostsBlockDeviceMountsAndTheirEncryption) {
    TestRoot root;
    FakeProcTable procs(root);
    FakeSysTree sys(root);
    // 2097152 sectors of 512 bytes make 1 GiB.
    const uint64_t gib = 2097152; // sectors
    blockDevice(sys, "8:0", "sda", 100 * gib);
    blockDevice(sys, "8:1", "sda1", gib / 2);
    blockDevice(sys, "8:2", "sda2", 60 * gib);
    blockDevice(sys, "8:3", "sda3", 30 * gib);
    // dm-0 is a LUKS2 crypt mapping over sda2, and dm-1 an LVM volume over dm-0.
    blockDevice(sys, "254:0", "dm-0", 60 * gib, "CRYPT-LUKS2-0123456789abcdef-root", {"sda2"});
    blockDevice(sys, "254:1", "dm-1", 50 * gib, "LVM-abcdef", {"dm-0"});
    blockDevice(sys, "7:0", "loop0", 4 * gib);
    std::filesystem::create_directories(procs.path() + "/self");
    // Each mountinfo line gives its id, parent, major:minor, root within the device, then the
    // mount point, in which \040 is an escaped space. sda3 is mounted twice, and /proc sits on
    // 0:20.
    std::ofstream(procs.path() + "/self/mountinfo") <<
                   "21 1 254:1 / / rw,relatime - ext4 /dev/mapper/vg-root rw\n"
                   "22 21 0:20 / /proc rw - proc proc rw\n"
                   "23 21 8:1 / /boot/efi rw - vfat /dev/sda1 rw\n"
                   "24 21 8:3 / /srv/data\\040store rw - xfs /dev/sda3 rw\n"
                   "25 21 8:3 /sub /mnt/again rw - xfs /dev/sda3 rw\n"
                   "26 21 7:0 / /snap/x rw - squashfs /dev/loop0 ro\n";

    auto all = volumes(L"ROOT\\CIMV2", L"SELECT * FROM Win32_Volume",
                       {L"DeviceID", L"Name", L"FileSystem", L"Capacity", L"DriveType", L"DriveLetter"});
    // The three are dm-1 at /, sda1 and sda3, counted once despite two mounts; /proc, loop0 and
    // the unmounted sda and sda2 are not listed.
    ASSERT_EQ(all.size(), 3u) << "one per block device, loop devices left out";
    // The root mount point / maps to Z:\.
    EXPECT_EQ(all[0][L"Name"], L"Z:\\");
    EXPECT_EQ(all[0][L"DriveLetter"], L"Z:");
    EXPECT_EQ(all[0][L"FileSystem"], L"ext4");
    // Capacity is bytes: 50 GiB of sectors times 512.
    EXPECT_EQ(all[0][L"Capacity"], std::to_wstring(50 * gib * 512));
    EXPECT_EQ(all[1][L"Name"], L"Z:\\boot\\efi\\");
    EXPECT_EQ(all[2][L"Name"], L"Z:\\srv\\data store\\");
    // Only the root mount gets a drive letter; other mounts report a null one.
    EXPECT_EQ(all[2][L"DriveLetter"], L"null");
    // 3 is the fixed-disk drive type.
    EXPECT_EQ(all[2][L"DriveType"], L"3");

    auto fixed = volumes(L"ROOT\\CIMV2",
                         L"SELECT DeviceId FROM Win32_Volume WHERE DriveType = 3 AND FileSystem IS NOT NULL AND "
                         L"Capacity > 1073741824",
                         {L"DeviceId"});
    // sda1, at half a GiB, fails Capacity > 1073741824, leaving dm-1 and sda3.
    ASSERT_EQ(fixed.size(), 2u);
    auto encrypted = volumes(L"ROOT\\CIMV2\\Security\\MicrosoftVolumeEncryption",
                             L"SELECT DeviceId FROM Win32_EncryptableVolume WHERE ProtectionStatus = 1", {L"DeviceId"});
    // The root file system lies on LVM on dm-crypt: protected. The data disk is not.
    ASSERT_EQ(encrypted.size(), 1u);
    // The one protected volume is the root, first of the fixed volumes.
    EXPECT_EQ(encrypted[0][L"DeviceId"], fixed[0][L"DeviceId"]);

    // With EncryptionNamespace set to "0", the encryption namespace cannot be connected, as the
    // invalid-namespace error below shows.
    platform::writeSetting("wmi", "EncryptionNamespace", "0");
    auto none = volumes(L"ROOT\\CIMV2\\Security\\MicrosoftVolumeEncryption",
                        L"SELECT DeviceId FROM Win32_EncryptableVolume", {L"DeviceId"});
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0][L"error"], std::to_wstring(WBEM_E_INVALID_NAMESPACE));
}
