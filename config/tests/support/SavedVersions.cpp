/*
 * Builds the two versions of the configuration and the asset lists that document_saver writes and
 * the kill tests recognise; both sides take their values from the same tables here, so a reader
 * can tell version 0, version 1 or neither. Digests come from digestHex, both when the blocked
 * lists are signed and when blockedDigests recomputes what a loaded list must hold.
 */
#include "SavedVersions.h"

#include <cstdio>

#include "config/testsupport/AssetSigning.h"

namespace faults {

namespace {

constexpr uint32_t kKeepAlive[2] = {1111, 2222};
constexpr uint32_t kEventsPerTrace[2] = {55, 77};
constexpr size_t kVersionLength[2] = {3000, 5000};
constexpr wchar_t kVersionLetter[2] = {L'A', L'B'};
constexpr const wchar_t* kLogsDir[2] = {L"logs-a\\", L"logs-bb\\"};
// Different counts make the two blocked lists differ in length as well as in digests.
constexpr size_t kBlockedCount[2] = {200, 300};

std::string digestHex(unsigned version, size_t index) {
    char text[41];
    // Forty hex digits: two for 0xb0 plus the version, then the index padded to 38; version 1,
    // index 5 gives "b1", 37 zeros, then "5".
    std::snprintf(text, sizeof text, "%02x%038zx", 0xb0 + version, index);
    return text;
}

std::string blockedListData(unsigned version) {
    std::string data = "[";
    // A comma goes before every entry but the first, so the array stays valid JSON.
    for (size_t i = 0; i < kBlockedCount[version]; ++i)
        data += (i ? ",{\"hash\":\"" : "{\"hash\":\"") + digestHex(version, i) + "\"}";
    return data + "]";
}

std::shared_ptr<tavrin::Asset> signedAsset(const std::vector<uint8_t>& key, const std::wstring& id,
                                           const std::wstring& name, const std::string& data) {
    return tavrin::Asset::create(id, name, testsupport::signAsset(key, data),
                                 std::vector<uint8_t>(data.begin(), data.end()));
}

} // namespace

void applyConfigurationVersion(tavrin::Structs::AgentParams& params, unsigned version) {
    params.keepAliveInterval = kKeepAlive[version];
    params.version = std::wstring(kVersionLength[version], kVersionLetter[version]);
    params.communicatorConfig.eventsPerSystemTrace = kEventsPerTrace[version];
    params.installationConfig.logsDir = kLogsDir[version];
}

std::optional<unsigned> configurationVersionOf(const tavrin::Structs::AgentParams& params) {
    // Only a match on all four fields counts, so a document holding some fields of each version
    // yields nullopt.
    for (unsigned version : {0u, 1u})
        if (params.keepAliveInterval == kKeepAlive[version] &&
            params.version == std::wstring(kVersionLength[version], kVersionLetter[version]) &&
            params.communicatorConfig.eventsPerSystemTrace == kEventsPerTrace[version] &&
            params.installationConfig.logsDir == kLogsDir[version])
            return version;
    return std::nullopt;
}

std::optional<SignedAssets> signedAssets() {
    const std::vector<uint8_t> key = testsupport::buildPrivateKey();
    if (key.empty()) return std::nullopt;
    SignedAssets assets;
    // Prefix 9 gives 0xb9, so the allowed list's digest differs from every blocked one.
    assets.allowed = signedAsset(key, L"wl-1", L"whitelist", "[{\"hash\":\"" + digestHex(9, 1) + "\"}]");
    for (unsigned version : {0u, 1u})
        assets.blocked[version] =
            signedAsset(key, L"bl-" + std::to_wstring(version), L"blacklist", blockedListData(version));
    return assets;
}

std::set<tavrin::Sha1Digest> blockedDigests(unsigned version) {
    std::set<tavrin::Sha1Digest> out;
    for (size_t i = 0; i < kBlockedCount[version]; ++i) {
        const std::string hex = digestHex(version, i);
        tavrin::Sha1Digest digest{};
        // Reads two hex digits per byte, undoing digestHex.
        for (size_t b = 0; b < digest.size(); ++b) digest[b] = static_cast<uint8_t>(std::stoi(hex.substr(2 * b, 2), nullptr, 16));
        out.insert(digest);
    }
    return out;
}

} // namespace faults
