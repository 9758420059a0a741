#include "platform/testsupport/MinidumpReader.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace testsupport {

namespace {
// Offsets and sizes of the format's records.
constexpr uint32_t kHeaderSize = 32, kDirectorySize = 12, kThreadSize = 48, kModuleSize = 108;
constexpr uint32_t kContextSize = 1232, kExceptionStreamSize = 168, kSystemInfoSize = 56;
} // namespace

Minidump::Minidump(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error_ = "cannot open " + path;
        return;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    data_ = ss.str();
    parse();
}

uint16_t Minidump::u16(uint64_t off) const {
    uint16_t v = 0;
    if (fits(off, 2)) std::memcpy(&v, data_.data() + off, 2);
    return v;
}
uint32_t Minidump::u32(uint64_t off) const {
    uint32_t v = 0;
    if (fits(off, 4)) std::memcpy(&v, data_.data() + off, 4);
    return v;
}
uint64_t Minidump::u64(uint64_t off) const {
    uint64_t v = 0;
    if (fits(off, 8)) std::memcpy(&v, data_.data() + off, 8);
    return v;
}

void Minidump::fail(const std::string& what) {
    if (error_.empty()) error_ = what;
}

std::optional<std::wstring> Minidump::string(uint32_t rva) {
    uint32_t bytes = u32(rva);
    if (!fits(rva, 4) || bytes % 2 || !fits(uint64_t(rva) + 4, uint64_t(bytes) + 2)) {
        fail("string outside the file at " + std::to_string(rva));
        return std::nullopt;
    }
    std::wstring s;
    for (uint32_t i = 0; i < bytes / 2; ++i) {
        uint32_t u = u16(uint64_t(rva) + 4 + 2 * i);
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < bytes / 2) {
            uint32_t lo = u16(uint64_t(rva) + 4 + 2 * (i + 1));
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            ++i;
        }
        s += static_cast<wchar_t>(u);
    }
    if (u16(uint64_t(rva) + 4 + bytes) != 0) fail("string without terminator at " + std::to_string(rva));
    return s;
}

std::optional<Minidump::Context> Minidump::context(uint32_t size, uint32_t rva) {
    if (size != kContextSize || !fits(rva, size)) {
        fail("thread context outside the file or of the wrong size");
        return std::nullopt;
    }
    Context c;
    c.flags = u32(uint64_t(rva) + 0x30);
    c.rsp = u64(uint64_t(rva) + 0x98);
    c.rip = u64(uint64_t(rva) + 0xf8);
    return c;
}

const Minidump::Thread* Minidump::thread(uint32_t id) const {
    for (auto& t : threads)
        if (t.id == id) return &t;
    return nullptr;
}

bool Minidump::memoryContains(std::string_view bytes) const {
    for (auto& m : memory) {
        std::string_view range(data_.data() + m.fileOffset, m.size);
        if (range.find(bytes) != std::string_view::npos) return true;
    }
    return false;
}

void Minidump::parse() {
    if (data_.size() < kHeaderSize || data_.compare(0, 4, "MDMP") != 0) return fail("no MDMP signature");
    if ((u32(4) & 0xffff) != 0xa793) return fail("unknown version");
    uint32_t count = u32(8), dirRva = u32(12);
    flags = u64(24);
    if (!fits(dirRva, uint64_t(count) * kDirectorySize)) return fail("stream directory outside the file");
    std::vector<std::pair<uint64_t, uint64_t>> used{{0, kHeaderSize}, {dirRva, uint64_t(count) * kDirectorySize}};
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t d = dirRva + uint64_t(i) * kDirectorySize;
        Stream s{u32(d), u32(d + 4), u32(d + 8)};
        if (!fits(s.rva, s.size)) return fail("stream " + std::to_string(s.type) + " outside the file");
        for (auto& other : streams)
            if (other.type == s.type) return fail("stream " + std::to_string(s.type) + " twice");
        streams.push_back(s);
        used.push_back({s.rva, s.size});
    }
    std::sort(used.begin(), used.end());
    for (size_t i = 1; i < used.size(); ++i)
        if (used[i - 1].first + used[i - 1].second > used[i].first) return fail("streams overlap");

    for (auto& s : streams) {
        uint64_t r = s.rva;
        switch (s.type) {
        case 3: { // threads
            uint32_t n = u32(r);
            if (4 + uint64_t(n) * kThreadSize != s.size) return fail("thread list size does not match its count");
            for (uint32_t i = 0; i < n; ++i) {
                uint64_t t = r + 4 + uint64_t(i) * kThreadSize;
                Thread th;
                th.id = u32(t);
                th.stackStart = u64(t + 24);
                th.stackSize = u32(t + 32);
                uint32_t stackRva = u32(t + 36);
                if (th.stackSize && !fits(stackRva, th.stackSize)) return fail("thread stack outside the file");
                if (th.stackSize) memory.push_back({th.stackStart, th.stackSize, stackRva});
                auto c = context(u32(t + 40), u32(t + 44));
                if (!c) return;
                th.context = *c;
                threads.push_back(th);
            }
            break;
        }
        case 4: { // modules
            uint32_t n = u32(r);
            if (4 + uint64_t(n) * kModuleSize != s.size) return fail("module list size does not match its count");
            for (uint32_t i = 0; i < n; ++i) {
                uint64_t m = r + 4 + uint64_t(i) * kModuleSize;
                auto name = string(u32(m + 20));
                if (!name) return;
                modules.push_back({u64(m), u32(m + 8), *name});
            }
            break;
        }
        case 5: { // memory list
            uint32_t n = u32(r);
            if (4 + uint64_t(n) * 16 != s.size) return fail("memory list size does not match its count");
            for (uint32_t i = 0; i < n; ++i) {
                uint64_t m = r + 4 + uint64_t(i) * 16;
                Memory mem{u64(m), u32(m + 8), u32(m + 12)};
                if (!fits(mem.fileOffset, mem.size)) return fail("memory range outside the file");
                memory.push_back(mem);
            }
            break;
        }
        case 6: { // exception
            if (s.size != kExceptionStreamSize) return fail("exception stream of the wrong size");
            Exception e;
            e.threadId = u32(r);
            e.code = u32(r + 8);
            e.flags = u32(r + 12);
            e.address = u64(r + 24);
            uint32_t params = u32(r + 32);
            if (params > 15) return fail("more than 15 exception parameters");
            for (uint32_t i = 0; i < params; ++i) e.parameters.push_back(u64(r + 40 + 8 * i));
            e.contextSize = u32(r + 160);
            e.contextRva = u32(r + 164);
            exceptionContext = context(e.contextSize, e.contextRva);
            if (!exceptionContext) return;
            exception = e;
            break;
        }
        case 7: { // system information
            if (s.size != kSystemInfoSize) return fail("system information of the wrong size");
            System sys;
            sys.architecture = u16(r);
            sys.processors = static_cast<uint8_t>(data_[r + 6]);
            sys.major = u32(r + 8);
            sys.minor = u32(r + 12);
            sys.build = u32(r + 16);
            sys.platformId = u32(r + 20);
            auto csd = string(u32(r + 24));
            if (!csd) return;
            sys.csdVersion = *csd;
            system = sys;
            break;
        }
        case 9: { // 64-bit memory list: the data of all ranges back to back from BaseRva
            uint64_t n = u64(r);
            uint64_t base = u64(r + 8);
            if (16 + n * 16 != s.size) return fail("64-bit memory list size does not match its count");
            uint64_t at = base;
            for (uint64_t i = 0; i < n; ++i) {
                Memory mem{u64(r + 16 + 16 * i), u64(r + 24 + 16 * i), at};
                if (!fits(at, mem.size)) return fail("64-bit memory range outside the file");
                memory.push_back(mem);
                at += mem.size;
            }
            break;
        }
        case 12: { // handles
            uint32_t headerSize = u32(r), descSize = u32(r + 4), n = u32(r + 8);
            if (descSize < 32 || uint64_t(headerSize) + uint64_t(n) * descSize != s.size)
                return fail("handle stream size does not match its count");
            for (uint32_t i = 0; i < n; ++i) {
                uint64_t h = r + headerSize + uint64_t(i) * descSize;
                Handle hd;
                hd.value = u64(h);
                if (uint32_t t = u32(h + 8)) {
                    auto s2 = string(t);
                    if (!s2) return;
                    hd.type = *s2;
                }
                if (uint32_t o = u32(h + 12)) {
                    auto s2 = string(o);
                    if (!s2) return;
                    hd.name = *s2;
                }
                hd.attributes = u32(h + 16);
                hd.access = u32(h + 20);
                handles.push_back(hd);
            }
            break;
        }
        case 15: // miscellaneous information
            if (s.size < 12) return fail("misc information too short");
            if (u32(r + 4) & 1) processId = u32(r + 8);
            break;
        default: break;
        }
    }
}

} // namespace testsupport
