// The test publisher key pair under tests/keys (a test key: never a release key).
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include <sodium.h>

#include "platform/files.h"

namespace nimbra::test {

inline std::string hexFileText(const char* rel) {
    auto t = readFile(fs::path(NIMBRA_SOURCE_DIR) / rel).valueOr("");
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t;
}

inline std::string testPublisherKeyHex() { return hexFileText("tests/keys/test-publisher.pub"); }
inline std::string testSecretKeyPath() { return std::string(NIMBRA_SOURCE_DIR) + "/tests/keys/test-publisher.TEST-ONLY.key"; }

inline std::string testSecretKey() {
    auto hex = hexFileText("tests/keys/test-publisher.TEST-ONLY.key");
    std::string key(crypto_sign_SECRETKEYBYTES, '\0');
    size_t len = 0;
    if (sodium_hex2bin(reinterpret_cast<unsigned char*>(key.data()), key.size(), hex.data(), hex.size(), nullptr, &len,
                       nullptr) != 0 || len != key.size())
        return {};
    return key;
}

// A fresh key pair: {secret key bytes, public key hex}.
inline std::pair<std::string, std::string> freshKeyPair() {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    std::string sk(crypto_sign_SECRETKEYBYTES, '\0');
    if (sodium_init() < 0) return {};
    crypto_sign_keypair(pk, reinterpret_cast<unsigned char*>(sk.data()));
    char hex[crypto_sign_PUBLICKEYBYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, pk, sizeof pk);
    return {sk, hex};
}

// A package of the former format, which signed the program bytes but no
// version: key, signature, program length (8 bytes, little endian) and
// "NIMBSIG1" after the program.
inline std::string formerFormatPackage(const std::string& exe, const std::string& secretKey) {
    unsigned char t[32 + 64 + 8 + 8];
    auto k = reinterpret_cast<const unsigned char*>(secretKey.data());
    crypto_sign_ed25519_sk_to_pk(t, k);
    crypto_sign_detached(t + 32, nullptr, reinterpret_cast<const unsigned char*>(exe.data()), exe.size(), k);
    for (int i = 0; i < 8; i++) t[96 + i] = static_cast<unsigned char>(uint64_t(exe.size()) >> (8 * i));
    std::memcpy(t + 104, "NIMBSIG1", 8);
    return exe + std::string(reinterpret_cast<const char*>(t), sizeof t);
}

}  // namespace nimbra::test
