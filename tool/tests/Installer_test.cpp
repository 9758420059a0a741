// Installer support: the minimum requirements of the machine (as the root's settings describe it)
// and the removal of an old installation folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "platform/testsupport/PrivateFilesystem.h"
#include "port/errors/Win32Error.h"
#include "support/ToolMachine.h"
#include "tool/DirectoryTree.h"
#include "host/machine.h"

using tooltest::runTool;

namespace fs = std::filesystem;

namespace {


const std::string kMet = "Minimum system requirements are met.";
const std::string kCores = "Minimum system requirements are not met: Minimum 1 GHz dual-core CPU is required (Found 1 cores).\n";
const std::string kMemory = "Minimum system requirements are not met: Minimum 1 GB of RAM is required.\n";
const std::string kDisk = "Minimum system requirements are not met: Minimum 2 GB of free disk space is required.\n";
const std::string kOs = "OS requirements are not met: Windows XP SP2 / Windows Server 2003 or newer.\n";
const std::string kUpdate =
    "Minimum system requirements are not met: Microsoft KB2533623 (Insecure library loading could allow remote code "
    "execution) must be installed. After installation of the update you need to restart your computer and begin the "
    "agent installation process again.\n";

struct Setting {
    std::string section, key, value;
};

} // namespace

TEST(CheckRequirements, TheMachineAgainstTheMinimum) {
    tooltest::ToolMachine machine;
    // A machine just at the minimum: two processors, 1000 MiB, 2 GiB free on the Program Files drive.
    const std::vector<Setting> minimum = {
        {"os", "MajorVersion", "10"}, {"os", "MinorVersion", "0"},  {"os", "ServicePackMajor", "0"},
        {"os", "KB2533623", ""},      {"os", "NumberOfProcessors", "2"}, {"os", "TotalPhysicalMemory", "1048576000"},
        {"disks", "C.free", "2147483648"}, {"environment", "ProgramFiles", "C:\\Program Files"},
    };
    struct Case {
        const char* name;
        std::vector<Setting> changes;
        int code;
        std::string err;
    } cases[] = {
        {"at the minimum", {}, 0, ""},
        {"one processor", {{"os", "NumberOfProcessors", "1"}, {"os", "TotalPhysicalMemory", "0"}}, 50, kCores},
        {"one byte less memory", {{"os", "TotalPhysicalMemory", "1048575999"}}, 50, kMemory},
        {"one byte less free space", {{"disks", "C.free", "2147483647"}}, 50, kDisk},
        {"Windows XP SP1", {{"os", "MajorVersion", "5"}, {"os", "MinorVersion", "1"}, {"os", "ServicePackMajor", "1"}}, 50, kOs},
        // XP SP2 and Server 2003 pass the version but never had the safe DLL search update.
        {"Windows XP SP2", {{"os", "MajorVersion", "5"}, {"os", "MinorVersion", "1"}, {"os", "ServicePackMajor", "2"}}, 50, kUpdate},
        {"Windows Server 2003", {{"os", "MajorVersion", "5"}, {"os", "MinorVersion", "2"}}, 50, kUpdate},
        {"Windows 7 without the update", {{"os", "MajorVersion", "6"}, {"os", "MinorVersion", "1"}}, 50, kUpdate},
        {"Windows 7 with the update",
         {{"os", "MajorVersion", "6"}, {"os", "MinorVersion", "1"}, {"os", "KB2533623", "1"}}, 0, ""},
        {"no Program Files folder", {{"environment", "ProgramFiles", ""}}, 1,
         "Failed to retrieve program files path, hresult: 0x80070057.\n"},
        {"Program Files on a drive that is not there", {{"environment", "ProgramFiles", "Q:\\Program Files"}}, 1,
         "Failed to query disk free space, win32 error code: 3.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& s : minimum) platform::writeSetting(s.section, s.key, s.value);
        for (const auto& s : c.changes) platform::writeSetting(s.section, s.key, s.value);
        const auto r = runTool({"check_requirements", "ignored"});
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, c.err);
        // The success text comes without a line feed.
        EXPECT_EQ(r.out, c.code == 0 ? kMet : "");
    }
}

TEST(CleanAfterUpgrade, RemovesTheTreeButNothingALinkPointsTo) {
    // Windows deletes a file in a read-only folder; here the folder's missing write bit keeps its
    // files from anybody but root.
    SKIP_UNLESS_ROOT("deleting the files of a folder without write permission");
    tooltest::ToolMachine machine;
    const std::string c = machine.root().driveC();
    const std::string old = c + "/Old Agent";
    const std::string keep = c + "/keep";
    fs::create_directories(old + "/a/b");
    fs::create_directories(old + "/locked dir");
    fs::create_directories(keep + "/inside");
    machine.root().writeFile("drive_c/Old Agent/a/b/deep.txt", "x");
    machine.root().writeFile("drive_c/Old Agent/read-only.txt", "x");
    machine.root().writeFile("drive_c/Old Agent/locked dir/file.txt", "x");
    machine.root().writeFile("drive_c/keep/precious.txt", "keep me");
    machine.root().writeFile("drive_c/keep/inside/also.txt", "keep me too");
    ::chmod((old + "/read-only.txt").c_str(), 0444);
    ::chmod((old + "/a/b/deep.txt").c_str(), 0400);
    ::chmod((old + "/locked dir").c_str(), 0555);
    fs::create_directory_symlink(keep, old + "/linked folder");
    fs::create_symlink(keep + "/precious.txt", old + "/a/linked file");
    ::chmod((keep + "/precious.txt").c_str(), 0444);

    // Without -d, or with a folder that does not exist, nothing happens.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"clean_after_upgrade"},
                                                 {"clean_after_upgrade", "-d", "C:\\No Such Folder"},
                                                 {"clean_after_upgrade", "-d", "C:\\keep\\precious.txt"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const auto r = runTool(args);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out + r.err, "");
    }
    EXPECT_TRUE(fs::exists(old + "/a/b/deep.txt"));

    const auto r = runTool({"clean_after_upgrade", "--dir", "C:\\Old Agent"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(old)));
    // What the links pointed to is untouched, read-only state included.
    EXPECT_EQ(testsupport::readFile(keep + "/precious.txt"), "keep me");
    EXPECT_EQ(testsupport::readFile(keep + "/inside/also.txt"), "keep me too");
    struct stat st {};
    ASSERT_EQ(::stat((keep + "/precious.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
}

// The root of a drive is no old agent's folder: refused by any of its names, and nothing is
// deleted. The drives are the machine root's C: and drives of the test's own (never the real Z:).
TEST(CleanAfterUpgrade, RefusesTheRootOfADrive) {
    tooltest::ToolMachine machine;
    const std::string outer = machine.path() + "/outer";
    fs::create_directories(outer + "/fake drive/inside");
    machine.root().writeFile("outer/fake drive/inside/file.txt", "keep");
    machine.root().writeFile("drive_c/file.txt", "keep");
    ASSERT_TRUE(platform::writeSetting("drives", "Y", outer + "/fake drive"));
    ASSERT_TRUE(platform::writeSetting("drives", "X", outer));
    for (const std::string dir : {"C:\\", "c:", "C:\\Windows\\..\\..", "\\\\?\\C:\\", "Y:\\", "Y:\\inside\\..",
                                  "X:\\fake drive", "X:\\FAKE DRIVE\\"}) {
        SCOPED_TRACE(dir);
        const auto r = runTool({"clean_after_upgrade", "-d", dir});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Refusing to delete " + dir + ": it is the root of a drive\n");
        EXPECT_EQ(testsupport::readFile(machine.root().driveC() + "/file.txt"), "keep");
        EXPECT_TRUE(fs::is_directory(machine.root().driveC() + "/ProgramData/Tavrin/Config"));
        EXPECT_EQ(testsupport::readFile(outer + "/fake drive/inside/file.txt"), "keep");
    }
    // A folder that merely lies on such a drive is removed as before.
    const auto r = runTool({"clean_after_upgrade", "-d", "Y:\\inside"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_FALSE(fs::exists(outer + "/fake drive/inside"));
    EXPECT_TRUE(fs::is_directory(outer + "/fake drive"));
}

// A folder that holds a drive's root would take the drive with it (C: lies inside the machine root,
// which Z: names): refused as the root itself is, by any name that reaches it, and nothing is
// deleted. The drives are the machine root's C: and drives of the test's own (never the real Z:).
TEST(CleanAfterUpgrade, RefusesAFolderThatHoldsADrive) {
    tooltest::ToolMachine machine;
    const std::string outer = machine.path() + "/outer";
    fs::create_directories(outer + "/a/fake drive/inside");
    fs::create_directories(outer + "/b");
    machine.root().writeFile("outer/a/fake drive/inside/file.txt", "keep");
    machine.root().writeFile("outer/a/sibling.txt", "keep");
    machine.root().writeFile("outer/b/old.txt", "old");
    machine.root().writeFile("drive_c/file.txt", "keep");
    fs::create_directory_symlink(outer + "/a", outer + "/link to a");
    ASSERT_TRUE(platform::writeSetting("drives", "X", outer));
    ASSERT_TRUE(platform::writeSetting("drives", "Y", outer + "/a/fake drive"));
    // The machine root by its name on Z: (the host's /).
    std::string onZ = "Z:" + machine.path();
    std::replace(onZ.begin(), onZ.end(), '/', '\\');
    for (const std::string& dir : {std::string("X:\\a"), std::string("x:\\A\\"), std::string("X:\\a\\fake drive\\.."),
                                  std::string("Y:\\inside\\..\\.."), std::string("X:\\link to a"), onZ,
                                  onZ + "\\outer\\a", onZ + "\\drive_c\\..", onZ + "\\outer\\link to a"}) {
        SCOPED_TRACE(dir);
        const auto r = runTool({"clean_after_upgrade", "-d", dir});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Refusing to delete " + dir + ": it is the root of a drive\n");
        EXPECT_EQ(testsupport::readFile(machine.root().driveC() + "/file.txt"), "keep");
        EXPECT_TRUE(fs::is_directory(machine.root().driveC() + "/ProgramData/Tavrin/Config"));
        EXPECT_TRUE(fs::is_directory(machine.path() + "/registry"));
        EXPECT_EQ(testsupport::readFile(outer + "/a/sibling.txt"), "keep");
        EXPECT_EQ(testsupport::readFile(outer + "/a/fake drive/inside/file.txt"), "keep");
        EXPECT_EQ(testsupport::readFile(outer + "/b/old.txt"), "old");
    }
    // A folder beside the drive, on the same drive, holds none: removed as before.
    const auto r = runTool({"clean_after_upgrade", "-d", "X:\\b"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_FALSE(fs::exists(outer + "/b"));
    EXPECT_EQ(testsupport::readFile(outer + "/a/fake drive/inside/file.txt"), "keep");
}

// The removal itself never enters a drive's root, nor a folder of another file system mounted in
// the tree: they stay whole, and the failure callback hears of them.
TEST(RemoveDirectoryTree, NeverEntersADrivesRootOrAnotherFileSystem) {
    testsupport::TestRoot root;
    const std::string old = root.driveC() + "/old";
    fs::create_directories(old + "/drive/inside");
    fs::create_directories(old + "/sub");
    root.writeFile("drive_c/old/file.txt", "x");
    root.writeFile("drive_c/old/sub/file.txt", "x");
    root.writeFile("drive_c/old/drive/inside/file.txt", "keep");
    ASSERT_TRUE(platform::writeSetting("drives", "Y", old + "/drive"));
    platform::reloadMachineSettings();
    std::optional<testsupport::PrivateFilesystem> mounted;
    if (testsupport::isRoot()) {
        mounted.emplace(old + "/mounted", "64k");
        root.writeFile("drive_c/old/mounted/file.txt", "keep");
    }
    std::vector<std::pair<std::wstring, DWORD>> failures;
    tavrin::plovic::removeDirectoryTree(L"C:\\old", [&](const std::wstring& path, DWORD error) {
        failures.emplace_back(path, error);
        return true;
    });
    EXPECT_EQ(testsupport::readFile(old + "/drive/inside/file.txt"), "keep");
    EXPECT_FALSE(fs::exists(old + "/file.txt"));
    EXPECT_FALSE(fs::exists(old + "/sub"));
    std::vector<std::pair<std::wstring, DWORD>> expected{{L"C:\\old\\drive", ERROR_ACCESS_DENIED}};
    if (mounted) {
        EXPECT_EQ(testsupport::readFile(old + "/mounted/file.txt"), "keep");
        expected.emplace_back(L"C:\\old\\mounted", ERROR_ACCESS_DENIED);
    }
    expected.emplace_back(L"C:\\old", ERROR_DIR_NOT_EMPTY);
    EXPECT_EQ(failures, expected);

    // The drive's root itself: refused before anything is touched.
    try {
        tavrin::plovic::removeDirectoryTree(L"Y:\\", [](const std::wstring&, DWORD) { return true; });
        ADD_FAILURE() << "the root of a drive was removed";
    } catch (const win32::Win32Error& e) {
        EXPECT_EQ(e.code().value(), static_cast<int>(ERROR_ACCESS_DENIED));
    }
    EXPECT_EQ(testsupport::readFile(old + "/drive/inside/file.txt"), "keep");
}

TEST(RemoveDirectoryTree, RefusesWhatItCannotListAndNeverFollowsTheTopLink) {
    testsupport::TestRoot root;
    const std::string keep = root.driveC() + "/keep";
    fs::create_directories(keep);
    root.writeFile("drive_c/keep/file.txt", "x");
    fs::create_directory_symlink(keep, root.driveC() + "/link");
    const auto remove = [](const std::wstring& folder) {
        try {
            tavrin::plovic::removeDirectoryTree(folder, [](const std::wstring&, DWORD) { return true; });
        } catch (const win32::Win32Error& e) {
            return static_cast<DWORD>(e.code().value());
        }
        return static_cast<DWORD>(ERROR_SUCCESS);
    };
    EXPECT_EQ(remove(L"C:\\missing"), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_NE(remove(L"C:\\link"), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(fs::exists(keep + "/file.txt"));
    EXPECT_TRUE(fs::is_symlink(root.driveC() + "/link"));
    EXPECT_EQ(remove(L"C:\\keep"), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_FALSE(fs::exists(keep));
}
