/*
 * Turns a dotted path such as "a.b.c" into nested object lookups on the JSON form of a persistent
 * document, and reads, removes or assigns one value through them. Each change takes a fresh JSON
 * snapshot of the document and edits it. It then reads the snapshot back with fromJson, saves, and
 * runs checkSavedDocument. Assigned text is converted to the type the existing value already has.
 */
#include "tool/DottedPath.h"

#include <stdexcept>
#include <vector>

#include "port/strings/Strings.h"
#include "tool/ToolConfiguration.h"

namespace tavrin::SpecialImages {

namespace {

// Built once on the first call and shared by toJson and fromJson, so both map the same four
// members.
const FieldTable<FileSpec>& fields() {
    static const FieldTable<FileSpec> table("publisher, description, path, ekuType",
                                            {field(L"path", &FileSpec::path), field(L"publisher", &FileSpec::publisher),
                                             field(L"description", &FileSpec::description),
                                             field(L"ekuType", &FileSpec::ekuType)});
    return table;
}

} // namespace

void FileSpec::toJson(web::json::value& object) const { fields().toJson(*this, object); }
void FileSpec::fromJson(const web::json::value& object) { fields().fromJson(*this, object); }

} // namespace tavrin::SpecialImages

namespace tavrin {

namespace {

// Splits at every dot and keeps empty pieces: "server." gives "server" and "", and the empty text
// gives one empty segment. Each segment is then looked up as a key of exactly that name.
std::vector<std::string> segmentsOf(const std::wstring& path) {
    std::vector<std::string> segments;
    size_t start = 0;
    for (;;) {
        const size_t dot = path.find(L'.', start);
        segments.push_back(utf16ToUtf8(path.substr(start, dot == std::wstring::npos ? std::wstring::npos : dot - start)));
        if (dot == std::wstring::npos) return segments;
        start = dot + 1;
    }
}

// The value of key in the object value (json_exception "not an object" / "Key not found").
web::json::value& member(web::json::value& current, const std::string& key) {
    // as_object throws when the current value is not an object, so a path that runs through a
    // number or a string fails here.
    web::json::object& object = current.as_object();
    if (object.find(key) == object.end()) throw web::json::json_exception("Key not found");
    return object.at(key);
}

// Compares the whole path exactly and with case. Only these arrays take FileSpec objects instead
// of strings.
bool isSpecialImageList(const std::wstring& path) {
    static const std::vector<std::wstring> lists = {
        L"specialImages.spawners", L"specialImages.interpreters",      L"specialImages.rundll",
        L"specialImages.explorer", L"specialImages.svchost",           L"specialImages.inheritedSpawners",
        L"specialImages.browsers",
    };
    for (const auto& list : lists)
        if (list == path) return true;
    return false;
}

bool isWord(const std::wstring& text, const wchar_t* word) { return equalsIgnoreCaseAscii(text, word); }

// Words compare case-insensitively in ASCII, so "YES" and "Disable" are accepted. Any other text,
// the empty one included, throws.
bool booleanOf(const std::wstring& text) {
    for (const wchar_t* word : {L"true", L"enable", L"yes", L"1"})
        if (isWord(text, word)) return true;
    for (const wchar_t* word : {L"false", L"disable", L"no", L"0"})
        if (isWord(text, word)) return false;
    throw web::json::json_exception("Value is not a boolean");
}

} // namespace

web::json::value& findValueByPath(const std::wstring& path, web::json::value& root) {
    web::json::value* current = &root;
    for (const auto& key : segmentsOf(path)) current = &member(*current, key);
    return *current;
}

void eraseValueByPath(const std::wstring& path, web::json::value& root) {
    const std::vector<std::string> segments = segmentsOf(path);
    web::json::value* parent = &root;
    // Stops one segment short of the end, so parent is the object that holds the last key.
    for (size_t i = 0; i + 1 < segments.size(); ++i) parent = &member(*parent, segments[i]);
    member(*parent, segments.back()); // the key must be there
    parent->as_object().erase(segments.back());
}

// Works on a fresh snapshot and returns the value by copy, so the caller cannot change the
// document through it.
web::json::value PersistentJson::getValue(const std::wstring& path) const {
    web::json::value object = web::json::value::object();
    toJson(object);
    return findValueByPath(path, object);
}

void PersistentJson::removeValue(const std::wstring& path) {
    web::json::value object = web::json::value::object();
    toJson(object);
    eraseValueByPath(path, object);
    // Defaults are restored before the edited JSON is read back, so a member that fromJson leaves
    // unset takes its default rather than keeping the removed value.
    setDefaults();
    fromJson(object);
    save();
    plovic::checkSavedDocument(*this);
}

void setValueFromText(PersistentJson& document, const std::wstring& path, const std::string& narrowText) {
    web::json::value object = web::json::value::object();
    document.toJson(object);
    web::json::value& target = findValueByPath(path, object);
    const std::wstring text = utf8ToUtf16(narrowText);
    // Every throw in this chain comes before fromJson, which is why a rejected text leaves the
    // document as it was.
    if (target.is_number()) {
        if (!target.as_number().is_integral()) {
            // Exponent forms such as "1e3" and a bare leading dot as in ".5" are refused here.
            if (!isFloatText(text)) throw web::json::json_exception("Value is not a floating point");
            target = web::json::value::number(std::stod(utf16ToUtf8(text)));
        } else {
            // The recogniser lets a lone sign through; it holds no number either.
            if (!isIntegerText(text) || text.find_first_of(L"0123456789") == std::wstring::npos)
                throw web::json::json_exception("Value is not a number");
            // A number the document holds to a range is refused outside it (json_exception), and
            // taken inside it even beyond 32 signed bits (a checksum prints as up to 4294967295);
            // any other stays a signed 32-bit value.
            const std::string digits = utf16ToUtf8(text);
            long long number = 0;
            try {
                number = std::stoll(digits);
            } catch (const std::out_of_range&) {
                // The value is passed as a double, so a document that holds this path to a range
                // throws its own json_exception. Otherwise the out_of_range from stoll is
                // rethrown.
                document.checkValue(path, web::json::value::number(std::stod(digits)));
                throw;
            }
            const web::json::value candidate = web::json::value::number(static_cast<int64_t>(number));
            // For example, "4294967295" fits stoll. If checkValue refuses it, std::stoi below
            // throws out_of_range because the value exceeds 32 signed bits.
            if (document.checkValue(path, candidate))
                target = candidate;
            else
                target = web::json::value::number(static_cast<int32_t>(std::stoi(digits)));
        }
    } else if (target.is_boolean()) {
        target = web::json::value::boolean(booleanOf(text));
    } else if (target.is_string()) {
        target = web::json::value::string(utf16ToUtf8(text));
    } else if (target.is_array()) {
        web::json::value element;
        if (isSpecialImageList(path)) {
            element = web::json::value::object();
            // Only the path is filled from the text. publisher and description stay empty and
            // ekuType stays 0.
            SpecialImages::FileSpec(text).toJson(element);
        } else {
            element = web::json::value::string(utf16ToUtf8(text));
        }
        // Indexing at size() appends one element at the end and keeps the existing ones.
        target[target.size()] = element;
    } else {
        throw web::json::json_exception("Value doesn't match any JSON value");
    }
    document.fromJson(object);
    document.save();
    plovic::checkSavedDocument(document);
}

bool isIntegerText(const std::wstring& text) {
    if (text.empty()) return false;
    const wchar_t first = text[0];
    // "-" and "+" alone pass, but "+-1" and "1-" do not.
    if (!((first >= L'0' && first <= L'9') || first == L'-' || first == L'+')) return false;
    for (size_t i = 1; i < text.size(); ++i)
        if (text[i] < L'0' || text[i] > L'9') return false;
    return true;
}

bool isFloatText(const std::wstring& text) {
    // [+-]?[0-9]+(\.[0-9]*)? over the whole text, matched by hand (a regular-expression engine
    // recurses per character and a long command-line text could exhaust the stack).
    size_t i = 0;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) ++i;
    const size_t digits = i;
    while (i < text.size() && text[i] >= L'0' && text[i] <= L'9') ++i;
    // At least one digit must come before any dot: "-3." passes, while "-.5" and "." fail.
    if (i == digits) return false;
    if (i < text.size() && text[i] == L'.') {
        ++i;
        while (i < text.size() && text[i] >= L'0' && text[i] <= L'9') ++i;
    }
    return i == text.size();
}

} // namespace tavrin
