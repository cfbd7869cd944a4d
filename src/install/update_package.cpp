#include "install/update_package.h"

#include <cstdint>
#include <cstring>

#include <sodium.h>
#include <utf8proc.h>

#include "common/paths.h"
#include "platform/files.h"
#include "common/settings.h"

namespace nimbra {

namespace {

constexpr std::string_view kRefused = "更新包校验失败：";

Error refuse(std::string_view why) { return Error(std::string(kRefused) + std::string(why)); }

bool sodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

uint64_t readLE64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

void writeLE64(unsigned char* p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}


std::string tempPrefix(const fs::path& target) { return "." + pathToUtf8(target.filename()) + ".new-"; }

// Temporary files of earlier writers that were killed before their rename.
void removeStaleTemps(const fs::path& target) {
    std::error_code ec;
    auto prefix = tempPrefix(target);
    auto dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = pathToUtf8(it->path().filename());
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
            std::error_code rec;
            fs::remove(it->path(), rec);
        }
    }
}

}  // namespace

namespace {

constexpr std::string_view kManifestContext{"NIMBSIG2 manifest\0", 18};

uint32_t readLE32(const unsigned char* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

void writeLE32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

bool endsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The signed message: the context keeps a format-1 signature (over a
// payload) from ever standing for a manifest.
std::string manifestMessage(std::string_view manifest) {
    std::string m(kManifestContext);
    m.append(manifest);
    return m;
}

void payloadHash(std::string_view payload, unsigned char out[crypto_hash_sha512_BYTES]) {
    crypto_hash_sha512(out, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The next run of digits or of other characters.
std::string_view nextRun(std::string_view& s) {
    size_t n = 1;
    bool digits = isDigit(s[0]);
    while (n < s.size() && isDigit(s[n]) == digits) n++;
    auto run = s.substr(0, n);
    s.remove_prefix(n);
    return run;
}

int compareNumbers(std::string_view a, std::string_view b) {
    while (a.size() > 1 && a[0] == '0') a.remove_prefix(1);
    while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

}  // namespace

bool validVersionText(std::string_view version) {
    if (version.empty() || version.size() > kMaxVersionBytes) return false;
    auto p = reinterpret_cast<const utf8proc_uint8_t*>(version.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(version.size());
    bool first = true;
    utf8proc_int32_t cp = 0;
    while (left > 0) {
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) return false;
        auto cat = utf8proc_category(cp);
        if (cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF) return false;
        bool space = cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
        if (space && (first || n == left)) return false;
        first = false;
        p += n;
        left -= n;
    }
    return true;
}

bool isNewerVersion(std::string_view candidate, std::string_view current) {
    while (!candidate.empty() && !current.empty()) {
        auto a = nextRun(candidate);
        auto b = nextRun(current);
        int c = isDigit(a[0]) && isDigit(b[0]) ? compareNumbers(a, b) : a.compare(b);
        if (c != 0) return c > 0;
    }
    return !candidate.empty();
}

Result<VerifiedPackage> verifyPackageBytes(std::string_view package, std::string_view publicKeyHex) {
    if (!sodiumReady()) return refuse("签名库初始化失败");
    if (publicKeyHex.empty()) return refuse("此版本没有配置发布者公钥，不接受任何更新包");
    unsigned char publisher[crypto_sign_PUBLICKEYBYTES];
    size_t keyLen = 0;
    const char* hexEnd = nullptr;
    if (sodium_hex2bin(publisher, sizeof publisher, publicKeyHex.data(), publicKeyHex.size(), nullptr, &keyLen,
                       &hexEnd) != 0 ||
        keyLen != sizeof publisher || hexEnd != publicKeyHex.data() + publicKeyHex.size())
        return refuse("此版本的发布者公钥配置无效");

    if (package.empty()) return refuse("文件为空");
    if (endsWith(package, kFormerPackageMagic))
        return refuse("旧格式的更新包，签名不含版本号，无法确认它安装的版本，请下载新的更新包");
    if (!endsWith(package, kPackageMagic)) return refuse("没有找到签名（更新包未签名，或下载不完整）");
    if (package.size() <= kPackageTailSize) return refuse("只有签名，没有程序内容（更新包不完整）");

    auto tail = reinterpret_cast<const unsigned char*>(package.data() + package.size() - kPackageTailSize);
    size_t manifestLen = readLE32(tail + 96);
    if (manifestLen <= kManifestFixedSize || manifestLen > kManifestFixedSize + kMaxVersionBytes)
        return refuse("签名信息无效，更新包不完整或被改动");
    if (package.size() <= kPackageTailSize + manifestLen) return refuse("只有签名，没有程序内容（更新包不完整）");
    size_t exeLen = package.size() - kPackageTailSize - manifestLen;
    auto manifest = package.substr(exeLen, manifestLen);
    auto m = reinterpret_cast<const unsigned char*>(manifest.data());
    uint64_t declared = readLE64(m);
    if (declared != exeLen)
        return refuse(fmt::format("文件长度不符（签名时程序为 {} 字节，现为 {} 字节），更新包不完整或被改动", declared,
                                  exeLen));
    if (static_cast<size_t>(m[72]) != manifestLen - kManifestFixedSize) return refuse("签名信息无效，更新包不完整或被改动");
    if (sodium_memcmp(tail, publisher, sizeof publisher) != 0) return refuse("不是本程序发布者签名的更新包");
    auto message = manifestMessage(manifest);
    if (crypto_sign_verify_detached(tail + 32, reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size(), publisher) != 0)
        return refuse("签名不符，文件已损坏或被改动");
    unsigned char hash[crypto_hash_sha512_BYTES];
    payloadHash(package.substr(0, exeLen), hash);
    if (sodium_memcmp(hash, m + 8, sizeof hash) != 0) return refuse("签名不符，文件已损坏或被改动");
    std::string version(manifest.substr(kManifestFixedSize));
    if (!validVersionText(version)) return refuse("签名的版本号无效");
    return VerifiedPackage{package.substr(0, exeLen), std::move(version)};
}

Result<std::string> readVerifiedPackage(const fs::path& package, std::string_view publicKeyHex) {
    auto bytes = readFile(package, kMaxPackageBytes);
    if (!bytes.ok()) return refuse("无法读取更新包：" + bytes.errorText());
    NIMBRA_TRY(verified, verifyPackageBytes(*bytes, publicKeyHex));
    size_t n = verified.executable.size();
    std::string out = std::move(*bytes);
    out.resize(n);
    return out;
}

Status verifyPackage(const fs::path& package) {
    auto r = readVerifiedPackage(package, settings::publisherKey());
    if (!r.ok()) return r.error();
    return okStatus();
}

Result<std::string> signPackage(std::string_view executable, std::string_view version, std::string_view secretKey) {
    if (!sodiumReady()) return err("libsodium 初始化失败");
    if (secretKey.size() != crypto_sign_SECRETKEYBYTES) return err("私钥长度应为 {} 字节", crypto_sign_SECRETKEYBYTES);
    if (executable.empty()) return err("程序文件为空");
    if (!validVersionText(version))
        return err("版本号无效（1 到 {} 字节的 UTF-8 文本，两端无空白，不含控制字符）", kMaxVersionBytes);
    if (endsWith(executable, kPackageMagic) || endsWith(executable, kFormerPackageMagic))
        return err("文件已经带有签名");
    auto sk = reinterpret_cast<const unsigned char*>(secretKey.data());

    std::string manifest(kManifestFixedSize, '\0');
    auto m = reinterpret_cast<unsigned char*>(manifest.data());
    writeLE64(m, executable.size());
    payloadHash(executable, m + 8);
    m[72] = static_cast<unsigned char>(version.size());
    manifest.append(version);

    unsigned char tail[kPackageTailSize];
    crypto_sign_ed25519_sk_to_pk(tail, sk);
    auto message = manifestMessage(manifest);
    crypto_sign_detached(tail + 32, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk);
    writeLE32(tail + 96, static_cast<uint32_t>(manifest.size()));
    std::memcpy(tail + 100, kPackageMagic.data(), kPackageMagic.size());
    std::string out;
    out.reserve(executable.size() + manifest.size() + kPackageTailSize);
    out.append(executable);
    out.append(manifest);
    out.append(reinterpret_cast<const char*>(tail), sizeof tail);
    return out;
}

namespace {
// A running program keeps its file busy; refuse as Windows would, rather than
// slip a rename past it.
Status checkNotRunning(const fs::path& target) {
    if (auto busy = executableBusyReason(target); !busy.empty())
        return err("{} 正在被运行中的程序使用（{}）", pathToUtf8(target), busy);
    return okStatus();
}
}  // namespace

Status writeExecutable(const fs::path& target, std::string_view bytes) {
    NIMBRA_CHECK(checkNotRunning(target));
    removeStaleTemps(target);
    return writeFileAtomic(target, bytes, FileAccess::Executable, "new");
}

Status copyFile(const fs::path& source, const fs::path& destination) {
    if (auto busy = checkNotRunning(destination); !busy.ok()) return busy.error();
    NIMBRA_TRY(bytes, readFile(source, kMaxPackageBytes));
    return writeExecutable(destination, bytes);
}

}  // namespace nimbra
