// Signed update packages and the installation of an executable file.
//
// A package is the new executable's bytes followed by a 112-byte trailer:
//
//   offset  size  field
//   0       32    signer's Ed25519 public key
//   32      64    Ed25519 detached signature (crypto_sign_detached) over the
//                 executable bytes, i.e. the package without this trailer
//   96      8     length of the executable bytes, unsigned little-endian
//   104     8     magic "NIMBSIG1"
//
// A package stays a runnable executable (an ELF ignores trailing bytes), so
// the package itself runs as the update helper. Only the signature decides:
// the key in the trailer merely lets a refusal say whether the package came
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

inline constexpr std::string_view kPackageMagic = "NIMBSIG1";
inline constexpr size_t kPackageTrailerSize = 32 + 64 + 8 + 8;
// A package larger than this is refused unread.
inline constexpr size_t kMaxPackageBytes = size_t(1) << 30;

// Checks the package bytes against a public key (64 hex digits; empty means
// no publisher is configured). On success returns the executable bytes (a
// view into `package`). Every refusal starts with "更新包校验失败：".
Result<std::string_view> verifyPackageBytes(std::string_view package, std::string_view publicKeyHex);

// Reads and checks a package file against the build's publisher key.
Status verifyPackage(const fs::path& package);
// The same, returning the verified executable bytes for installation.
Result<std::string> readVerifiedPackage(const fs::path& package, std::string_view publicKeyHex);

// Appends the trailer: signs `executable` with a 64-byte Ed25519 secret key.
Result<std::string> signPackage(std::string_view executable, std::string_view secretKey);

// Writes `bytes` as the executable at `target` so that a process killed at
// any moment leaves either the old or the new complete file: a temporary file
// beside the target, flushed, then renamed over it. Fails while a process
// runs from the target (ETXTBSY, as a running program is locked on Windows).
Status writeExecutable(const fs::path& target, std::string_view bytes);

// Copies the file `source` over `destination` the same way.
Status copyFile(const fs::path& source, const fs::path& destination);

}  // namespace nimbra
