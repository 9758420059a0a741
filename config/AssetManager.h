// The store of signed assets: verifies each asset's RSA signature (PKCS #1 v1.5, SHA-1, over the
// data bytes), keeps one asset per name, hands accepted assets to the listeners of their name, and
// keeps them in a folder across restarts: the list file "assets" ({"<name>": {"id": ..., "sig": ...}})
// and one "<id>.asset" data file per asset. The folder and its files are for SYSTEM and the
// Administrators only (0700 and 0600 here), made so when they are made and on every save.
//
// A stored list that exists but cannot be read (access denied, a lock, an I/O error) is never taken
// as "no stored assets": it is logged ERROR, kept on disk, and read again by loadUnreadAssets. A save
// that could not store everything held says so (hasUnsavedAssets) and is to be done again.
//
// One lock keeps the store's state, held while the listeners of an added asset run: the lists
// reach the listeners one at a time, whichever thread adds them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
    // Keeps a copy of the key and creates the folder with its missing parents, for SYSTEM and the
    // Administrators only (an existing folder is restricted so; a failure to create it throws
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
    // the store's own files ("assets.tmp", "<identifier>.asset.tmp"). No list file means no stored
    // assets, silently; a list file or a listed data file that exists but cannot be read is logged
    // ERROR and left for loadUnreadAssets.
    void loadAssets(const std::wstring& folder);
    // Reads again what the last loadAssets could not read, and adds what it reads as loadAssets
    // does (the listeners run), except names that have an asset held by now (a newer one, taken
    // since). A failure is logged ERROR again. True when nothing stored is left unread.
    bool loadUnreadAssets();
    // Whether the last loadAssets left something stored unread (loadUnreadAssets has not read it yet).
    bool hasUnreadAssets() const;
    // Logs ERROR once more for each stored file that is still unread (for a log that was not there
    // yet when the store loaded).
    void logUnreadAssets() const;

    // Writes every held asset's data file, then the list file; each file is written beside its
    // target and renamed over it, so a failure keeps the old file (logged WARN). The folder is
    // restricted to SYSTEM and the Administrators first. The entries of stored assets that could
    // not be read yet stay in the list, and a list file that could not be read is not replaced
    // until every kind of asset is held anew.
    void saveAssets(const std::wstring& folder);
    // Whether the last save left something held unsaved (a file could not be written, or the
    // unread list file was kept): saveAssets is to run again.
    bool hasUnsavedAssets() const;

    // The stored asset's data file read into a new asset; null for a name that is no kind. A file
    // that exists but cannot be opened or read throws win32::Win32Error.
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
    // A listed asset whose data file exists and could not be read.
    struct UnreadEntry {
        std::wstring id, sig, path;
        uint32_t error = 0;
    };

    // Reads the list file and adds the listed assets; with skipHeld, names held now are left out.
    void loadStored(const std::wstring& folder, bool skipHeld);
    // Reads one listed asset; false (after an ERROR) when its data file exists and cannot be read.
    bool loadListed(const std::wstring& folder, const std::wstring& name, const std::wstring& id,
                    const std::wstring& sig);
    void logUnreadList(uint32_t error) const;
    void logUnreadEntry(const std::wstring& name, const UnreadEntry& entry) const;
    bool writeReplacing(const std::wstring& path, const std::string& bytes);

    crypto::RSAPublicKey publicKey_;
    std::wstring folder_;
    mutable std::recursive_mutex mutex_;
    std::map<std::wstring, std::shared_ptr<Asset>> assets_;
    std::unordered_map<std::wstring, std::vector<AssetListener>> listeners_;
    std::function<bool(const std::wstring&)> beforeReplace_;
    // What the last load left unread, in loadedFolder_: the list file (with its error), or listed
    // data files by name.
    std::wstring loadedFolder_;
    bool listUnread_ = false;
    uint32_t listError_ = 0;
    std::map<std::wstring, UnreadEntry> unreadEntries_;
    bool unsaved_ = false;
};

} // namespace tavrin
