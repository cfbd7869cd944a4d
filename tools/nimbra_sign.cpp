// The publisher's signing tool for update packages (not shipped with the
// program).
//
//   nimbra_sign keygen OUTDIR             writes OUTDIR/publisher.pub (public key, hex)
//                                         and OUTDIR/publisher.key (secret key, hex, 0600)
//   nimbra_sign sign --version VERSION SECRETKEY IN OUT
//                                         writes the package: IN plus its signed manifest
//                                         naming VERSION, the version text IN reports
//   nimbra_sign pubkey SECRETKEY          prints the public key (hex) of a secret key file
//   nimbra_sign verify PUBKEYHEX PACKAGE  checks a package as the program does and
//                                         prints its signed version
//
// The public key hex is what the build takes as NIMBRA_PUBLISHER_KEY.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <sodium.h>

#include "platform/files.h"
#include "install/update_package.h"

using namespace nimbra;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: nimbra_sign keygen OUTDIR\n"
                 "       nimbra_sign sign --version VERSION SECRETKEY IN OUT\n"
                 "       nimbra_sign pubkey SECRETKEY\n"
                 "       nimbra_sign verify PUBKEYHEX PACKAGE\n");
    return 2;
}

// Exit status 1 means the work failed; usage returns 2 for a wrong command line.
int fail(const std::string& msg) {
    std::fprintf(stderr, "nimbra_sign: %s\n", msg.c_str());
    return 1;
}

std::string toHex(const unsigned char* p, size_t n) {
    // sodium_bin2hex also writes a terminator, so the buffer has one more character, which
    // pop_back drops: 32 bytes need 65, and 64 remain.
    std::string out(n * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), p, n);
    out.pop_back();
    return out;
}

// Returns the key's raw bytes, not its hex text. Both callers wipe them after use.
Result<std::string> loadSecretKey(const fs::path& path) {
    NIMBRA_TRY(text, readFile(path, 4096));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    std::string key(crypto_sign_SECRETKEYBYTES, '\0');
    size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, sodium_hex2bin stops at the first character that isn't hex and can
    // still return 0. So end must reach the end of the text and len must fill the key: 128 digits
    // for 64 bytes. A line break left at the end would fail this check.
    if (sodium_hex2bin(reinterpret_cast<unsigned char*>(key.data()), key.size(), text.data(), text.size(), nullptr,
                       &len, &end) != 0 ||
        len != key.size() || end != text.data() + text.size())
        return err("{}: not a secret key file ({} hex digits expected)", path.string(), key.size() * 2);
    return key;
}

// Refuses to replace an existing key file.
Status writeNew(const fs::path& path, const std::string& data, mode_t mode) {
    // O_EXCL makes the open fail when the name exists. The mode applies from creation on, so a
    // 0600 file is at no moment open to other users.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return err("{}: {}", path.string(), std::strerror(errno));
    // A short write counts as a failure. Below, each call stands left of the && so that fsync and
    // close run even when an earlier step failed.
    bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    ok = (::fsync(fd) == 0) && ok;
    ok = (::close(fd) == 0) && ok;
    if (!ok) return err("{}: write failed", path.string());
    return okStatus();
}

int keygen(const fs::path& dir) {
    if (auto st = makePrivateDirs(dir); !st.ok()) return fail(st.errorText());
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    auto skHex = toHex(sk, sizeof sk);
    sodium_memzero(sk, sizeof sk);
    // The secret key goes first, so an existing publisher.key stops the run before publisher.pub
    // is touched.
    if (auto st = writeNew(dir / "publisher.key", skHex + "\n", 0600); !st.ok()) return fail(st.errorText());
    auto pkHex = toHex(pk, sizeof pk);
    if (auto st = writeNew(dir / "publisher.pub", pkHex + "\n", 0644); !st.ok()) return fail(st.errorText());
    std::printf("%s\n", pkHex.c_str());
    return 0;
}

int sign(const std::string& version, const fs::path& keyFile, const fs::path& in, const fs::path& out) {
    auto key = loadSecretKey(keyFile);
    if (!key.ok()) return fail(key.errorText());
    auto exe = readFile(in, kMaxPackageBytes);
    if (!exe.ok()) return fail(exe.errorText());
    auto pkg = signPackage(*exe, version, *key);
    // Wiped before the result is checked, so a failed signing passes through here too.
    sodium_memzero(key->data(), key->size());
    if (!pkg.ok()) return fail(pkg.errorText());
    if (auto st = writeFileAtomic(out, *pkg, FileAccess::Executable); !st.ok()) return fail(st.errorText());
    return 0;
}

int pubkey(const fs::path& keyFile) {
    auto key = loadSecretKey(keyFile);
    if (!key.ok()) return fail(key.errorText());
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    // A libsodium Ed25519 secret key holds the public key in its second half, so this copies 32
    // bytes out and computes nothing.
    crypto_sign_ed25519_sk_to_pk(pk, reinterpret_cast<const unsigned char*>(key->data()));
    sodium_memzero(key->data(), key->size());
    std::printf("%s\n", toHex(pk, sizeof pk).c_str());
    return 0;
}

int verify(const std::string& pubHex, const fs::path& pkg) {
    auto bytes = readFile(pkg, kMaxPackageBytes);
    if (!bytes.ok()) return fail(bytes.errorText());
    auto r = verifyPackageBytes(*bytes, pubHex);
    if (!r.ok()) return fail(r.errorText());
    std::printf("ok: %zu bytes of program, version %s, signed by %s\n", r->executable.size(), r->version.c_str(),
                pubHex.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before the other libsodium calls. It returns 1 when the library is already set
    // up, so only a negative value is a failure.
    if (sodium_init() < 0) return fail("libsodium init failed");
    std::string cmd = argc > 1 ? argv[1] : "";
    // argc counts the program name too: keygen OUTDIR makes 3 and the full sign form 7. A count
    // that doesn't match exactly falls through to usage.
    if (cmd == "keygen" && argc == 3) return keygen(argv[2]);
    if (cmd == "sign" && argc == 7 && std::string(argv[2]) == "--version")
        return sign(argv[3], argv[4], argv[5], argv[6]);
    // sign SECRETKEY IN OUT, without the version option, makes 5 and gets its own message ahead of
    // the usage text.
    if (cmd == "sign" && argc == 5) {
        std::fprintf(stderr, "nimbra_sign: sign needs --version VERSION, the version the package installs\n");
        return usage();
    }
    if (cmd == "pubkey" && argc == 3) return pubkey(argv[2]);
    if (cmd == "verify" && argc == 4) return verify(argv[2], argv[3]);
    return usage();
}
