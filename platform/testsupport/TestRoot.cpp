#include "platform/testsupport/TestRoot.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include "host/machine.h"


extern char** environ;

namespace testsupport {

TestRoot::TestRoot() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavrin-root-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
    ::chmod(path_.c_str(), 0755);
    std::filesystem::create_directories(path_ + "/drive_c");
    if (const char* prev = std::getenv("PLATFORM_ROOT")) {
        previous_ = prev;
        hadPrevious_ = true;
    }
    ::setenv("PLATFORM_ROOT", path_.c_str(), 1);
    platform::reloadMachineSettings();
}

TestRoot::~TestRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (hadPrevious_)
        ::setenv("PLATFORM_ROOT", previous_.c_str(), 1);
    else
        ::unsetenv("PLATFORM_ROOT");
    platform::reloadMachineSettings();
}

std::string TestRoot::writeFile(const std::string& relative, const std::string& content) const {
    std::string p = path_ + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    return p;
}

std::string binPath(const std::string& program) { return std::string(TAVRIN_TEST_BIN_DIR) + "/" + program; }

namespace {

std::mutex g_copiesLock;
std::string g_copiesFolder;

void removeCopies() {
    std::error_code error;
    if (!g_copiesFolder.empty()) std::filesystem::remove_all(g_copiesFolder, error);
}

// Whether everybody may run the file: its execute bit for others, and every folder above it
// searchable by others.
bool everybodyRuns(const std::filesystem::path& program) {
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    for (std::filesystem::path folder = program.parent_path();; folder = folder.parent_path()) {
        if (::stat(folder.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
        if (folder == folder.root_path() || folder.empty()) return true;
    }
}

} // namespace

std::string runnableByAnyAccount(const std::string& program) {
    namespace fs = std::filesystem;
    const fs::path absolute = fs::absolute(program);
    if (everybodyRuns(absolute)) return program;
    std::lock_guard<std::mutex> guard(g_copiesLock);
    if (g_copiesFolder.empty()) {
        char folder[] = "/tmp/tavrin-programs-XXXXXX";
        if (!::mkdtemp(folder)) throw std::runtime_error("mkdtemp failed");
        ::chmod(folder, 0755);
        g_copiesFolder = folder;
        std::atexit(removeCopies);
    }
    const std::string copy = g_copiesFolder + "/" + absolute.filename().string();
    if (!fs::exists(copy)) {
        // Whole before it has its name: a copy is never run half written.
        const std::string part = copy + ".part";
        fs::copy_file(absolute, part, fs::copy_options::overwrite_existing);
        ::chmod(part.c_str(), 0755);
        fs::rename(part, copy);
    }
    return copy;
}

int runProgram(const std::vector<std::string>& argv, const std::string& outputFile) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!outputFile.empty()) {
        posix_spawn_file_actions_addopen(&fa, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return status;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

bool isRoot() { return ::geteuid() == 0; }

} // namespace testsupport
