// CryptoAPI's binary-to-text encoding.
#pragma once

#include "win/basetypes.h"

#define CRYPT_STRING_HEXRAW 0x0000000Cu
#define CRYPT_STRING_NOCRLF 0x40000000u
#define CRYPT_STRING_NOCR 0x80000000u

// Bytes as text. Only CRYPT_STRING_HEXRAW is supported here: two lower-case hexadecimal digits a
// byte, then "\r\n" ("\n" with CRYPT_STRING_NOCR, nothing with CRYPT_STRING_NOCRLF). Without a
// buffer *cchString receives the characters needed with the terminator; with one it must hold
// them (else ERROR_MORE_DATA and the needed count), and receives the characters written without
// the terminator. Another format gives ERROR_INVALID_PARAMETER.
BOOL CryptBinaryToStringW(const BYTE* pbBinary, DWORD cbBinary, DWORD dwFlags, wchar_t* pszString, DWORD* pcchString);
