// The classes of this machine's WMI: built-in providers and the root's fixture file.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "WmiData.h"
#include "core/HostFiles.h"
#include "win/process.h"
#include "host/machine.h"
#include "host/ini.h"
#include "host/text.h"

namespace platform::wmi {

Value Value::string(std::wstring s) {
    Value v;
    v.type = CIM_STRING;
    v.null = false;
    v.text = std::move(s);
    return v;
}
Value Value::unsignedInt(CIMTYPE t, uint64_t x) {
    Value v;
    v.type = t;
    v.null = false;
    v.uint = x;
    return v;
}
Value Value::signedInt(CIMTYPE t, int64_t x) {
    Value v;
    v.type = t;
    v.null = false;
    v.sint = x;
    return v;
}
Value Value::flag(bool b) {
    Value v;
    v.type = CIM_BOOLEAN;
    v.null = false;
    v.boolean = b;
    return v;
}
Value Value::nullOf(CIMTYPE t) {
    Value v;
    v.type = t;
    return v;
}

const Value* Instance::find(std::wstring_view name) const {
    for (auto& p : properties)
        if (iequals(p.name, name)) return &p.value;
    return nullptr;
}

const Property* ClassData::schemaProperty(std::wstring_view name) const {
    for (auto& p : schema)
        if (iequals(p.name, name)) return &p;
    return nullptr;
}

namespace {

const wchar_t* kCimv2 = L"ROOT\\CIMV2";
const wchar_t* kEncryption = L"ROOT\\CIMV2\\Security\\MicrosoftVolumeEncryption";

// ---- the fixture file

struct FixtureClass {
    std::wstring ns;
    std::wstring name;
    std::vector<Instance> instances;
};

std::optional<CIMTYPE> typeNamed(const std::string& t) {
    static const std::pair<const char*, CIMTYPE> kTypes[] = {
        {"string", CIM_STRING}, {"datetime", CIM_DATETIME}, {"boolean", CIM_BOOLEAN}, {"uint8", CIM_UINT8},
        {"uint16", CIM_UINT16}, {"uint32", CIM_UINT32},     {"uint64", CIM_UINT64},   {"sint8", CIM_SINT8},
        {"sint16", CIM_SINT16}, {"sint32", CIM_SINT32},     {"sint64", CIM_SINT64},   {"real64", CIM_REAL64},
    };
    for (auto& [n, c] : kTypes)
        if (t == n) return c;
    return std::nullopt;
}

// "type:value" or "null" or "null:type".
std::optional<Value> parseFixtureValue(const std::string& text) {
    if (text == "null") return Value::nullOf(CIM_STRING);
    size_t colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string type = text.substr(0, colon), rest = text.substr(colon + 1);
    if (type == "null") {
        auto t = typeNamed(rest);
        if (!t) return std::nullopt;
        return Value::nullOf(*t);
    }
    auto t = typeNamed(type);
    if (!t) return std::nullopt;
    try {
        switch (*t) {
        case CIM_STRING:
        case CIM_DATETIME: {
            Value v = Value::string(utf8ToWide(rest));
            v.type = *t;
            return v;
        }
        case CIM_BOOLEAN: return Value::flag(rest == "true" || rest == "TRUE" || rest == "1");
        case CIM_UINT8:
        case CIM_UINT16:
        case CIM_UINT32:
        case CIM_UINT64: return Value::unsignedInt(*t, std::stoull(rest, nullptr, 0));
        case CIM_REAL64: {
            Value v;
            v.type = CIM_REAL64;
            v.null = false;
            v.real = std::stod(rest);
            return v;
        }
        default: return Value::signedInt(*t, std::stoll(rest, nullptr, 0));
        }
    } catch (...) {
        return std::nullopt;
    }
}

// <root>/wmi/fixture.ini: each section [Namespace:Class] is one instance; a section holding the line
// "@none" declares the class with no instances. Malformed lines are skipped.
std::vector<FixtureClass> readFixture() {
    std::vector<FixtureClass> classes;
    FixtureClass* current = nullptr;
    Instance* instance = nullptr;
    readIniFile(rootPath("wmi/fixture.ini"), [&](const IniLine& line) {
        if (line.kind == IniLine::Kind::Section) {
            std::wstring header = utf8ToWide(line.section);
            size_t colon = header.rfind(L':');
            current = nullptr;
            instance = nullptr;
            if (colon == std::wstring::npos) return;
            bool remote = false;
            std::wstring ns = normalizeNamespace(header.substr(0, colon), &remote);
            std::wstring name = header.substr(colon + 1);
            for (auto& c : classes)
                if (iequals(c.ns, ns) && iequals(c.name, name)) current = &c;
            if (!current) {
                classes.push_back(FixtureClass{ns, name, {}});
                current = &classes.back();
            }
            current->instances.emplace_back();
            instance = &current->instances.back();
            return;
        }
        if (!current || !instance) return;
        if (line.text == "@none") {
            current->instances.pop_back();
            instance = nullptr;
            return;
        }
        if (line.kind != IniLine::Kind::Entry) return;
        auto value = parseFixtureValue(line.value);
        if (value) instance->properties.push_back(Property{utf8ToWide(line.key), *value});
    });
    return classes;
}

ClassData fromFixture(const FixtureClass& f, const ClassData* builtIn) {
    ClassData c;
    c.name = f.name;
    if (builtIn) {
        c.name = builtIn->name;
        c.schema = builtIn->schema;
    }
    for (auto& inst : f.instances)
        for (auto& p : inst.properties)
            if (!c.schemaProperty(p.name)) c.schema.push_back(Property{p.name, Value::nullOf(p.value.type)});
    c.instances = f.instances;
    return c;
}

// ---- built-in classes

std::optional<std::string> dmi(const char* field) {
    std::ifstream in(hostSysPath(std::string("class/dmi/id/") + field));
    std::string s;
    if (!in || !std::getline(in, s)) return std::nullopt;
    s = trimBlanks(s);
    if (s.empty()) return std::nullopt;
    return s;
}

Value dmiString(const char* field, bool upperCase = false) {
    auto s = dmi(field);
    if (!s) return Value::nullOf(CIM_STRING);
    std::wstring w = utf8ToWide(*s);
    return Value::string(upperCase ? upcaseName(w) : w);
}

ClassData makeClass(const wchar_t* name, std::vector<Instance> instances) {
    ClassData c;
    c.name = name;
    if (!instances.empty())
        for (auto& p : instances.front().properties) c.schema.push_back(Property{p.name, Value::nullOf(p.value.type)});
    c.instances = std::move(instances);
    return c;
}

ClassData computerSystemProduct() {
    Instance i;
    i.properties = {
        {L"Caption", Value::string(L"Computer System Product")},
        {L"IdentifyingNumber", dmiString("product_serial")},
        {L"Name", dmiString("product_name")},
        {L"SKUNumber", dmiString("product_sku")},
        {L"UUID", dmiString("product_uuid", true)},
        {L"Vendor", dmiString("sys_vendor")},
        {L"Version", dmiString("product_version")},
    };
    return makeClass(L"Win32_ComputerSystemProduct", {i});
}

ClassData computerSystem() {
    SYSTEM_INFO native{};
    GetNativeSystemInfo(&native);
    MEMORYSTATUSEX mem{};
    mem.dwLength = sizeof mem;
    GlobalMemoryStatusEx(&mem);
    OsProfile os = osProfile();
    wchar_t dns[256];
    DWORD size = 256;
    std::wstring dnsHost = GetComputerNameExW(ComputerNameDnsHostname, dns, &size) ? std::wstring(dns, size) : L"";
    Instance i;
    i.properties = {
        {L"Caption", Value::string(os.computerName)},
        {L"DNSHostName", Value::string(dnsHost)},
        {L"Domain", Value::string(L"WORKGROUP")},
        {L"Manufacturer", dmiString("sys_vendor")},
        {L"Model", dmiString("product_name")},
        {L"Name", Value::string(os.computerName)},
        {L"NumberOfLogicalProcessors", Value::unsignedInt(CIM_UINT32, native.dwNumberOfProcessors)},
        {L"NumberOfProcessors", Value::unsignedInt(CIM_UINT32, 1)},
        {L"PartOfDomain", Value::flag(false)},
        {L"SystemType", Value::string(native.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ? L"x64-based PC"
                                                                                                      : L"X86-based PC")},
        {L"TotalPhysicalMemory", Value::unsignedInt(CIM_UINT64, mem.ullTotalPhys)},
        {L"Workgroup", Value::string(L"WORKGROUP")},
    };
    return makeClass(L"Win32_ComputerSystem", {i});
}

// A stable volume GUID made from the drive's device name.
std::wstring volumeGuid(const std::wstring& devicePath) {
    auto fnv = [&](uint64_t seed) {
        uint64_t h = seed;
        for (wchar_t c : devicePath) {
            h ^= static_cast<uint64_t>(c);
            h *= 0x100000001b3ull;
        }
        return h;
    };
    uint64_t a = fnv(0xcbf29ce484222325ull), b = fnv(0x84222325cbf29ce4ull);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                  static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
    return utf8ToWide(buf);
}

// ---- volumes: the host's block-device mounts

// One mounted block device, from <proc>/self/mountinfo.
struct BlockMount {
    unsigned major = 0, minor = 0;
    std::string mountPoint;
    std::string fileSystem;
    std::string source;
};

// mountinfo escapes blanks, tabs, line breaks and backslashes as \ooo.
std::string unescapeMountField(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && std::isdigit(static_cast<unsigned char>(field[i + 1])) && std::isdigit(static_cast<unsigned char>(field[i + 2])) &&
            std::isdigit(static_cast<unsigned char>(field[i + 3]))) {
            out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

std::string sysBlockDevice(unsigned major, unsigned minor) {
    return hostSysPath("dev/block/" + std::to_string(major) + ":" + std::to_string(minor));
}

// The machine's local volumes: every mounted block device once (the mount of its whole file system
// first), loop devices (files mounted as disks) and RAM disks left out.
std::vector<BlockMount> blockMounts() {
    std::vector<BlockMount> mounts;
    std::ifstream in(hostProcPath("self/mountinfo"));
    std::string line;
    std::vector<bool> wholeRoot;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::vector<std::string> f;
        std::string w;
        while (ls >> w) f.push_back(w);
        size_t dash = 0;
        for (size_t i = 6; i < f.size(); ++i)
            if (f[i] == "-") {
                dash = i;
                break;
            }
        if (f.size() < 7 || dash == 0 || dash + 2 >= f.size()) continue;
        BlockMount m;
        if (std::sscanf(f[2].c_str(), "%u:%u", &m.major, &m.minor) != 2) continue;
        if (m.major == 0 || m.major == 1 || m.major == 7) continue; // no device, RAM disk, loop device
        struct stat st {};
        if (::stat(sysBlockDevice(m.major, m.minor).c_str(), &st) != 0) continue; // not a block device
        m.mountPoint = unescapeMountField(f[4]);
        m.fileSystem = f[dash + 1];
        m.source = unescapeMountField(f[dash + 2]);
        bool whole = f[3] == "/";
        bool seen = false;
        for (size_t i = 0; i < mounts.size(); ++i) {
            if (mounts[i].major != m.major || mounts[i].minor != m.minor) continue;
            seen = true;
            if (whole && !wholeRoot[i]) {
                mounts[i] = m;
                wholeRoot[i] = true;
            }
        }
        if (!seen) {
            mounts.push_back(m);
            wholeRoot.push_back(whole);
        }
    }
    return mounts;
}

std::string readSysText(const std::string& path) {
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return trimBlanks(s);
}

// Whether a block device, or one below it in its stack (slaves/), is a dm-crypt mapping.
bool encryptedStack(const std::string& deviceFolder, int depth = 0) {
    if (depth > 16) return false;
    if (readSysText(deviceFolder + "/dm/uuid").rfind("CRYPT-", 0) == 0) return true;
    DIR* d = ::opendir((deviceFolder + "/slaves").c_str());
    if (!d) return false;
    std::vector<std::string> slaves;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') slaves.push_back(e->d_name);
    ::closedir(d);
    for (auto& name : slaves)
        if (encryptedStack(hostSysPath("class/block/" + name), depth + 1)) return true;
    return false;
}

// A partition has no "removable" of its own: its disk (the folder above it) says.
bool removableDevice(const std::string& deviceFolder) {
    std::string r = readSysText(deviceFolder + "/removable");
    if (r.empty()) r = readSysText(deviceFolder + "/../removable");
    return r == "1";
}

std::wstring deviceIdOf(const BlockMount& m) {
    return L"\\\\?\\Volume{" +
           volumeGuid(utf8ToWide(std::to_string(m.major) + ":" + std::to_string(m.minor) + " " + m.source)) + L"}\\";
}

// The drive letter whose folder is this mount point, if any.
std::optional<std::wstring> driveLetterOf(const BlockMount& m) {
    for (auto& d : drives())
        if (d.linuxRoot == m.mountPoint) return std::wstring(1, d.letter) + L":";
    return std::nullopt;
}

ClassData volumes() {
    std::vector<Instance> list;
    for (auto& m : blockMounts()) {
        std::string device = sysBlockDevice(m.major, m.minor);
        unsigned long long sectors = std::strtoull(readSysText(device + "/size").c_str(), nullptr, 10);
        struct statvfs st {};
        bool mounted = ::statvfs(m.mountPoint.c_str(), &st) == 0;
        auto letter = driveLetterOf(m);
        std::wstring name = toWindowsPath(m.mountPoint);
        if (name.empty() || name.back() != L'\\') name.push_back(L'\\');
        Instance i;
        i.properties = {
            {L"BlockSize", mounted ? Value::unsignedInt(CIM_UINT64, st.f_bsize) : Value::nullOf(CIM_UINT64)},
            {L"Capacity", Value::unsignedInt(CIM_UINT64, sectors * 512ull)},
            {L"Caption", Value::string(name)},
            {L"DeviceID", Value::string(deviceIdOf(m))},
            {L"DriveLetter", letter ? Value::string(*letter) : Value::nullOf(CIM_STRING)},
            {L"DriveType", Value::unsignedInt(CIM_UINT32, removableDevice(device) ? 2 : 3)},
            {L"FileSystem", m.fileSystem.empty() ? Value::nullOf(CIM_STRING) : Value::string(utf8ToWide(m.fileSystem))},
            {L"FreeSpace", mounted ? Value::unsignedInt(CIM_UINT64, static_cast<uint64_t>(st.f_bavail) * st.f_frsize)
                                   : Value::nullOf(CIM_UINT64)},
            {L"Label", Value::nullOf(CIM_STRING)},
            {L"Name", Value::string(name)},
            {L"SystemVolume", Value::flag(m.mountPoint == "/")},
        };
        list.push_back(std::move(i));
    }
    ClassData c = makeClass(L"Win32_Volume", std::move(list));
    c.schema = {{L"BlockSize", Value::nullOf(CIM_UINT64)}, {L"Capacity", Value::nullOf(CIM_UINT64)},
                {L"Caption", Value::nullOf(CIM_STRING)},    {L"DeviceID", Value::nullOf(CIM_STRING)},
                {L"DriveLetter", Value::nullOf(CIM_STRING)}, {L"DriveType", Value::nullOf(CIM_UINT32)},
                {L"FileSystem", Value::nullOf(CIM_STRING)},  {L"FreeSpace", Value::nullOf(CIM_UINT64)},
                {L"Label", Value::nullOf(CIM_STRING)},       {L"Name", Value::nullOf(CIM_STRING)},
                {L"SystemVolume", Value::nullOf(CIM_BOOLEAN)}};
    return c;
}

// One instance per volume: protected (1) when a dm-crypt mapping holds it, else 0.
ClassData encryptableVolumes() {
    std::vector<Instance> list;
    for (auto& m : blockMounts()) {
        auto letter = driveLetterOf(m);
        Instance i;
        i.properties = {
            {L"DeviceID", Value::string(deviceIdOf(m))},
            {L"DriveLetter", letter ? Value::string(*letter) : Value::nullOf(CIM_STRING)},
            {L"ProtectionStatus",
             Value::unsignedInt(CIM_UINT32, encryptedStack(sysBlockDevice(m.major, m.minor)) ? 1 : 0)},
        };
        list.push_back(std::move(i));
    }
    ClassData c = makeClass(L"Win32_EncryptableVolume", std::move(list));
    c.schema = {{L"DeviceID", Value::nullOf(CIM_STRING)},
                {L"DriveLetter", Value::nullOf(CIM_STRING)},
                {L"ProtectionStatus", Value::nullOf(CIM_UINT32)}};
    return c;
}

// The encryption namespace exists unless the root's settings take it away ([wmi]
// EncryptionNamespace=0: a Windows edition without volume encryption).
bool encryptionNamespace() { return settingFlag("wmi", "EncryptionNamespace", true); }

struct BuiltIn {
    const wchar_t* ns;
    const wchar_t* name;
    ClassData (*make)();
};

const BuiltIn kBuiltIns[] = {
    {L"ROOT\\CIMV2", L"Win32_ComputerSystemProduct", &computerSystemProduct},
    {L"ROOT\\CIMV2", L"Win32_ComputerSystem", &computerSystem},
    {L"ROOT\\CIMV2", L"Win32_Volume", &volumes},
    {L"ROOT\\CIMV2\\Security\\MicrosoftVolumeEncryption", L"Win32_EncryptableVolume", &encryptableVolumes},
};

} // namespace

std::wstring normalizeNamespace(std::wstring_view text, bool* remote) {
    std::wstring s(text);
    for (auto& c : s)
        if (c == L'/') c = L'\\';
    *remote = false;
    if (s.size() >= 2 && s[0] == L'\\' && s[1] == L'\\') {
        size_t end = s.find(L'\\', 2);
        std::wstring server = s.substr(2, end == std::wstring::npos ? std::wstring::npos : end - 2);
        wchar_t name[64];
        DWORD size = 64;
        bool local = server == L"." || iequals(server, L"localhost") ||
                     (GetComputerNameW(name, &size) && iequals(server, std::wstring(name, size)));
        if (!local) *remote = true;
        s = end == std::wstring::npos ? L"" : s.substr(end + 1);
    }
    while (!s.empty() && s.back() == L'\\') s.pop_back();
    return upcaseName(s);
}

bool namespaceExists(const std::wstring& ns) {
    std::wstring u = upcaseName(ns);
    if (u == L"ROOT" || u == upcaseName(kCimv2) || u == L"ROOT\\CIMV2\\SECURITY") return true;
    if (u == upcaseName(kEncryption) && encryptionNamespace()) return true;
    for (auto& f : readFixture())
        if (iequals(f.ns, u) || upcaseName(f.ns).rfind(u + L"\\", 0) == 0) return true;
    return false;
}

std::optional<ClassData> loadClass(const std::wstring& ns, std::wstring_view className) {
    for (auto& f : readFixture()) {
        if (!iequals(f.ns, ns) || !iequals(f.name, className)) continue;
        // A class the platform also provides keeps its property names, instances or not.
        for (auto& b : kBuiltIns)
            if (iequals(b.ns, ns) && iequals(b.name, className)) {
                ClassData builtIn = b.make();
                return fromFixture(f, &builtIn);
            }
        return fromFixture(f, nullptr);
    }
    for (auto& b : kBuiltIns) {
        if (!iequals(b.ns, ns) || !iequals(b.name, className)) continue;
        if (iequals(ns, kEncryption) && !encryptionNamespace()) return std::nullopt;
        return b.make();
    }
    return std::nullopt;
}

} // namespace platform::wmi
