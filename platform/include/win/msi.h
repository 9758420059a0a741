// Windows Installer: the product-information query.
#pragma once

#include "win/basetypes.h"

#define INSTALLPROPERTY_INSTALLEDPRODUCTNAME L"InstalledProductName"
#define INSTALLPROPERTY_VERSIONSTRING L"VersionString"
#define INSTALLPROPERTY_PUBLISHER L"Publisher"
#define INSTALLPROPERTY_INSTALLDATE L"InstallDate"

// A property of an installed product, by product code ("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}").
// *valueChars: the buffer's size in characters on input, the value's length without its
// terminator on output. ERROR_INVALID_PARAMETER for a malformed product code or missing arguments,
// ERROR_UNKNOWN_PRODUCT (1605) for a product this machine does not have, ERROR_UNKNOWN_PROPERTY
// (1608) for a property the product lacks, ERROR_MORE_DATA when the value and its terminator do not
// fit. Installed products are those of the root's product table <root>/msi/products.ini.
UINT MsiGetProductInfoW(const wchar_t* product, const wchar_t* property, wchar_t* value, DWORD* valueChars);
