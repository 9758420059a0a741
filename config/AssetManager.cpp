#include "config/AssetManager.h"

#include <filesystem>

#include <cpprest/json.h>
#include <cryptopp/pkcspad.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include "port/files/File.h"
#include "port/logging/Log.h"
#include "port/files/PathJoin.h"
#include "port/strings/Strings.h"
#include "port/errors/Win32Error.h"
#include "windows.h"

namespace tavrin {

namespace {

constexpr const wchar_t* kListFileName = L"assets";
constexpr const wchar_t* kDataFileExtension = L".asset";
constexpr const wchar_t* kTemporarySuffix = L".tmp";

std::string toUtf8(const std::wstring& text) { return utf16ToUtf8(text); }

bool endsWith(const std::wstring& text, const std::wstring& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The names of the store's own files written beside their targets: "assets.tmp" and
// "<identifier>.asset.tmp".
bool isOwnTemporaryName(const std::wstring& name) {
    if (name == std::wstring(kListFileName) + kTemporarySuffix) return true;
    const std::wstring dataEnd = std::wstring(kDataFileExtension) + kTemporarySuffix;
    return endsWith(name, dataEnd) && AssetManager::isSafeAssetId(name.substr(0, name.size() - dataEnd.size()));
}

// A save killed between writing a file's new content and moving it over the file leaves the
// content beside it. A later save of the same file writes over it, but the one of an asset no
// longer held would stay for ever: the store's own leftovers go when it loads, nothing else.
void removeLeftTemporaries(const std::wstring& folder) {
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(joinPath(folder, std::wstring(L"*") + kTemporarySuffix).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && isOwnTemporaryName(found.cFileName))
            DeleteFileW(joinPath(folder, found.cFileName).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

} // namespace

AssetNotFoundError::AssetNotFoundError(const std::wstring& name)
    : std::runtime_error("Asset not found: " + toUtf8(name)) {}

AssetManager::AssetManager(const crypto::RSAPublicKey& publicKey, std::wstring folder)
    : publicKey_(publicKey), folder_(std::move(folder)) {
    const int result = SHCreateDirectoryExW(nullptr, folder_.c_str(), nullptr);
    if (result != ERROR_SUCCESS && result != ERROR_ALREADY_EXISTS) {
        throw std::filesystem::filesystem_error("create_directories", std::filesystem::path(toUtf8(folder_)),
                                                std::error_code(result, win32::win32Category()));
    }
}

AssetManager::~AssetManager() = default;

bool AssetManager::isSafeAssetId(const std::wstring& id) {
    if (id.empty() || id.size() > 128 || id == L"." || id == L"..") return false;
    for (wchar_t c : id) {
        const bool ok = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') ||
                        c == L'.' || c == L'_' || c == L'-';
        if (!ok) return false;
    }
    return true;
}

bool AssetManager::verify(const std::shared_ptr<Asset>& asset) const {
    if (!asset) return false;
    const std::vector<uint8_t> signature = base64Decode(asset->sig());
    try {
        CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Verifier verifier(publicKey_.key());
        if (signature.size() != verifier.SignatureLength()) return false;
        const std::vector<uint8_t>& data = asset->data();
        static const uint8_t kNothing = 0;
        return verifier.VerifyMessage(data.empty() ? &kNothing : data.data(), data.size(), signature.data(),
                                      signature.size());
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

AssetLoadStatus AssetManager::addAsset(const std::shared_ptr<Asset>& asset) {
    if (!asset) {
        LOG_ERROR(L"Got an empty asset");
        return AssetLoadStatus::Rejected;
    }
    if (!isSafeAssetId(asset->id())) {
        LOG_WARN(L"Unusable asset identifier, skipping; id = %s, name = %s", asset->id(), asset->name());
        return AssetLoadStatus::Rejected;
    }
    if (!verify(asset)) {
        LOG_WARN(L"Invalid asset signature; id = %s, name = %s", asset->id(), asset->name());
        return AssetLoadStatus::Rejected;
    }
    if (asset->parseResult() == Asset::kParseFailed) {
        LOG_WARN(L"Asset data could not be parsed, keeping the asset held before; id = %s, name = %s", asset->id(),
                 asset->name());
        return AssetLoadStatus::Rejected;
    }
    auto held = assets_.find(asset->name());
    if (held != assets_.end() && held->second->sig() == asset->sig()) {
        LOG_INFO(L"Not loading existing asset; id = %s, name = %s", asset->id(), asset->name());
        return AssetLoadStatus::AlreadyLoaded;
    }
    assets_[asset->name()] = asset;
    auto registered = listeners_.find(asset->name());
    if (registered != listeners_.end()) {
        // A copy: a listener may register further listeners while it runs.
        const std::vector<AssetListener> listeners = registered->second;
        for (const AssetListener& listener : listeners) {
            listener(asset.get());
            asset->addListener(listener);
        }
    }
    LOG_INFO(L"Asset successfully loaded; id = %s, name = %s", asset->id(), asset->name());
    return AssetLoadStatus::Loaded;
}

std::shared_ptr<Asset> AssetManager::getAsset(const std::wstring& name) const {
    auto it = assets_.find(name);
    if (it == assets_.end()) throw AssetNotFoundError(name);
    return it->second;
}

void AssetManager::addListener(const std::wstring& name, AssetListener listener) {
    listeners_[name].push_back(listener);
    auto held = assets_.find(name);
    if (held != assets_.end()) held->second->addListener(std::move(listener));
}

void AssetManager::loadAssets(const std::wstring& folder) {
    removeLeftTemporaries(folder);
    const std::wstring listPath = joinPath(folder, kListFileName);
    std::vector<uint8_t> bytes;
    try {
        File file(listPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
        bytes = file.readAll();
    } catch (const win32::Win32Error&) {
        return; // no stored assets
    }
    try {
        const web::json::value list = web::json::value::parse(std::string(bytes.begin(), bytes.end()));
        for (const auto& member : list.as_object()) {
            const std::wstring name = utf8ToUtf16(member.first);
            const std::wstring id = utf8ToUtf16(member.second.at("id").as_string());
            const std::wstring sig = utf8ToUtf16(member.second.at("sig").as_string());
            if (!isSafeAssetId(id)) {
                LOG_WARN(L"Unusable asset identifier, skipping; id = %s, name = %s", id, name);
                continue;
            }
            const std::wstring path = joinPath(folder, id + kDataFileExtension);
            LOG_TRACE(L"Loading asset %s with ID %s from file %s", name, id, path);
            if (!PathFileExistsW(path.c_str())) {
                LOG_ERROR(L"Asset %s was listed but not found", name);
                continue;
            }
            try {
                std::shared_ptr<Asset> asset = loadAssetFile(id, name, sig, path);
                if (asset) addAsset(asset);
            } catch (const web::json::json_exception& e) {
                LOG_ERROR(L"Failed to load asset (%S) Name: %s Id: %s Signature: %s File: %s", e.what(), name, id, sig,
                          path);
            }
        }
    } catch (const web::json::json_exception& e) {
        LOG_ERROR(L"Failed to load assets list (%S) File: %s", e.what(), listPath);
    } catch (const std::range_error& e) {
        // The parser's text conversion refuses a \u escape of a lone surrogate with range_error.
        LOG_ERROR(L"Failed to load assets list (%S) File: %s", e.what(), listPath);
    }
}

std::shared_ptr<Asset> AssetManager::loadAssetFile(const std::wstring& id, const std::wstring& name,
                                                   const std::wstring& sig, const std::wstring& path) {
    std::vector<uint8_t> data;
    try {
        File file(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
        data = file.readAll();
    } catch (const win32::Win32Error&) {
        data.clear(); // an unreadable file gives an asset without data, which fails verification
    }
    return Asset::create(id, name, sig, data);
}

bool AssetManager::writeAssetFile(const std::shared_ptr<Asset>& asset, const std::wstring& folder) {
    if (!asset) return false;
    if (!isSafeAssetId(asset->id())) {
        LOG_WARN(L"Unusable asset identifier, skipping; id = %s, name = %s", asset->id(), asset->name());
        return false;
    }
    const std::vector<uint8_t>& data = asset->data();
    return writeReplacing(joinPath(folder, asset->id() + kDataFileExtension), std::string(data.begin(), data.end()));
}

void AssetManager::saveAssets(const std::wstring& folder) {
    web::json::value list = web::json::value::object();
    bool allWritten = true;
    for (const auto& [name, asset] : assets_) {
        web::json::value entry = web::json::value::object();
        entry["id"] = web::json::value::string(toUtf8(asset->id()));
        entry["sig"] = web::json::value::string(toUtf8(asset->sig()));
        list[toUtf8(name)] = entry;
        allWritten = writeAssetFile(asset, folder) && allWritten;
    }
    const std::wstring listPath = joinPath(folder, kListFileName);
    if (!allWritten) {
        // The old list names data files that are still there; a new list would name missing ones.
        LOG_WARN(L"Not all asset files were written, keeping the old asset list %s", listPath);
        return;
    }
    writeReplacing(listPath, list.serialize());
}

void AssetManager::setBeforeReplaceForTests(std::function<bool(const std::wstring& target)> hook) {
    beforeReplace_ = std::move(hook);
}

bool AssetManager::writeReplacing(const std::wstring& path, const std::string& bytes) {
    const std::wstring temporary = path + kTemporarySuffix;
    DWORD error = ERROR_SUCCESS;
    try {
        File file(temporary, GENERIC_WRITE, 0, CREATE_ALWAYS);
        file.write(bytes.data(), static_cast<DWORD>(bytes.size()));
        if (!FlushFileBuffers(file.handle())) error = GetLastError();
    } catch (const win32::Win32Error& e) {
        error = static_cast<DWORD>(e.code().value());
    }
    if (error == ERROR_SUCCESS && beforeReplace_ && !beforeReplace_(path)) error = ERROR_WRITE_FAULT;
    if (error == ERROR_SUCCESS &&
        !MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        error = GetLastError();
    if (error == ERROR_SUCCESS) return true;
    DeleteFileW(temporary.c_str());
    LOG_WARN(L"Failed to write asset file %s, the old file stays; error = %d", path, error);
    return false;
}

} // namespace tavrin
