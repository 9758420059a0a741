// Dotted-path access to the JSON form of a persistent document: lookup, removal and assignment
// of a value from command-line text, converted to the JSON type the value already has.
// (PersistentJson::getValue and PersistentJson::removeValue are defined in DottedPath.cpp.)
#pragma once

#include <cstdint>
#include <string>

#include <cpprest/json.h>

#include "config/ExpandablePath.h"
#include "port/documents/JsonPackable.h"
#include "port/documents/PersistentJson.h"

namespace tavrin::SpecialImages {

// One rule of a special-image list; the element that a text becomes when it is added to one.
class FileSpec : public JsonPackable {
public:
    FileSpec() = default;
    explicit FileSpec(const std::wstring& pathText) : path(pathText) {}

    void toJson(web::json::value& object) const override;
    void fromJson(const web::json::value& object) override;
    void setDefaults() override {}

    Structs::ExpandablePath path;
    std::wstring publisher;
    std::wstring description;
    int32_t ekuType = 0;
};

} // namespace tavrin::SpecialImages

namespace tavrin {

// The value the path names inside root: each "."-separated segment is a key of a nested object.
// Throws web::json::json_exception: "Key not found", or the library's own "not an object".
web::json::value& findValueByPath(const std::wstring& path, web::json::value& root);
// Removes the path's last key from its parent object; throws as findValueByPath.
void eraseValueByPath(const std::wstring& path, web::json::value& root);

// Replaces (or, for an array, extends) the value at the path with the UTF-8 text converted to the
// value's JSON type, reads the changed JSON back into the document and saves it. Rejections throw
// web::json::json_exception and change nothing (a lone sign too: "Value is not a number"); an
// integer beyond 32 bits that the document holds to no range throws the standard
// std::out_of_range; a save that fails throws
// plovic::ConfigurationFileError (as PersistentJson::removeValue does).
void setValueFromText(PersistentJson& document, const std::wstring& path, const std::string& text);

// A sign or digit, then digits only (a lone sign passes); never the empty text.
bool isIntegerText(const std::wstring& text);
// [+-]?[0-9]+(\.[0-9]*)? over the whole text.
bool isFloatText(const std::wstring& text);

} // namespace tavrin
