#include "tool/ToolConfiguration.h"

#include <memory>
#include <mutex>

#include "port/logging/Log.h"
#include "port/strings/Strings.h"
#include "tool/Console.h"

namespace tavrin::plovic {

namespace {

std::mutex g_lock;
std::unique_ptr<AgentParamsHolder> g_holder;
// The holder's document could not be read or written: the text for standard error.
std::string g_holderError;

[[noreturn]] void fail(const std::wstring& text) {
    LOG_AT(LogLevel::Error, "Plovic", L"%s", text);
    throw ConfigurationFileError(utf16ToUtf8(text));
}

// The text of a document that could not be read or written, or empty.
std::wstring problemOf(const PersistentJson& document) {
    const std::wstring path = document.getFilePath();
    if (document.lastLoadResult() == PersistentJson::LoadResult::Unreadable)
        return L"Cannot read " + path + L": " + document.lastLoadError();
    if (!document.fileIsSafeToReplace())
        return L"Cannot read " + path + L" (" + document.lastLoadError() + L") and cannot keep it aside";
    if (!document.lastSaveError().empty()) return L"Cannot write " + path + L": " + document.lastSaveError();
    return std::wstring();
}

} // namespace

AgentParamsHolder& agentParamsHolder() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_holderError.empty()) throw ConfigurationFileError(g_holderError);
    if (!g_holder) {
        g_holder = std::make_unique<AgentParamsHolder>();
        try {
            checkLoadedDocument(*g_holder->read());
        } catch (const ConfigurationFileError& e) {
            g_holderError = e.what();
            throw;
        }
    }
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

void checkLoadedDocument(const PersistentJson& document) {
    const std::wstring problem = problemOf(document);
    if (!problem.empty()) fail(problem);
    if (document.lastLoadResult() == PersistentJson::LoadResult::Malformed && !document.setAsidePath().empty()) {
        const std::wstring text = L"Cannot read " + document.getFilePath() + L" (" + document.lastLoadError() +
                                  L"): it was kept as " + document.setAsidePath() + L" and replaced with default values";
        LOG_AT(LogLevel::Error, "Plovic", L"%s", text);
        writeErr(text);
    }
}

void checkSavedDocument(const PersistentJson& document) {
    if (!document.lastSaveError().empty())
        fail(L"Cannot write " + document.getFilePath() + L": " + document.lastSaveError() + L"; nothing was changed");
}

} // namespace tavrin::plovic
