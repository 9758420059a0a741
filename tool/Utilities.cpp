/*
 * Checks the tool's own rights and asks the driver for its status. isUserAdministrator takes the
 * thread's token, or the process's token when the thread has none. It brings that token to a form
 * CheckTokenMembership accepts and tests membership in BUILTIN\Administrators; each failure on the
 * way is logged, written to standard error and answered false. queryDriverStatus connects to the
 * driver's filter port, sends a status request and fills the caller's reply.
 */
#include "tool/Utilities.h"

#include <string>

#include "port/logging/Log.h"
#include "port/sync/Handle.h"
#include "port/system/MinifilterPort.h"
#include "tool/Console.h"
#include "windows.h"

#define UTILITIES_LOG(level, ...) LOG_AT(::tavrin::LogLevel::level, "Utilities", __VA_ARGS__)

namespace tavrin::plovic {

namespace {

// Logs the failure with the last error and writes the same text to standard error.
void reportTokenFailure(const wchar_t* format, const std::wstring& prefix, const std::wstring& value,
                        const std::wstring& suffix) {
    // The last error is read before logging, which could change it.
    const DWORD error = GetLastError();
    UTILITIES_LOG(Error, format, error);
    writeErr(prefix + value + suffix);
}

void reportHex(const wchar_t* format, const wchar_t* prefix) {
    const DWORD error = GetLastError();
    UTILITIES_LOG(Error, format, error);
    // The prefix ends in "(0x", so the error code follows it and a ")" closes the text.
    writeErr(std::wstring(prefix) + hex8(error) + L")");
}

} // namespace

bool isUserAdministrator() {
    win32::ScopedHandle token;
    // OpenAsSelf is TRUE, so the token is opened in the process's security context. ERROR_NO_TOKEN
    // means the thread is not impersonating, and the process token is used. Any other error is
    // reported.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY | TOKEN_DUPLICATE, TRUE, token.receive())) {
        if (GetLastError() != ERROR_NO_TOKEN ||
            !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, token.receive())) {
            reportHex(L"Failed to get effective token (0x%08x)", L"Failed to get effective token (0x");
            return false;
        }
    }
    TOKEN_TYPE type{};
    DWORD length = 0;
    if (!GetTokenInformation(token.get(), TokenType, &type, sizeof type, &length)) {
        reportHex(L"Failed to get token type (0x%08x)", L"Failed to get token type (0x");
        return false;
    }
    win32::ScopedHandle impersonation;
    HANDLE checked = token.get();
    // CheckTokenMembership needs an impersonation token, so a primary token is duplicated at
    // SecurityIdentification level and that copy is checked.
    if (type == TokenPrimary) {
        if (!DuplicateToken(token.get(), SecurityIdentification, impersonation.receive())) {
            reportHex(L"Failed to impersonate process token (0x%08x)", L"Failed to impersonate process token (0x");
            return false;
        }
        checked = impersonation.get();
    } else {
        SECURITY_IMPERSONATION_LEVEL level{};
        if (!GetTokenInformation(token.get(), TokenImpersonationLevel, &level, sizeof level, &length)) {
            reportHex(L"Failed to get token impersonation level (0x%08x)",
                      L"Failed to get token impersonation level (0x");
            return false;
        }
        // An impersonation token at anonymous or identification level is answered false, with
        // nothing logged.
        if (level == SecurityAnonymous || level == SecurityIdentification) return false;
    }
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    // S-1-5-32-544: the BUILTIN domain and the Administrators alias as its two sub-authorities.
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  &administrators)) {
        reportTokenFailure(L"Failed to check token membership (%u)", L"Failed to check token membership (",
                           std::to_wstring(GetLastError()), L")");
        return false;
    }
    BOOL member = FALSE;
    const BOOL checkedOk = CheckTokenMembership(checked, administrators, &member);
    // FreeSid may change the last error, so the check's error is saved here and restored before
    // the report logs it.
    const DWORD error = GetLastError();
    FreeSid(administrators);
    if (!checkedOk) {
        SetLastError(error);
        reportTokenFailure(L"Failed to check token membership (%u)", L"Failed to check token membership (",
                           std::to_wstring(error), L")");
        return false;
    }
    return member != FALSE;
}

bool queryDriverStatus(StatusReply* reply) {
    if (!reply) return false;
    MinifilterPort port(false);
    if (FAILED(port.hresult())) {
        // 0x80070002 is a Win32 file-not-found error: the port does not exist because the driver
        // is not loaded, so false is returned without a log entry.
        if (static_cast<uint32_t>(port.hresult()) != 0x80070002u)
            UTILITIES_LOG(Error, L"Failed to open Tavrin Monitor port, Win32 error code: 0x%08x",
                          static_cast<uint32_t>(port.hresult()));
        return false;
    }
    const uint32_t request = MsgStatus;
    DWORD returned = 0;
    const HRESULT hr = FilterSendMessage(port.handle(), const_cast<uint32_t*>(&request), sizeof request, reply,
                                         sizeof(StatusReply), &returned);
    if (FAILED(hr)) {
        UTILITIES_LOG(Error, L"Failed to send message to Tavrin Monitor port, HRESULT 0x%08x", static_cast<uint32_t>(hr));
        return false;
    }
    // buildId may lack a terminator; strnlen bounds the text to the array.
    UTILITIES_LOG(Info, L"Tavrin Monitor port Status message returned: %S",
                  std::string(reply->buildId, strnlen(reply->buildId, sizeof reply->buildId)));
    return true;
}

} // namespace tavrin::plovic
