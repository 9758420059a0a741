// Layout of a signed installer, shared by whoever signs installers and whoever checks them.
//
//   [ payload ][ signature ][ magic ]
//
// - payload: the installer program itself, the bytes that are run;
// - signature: RSASSA-PKCS1-v1_5 with SHA-1 over the payload alone, made with the asset-signing
//   private key; its length is the key's modulus length in bytes (256 for a 2048-bit key), so a
//   checker that holds the public key knows where it begins;
// - magic: the 8 bytes of kInstallerTrailerMagic, last in the file.
//
// A file that does not end with the magic, or is shorter than magic plus signature, is not a signed
// installer. The header depends on nothing so that any component can include it.
#pragma once

#include <cstddef>

namespace tavrin::installer {

inline constexpr size_t kInstallerTrailerMagicSize = 8;
inline constexpr unsigned char kInstallerTrailerMagic[kInstallerTrailerMagicSize] = {'T', 'v', 'r', 'S', 'i', 'g', 0x01, 0x1A};

} // namespace tavrin::installer
