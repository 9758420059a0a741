// Internal: the data model of WMI classes, the providers and the WQL subset.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "win/wmi.h"
#include "host/text.h"

namespace platform::wmi {

struct Value {
    CIMTYPE type = CIM_STRING;
    bool null = true;
    std::wstring text; // strings and dates
    int64_t sint = 0;
    uint64_t uint = 0;
    bool boolean = false;
    double real = 0;

    static Value string(std::wstring s);
    static Value unsignedInt(CIMTYPE t, uint64_t v);
    static Value signedInt(CIMTYPE t, int64_t v);
    static Value flag(bool b);
    static Value nullOf(CIMTYPE t);
};

struct Property {
    std::wstring name;
    Value value;
};

struct Instance {
    std::vector<Property> properties;
    const Value* find(std::wstring_view name) const;
};

struct ClassData {
    std::wstring name;            // as the schema spells it
    std::vector<Property> schema; // property names and types (values unused)
    std::vector<Instance> instances;
    const Property* schemaProperty(std::wstring_view name) const;
};

// "ROOT\CIMV2" from the forms callers write; empty for another machine.
std::wstring normalizeNamespace(std::wstring_view text, bool* remote);
bool namespaceExists(const std::wstring& ns);
// The class with its instances; nullopt when the namespace has no such class.
std::optional<ClassData> loadClass(const std::wstring& ns, std::wstring_view className);

// The parsed query and its evaluation.
struct Query;
struct QueryResult {
    HRESULT status = S_OK;
    ClassData cls;                    // the class, with only the matching instances
    std::vector<std::wstring> select; // selected property names as the schema spells them; empty: all
};
QueryResult runQuery(const std::wstring& ns, std::wstring_view wql);

} // namespace platform::wmi
