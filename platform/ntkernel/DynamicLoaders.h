// The system's dynamic loaders as the kernel host sees them. A loader started directly
// ("ld-linux-x86-64.so.2 <program>") runs the program it names without an exec of it: it opens
// the program with a plain open and maps it. The host takes the first program such a loader opens
// as the image of a new process.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <tuple>
#include <vector>

namespace platform::kernel {

class DynamicLoaders {
public:
    // Finds the loaders: the ELF interpreter that the host's own program names and the
    // interpreters of the ABIs this machine may run (each file by its identity, so every link to
    // it counts), keeping their bytes to recognise copies. Opens files: call before any watch.
    void discover();
    size_t count() const { return loaders_.size(); }

    enum class Verdict { No, Yes, Maybe };
    // Whether process `pid` runs a loader, from the identity and size of its executable; Maybe when
    // only the content can tell (a file of a loader's size). Opens no file.
    Verdict runsLoader(uint32_t pid);
    // Whether the executable of `pid` has a loader's content (opens it; remembered per file).
    bool runsLoaderCopy(uint32_t pid);
    // Whether the open file (`st` its status) is a loader, by identity or content.
    bool isLoader(int fd, const struct stat& st);

private:
    struct Loader {
        dev_t device;
        ino_t inode;
        off_t size;
        std::string bytes;
    };
    using FileKey = std::tuple<dev_t, ino_t, off_t, int64_t>; // identity, size, change time
    bool matches(int fd, dev_t device, ino_t inode, off_t size, int64_t changed);

    std::vector<Loader> loaders_;
    std::mutex copiesLock_;
    std::map<FileKey, bool> copies_; // files of a loader's size compared already
};

// Whether the open file is an ELF program or shared object (what a loader can run).
bool isElfProgram(int fd);
// Whether process `pid` has mapped no file but one (its executable): a loader that has not
// loaded its program yet. False when the maps cannot be read.
bool mapsOnlyOneFile(uint32_t pid);

} // namespace platform::kernel
