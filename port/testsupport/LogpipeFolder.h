// Test equipment: a folder of log files seen from the Linux side.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace testsupport {

struct LogFolder {
    std::string path;

    void put(const std::string& name, const std::string& content = "x") const {
        std::ofstream(path + "/" + name, std::ios::binary) << content;
    }
    bool exists(const std::string& name) const {
        struct stat st {};
        return ::stat((path + "/" + name).c_str(), &st) == 0;
    }
    // The entries' names, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        DIR* d = opendir(path.c_str());
        while (dirent* e = d ? readdir(d) : nullptr)
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        if (d) closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Removes every entry (read-only ones and empty folders included).
    void clear() const {
        for (const auto& n : names()) {
            std::string p = path + "/" + n;
            ::chmod(p.c_str(), 0644);
            ::unlink(p.c_str());
            ::rmdir(p.c_str());
        }
    }
};

} // namespace testsupport
