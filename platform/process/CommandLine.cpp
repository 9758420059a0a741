// The Windows command-line rules: splitting a line into arguments and joining arguments into a line;
// the calling process's own command line.
#include <unistd.h>

#include <mutex>

#include "ProcFs.h"
#include "win/process.h"
#include "host/process.h"
#include "win/text.h"
#include "host/text.h"

namespace platform {

namespace {
bool isBlank(wchar_t c) { return c == L' ' || c == L'\t'; }
} // namespace

std::vector<std::wstring> splitWindowsCommandLine(std::wstring_view line) {
    std::vector<std::wstring> args;
    size_t i = 0, n = line.size();
    while (i < n && isBlank(line[i])) ++i;
    if (i >= n) return args;

    // The program name: up to the closing quote when it starts with one, else up to the first
    // blank. Backslashes mean nothing here.
    std::wstring first;
    if (line[i] == L'"') {
        ++i;
        while (i < n && line[i] != L'"') first.push_back(line[i++]);
        if (i < n) ++i; // the closing quote
    } else {
        while (i < n && !isBlank(line[i])) first.push_back(line[i++]);
    }
    args.push_back(std::move(first));

    while (true) {
        while (i < n && isBlank(line[i])) ++i;
        if (i >= n) break;
        std::wstring arg;
        bool quoted = false;
        while (i < n && (quoted || !isBlank(line[i]))) {
            if (line[i] == L'\\') {
                size_t count = 0;
                while (i < n && line[i] == L'\\') {
                    ++count;
                    ++i;
                }
                if (i < n && line[i] == L'"') {
                    arg.append(count / 2, L'\\');
                    if (count % 2 == 1) {
                        arg.push_back(L'"'); // an escaped quote
                        ++i;
                    }
                    // an even count leaves the quote to be handled below
                } else {
                    arg.append(count, L'\\');
                }
                continue;
            }
            if (line[i] == L'"') {
                if (quoted && i + 1 < n && line[i + 1] == L'"') {
                    // Two quotes inside a quoted part: one literal quote, and the quoted part ends.
                    arg.push_back(L'"');
                    i += 2;
                    quoted = false;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg.push_back(line[i++]);
        }
        args.push_back(std::move(arg));
    }
    return args;
}

std::wstring joinWindowsCommandLine(const std::vector<std::wstring>& args) {
    std::wstring line;
    for (size_t a = 0; a < args.size(); ++a) {
        const std::wstring& arg = args[a];
        if (a > 0) line.push_back(L' ');
        bool needsQuotes = arg.empty() || arg.find_first_of(L" \t\"") != std::wstring::npos;
        if (a == 0) {
            // The program name cannot hold a quote; it is quoted whole when it has blanks.
            if (needsQuotes) line += L"\"" + arg + L"\"";
            else line += arg;
            continue;
        }
        if (!needsQuotes) {
            line += arg;
            continue;
        }
        line.push_back(L'"');
        size_t backslashes = 0;
        for (wchar_t c : arg) {
            if (c == L'\\') {
                ++backslashes;
                continue;
            }
            if (c == L'"') {
                line.append(backslashes * 2 + 1, L'\\');
            } else {
                line.append(backslashes, L'\\');
            }
            backslashes = 0;
            line.push_back(c);
        }
        line.append(backslashes * 2, L'\\');
        line.push_back(L'"');
    }
    return line;
}

} // namespace platform

// The process's command line: its arguments joined by the Windows rules, as the process block of
// every process shows it. Read once; the text lives as long as the process.
wchar_t* GetCommandLineW() {
    static std::once_flag once;
    static std::wstring* line = nullptr;
    std::call_once(once, [] {
        std::vector<std::wstring> args;
        for (const auto& a : platform::processArgv(static_cast<DWORD>(::getpid()))) args.push_back(platform::utf8ToWide(a));
        line = new std::wstring(platform::joinWindowsCommandLine(args));
    });
    return line->data();
}
