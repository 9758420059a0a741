// The store of signed assets: verifies each asset's RSA signature (PKCS #1 v1.5, SHA-1, over the
// data bytes), keeps one asset per name, hands accepted assets to the listeners of their name, and
// keeps them in a folder across restarts: the list file "assets" ({"<name>": {"id": ..., "sig": ...}})
// and one "<id>.asset" data file per asset.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/Asset.h"
#include "config/RSAPublicKey.h"

namespace tavrin {

enum class AssetLoadStatus : int {
    Loaded = 0,        // accepted and stored
    AlreadyLoaded = 3, // an asset of the name with the same signature text is held; nothing changed
    Rejected = 4,      // no asset, a bad signature, an unusable identifier or data that did not parse
};

class AssetNotFoundError : public std::runtime_error {
public:
    explicit AssetNotFoundError(const std::wstring& name);
};

class AssetManager {
public:
    // Keeps a copy of the key and creates the folder with its missing parents (a failure throws
    // std::filesystem::filesystem_error).
    AssetManager(const crypto::RSAPublicKey& publicKey, std::wstring folder);
    virtual ~AssetManager();
    AssetManager(const AssetManager&) = delete;
    AssetManager& operator=(const AssetManager&) = delete;

    // True when the asset's signature (base64) is a valid signature of its data under the key.
    virtual bool verify(const std::shared_ptr<Asset>& asset) const;

    // Verifies and stores the asset in place of the one held for its name (unless that one has the
    // same signature text), then calls the name's listeners in order. Writes nothing to disk.
    AssetLoadStatus addAsset(const std::shared_ptr<Asset>& asset);
    // The asset held for the name; AssetNotFoundError when there is none.
    std::shared_ptr<Asset> getAsset(const std::wstring& name) const;
    // Registers a listener for a name (and hands it to the asset held for it, without calling it).
    void addListener(const std::wstring& name, AssetListener listener);

    // Loads the assets that saveAssets stored in the folder; problems are logged, never thrown
    // (a listener's exception passes through). First removes what a save killed half-way left of
    // the store's own files ("assets.tmp", "<identifier>.asset.tmp").
    void loadAssets(const std::wstring& folder);
    // Writes every held asset's data file, then the list file; each file is written beside its
    // target and renamed over it, so a failure keeps the old file (logged WARN).
    void saveAssets(const std::wstring& folder);

    // The stored asset's data file read into a new asset (an unreadable file gives no data bytes);
    // null for a name that is no kind.
    std::shared_ptr<Asset> loadAssetFile(const std::wstring& id, const std::wstring& name, const std::wstring& sig,
                                         const std::wstring& path);
    // Writes "<id>.asset" in the folder; false (after a WARN) when it could not be written.
    bool writeAssetFile(const std::shared_ptr<Asset>& asset, const std::wstring& folder);

    const std::wstring& folder() const { return folder_; }

    // Asset identifiers become file names: only 1 to 128 of A-Z a-z 0-9 . _ - and not "." or "..".
    static bool isSafeAssetId(const std::wstring& id);

    // Test equipment: runs after a file's new content is written and before it replaces the file;
    // answering false fails that replacement as an interrupted save would.
    void setBeforeReplaceForTests(std::function<bool(const std::wstring& target)> hook);

private:
    bool writeReplacing(const std::wstring& path, const std::string& bytes);

    crypto::RSAPublicKey publicKey_;
    std::wstring folder_;
    std::map<std::wstring, std::shared_ptr<Asset>> assets_;
    std::unordered_map<std::wstring, std::vector<AssetListener>> listeners_;
    std::function<bool(const std::wstring&)> beforeReplace_;
};

} // namespace tavrin
