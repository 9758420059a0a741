// Signed data files from the management server (assets), the registry of their kinds, and the
// hash-list kind: allowed ("whitelist") and blocked ("blacklist") lists of SHA-1 digests.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tavrin {

class Asset;

// Told of every asset accepted for the name it was registered for.
using AssetListener = std::function<void(const Asset*)>;

class Asset {
public:
    Asset(std::wstring id, std::wstring name, std::wstring sig, std::vector<uint8_t> data);
    virtual ~Asset();
    Asset(const Asset&) = delete;
    Asset& operator=(const Asset&) = delete;

    // The results of parse.
    static constexpr int kParsed = 0;
    static constexpr int kParseFailed = 4;

    // Reads the data bytes into the kind's own members: kParsed on success, kParseFailed on failure.
    virtual int parse() = 0;

    // A new asset of the kind that the name selects, parsed once (its result is not looked at: the
    // store decides by signature and parse outcome). Null, after ERROR "Invalid asset type %s",
    // for a name that is no kind (exact, case-sensitive comparison).
    static std::shared_ptr<Asset> create(const std::wstring& id, const std::wstring& name, const std::wstring& sig,
                                         const std::vector<uint8_t>& data);

    const std::wstring& id() const { return id_; }
    const std::wstring& name() const { return name_; }
    const std::wstring& sig() const { return sig_; }
    const std::vector<uint8_t>& data() const { return data_; }

    // The listeners this asset was handed to, in that order (the store appends them).
    const std::vector<AssetListener>& listeners() const { return listeners_; }
    void addListener(AssetListener listener) { listeners_.push_back(std::move(listener)); }

    // The result of the parse that create ran (-1 before any parse).
    int parseResult() const { return parseResult_; }

private:
    std::wstring id_;
    std::wstring name_;
    std::wstring sig_;
    std::vector<uint8_t> data_;
    std::vector<AssetListener> listeners_;
    int parseResult_ = -1;
};

// Builds a new, not yet parsed asset of one kind.
using AssetFactory = std::function<std::shared_ptr<Asset>(const std::wstring& id, const std::wstring& name,
                                                          const std::wstring& sig, const std::vector<uint8_t>& data)>;

// The kinds of assets by name; fixed for the life of the process.
class AssetTypeRegistry {
public:
    static const std::map<std::wstring, AssetFactory>& kinds();
    static bool isKnown(const std::wstring& name);
};

using Sha1Digest = std::array<uint8_t, 20>;

// A JSON array of objects whose member "hash" holds 40 hexadecimal digits of one executable's SHA-1.
class HashListAsset : public Asset {
public:
    using Asset::Asset;
    ~HashListAsset() override;

    static std::shared_ptr<Asset> create(const std::wstring& id, const std::wstring& name, const std::wstring& sig,
                                         const std::vector<uint8_t>& data);

    // listType from the name (1 "whitelist", 0 "blacklist"), then the digests. Elements with a
    // "hash" of the wrong length (WARN) or with a non-hexadecimal digit are skipped; a malformed
    // list ends the parse with 4 and keeps the digests read before.
    int parse() override;

    int32_t listType() const { return listType_; }
    const std::set<Sha1Digest>& hashes() const { return hashes_; }

private:
    int32_t listType_ = 0;
    std::set<Sha1Digest> hashes_;
};

} // namespace tavrin
