// Signed update packages and the installation of an executable file.
//
// A package is the new executable's bytes (the payload), a manifest and a
// fixed tail; the format is named by the magic at the very end.
//
// Format 2, magic "NIMBSIG2":
//
//   manifest (signed)
//   offset  size  field
//   0       8     payload length, unsigned little-endian
//   8       64    SHA-512 of the payload
//   72      1     length V of the version text (1 to 128)
//   73      V     the version text the package installs (UTF-8)
//
//   tail, the last 108 bytes
//   0       32    signer's Ed25519 public key
//   32      64    Ed25519 detached signature (crypto_sign_detached) over
//                 "NIMBSIG2 manifest" followed by a zero byte and the manifest
//   96      4     manifest length, unsigned little-endian
//   100     8     magic "NIMBSIG2"
//
// Format 1 (magic "NIMBSIG1": key, signature over the payload, length) did
// not sign the version; such packages are refused, since they cannot show
// which version they install.
//
// A package stays a runnable executable (an ELF ignores trailing bytes), so
// the package itself runs as the update helper. Only the signature decides:
// the key in the tail merely lets a refusal say whether the package came
// from another signer or was damaged. The publisher's key is fixed at build
// time (NIMBRA_PUBLISHER_KEY); a build without one accepts no package.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace nimbra {

namespace fs = std::filesystem;

inline constexpr std::string_view kPackageMagic = "NIMBSIG2";
inline constexpr std::string_view kFormerPackageMagic = "NIMBSIG1";
inline constexpr size_t kPackageTailSize = 32 + 64 + 4 + 8;
inline constexpr size_t kManifestFixedSize = 8 + 64 + 1;
inline constexpr size_t kMaxVersionBytes = 128;
// A package larger than this is refused unread.
inline constexpr size_t kMaxPackageBytes = size_t(1) << 30;

// What a verified package holds.
struct VerifiedPackage {
    std::string_view executable;  // a view into the package
    std::string version;          // the signed version text
};

// Checks the package bytes against a public key (64 hex digits; empty means
// no publisher is configured). Every refusal starts with "更新包校验失败：".
Result<VerifiedPackage> verifyPackageBytes(std::string_view package, std::string_view publicKeyHex);

// Reads and checks a package file against the build's publisher key.
Status verifyPackage(const fs::path& package);
// The same, returning the verified executable bytes for installation.
Result<std::string> readVerifiedPackage(const fs::path& package, std::string_view publicKeyHex);

// Whether a version text may be signed: 1 to 128 bytes of UTF-8 without
// control characters or white space at either end.
bool validVersionText(std::string_view version);

// Whether `candidate` is a newer version than `current`. Both texts are
// split into runs of digits and runs of other characters; digit runs compare
// by value, other runs by their bytes, and when one text runs out first the
// longer text is newer ("1.10" after "1.9", "1.0.0-next" after "1.0.0").
bool isNewerVersion(std::string_view candidate, std::string_view current);

// Appends the manifest and the tail: signs `executable` as the version
// `version` with a 64-byte Ed25519 secret key.
Result<std::string> signPackage(std::string_view executable, std::string_view version, std::string_view secretKey);

// Writes `bytes` as the executable at `target` so that a process killed at
// any moment leaves either the old or the new complete file: a temporary file
// beside the target, flushed, then renamed over it. Fails while a process
// runs from the target (platform: executableBusyReason).
Status writeExecutable(const fs::path& target, std::string_view bytes);

// Copies the file `source` over `destination` the same way.
Status copyFile(const fs::path& source, const fs::path& destination);

}  // namespace nimbra
