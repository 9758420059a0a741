#include "tool/ToolConfiguration.h"

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <cpprest/json.h>

#include "port/errors/Win32Error.h"
#include "port/files/File.h"
#include "port/logging/Log.h"
#include "port/strings/Strings.h"
#include "tool/Console.h"

namespace tavrin::plovic {

namespace {

std::mutex g_lock;
std::unique_ptr<AgentParamsHolder> g_holder;
// The holder's document could not be read, or the save after its loading failed: the texts for
// standard error (empty when not).
std::wstring g_holderReadError;
std::wstring g_holderSaveError;

[[noreturn]] void fail(const std::wstring& text) {
    LOG_AT(LogLevel::Error, "Plovic", L"%s", text);
    throw ConfigurationFileError(utf16ToUtf8(text));
}

// Writes a warning to standard error, once per process for each text.
void warnOnce(const std::wstring& text) {
    static std::mutex lock;
    static std::set<std::wstring> given;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!given.insert(text).second) return;
    }
    LOG_AT(LogLevel::Warn, "Plovic", L"%s", text);
    writeErr(text);
}

// The text of a document whose file could not be read (the values in memory are not the file's),
// or empty.
std::wstring readProblemOf(const PersistentJson& document) {
    const std::wstring path = document.getFilePath();
    if (document.lastLoadResult() == PersistentJson::LoadResult::Unreadable)
        return L"Cannot read " + path + L": " + document.lastLoadError();
    if (!document.fileIsSafeToReplace())
        return L"Cannot read " + path + L" (" + document.lastLoadError() + L") and cannot keep it aside";
    return std::wstring();
}

// The text of a document whose save after its loading failed, or empty.
std::wstring saveProblemOf(const PersistentJson& document) {
    if (document.lastSaveError().empty()) return std::wstring();
    return L"Cannot write " + document.getFilePath() + L": " + document.lastSaveError();
}

// Without the registry value that names the configuration folder, the folder beside the program
// is used: standard error says so, once.
void reportConfigsBaseDir() {
    try {
        PersistentJson::readConfigsBaseDir();
    } catch (const win32::Win32Error& e) {
        warnOnce(L"Cannot read the configuration folder from the registry (ConfigsBaseDir: " + utf8ToUtf16(e.what()) +
                 L"); using " + PersistentJson::getConfigsBaseDir());
    }
}

// A failed save: a command that changes the document fails; one that only reads it goes on with
// what it read, after a warning.
void checkSaveProblem(const std::wstring& problem, DocumentUse use) {
    if (problem.empty()) return;
    if (use == DocumentUse::Change) fail(problem);
    warnOnce(problem + L" (nothing was changed)");
}

// The dotted names of the values of `file` (a JSON object) that `held` (the document's JSON) holds
// too, below the prefix.
void collectKept(const web::json::value& file, const web::json::value& held, const std::wstring& prefix,
                 std::vector<std::wstring>& kept) {
    for (const auto& [key, value] : file.as_object()) {
        if (!held.has_field(key)) continue;
        const web::json::value& now = held.at(key);
        const std::wstring name = prefix + utf8ToUtf16(key);
        if (value.is_object() && now.is_object())
            collectKept(value, now, name + L".", kept);
        else if (value == now)
            kept.push_back(name);
    }
}

// What a load that stopped at a malformed value took from the file (now kept aside at `aside`):
// the dotted names of the file's values that the document holds. A file that is no JSON object
// gave nothing.
std::vector<std::wstring> valuesKeptFrom(const std::wstring& aside, const PersistentJson& document) {
    std::vector<std::wstring> kept;
    try {
        File file(aside, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
        const std::vector<uint8_t> bytes = file.readAll();
        const web::json::value parsed = web::json::value::parse(
            utf16ToUtf8(PersistentJson::decodeDocument(std::string(bytes.begin(), bytes.end()))));
        if (!parsed.is_object()) return kept;
        web::json::value held = web::json::value::object();
        document.toJson(held);
        collectKept(parsed, held, L"", kept);
    } catch (const std::exception&) {
        // Not readable, or no JSON at all: nothing of it was taken.
        kept.clear();
    }
    return kept;
}

// A malformed file moved aside: what was kept of it, on standard error.
void reportSetAside(const PersistentJson& document) {
    if (document.lastLoadResult() != PersistentJson::LoadResult::Malformed || document.setAsidePath().empty()) return;
    const std::vector<std::wstring> kept = valuesKeptFrom(document.setAsidePath(), document);
    std::wstring text = L"Cannot read " + document.getFilePath() + L" (" + document.lastLoadError() +
                        L"): it was kept as " + document.setAsidePath();
    if (kept.empty()) {
        text += L" and replaced with default values";
    } else {
        text += L"; kept from it: ";
        for (size_t i = 0; i < kept.size(); ++i) text += (i ? L", " : L"") + kept[i];
        text += L"; every other value is the default";
    }
    LOG_AT(LogLevel::Error, "Plovic", L"%s", text);
    writeErr(text);
}

} // namespace

AgentParamsHolder& agentParamsHolder(DocumentUse use) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_holder) {
        g_holder = std::make_unique<AgentParamsHolder>();
        reportConfigsBaseDir();
        auto params = g_holder->read();
        g_holderReadError = readProblemOf(*params);
        g_holderSaveError = saveProblemOf(*params);
        if (g_holderReadError.empty()) reportSetAside(*params);
    }
    if (!g_holderReadError.empty()) fail(g_holderReadError);
    checkSaveProblem(g_holderSaveError, use);
    return *g_holder;
}

void releaseAgentParamsHolder() {
    std::unique_ptr<AgentParamsHolder> holder;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        holder = std::move(g_holder);
    }
    holder.reset(); // the holder's destructor waits for its listener tasks
}

void checkLoadedDocument(const PersistentJson& document, DocumentUse use) {
    reportConfigsBaseDir();
    const std::wstring problem = readProblemOf(document);
    if (!problem.empty()) fail(problem);
    reportSetAside(document);
    checkSaveProblem(saveProblemOf(document), use);
}

void checkSavedDocument(const PersistentJson& document) {
    if (!document.lastSaveError().empty())
        fail(L"Cannot write " + document.getFilePath() + L": " + document.lastSaveError() + L"; nothing was changed");
}

} // namespace tavrin::plovic
