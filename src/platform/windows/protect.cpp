// Data protection through DPAPI in user scope: only this Windows user, on
// this machine, unprotects. Stored form: Base64 of the DPAPI blob.
#include <windows.h>
#include <dpapi.h>

#include "common/strings.h"
#include "platform/platform.h"
#include "platform/windows/text.h"

namespace nimbra::platform {

namespace {

// Ties the blobs to this program: another program's DPAPI blob of the same
// user does not unprotect here.
DATA_BLOB entropy() {
    static const char kEntropy[] = "nimbra-simplified";
    DATA_BLOB b;
    b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(kEntropy));
    b.cbData = sizeof kEntropy - 1;
    return b;
}

std::string takeBlob(DATA_BLOB& b) {
    std::string out(reinterpret_cast<const char*>(b.pbData), b.cbData);
    SecureZeroMemory(b.pbData, b.cbData);
    LocalFree(b.pbData);
    return out;
}

}  // namespace

Result<std::string> protect(const std::string& plain) {
    DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB ent = entropy();
    DATA_BLOB out{};
    if (!CryptProtectData(&in, L"nimbra", &ent, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return err("加密失败：{}", win::lastErrorText());
    return base64Encode(takeBlob(out));
}

Result<std::string> unprotect(const std::string& stored) {
    std::string raw;
    if (stored.empty() || !base64Decode(stored, raw)) return err("not protected data");
    DATA_BLOB in{static_cast<DWORD>(raw.size()), reinterpret_cast<BYTE*>(raw.data())};
    DATA_BLOB ent = entropy();
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, &ent, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return err("cannot unprotect");
    return takeBlob(out);
}

}  // namespace nimbra::platform
