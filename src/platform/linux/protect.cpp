// Data protection: libsodium secretbox under a random per-user key kept in a
// 0600 file in the local folder. Stored form: Base64(version || nonce || box).
#include <sodium.h>

#include <mutex>

#include "platform/files.h"
#include "common/strings.h"
#include "platform/platform.h"

namespace nimbra::platform {

namespace {
constexpr unsigned char kVersion = 1;
std::mutex keyMu;

Result<std::string> loadOrCreateKey() {
    std::lock_guard lk(keyMu);
    auto path = cacheDir() / "protect.key";
    if (auto k = readFile(path, 1024); k.ok() && k->size() == crypto_secretbox_KEYBYTES) return *k;
    std::string key(crypto_secretbox_KEYBYTES, '\0');
    randombytes_buf(key.data(), key.size());
    NIMBRA_CHECK(makePrivateDirs(cacheDir()));
    NIMBRA_CHECK(writeFileAtomic(path, key));
    return key;
}
}  // namespace

Result<std::string> protect(const std::string& plain) {
    if (sodium_init() < 0) return err("libsodium init failed");
    NIMBRA_TRY(key, loadOrCreateKey());
    std::string buf(1 + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(buf.data());
    out[0] = kVersion;
    randombytes_buf(out + 1, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(out + 1 + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                          plain.size(), out + 1, reinterpret_cast<const unsigned char*>(key.data()));
    return base64Encode(buf);
}

Result<std::string> unprotect(const std::string& stored) {
    if (sodium_init() < 0) return err("libsodium init failed");
    std::string raw;
    if (!base64Decode(stored, raw)) return err("not protected data");
    if (raw.size() < 1 + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES ||
        static_cast<unsigned char>(raw[0]) != kVersion)
        return err("not protected data");
    auto path = cacheDir() / "protect.key";
    std::string key;
    {
        std::lock_guard lk(keyMu);
        auto k = readFile(path, 1024);
        if (!k.ok() || k->size() != crypto_secretbox_KEYBYTES) return err("no protection key");
        key = *k;
    }
    const auto* in = reinterpret_cast<const unsigned char*>(raw.data());
    size_t clen = raw.size() - 1 - crypto_secretbox_NONCEBYTES;
    std::string plain(clen - crypto_secretbox_MACBYTES, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), in + 1 + crypto_secretbox_NONCEBYTES,
                                   clen, in + 1, reinterpret_cast<const unsigned char*>(key.data())) != 0)
        return err("cannot unprotect");
    return plain;
}

}  // namespace nimbra::platform
