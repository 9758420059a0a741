// Structures that read and write a JSON object by a list of key names.
//
// Each structure binds every key to a member through an explicit key -> member table
// (`tavrin::FieldTable`), whatever the order of declaration. The key list is either a
// comma-separated literal beside the table or the table's own order; reading and writing walk it in
// that order, so it decides which keys are still taken when one of them has the wrong JSON type.
// A table whose bindings carry defaults (and printed forms) is the one place where a key is
// written: it also assigns the defaults (setDefaults) and prints the structure (print).
//
// Member types: bool, uint8_t, int32_t, uint32_t, std::wstring and nested `JsonPackable` sections
// have their forms here (`tavrin::packField` / `tavrin::unpackField`). A type of another folder
// joins by declaring `packField(web::json::value&, const T&)` and
// `unpackField(const web::json::value&, T&)` in its own namespace (found by argument lookup).
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <cpprest/json.h>

class JsonPackable {
public:
    virtual ~JsonPackable() = default;
    // Writes every listed member into the given JSON object under its key.
    virtual void toJson(web::json::value& object) const = 0;
    // Reads every listed key that the object has into its member; a value of the wrong JSON type
    // throws web::json::json_exception and leaves the later keys unread. A value that is not an
    // object reads nothing.
    virtual void fromJson(const web::json::value& object) = 0;
    virtual void setDefaults() = 0;
};

namespace tavrin {

// Widens the 8-bit key-list literal and splits it at every comma and blank; empty pieces are dropped.
std::vector<std::wstring> splitFieldNames(const char* literal);

// JSON forms of the member types.
void packField(web::json::value& out, bool value);
void packField(web::json::value& out, uint8_t value);
void packField(web::json::value& out, int32_t value);
void packField(web::json::value& out, uint32_t value);   // written as the signed 32-bit value
void packField(web::json::value& out, const std::wstring& value);
void packField(web::json::value& out, const JsonPackable& section);

void unpackField(const web::json::value& in, bool& value);
void unpackField(const web::json::value& in, uint8_t& value);    // a 32-bit integer kept modulo 256
void unpackField(const web::json::value& in, int32_t& value);
void unpackField(const web::json::value& in, uint32_t& value);   // read as a 32-bit integer
void unpackField(const web::json::value& in, std::wstring& value);
void unpackField(const web::json::value& in, JsonPackable& section);

// A JSON number as a 32-bit integer: integers keep their low 32 bits; other numbers are cut toward
// zero and reduced modulo 2^32; NaN and infinity read as 0. A value that is not a number throws
// web::json::json_exception.
int32_t jsonToInt32(const web::json::value& in);

// One key bound to one member of T.
template <typename T>
struct FieldBinding {
    std::wstring key;
    std::function<void(const T&, web::json::value&)> write;
    std::function<void(T&, const web::json::value&)> read;
    // Assigns the member's default; empty: setDefaults leaves the member alone.
    std::function<void(T&)> reset = nullptr;
    // Prints the member under its (prefixed) name; empty: the key is not printed.
    std::function<void(const T&, std::wostream&, const std::wstring& name)> print = nullptr;
};

template <typename T, typename M>
FieldBinding<T> field(const wchar_t* key, M T::*member) {
    return FieldBinding<T>{
        key,
        [member](const T& object, web::json::value& out) { packField(out, object.*member); },
        [member](T& object, const web::json::value& in) { unpackField(in, object.*member); },
    };
}

// A key with the default value of its member.
template <typename T, typename M, typename V>
FieldBinding<T> field(const wchar_t* key, M T::*member, V defaultValue) {
    FieldBinding<T> binding = field(key, member);
    binding.reset = [member, value = std::move(defaultValue)](T& object) { object.*member = value; };
    return binding;
}

// Throws std::logic_error when the key list and the table do not name the same keys.
void checkFieldTable(const std::vector<std::wstring>& keys, const std::vector<std::wstring>& tableKeys,
                     const char* keyList);
// The UTF-8 form of a key, as the JSON library stores it.
std::string jsonKey(const std::wstring& key);

// The key list of a structure with its key -> member table. Built once per structure (a
// function-local static); a key list and a table that disagree are a programming error and throw
// std::logic_error at that first use.
template <typename T>
class FieldTable {
public:
    // The key list is the table's order; a key bound twice throws std::logic_error.
    explicit FieldTable(std::vector<FieldBinding<T>> table) {
        std::vector<std::wstring> keys;
        for (const auto& b : table) keys.push_back(b.key);
        checkFieldTable(keys, keys, nullptr);
        for (auto& b : table) entries_.push_back(Entry{jsonKey(b.key), std::move(b)});
    }

    FieldTable(const char* keyList, std::vector<FieldBinding<T>> table) {
        std::vector<std::wstring> keys = splitFieldNames(keyList);
        std::vector<std::wstring> tableKeys;
        for (const auto& b : table) tableKeys.push_back(b.key);
        checkFieldTable(keys, tableKeys, keyList);
        for (const auto& key : keys) {
            for (auto& b : table) {
                if (b.key == key) {
                    entries_.push_back(Entry{jsonKey(key), b});
                    break;
                }
            }
        }
    }

    void toJson(const T& object, web::json::value& out) const {
        if (!out.is_object()) out = web::json::value::object();
        for (const auto& e : entries_) {
            web::json::value v;
            e.binding.write(object, v);
            out[e.jsonKey] = std::move(v);
        }
    }

    void fromJson(T& object, const web::json::value& in) const {
        if (!in.is_object()) return;
        const auto& obj = in.as_object();
        for (const auto& e : entries_) {
            auto it = obj.find(e.jsonKey);
            if (it == obj.end()) continue;
            e.binding.read(object, it->second);
        }
    }

    // Assigns the default of every key that has one.
    void setDefaults(T& object) const {
        for (const auto& e : entries_)
            if (e.binding.reset) e.binding.reset(object);
    }

    // Prints every key that has a printed form, in key-list order, each under prefix + "." + key
    // (the key alone with an empty prefix).
    void print(const T& object, std::wostream& out, const std::wstring& prefix) const {
        for (const auto& e : entries_)
            if (e.binding.print) e.binding.print(object, out, prefix.empty() ? e.binding.key : prefix + L"." + e.binding.key);
    }

    std::vector<std::wstring> keys() const {
        std::vector<std::wstring> out;
        for (const auto& e : entries_) out.push_back(e.binding.key);
        return out;
    }

private:
    struct Entry {
        std::string jsonKey;
        FieldBinding<T> binding;
    };
    std::vector<Entry> entries_;
};

} // namespace tavrin
