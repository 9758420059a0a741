// Test equipment: a small reader of minidump files that checks the container's consistency and
// exposes the streams the crash-dump writer produces. It reads by byte offsets of its own, so a
// layout mistake of the writer shows up here instead of being shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class Minidump {
public:
    explicit Minidump(const std::string& path);

    // Empty when the file is a consistent minidump; otherwise what is wrong with it.
    const std::string& error() const { return error_; }

    struct Stream {
        uint32_t type, size, rva;
    };
    struct Exception {
        uint32_t threadId = 0, code = 0, flags = 0;
        uint64_t address = 0;
        std::vector<uint64_t> parameters;
        uint32_t contextSize = 0, contextRva = 0;
    };
    struct Context {
        uint32_t flags = 0;
        uint64_t rip = 0, rsp = 0;
    };
    struct Thread {
        uint32_t id = 0;
        uint64_t stackStart = 0;
        uint32_t stackSize = 0;
        Context context;
    };
    struct Module {
        uint64_t base = 0;
        uint32_t size = 0;
        std::wstring name;
    };
    struct Handle {
        uint64_t value = 0;
        std::wstring type, name;
        uint32_t attributes = 0, access = 0;
    };
    struct Memory {
        uint64_t start = 0, size = 0, fileOffset = 0;
    };
    struct System {
        uint16_t architecture = 0;
        uint8_t processors = 0;
        uint32_t major = 0, minor = 0, build = 0, platformId = 0;
        std::wstring csdVersion;
    };

    uint64_t flags = 0;
    std::vector<Stream> streams;
    std::optional<Exception> exception;
    std::optional<Context> exceptionContext;
    std::vector<Thread> threads;
    std::vector<Module> modules;
    std::vector<Handle> handles;
    std::vector<Memory> memory; // memory list and 64-bit memory list together
    std::optional<System> system;
    std::optional<uint32_t> processId;

    const Thread* thread(uint32_t id) const;
    // Whether any memory range of the dump holds these bytes.
    bool memoryContains(std::string_view bytes) const;

private:
    bool fits(uint64_t rva, uint64_t size) const { return rva <= data_.size() && size <= data_.size() - rva; }
    uint16_t u16(uint64_t off) const;
    uint32_t u32(uint64_t off) const;
    uint64_t u64(uint64_t off) const;
    std::optional<std::wstring> string(uint32_t rva);
    std::optional<Context> context(uint32_t size, uint32_t rva);
    void fail(const std::string& what);
    void parse();

    std::string data_;
    std::string error_;
};

} // namespace testsupport
