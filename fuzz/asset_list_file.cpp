// The stored asset list: the list file "assets" ({"<name>": {"id": ..., "sig": ...}}) and the
// "<id>.asset" data files it names, as the agent reads them at start. An input is the list file; a
// line "--data--" in it ends the list file, and what follows is the data file "fuzz.asset". The
// folder also holds "allowed.asset" and "blocked.asset", two well-formed lists.
//
// Signatures: the store here takes a signature beginning with "ok" as valid (the real check runs
// too, and its answer is dropped), so that what a signed store would accept is reached.
//
// Checks: loading throws nothing and holds only kinds the store knows, with identifiers that are
// safe file names; saving what was loaded and loading that again in a fresh store gives back the
// same assets (name, identifier, signature, data).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/AssetManager.h"
#include "support/FuzzCheck.h"
#include "support/FuzzMachine.h"

namespace {

const wchar_t* const kFolder = L"C:\\fuzz\\assets";
const wchar_t* const kSavedFolder = L"C:\\fuzz\\saved";

class FuzzStore : public tavrin::AssetManager {
public:
    using AssetManager::AssetManager;
    bool verify(const std::shared_ptr<tavrin::Asset>& asset) const override {
        (void)AssetManager::verify(asset);
        return asset && asset->sig().rfind(L"ok", 0) == 0;
    }
};

const tavrin::crypto::RSAPublicKey& key() {
    static const tavrin::crypto::RSAPublicKey k(tavrin::crypto::RSAPublicKey::builtInKey());
    return k;
}

using Held = std::map<std::wstring, std::tuple<std::wstring, std::wstring, std::vector<uint8_t>>>;

Held heldBy(const tavrin::AssetManager& store) {
    Held held;
    for (const auto& [name, factory] : tavrin::AssetTypeRegistry::kinds()) {
        (void)factory;
        try {
            auto asset = store.getAsset(name);
            FUZZ_CHECK(asset != nullptr);
            FUZZ_CHECK(asset->name() == name);
            FUZZ_CHECK(tavrin::AssetManager::isSafeAssetId(asset->id()));
            held[name] = {asset->id(), asset->sig(), asset->data()};
        } catch (const tavrin::AssetNotFoundError&) {
        }
    }
    return held;
}

void write(const std::string& name, std::string_view bytes) {
    FUZZ_CHECK(fuzzsupport::writeDriveC("fuzz/assets/" + name, bytes.data(), bytes.size()));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::prepareMachine();
    write("allowed.asset", R"([{"hash":"0123456789abcdef0123456789abcdef01234567"}])");
    write("blocked.asset", R"([{"hash":"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},{"hash":"00"}])");
    key();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view separator = "\n--data--\n";
    const size_t cut = input.find(separator);
    write("assets", input.substr(0, cut));
    write("fuzz.asset", cut == std::string_view::npos ? std::string_view() : input.substr(cut + separator.size()));

    FuzzStore store(key(), kFolder);
    store.loadAssets(kFolder);
    const Held held = heldBy(store);

    store.saveAssets(kSavedFolder);
    FuzzStore reloaded(key(), kSavedFolder);
    reloaded.loadAssets(kSavedFolder);
    FUZZ_CHECK(heldBy(reloaded) == held);
    return 0;
}
