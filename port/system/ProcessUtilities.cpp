/*
 * Small process and system queries, each standing alone: the uptime through
 * NtQuerySystemInformation looked up at run time, session ids, path reads that retry with a
 * doubled buffer, version texts built from build-time macros with fallbacks, and process start
 * through CreateProcessW.
 */
#include "port/system/ProcessUtilities.h"

#include <vector>

#include "port/logging/Log.h"
#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"
#include "port/strings/Strings.h"

#ifndef TAVRIN_AGENT_VERSION
// This fallback applies when the build does not define the version, and it is the text
// getAgentVersion returns.
#define TAVRIN_AGENT_VERSION "1.0.0.0"
#endif
#ifndef TAVRIN_SOURCE_REVISION
#define TAVRIN_SOURCE_REVISION "0000000000000000000000000000000000000000"
#endif

namespace {

using NtQuerySystemInformationFn = NTSTATUS (*)(SYSTEM_INFORMATION_CLASS, void*, ULONG, ULONG*);

// Looked up once, on first use; null when the module or the routine is missing.
NtQuerySystemInformationFn ntQuerySystemInformation() {
    // The lambda runs once under thread-safe static initialisation, so concurrent first calls
    // still look the routine up only once.
    static const NtQuerySystemInformationFn fn = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll ? reinterpret_cast<NtQuerySystemInformationFn>(GetProcAddress(ntdll, "NtQuerySystemInformation"))
                     : nullptr;
    }();
    return fn;
}

} // namespace

uint64_t getSystemUptime() {
    NtQuerySystemInformationFn query = ntQuerySystemInformation();
    if (!query) return 0;
    SYSTEM_TIMEOFDAY_INFORMATION info{};
    query(SystemTimeOfDayInformation, &info, sizeof info, nullptr); // a failure leaves zeros: 0
    // Both values are in 100 ns units, so ten minutes after boot gives 6,000,000,000.
    return static_cast<uint64_t>(info.CurrentTime.QuadPart - info.BootTime.QuadPart);
}

DWORD getProcessSessionId(DWORD processId) {
    DWORD session = 0;
    if (!ProcessIdToSessionId(processId, &session)) THROW_LOGGED_AT("UtilitiesBase", win32::Win32Error, L"Win32 Error");
    return session;
}

std::wstring getModuleFilePath() {
    std::vector<wchar_t> buffer(MAX_PATH);
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // GetModuleFileNameW returns the buffer size when the path was cut, so the buffer doubles
    // (260, 520, ... 33280) while that holds, stopping once n passes 32768.
    while (n == buffer.size() && GetLastError() == ERROR_INSUFFICIENT_BUFFER && n <= 32768) {
        buffer.resize(buffer.size() * 2);
        n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    }
    // A result that still fills the whole buffer is a truncated path, so it is treated as
    // unreadable, like a zero return.
    if (n == 0 || n >= buffer.size()) return {};
    return std::wstring(buffer.data(), n);
}

std::wstring getProcessImageFileName(HANDLE process) {
    std::vector<wchar_t> buffer(MAX_PATH);
    while (true) {
        DWORD n = GetProcessImageFileNameW(process, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n > 0) return std::wstring(buffer.data(), n);
        DWORD error = GetLastError();
        // Paths are limited to 32767 characters; a buffer that large that is still short is an error.
        if (error != ERROR_INSUFFICIENT_BUFFER || buffer.size() > 32768) throw win32::Win32Error(error, L"Win32 Error");
        // The buffer grows 260, 520, ... 33280; a further shortfall at that size throws.
        buffer.resize(buffer.size() * 2);
    }
}

std::wstring getAgentVersion() { return utf8ToUtf16(TAVRIN_AGENT_VERSION); }

std::wstring getFullAgentVersion() {
    return getAgentVersion() + L"+" + utf8ToUtf16(TAVRIN_SOURCE_REVISION) + L"-Release.x86";
}

DWORD runCommand(const std::wstring& commandLine, bool wait) {
    LOG_AT(tavrin::LogLevel::Info, "Utilities", L"Executing command: %s", commandLine.c_str());
    // CreateProcessW may write into its command-line buffer, so it gets a writable, terminated
    // copy rather than the string's own data.
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    line.push_back(L'\0');
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // With no application name, the first token of the line names the program to start.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        THROW_LOGGED_AT("Utilities", win32::Win32Error, GetLastError(), L"Win32 Error");
    CloseHandle(pi.hThread);
    if (wait) WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    // Without waiting, the process is usually still running, so the code read here is normally
    // STILL_ACTIVE.
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    return code;
}

DWORD runCommand(const std::wstring& imagePath, const std::wstring& arguments, bool wait) {
    // An already quoted path is left as it is. For example, C:\Program Files\a.exe becomes
    // "C:\Program Files\a.exe", and arguments -x then append " -x".
    bool quoted = imagePath.size() >= 2 && imagePath.front() == L'"' && imagePath.back() == L'"';
    bool blank = imagePath.find_first_of(L" \t") != std::wstring::npos;
    std::wstring line = blank && !quoted ? L"\"" + imagePath + L"\"" : imagePath;
    if (!arguments.empty()) line += L" " + arguments;
    return runCommand(line, wait);
}
