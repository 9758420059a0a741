// The COM objects of WMI: locator, services, enumerator, class objects; CoCreateInstance and the
// security calls.
#include <atomic>
#include <mutex>

#include "WmiData.h"
#include "host/text.h"
#include "host/wmi.h"

// The class and interface identifiers that CoCreateInstance and ComObject::QueryInterface compare
// against; CLSID_WbemLocator is the only class this module creates.
const CLSID CLSID_WbemLocator = {0x4590f811, 0x1d3a, 0x11d0, {0x89, 0x1f, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};
const IID IID_IWbemLocator = {0xdc12a687, 0x737f, 0x11cf, {0x88, 0x4d, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};
const IID IID_IWbemServices = {0x9556dc99, 0x828c, 0x11cf, {0xa3, 0x7e, 0x00, 0xaa, 0x00, 0x32, 0x40, 0xc7}};
const IID IID_IEnumWbemClassObject = {0x027947e1, 0xd731, 0x11ce, {0xa3, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
const IID IID_IWbemClassObject = {0xdc12a681, 0x737f, 0x11cf, {0x88, 0x4d, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};

namespace platform {
namespace {

// These calls are counted since the process started. g_locators rises only on a successful
// CoCreateInstance, while g_connects and g_queries rise on every call, including calls that fail
// validation.
std::atomic<unsigned> g_locators{0}, g_connects{0}, g_queries{0};

// Reference counting shared by the objects below.
template <typename Interface>
class ComObject : public Interface {
public:
    // Each object starts with one reference, owned by whoever receives the pointer from new, so
    // creators hand it out without an AddRef; the matching Release deletes it.
    ComObject(const IID& iid) : iid_(iid) {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        // Only IUnknown and the single IID given at construction are answered; both yield the same
        // Interface pointer, and a successful lookup adds a reference the caller must release.
        if (iid == IID_IUnknown || iid == iid_) {
            AddRef();
            *object = static_cast<Interface*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        ULONG n = --refs_;
        // Because refs_ is atomic, exactly one decrement reaches zero, and the thread that made it
        // runs the delete.
        if (n == 0) delete this;
        return n;
    }

private:
    IID iid_;
    std::atomic<ULONG> refs_{1};
};

// A null BSTR reads as empty; the length comes from SysStringLen rather than a terminator, so
// embedded null characters are kept.
std::wstring toWide(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }

HRESULT toVariant(const wmi::Value& v, VARIANT* out) {
    // VariantInit runs first, so out is a valid VT_EMPTY variant even when the type is rejected or
    // allocation fails; vt is set only after its payload is in place.
    VariantInit(out);
    if (v.null) {
        out->vt = VT_NULL;
        return S_OK;
    }
    auto bstr = [&](const std::wstring& s) -> HRESULT {
        out->bstrVal = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
        if (!out->bstrVal) return WBEM_E_OUT_OF_MEMORY;
        out->vt = VT_BSTR;
        return S_OK;
    };
    switch (v.type) {
    case CIM_STRING:
    case CIM_DATETIME: return bstr(v.text);
    // 64-bit integers travel as decimal BSTRs; for example, uint 42 becomes L"42".
    case CIM_UINT64: return bstr(std::to_wstring(v.uint));
    case CIM_SINT64: return bstr(std::to_wstring(v.sint));
    case CIM_BOOLEAN:
        out->vt = VT_BOOL;
        out->boolVal = v.boolean ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    case CIM_UINT8:
        out->vt = VT_UI1;
        out->bVal = static_cast<BYTE>(v.uint);
        return S_OK;
    // Signed 8-bit values widen to VT_I2, and unsigned 16- and 32-bit values share VT_I4 with
    // signed 32-bit ones.
    case CIM_SINT8:
    case CIM_SINT16:
        out->vt = VT_I2;
        out->iVal = static_cast<SHORT>(v.sint);
        return S_OK;
    case CIM_UINT16:
    case CIM_UINT32:
        out->vt = VT_I4;
        out->lVal = static_cast<LONG>(v.uint);
        return S_OK;
    case CIM_SINT32:
        out->vt = VT_I4;
        out->lVal = static_cast<LONG>(v.sint);
        return S_OK;
    // Both real widths are returned as VT_R8.
    case CIM_REAL32:
    case CIM_REAL64:
        out->vt = VT_R8;
        out->dblVal = v.real;
        return S_OK;
    // Any other CIM type, such as CIM_REFERENCE or CIM_OBJECT, fails here with out left as
    // VT_EMPTY.
    default: return WBEM_E_TYPE_MISMATCH;
    }
}

class ClassObject : public ComObject<IWbemClassObject> {
public:
    // The object copies the class name and schema and takes its own instance, so it stays usable
    // after the Enumerator that made it is released.
    ClassObject(std::wstring ns, const wmi::ClassData& cls, wmi::Instance instance,
                const std::vector<std::wstring>& select)
        : ComObject(IID_IWbemClassObject), ns_(std::move(ns)), cls_(cls.name), schema_(cls.schema),
          instance_(std::move(instance)), select_(select) {}

    HRESULT Get(const wchar_t* name, LONG flags, VARIANT* value, CIMTYPE* type, LONG* flavor) override {
        // Only flags of zero are accepted. type and flavor are optional outputs, and a null value
        // turns the call into an existence and type check.
        if (!name || flags != 0) return WBEM_E_INVALID_PARAMETER;
        if (flavor) *flavor = 0;
        // The two system properties answer before the schema lookup, with cls_ and ns_ as the
        // stored ClassData and the namespace hold them.
        if (platform::iequals(name, L"__CLASS") || platform::iequals(name, L"__NAMESPACE")) {
            if (type) *type = CIM_STRING;
            return value ? toVariant(wmi::Value::string(platform::iequals(name, L"__CLASS") ? cls_ : ns_), value) : S_OK;
        }
        const wmi::Property* schema = nullptr;
        // Names match without regard to case; if two schema entries match, the later one wins.
        for (auto& p : schema_)
            if (platform::iequals(p.name, name)) schema = &p;
        if (!schema) return WBEM_E_NOT_FOUND;
        // An empty select list means SELECT *. Otherwise a schema property left out of the list
        // still answers, but as a null of its schema type, so Get returns S_OK rather than
        // WBEM_E_NOT_FOUND.
        bool selected = select_.empty();
        for (auto& s : select_)
            if (platform::iequals(s, name)) selected = true;
        const wmi::Value* v = selected ? instance_.find(name) : nullptr;
        // none lives until the return, so v may point at it; the reported CIMTYPE comes from the
        // stored value when present, else from the schema.
        wmi::Value none = wmi::Value::nullOf(schema->value.type);
        if (!v) v = &none;
        if (type) *type = v->type;
        return value ? toVariant(*v, value) : S_OK;
    }

private:
    std::wstring ns_, cls_;
    std::vector<wmi::Property> schema_;
    wmi::Instance instance_;
    std::vector<std::wstring> select_;
};

class Enumerator : public ComObject<IEnumWbemClassObject> {
public:
    Enumerator(std::wstring ns, wmi::QueryResult result, bool forwardOnly)
        : ComObject(IID_IEnumWbemClassObject), ns_(std::move(ns)), result_(std::move(result)),
          forwardOnly_(forwardOnly) {}

    HRESULT Reset() override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Forward-only enumerators refuse to rewind; otherwise the next call to Next starts again
        // from the first matching instance.
        if (forwardOnly_) return WBEM_E_INVALID_OPERATION;
        next_ = 0;
        return WBEM_S_NO_ERROR;
    }

    HRESULT Next(LONG timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
        // The timeout is only validated: all rows are already in memory, so Next never waits.
        if (!objects || !returned || (timeout < 0 && timeout != WBEM_INFINITE)) return WBEM_E_INVALID_PARAMETER;
        std::lock_guard<std::mutex> lock(mutex_);
        ULONG n = 0;
        // Each returned object carries one reference for the caller to release. With 2 of 5
        // requested remaining, returned is 2 and the result is WBEM_S_FALSE; a count of 0 returns
        // WBEM_S_NO_ERROR.
        while (n < count && next_ < result_.cls.instances.size()) {
            objects[n++] = new ClassObject(ns_, result_.cls, result_.cls.instances[next_++], result_.select);
        }
        *returned = n;
        return n == count ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
    }

private:
    std::mutex mutex_;
    std::wstring ns_;
    wmi::QueryResult result_;
    bool forwardOnly_;
    // This is the index of the next instance in result_.cls.instances, and it is shared with Reset
    // under mutex_.
    size_t next_ = 0;
};

class Services : public ComObject<IWbemServices> {
public:
    explicit Services(std::wstring ns) : ComObject(IID_IWbemServices), ns_(std::move(ns)) {}

    HRESULT ExecQuery(BSTR language, BSTR query, LONG flags, IWbemContext*, IEnumWbemClassObject** out) override {
        ++g_queries;
        if (!out || !query || !language) return WBEM_E_INVALID_PARAMETER;
        *out = nullptr;
        // Only WQL, in any case, is accepted. The whole query is parsed and evaluated here, so its
        // errors surface from ExecQuery rather than from Next.
        if (!platform::iequals(toWide(language), L"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
        wmi::QueryResult result = wmi::runQuery(ns_, toWide(query));
        if (FAILED(result.status)) return result.status;
        *out = new Enumerator(ns_, std::move(result), (flags & WBEM_FLAG_FORWARD_ONLY) != 0);
        return WBEM_S_NO_ERROR;
    }

private:
    std::wstring ns_;
};

class Locator : public ComObject<IWbemLocator> {
public:
    Locator() : ComObject(IID_IWbemLocator) {}

    HRESULT ConnectServer(BSTR networkResource, BSTR user, BSTR password, BSTR, LONG, BSTR, IWbemContext*,
                          IWbemServices** services) override {
        ++g_connects;
        if (!services || !networkResource) return WBEM_E_INVALID_PARAMETER;
        *services = nullptr;
        bool remote = false;
        // normalizeNamespace sets remote for another machine, which is refused before the
        // credential check. Locally, any non-empty user or password fails, while null and empty
        // strings are both accepted.
        std::wstring ns = wmi::normalizeNamespace(toWide(networkResource), &remote);
        if (remote) return WBEM_E_TRANSPORT_FAILURE;
        if ((user && *user) || (password && *password)) return WBEM_E_LOCAL_CREDENTIALS;
        if (!wmi::namespaceExists(ns)) return WBEM_E_INVALID_NAMESPACE;
        *services = new Services(ns);
        return WBEM_S_NO_ERROR;
    }
};

// Guards g_securityInitialised so that, of concurrent CoInitializeSecurity calls, exactly one
// succeeds.
std::mutex g_securityMutex;
bool g_securityInitialised = false;

} // namespace

// Each counter is loaded separately, so the three values are not read at one instant.
WmiCounters wmiCounters() { return WmiCounters{g_locators.load(), g_connects.load(), g_queries.load()}; }

} // namespace platform

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // Aggregation is refused before the class check, and only the WBEM locator in an in-process
    // context is served; anything else reads as an unregistered class.
    if (outer) return CLASS_E_NOAGGREGATION;
    if (clsid != CLSID_WbemLocator || !(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    if (iid != IID_IWbemLocator && iid != IID_IUnknown) return E_NOINTERFACE;
    // The count rises only after every check passes, and the new object's single reference goes to
    // the caller.
    ++platform::g_locators;
    *object = static_cast<IWbemLocator*>(new platform::Locator());
    return S_OK;
}

HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD, DWORD, wchar_t*, DWORD, DWORD, void*, DWORD) {
    // All authentication settings are discarded; the call only checks that a proxy was given.
    return proxy ? S_OK : E_INVALIDARG;
}

HRESULT CoInitializeSecurity(void*, LONG, void*, void*, DWORD, DWORD, void*, DWORD, void*) {
    std::lock_guard<std::mutex> lock(platform::g_securityMutex);
    // Only the first call in the process succeeds; every later one gets RPC_E_TOO_LATE, whatever
    // its arguments.
    if (platform::g_securityInitialised) return RPC_E_TOO_LATE;
    platform::g_securityInitialised = true;
    return S_OK;
}
