// The two versions of each stored document that the fault tests save in turn (the helper program
// document_saver writes them, the tests check what a reader finds).
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "config/AgentParams.h"
#include "config/Asset.h"

namespace faults {

inline constexpr const wchar_t* kAssetsFolder = L"C:\\ProgramData\\Tavrin\\assets";

// Version 0 or 1 of the configuration: values that differ in every part of the file, and texts of
// different lengths, so that a file made of pieces of both is never taken for either.
void applyConfigurationVersion(tavrin::Structs::AgentParams& params, unsigned version);
// The version the document holds, or nullopt when it is neither.
std::optional<unsigned> configurationVersionOf(const tavrin::Structs::AgentParams& params);

// The assets, signed with the build's asset-signing key: one allowed list, and blocked lists 0 and 1
// (ids "bl-0", "bl-1") of different digests. nullopt when the build has no private key.
struct SignedAssets {
    std::shared_ptr<tavrin::Asset> allowed;
    std::shared_ptr<tavrin::Asset> blocked[2];
};
std::optional<SignedAssets> signedAssets();
// The digests of blocked list 0 or 1.
std::set<tavrin::Sha1Digest> blockedDigests(unsigned version);

} // namespace faults
