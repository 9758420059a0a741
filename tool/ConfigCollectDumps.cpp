/*
 * Turns Windows Error Reporting's local dumps for the agent program on and off by writing and
 * deleting four values under one registry key. The constructor creates the key. enable writes the
 * values unless DumpType is already present. disable and status compare DumpFolder with the folder
 * read from the agent parameters to decide whether the values are the agent's. Every message goes
 * both to the log, under "Plovic", and to standard output or standard error.
 */
#include "tool/ConfigCollectDumps.h"

#include "port/errors/Win32Error.h"
#include "port/logging/Log.h"
#include "port/strings/Strings.h"
#include "tool/Console.h"
#include "tool/ToolConfiguration.h"

namespace tavrin::plovic {

namespace {

void toOut(LogLevel level, const std::wstring& text) {
    LOG_AT(level, "Plovic", L"%s", text);
    writeOut(text);
}

void toErr(LogLevel level, const std::wstring& text) {
    LOG_AT(level, "Plovic", L"%s", text);
    writeErr(text);
}

// Read from the agent parameters on each call rather than cached, so each check uses the folder
// they hold at that moment.
std::wstring agentDumpFolder() { return agentParamsHolder(DocumentUse::Query).read()->installationConfig.getUserCrashDumpsDir(); }

} // namespace

ConfigCollectDumps::ConfigCollectDumps()
    : EnableDisableCommandsHandler("Enable Tavrin Agent User Dumps collection",
                                   "Disable Tavrin Agent User Dumps collection"),
      key_(HKEY_LOCAL_MACHINE, kAgentLocalDumpsKey) {
    try {
        // A failure here is only reported and the object is still built; enable and disable catch
        // the Win32Error their own registry calls throw.
        key_.createKey();
    } catch (const win32::Win32Error& e) {
        toErr(LogLevel::Error, L"Failed to access local dumps configuration [ " + utf8ToUtf16(e.what()) + L" ]");
    }
}

bool ConfigCollectDumps::enable() {
    try {
        // An existing DumpType is taken as another program's setting, and nothing is written.
        if (key_.valueExists(L"DumpType")) {
            toErr(LogLevel::Error, L"User Dumps are set by another application. Keeping configurations as is.");
            return false;
        }
        key_.setStringValue(L"DumpFolder", agentDumpFolder());
        key_.setDwordValue(L"DumpCount", 50);
        key_.setDwordValue(L"DumpType", 2);
        key_.setDwordValue(L"CustomDumpFlags", 2);
        toOut(LogLevel::Info, L"User dumps are successfully configured");
        // Success and refusal both return false; only a Win32Error makes the result true.
        return false;
    } catch (const win32::Win32Error& e) {
        toErr(LogLevel::Error, L"Failed to set local dumps configuration [ " + utf8ToUtf16(e.what()) + L" ]");
        return true;
    }
}

bool ConfigCollectDumps::disable() {
    try {
        // With no DumpFolder there is nothing the agent could have written, so nothing is deleted.
        if (!key_.valueExists(L"DumpFolder")) {
            toOut(LogLevel::Info, L"User dumps are not configured. Nothing to do.");
            return false;
        }
        if (key_.getStringValue(L"DumpFolder") != agentDumpFolder()) {
            toErr(LogLevel::Error, L"User dumps are not set by Tavrin Agent. Keeping configurations as is.");
            return false;
        }
        // The values are deleted in this order, and a throw part way leaves the ones not yet
        // reached in place.
        for (const wchar_t* name : {L"DumpFolder", L"DumpCount", L"DumpType", L"CustomDumpFlags"}) key_.deleteValue(name);
        toErr(LogLevel::Error, L"User dumps configuration is successfully deleted");
        return false;
    } catch (const win32::Win32Error& e) {
        toErr(LogLevel::Error, L"Failed to delete local dumps configuration [ " + utf8ToUtf16(e.what()) + L" ]");
        return true;
    }
}

void ConfigCollectDumps::status() {
    if (!key_.valueExists(L"DumpFolder")) {
        toOut(LogLevel::Info, L"User dumps are not configured");
    } else if (key_.getStringValue(L"DumpFolder") != agentDumpFolder()) {
        toOut(LogLevel::Info, L"User dumps are not set by Tavrin Agent");
    } else {
        toOut(LogLevel::Info, L"User dumps are set and configured by Tavrin Agent");
    }
}

} // namespace tavrin::plovic
