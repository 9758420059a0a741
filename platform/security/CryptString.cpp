// CryptBinaryToStringW over the platform's hexadecimal encoder.
#include <cstring>
#include <string>

#include "shared/Hex.h"
#include "win/crypt.h"
#include "win/errors.h"

BOOL CryptBinaryToStringW(const BYTE* pbBinary, DWORD cbBinary, DWORD dwFlags, wchar_t* pszString, DWORD* pcchString) {
    constexpr DWORD kOptions = CRYPT_STRING_NOCRLF | CRYPT_STRING_NOCR;
    if (!pcchString || (!pbBinary && cbBinary != 0) || (dwFlags & ~kOptions) != CRYPT_STRING_HEXRAW) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::wstring text;
    text.reserve(2 * static_cast<size_t>(cbBinary) + 2);
    platform::hex::appendBytes(text, pbBinary, cbBinary);
    if (!(dwFlags & CRYPT_STRING_NOCRLF)) text += (dwFlags & CRYPT_STRING_NOCR) ? L"\n" : L"\r\n";
    const auto needed = static_cast<DWORD>(text.size() + 1);
    if (!pszString) {
        *pcchString = needed;
        return TRUE;
    }
    if (*pcchString < needed) {
        *pcchString = needed;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::wmemcpy(pszString, text.c_str(), needed);
    *pcchString = needed - 1;
    return TRUE;
}
