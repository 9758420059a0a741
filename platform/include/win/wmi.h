// WMI: the locator, services, class-object enumerators and class objects, a WQL subset, and the COM
// calls that create and secure them.
//
// The WQL subset: SELECT * | p1, p2, ... FROM Class [WHERE condition], where a condition combines
// "property op literal" (=, <>, !=, <, >, <=, >=; numbers, 'strings' or "strings", TRUE, FALSE),
// "property IS [NOT] NULL", NOT, AND, OR and parentheses. Strings compare without regard to case.
//
// Namespaces and classes: ROOT\CIMV2 with Win32_ComputerSystemProduct, Win32_ComputerSystem and
// Win32_Volume (the host's mounted block devices). ROOT\CIMV2\Security\MicrosoftVolumeEncryption with
// Win32_EncryptableVolume (protected: the volume lies on dm-crypt) exists unless the root's settings remove
// it ([wmi] EncryptionNamespace=0). The file <root>/wmi/fixture.ini overrides any class and can add
// namespaces; see platform/wmi/README.md.
#pragma once

#include "win/oleauto.h"

using CIMTYPE = LONG;
enum CIMTYPE_ENUMERATION {
    CIM_EMPTY = 0,
    CIM_SINT8 = 16,
    CIM_UINT8 = 17,
    CIM_SINT16 = 2,
    CIM_UINT16 = 18,
    CIM_SINT32 = 3,
    CIM_UINT32 = 19,
    CIM_SINT64 = 20,
    CIM_UINT64 = 21,
    CIM_REAL32 = 4,
    CIM_REAL64 = 5,
    CIM_BOOLEAN = 11,
    CIM_STRING = 8,
    CIM_DATETIME = 101,
    CIM_REFERENCE = 102,
    CIM_CHAR16 = 103,
    CIM_OBJECT = 13,
    CIM_FLAG_ARRAY = 0x2000,
};

#define WBEM_S_NO_ERROR static_cast<HRESULT>(0L)
#define WBEM_S_FALSE static_cast<HRESULT>(1L)
#define WBEM_S_TIMEDOUT static_cast<HRESULT>(0x40004L)
#define WBEM_S_NO_MORE_DATA static_cast<HRESULT>(0x40005L)
#define WBEM_E_FAILED static_cast<HRESULT>(0x80041001L)
#define WBEM_E_NOT_FOUND static_cast<HRESULT>(0x80041002L)
#define WBEM_E_ACCESS_DENIED static_cast<HRESULT>(0x80041003L)
#define WBEM_E_TYPE_MISMATCH static_cast<HRESULT>(0x80041005L)
#define WBEM_E_OUT_OF_MEMORY static_cast<HRESULT>(0x80041006L)
#define WBEM_E_INVALID_PARAMETER static_cast<HRESULT>(0x80041008L)
#define WBEM_E_NOT_SUPPORTED static_cast<HRESULT>(0x8004100CL)
#define WBEM_E_INVALID_NAMESPACE static_cast<HRESULT>(0x8004100EL)
#define WBEM_E_INVALID_CLASS static_cast<HRESULT>(0x80041010L)
#define WBEM_E_TRANSPORT_FAILURE static_cast<HRESULT>(0x80041015L)
#define WBEM_E_INVALID_OPERATION static_cast<HRESULT>(0x80041016L)
#define WBEM_E_INVALID_QUERY static_cast<HRESULT>(0x80041017L)
#define WBEM_E_INVALID_QUERY_TYPE static_cast<HRESULT>(0x80041018L)
#define WBEM_E_LOCAL_CREDENTIALS static_cast<HRESULT>(0x80041064L)

#define WBEM_FLAG_RETURN_WBEM_COMPLETE 0x00L
#define WBEM_FLAG_RETURN_IMMEDIATELY 0x10L
#define WBEM_FLAG_FORWARD_ONLY 0x20L
#define WBEM_FLAG_CONNECT_USE_MAX_WAIT 0x80L
#define WBEM_INFINITE static_cast<LONG>(0xFFFFFFFF)

#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_LOCAL_SERVER 0x4u
#define CLSCTX_ALL 0x17u

#define RPC_C_AUTHN_NONE 0u
#define RPC_C_AUTHN_WINNT 10u
#define RPC_C_AUTHN_DEFAULT 0xFFFFFFFFu
#define RPC_C_AUTHZ_NONE 0u
#define RPC_C_AUTHN_LEVEL_DEFAULT 0u
#define RPC_C_AUTHN_LEVEL_NONE 1u
#define RPC_C_AUTHN_LEVEL_CONNECT 2u
#define RPC_C_AUTHN_LEVEL_CALL 3u
#define RPC_C_AUTHN_LEVEL_PKT 4u
#define RPC_C_IMP_LEVEL_DEFAULT 0u
#define RPC_C_IMP_LEVEL_IDENTIFY 2u
#define RPC_C_IMP_LEVEL_IMPERSONATE 3u
#define EOAC_NONE 0u

class IWbemContext : public IUnknown {};

class IWbemClassObject : public IUnknown {
public:
    // A property by name (case-insensitive), as a VARIANT the caller clears. Strings, dates and
    // 64-bit numbers are BSTRs, 8-bit numbers VT_UI1, other integers VT_I4 (VT_I2 for sint16),
    // booleans VT_BOOL; a null value is VT_NULL. System properties "__CLASS" and "__NAMESPACE".
    // An unknown name gives WBEM_E_NOT_FOUND.
    virtual HRESULT Get(const wchar_t* name, LONG flags, VARIANT* value, CIMTYPE* type, LONG* flavor) = 0;
};

class IEnumWbemClassObject : public IUnknown {
public:
    virtual HRESULT Reset() = 0;
    // Up to `count` objects (each one a reference the caller releases). WBEM_S_NO_ERROR when all
    // were returned, WBEM_S_FALSE when fewer (the end of the results).
    virtual HRESULT Next(LONG timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) = 0;
};

class IWbemServices : public IUnknown {
public:
    // Language "WQL" only (WBEM_E_INVALID_QUERY_TYPE); WBEM_E_INVALID_QUERY for what the subset
    // cannot parse or for unknown properties; WBEM_E_INVALID_CLASS for unknown classes.
    virtual HRESULT ExecQuery(BSTR language, BSTR query, LONG flags, IWbemContext* context,
                              IEnumWbemClassObject** enumerator) = 0;
};

class IWbemLocator : public IUnknown {
public:
    // A namespace such as "ROOT\CIMV2" (also "\\.\root\cimv2" or "//./root/cimv2"); unknown
    // namespaces give WBEM_E_INVALID_NAMESPACE, another machine WBEM_E_TRANSPORT_FAILURE, a user or
    // password for this machine WBEM_E_LOCAL_CREDENTIALS.
    virtual HRESULT ConnectServer(BSTR networkResource, BSTR user, BSTR password, BSTR locale, LONG securityFlags,
                                  BSTR authority, IWbemContext* context, IWbemServices** services) = 0;
};

extern const CLSID CLSID_WbemLocator;
extern const IID IID_IWbemLocator;
extern const IID IID_IWbemServices;
extern const IID IID_IEnumWbemClassObject;
extern const IID IID_IWbemClassObject;

// Only CLSID_WbemLocator is registered (REGDB_E_CLASSNOTREG otherwise), in-process.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);
// Checks the proxy (E_INVALIDARG when null); there is no transport to secure.
HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authnService, DWORD authzService, wchar_t* serverPrincipalName,
                          DWORD authnLevel, DWORD impLevel, void* authInfo, DWORD capabilities);
// The first call in a process succeeds, later ones give RPC_E_TOO_LATE.
HRESULT CoInitializeSecurity(void* securityDescriptor, LONG authServiceCount, void* authServices, void* reserved1,
                             DWORD authnLevel, DWORD impLevel, void* authList, DWORD capabilities, void* reserved3);
