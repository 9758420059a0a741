#include "config/Asset.h"

#include <stdexcept>

#include <cpprest/json.h>

#include "port/logging/Log.h"
#include "port/strings/Strings.h"

namespace tavrin {

Asset::Asset(std::wstring id, std::wstring name, std::wstring sig, std::vector<uint8_t> data)
    : id_(std::move(id)), name_(std::move(name)), sig_(std::move(sig)), data_(std::move(data)) {}

Asset::~Asset() = default;

std::shared_ptr<Asset> Asset::create(const std::wstring& id, const std::wstring& name, const std::wstring& sig,
                                     const std::vector<uint8_t>& data) {
    const auto& kinds = AssetTypeRegistry::kinds();
    auto kind = kinds.find(name);
    if (kind == kinds.end()) {
        LOG_ERROR(L"Invalid asset type %s", name);
        return nullptr;
    }
    std::shared_ptr<Asset> asset = kind->second(id, name, sig, data);
    if (asset) asset->parseResult_ = asset->parse();
    return asset;
}

const std::map<std::wstring, AssetFactory>& AssetTypeRegistry::kinds() {
    static const std::map<std::wstring, AssetFactory> table = {
        {L"whitelist", &HashListAsset::create},
        {L"blacklist", &HashListAsset::create},
    };
    return table;
}

bool AssetTypeRegistry::isKnown(const std::wstring& name) { return kinds().count(name) != 0; }

HashListAsset::~HashListAsset() = default;

std::shared_ptr<Asset> HashListAsset::create(const std::wstring& id, const std::wstring& name,
                                             const std::wstring& sig, const std::vector<uint8_t>& data) {
    return std::make_shared<HashListAsset>(id, name, sig, data);
}

int HashListAsset::parse() {
    if (name() == L"whitelist") {
        listType_ = 1;
    } else if (name() == L"blacklist") {
        listType_ = 0;
    } else {
        LOG_AT(LogLevel::Error, "Asset", L"Invalid asset %s, invalid asset type %s", id(), name());
        return kParseFailed;
    }
    try {
        // The data bytes are UTF-8 text, converted to UTF-16 with replacement before parsing: a
        // malformed byte (0xFF, which the parser would take for the end of its input) spoils only the
        // characters it stands in. The JSON library reads the converted text in its own UTF-8 form.
        const std::wstring text = utf8ToUtf16(std::string(data().begin(), data().end()));
        const web::json::value list = web::json::value::parse(utf16ToUtf8(text));
        for (const web::json::value& element : list.as_array()) {
            const std::wstring hash = utf8ToUtf16(element.at("hash").as_string());
            if (hash.size() != 40) {
                LOG_AT(LogLevel::Warn, "Asset", L"Wrong hash length, discarding: %s", hash);
                continue;
            }
            std::vector<uint8_t> bytes;
            try {
                bytes = hexDecode(hash);
            } catch (const std::logic_error&) {
                continue; // a digit that is not hexadecimal: hexDecode wrote the exception record
            }
            Sha1Digest digest{};
            std::copy_n(bytes.begin(), digest.size(), digest.begin());
            hashes_.insert(digest);
        }
    } catch (const std::exception& e) {
        LOG_AT(LogLevel::Error, "Asset", L"Error during parsing asset %s: %S", id(), e.what());
        return kParseFailed;
    }
    return kParsed;
}

} // namespace tavrin
