// Test helper: saves the agent's stored documents over and over, so that a test can kill it (SIGKILL)
// at any point of a save. It runs on the machine root and configuration folder it inherits.
//
//   document_saver config   builds the configuration document ("config.json"), saves version 0,
//                           prints "ready", then saves versions 1, 0, 1, ... until it is killed
//   document_saver assets   builds the asset store (built-in key, the agent's assets folder), takes the
//                           allowed list and blocked list 0, saves, prints "ready", then takes blocked
//                           lists 1, 0, 1, ... saving after each until it is killed
//   document_saver first    builds the configuration document once (its first save when no file is
//                           there) and prints "saved"
//
// The versions are those of support/SavedVersions.h, which the test checks against.
#include <cstdio>
#include <string>

#include "config/AgentParams.h"
#include "config/AssetManager.h"
#include "config/RSAPublicKey.h"
#include "support/SavedVersions.h"

namespace {

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

int saveConfiguration() {
    tavrin::Structs::AgentParams params;
    faults::applyConfigurationVersion(params, 0);
    params.save();
    say("ready");
    for (unsigned i = 1;; ++i) {
        faults::applyConfigurationVersion(params, i % 2);
        params.save();
    }
}

int saveAssets() {
    const auto assets = faults::signedAssets();
    if (!assets) {
        say("no signing key");
        return 2;
    }
    tavrin::AssetManager store(tavrin::crypto::RSAPublicKey(), faults::kAssetsFolder);
    if (store.addAsset(assets->allowed) != tavrin::AssetLoadStatus::Loaded ||
        store.addAsset(assets->blocked[0]) != tavrin::AssetLoadStatus::Loaded) {
        say("refused");
        return 2;
    }
    store.saveAssets(store.folder());
    say("ready");
    for (unsigned i = 1;; ++i) {
        store.addAsset(assets->blocked[i % 2]);
        store.saveAssets(store.folder());
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "config") return saveConfiguration();
    if (mode == "assets") return saveAssets();
    if (mode == "first") {
        tavrin::Structs::AgentParams params;
        say("saved");
        return 0;
    }
    return 3;
}
