#include "config/AssetManager.h"

#include <filesystem>

#include <cpprest/json.h>
#include <cryptopp/pkcspad.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include "port/files/File.h"
#include "port/logging/Log.h"
#include "port/files/PathJoin.h"
#include "port/security/AdministratorsOnlySecurity.h"
#include "port/strings/Strings.h"
#include "port/errors/Win32Error.h"
#include "windows.h"

namespace tavrin {

namespace {

constexpr const wchar_t* kListFileName = L"assets";
constexpr const wchar_t* kDataFileExtension = L".asset";
constexpr const wchar_t* kTemporarySuffix = L".tmp";

std::string toUtf8(const std::wstring& text) { return utf16ToUtf8(text); }

using Lock = std::lock_guard<std::recursive_mutex>;

// An open that failed because there is no such file: the only failure that means "not stored".
bool isMissing(uint32_t error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

std::string errorText(uint32_t error) { return win32::win32Category().message(static_cast<int>(error)); }

// Keeps a file or folder made before, perhaps with a looser mode, to SYSTEM and the
// Administrators, as the store makes its own. The Win32 error, or ERROR_SUCCESS.
DWORD restrictToAdministrators(const std::wstring& path) {
    AdministratorsOnlySecurity security;
    const SECURITY_ATTRIBUTES* attributes = security.get();
    if (!attributes) return ERROR_INVALID_SECURITY_DESCR;
    return SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, attributes->lpSecurityDescriptor)
               ? ERROR_SUCCESS
               : GetLastError();
}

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
    AdministratorsOnlySecurity security;
    const int result = SHCreateDirectoryExW(nullptr, folder_.c_str(), security.get());
    if (result != ERROR_SUCCESS && result != ERROR_ALREADY_EXISTS) {
        throw std::filesystem::filesystem_error("create_directories", std::filesystem::path(toUtf8(folder_)),
                                                std::error_code(result, win32::win32Category()));
    }
    // A folder made before is restricted as a new one is made (a failure shows at the first save,
    // which restricts it again and logs it).
    if (result == ERROR_ALREADY_EXISTS) restrictToAdministrators(folder_);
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
    Lock guard(mutex_);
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
    // A stored asset of the name that could not be read is older than this one: it is not read again.
    unreadEntries_.erase(asset->name());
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
    Lock guard(mutex_);
    auto it = assets_.find(name);
    if (it == assets_.end()) throw AssetNotFoundError(name);
    return it->second;
}

void AssetManager::addListener(const std::wstring& name, AssetListener listener) {
    Lock guard(mutex_);
    listeners_[name].push_back(listener);
    auto held = assets_.find(name);
    if (held != assets_.end()) held->second->addListener(std::move(listener));
}

void AssetManager::loadAssets(const std::wstring& folder) {
    Lock guard(mutex_);
    removeLeftTemporaries(folder);
    loadedFolder_ = folder;
    loadStored(folder, false);
}

bool AssetManager::loadUnreadAssets() {
    Lock guard(mutex_);
    if (!listUnread_ && unreadEntries_.empty()) return true;
    if (listUnread_) {
        loadStored(loadedFolder_, true);
    } else {
        const std::map<std::wstring, UnreadEntry> unread = unreadEntries_;
        for (const auto& [name, entry] : unread) {
            unreadEntries_.erase(name);
            // An asset of the name taken meanwhile is newer than the stored one.
            if (assets_.count(name)) continue;
            loadListed(loadedFolder_, name, entry.id, entry.sig);
        }
    }
    const bool done = !listUnread_ && unreadEntries_.empty();
    if (done) LOG_INFO(L"The stored assets that could not be read before were read; folder = %s", loadedFolder_);
    return done;
}

bool AssetManager::hasUnreadAssets() const {
    Lock guard(mutex_);
    return listUnread_ || !unreadEntries_.empty();
}

void AssetManager::logUnreadAssets() const {
    Lock guard(mutex_);
    if (listUnread_) logUnreadList(listError_);
    for (const auto& [name, entry] : unreadEntries_) logUnreadEntry(name, entry);
}

void AssetManager::logUnreadList(uint32_t error) const {
    LOG_ERROR(L"Cannot read the stored asset list %s: %S (error %d); it is read again later",
              joinPath(loadedFolder_, kListFileName), errorText(error), static_cast<int>(error));
}

void AssetManager::logUnreadEntry(const std::wstring& name, const UnreadEntry& entry) const {
    LOG_ERROR(L"Cannot read the stored asset file %s of %s: %S (error %d); it is read again later", entry.path, name,
              errorText(entry.error), static_cast<int>(entry.error));
}

void AssetManager::loadStored(const std::wstring& folder, bool skipHeld) {
    listUnread_ = false;
    listError_ = 0;
    unreadEntries_.clear();
    const std::wstring listPath = joinPath(folder, kListFileName);
    std::vector<uint8_t> bytes;
    try {
        File file(listPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
        bytes = file.readAll();
    } catch (const win32::Win32Error& e) {
        const uint32_t error = static_cast<uint32_t>(e.code().value());
        if (isMissing(error)) return; // no stored assets
        listUnread_ = true;
        listError_ = error;
        logUnreadList(error);
        return;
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
            if (skipHeld && assets_.count(name)) continue;
            loadListed(folder, name, id, sig);
        }
    } catch (const web::json::json_exception& e) {
        LOG_ERROR(L"Failed to load assets list (%S) File: %s", e.what(), listPath);
    } catch (const std::range_error& e) {
        // The parser's text conversion refuses a \u escape of a lone surrogate with range_error.
        LOG_ERROR(L"Failed to load assets list (%S) File: %s", e.what(), listPath);
    }
}

bool AssetManager::loadListed(const std::wstring& folder, const std::wstring& name, const std::wstring& id,
                              const std::wstring& sig) {
    const std::wstring path = joinPath(folder, id + kDataFileExtension);
    LOG_TRACE(L"Loading asset %s with ID %s from file %s", name, id, path);
    if (!PathFileExistsW(path.c_str())) {
        LOG_ERROR(L"Asset %s was listed but not found", name);
        return true;
    }
    try {
        std::shared_ptr<Asset> asset;
        try {
            asset = loadAssetFile(id, name, sig, path);
        } catch (const win32::Win32Error& e) {
            const uint32_t error = static_cast<uint32_t>(e.code().value());
            if (isMissing(error)) {
                LOG_ERROR(L"Asset %s was listed but not found", name);
                return true;
            }
            const UnreadEntry entry{id, sig, path, error};
            logUnreadEntry(name, entry);
            unreadEntries_[name] = entry;
            return false;
        }
        if (asset) addAsset(asset);
    } catch (const web::json::json_exception& e) {
        LOG_ERROR(L"Failed to load asset (%S) Name: %s Id: %s Signature: %s File: %s", e.what(), name, id, sig, path);
    }
    return true;
}

std::shared_ptr<Asset> AssetManager::loadAssetFile(const std::wstring& id, const std::wstring& name,
                                                   const std::wstring& sig, const std::wstring& path) {
    std::vector<uint8_t> data;
    {
        File file(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
        data = file.readAll();
    }
    return Asset::create(id, name, sig, data);
}

bool AssetManager::writeAssetFile(const std::shared_ptr<Asset>& asset, const std::wstring& folder) {
    Lock guard(mutex_);
    if (!asset) return false;
    if (!isSafeAssetId(asset->id())) {
        LOG_WARN(L"Unusable asset identifier, skipping; id = %s, name = %s", asset->id(), asset->name());
        return false;
    }
    const std::vector<uint8_t>& data = asset->data();
    return writeReplacing(joinPath(folder, asset->id() + kDataFileExtension), std::string(data.begin(), data.end()));
}

void AssetManager::saveAssets(const std::wstring& folder) {
    Lock guard(mutex_);
    const DWORD restricted = restrictToAdministrators(folder);
    if (restricted != ERROR_SUCCESS)
        LOG_WARN(L"Cannot keep the asset folder %s to the administrators; error = %d", folder,
                 static_cast<int>(restricted));
    web::json::value list = web::json::value::object();
    bool allWritten = true;
    for (const auto& [name, asset] : assets_) {
        web::json::value entry = web::json::value::object();
        entry["id"] = web::json::value::string(toUtf8(asset->id()));
        entry["sig"] = web::json::value::string(toUtf8(asset->sig()));
        list[toUtf8(name)] = entry;
        allWritten = writeAssetFile(asset, folder) && allWritten;
    }
    // What was stored and could not be read yet stays stored: its entry as it was, its data file
    // untouched.
    const bool unreadHere = folder == loadedFolder_;
    if (unreadHere) {
        for (const auto& [name, unread] : unreadEntries_) {
            web::json::value entry = web::json::value::object();
            entry["id"] = web::json::value::string(toUtf8(unread.id));
            entry["sig"] = web::json::value::string(toUtf8(unread.sig));
            list[toUtf8(name)] = entry;
        }
    }
    const std::wstring listPath = joinPath(folder, kListFileName);
    if (!allWritten) {
        // The old list names data files that are still there; a new list would name missing ones.
        LOG_WARN(L"Not all asset files were written, keeping the old asset list %s", listPath);
        unsaved_ = true;
        return;
    }
    if (unreadHere && listUnread_) {
        // The list that could not be read may name assets of kinds not held now: it is replaced
        // only once an asset of every kind is held anew, which makes whatever it lists older.
        for (const auto& kind : AssetTypeRegistry::kinds()) {
            if (assets_.count(kind.first)) continue;
            LOG_WARN(L"Keeping the stored asset list %s, which could not be read yet", listPath);
            unsaved_ = true;
            return;
        }
    }
    unsaved_ = !writeReplacing(listPath, list.serialize());
    if (!unsaved_ && unreadHere) listUnread_ = false;
}

bool AssetManager::hasUnsavedAssets() const {
    Lock guard(mutex_);
    return unsaved_;
}

void AssetManager::setBeforeReplaceForTests(std::function<bool(const std::wstring& target)> hook) {
    Lock guard(mutex_);
    beforeReplace_ = std::move(hook);
}

bool AssetManager::writeReplacing(const std::wstring& path, const std::string& bytes) {
    const std::wstring temporary = path + kTemporarySuffix;
    DWORD error = ERROR_SUCCESS;
    // The new content goes into a file made anew for SYSTEM and the Administrators: a file left
    // there before (whatever its mode) is removed first, never written into.
    DeleteFileW(temporary.c_str());
    try {
        AdministratorsOnlySecurity security;
        File file(temporary, GENERIC_WRITE, 0, CREATE_NEW, security.get());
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
