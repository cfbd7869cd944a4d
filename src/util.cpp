#include "util.h"

#include <sodium.h>

#include "common/files.h"
#include "common/strings.h"
#include "debuglog.h"
#include "platform/platform.h"

namespace nimbra {

std::string defaultDialogDir() {
    auto home = platform::userProfileDir();
    if (home.empty()) return "";
    std::error_code ec;
    auto desk = home / "Desktop";
    if (std::filesystem::is_directory(desk, ec)) return desk.string();
    return home.string();
}

Result<std::string> openFileDialog() {
    dbgLog("[dialog] openFileDialog 进入（OpenFileDialog）");
    platform::DialogRequest req;
    req.kind = platform::DialogKind::Open;
    req.title = "选择商品媒体批量更新 xlsx";
    req.startDir = defaultDialogDir();
    req.filters = {{"Excel 文件 (*.xlsx)", "*.xlsx"}, {"所有文件 (*.*)", "*.*"}};
    auto r = platform::runDialog(req);
    dbgLog("[dialog] OpenFileDialog 返回 path={} err={}", quote(r.ok() ? *r : ""), r.ok() ? "<nil>" : r.errorText());
    return r;
}

Result<std::string> saveFileDialog(const std::string& defaultName) {
    platform::DialogRequest req;
    req.kind = platform::DialogKind::Save;
    req.title = "导出修改后的 xlsx";
    req.startDir = defaultDialogDir();
    req.defaultName = defaultName;
    req.filters = {{"Excel 文件 (*.xlsx)", "*.xlsx"}};
    return platform::runDialog(req);
}

Result<std::string> openImageDialog() {
    platform::DialogRequest req;
    req.kind = platform::DialogKind::Open;
    req.title = "选择店铺水印图片（透明底 PNG 效果最佳）";
    req.startDir = defaultDialogDir();
    req.filters = {{"图片文件 (*.png;*.jpg;*.jpeg;*.webp)", "*.png;*.jpg;*.jpeg;*.webp"}, {"所有文件 (*.*)", "*.*"}};
    return platform::runDialog(req);
}

Result<std::string> pickFolderDialog(const std::string& title) {
    platform::DialogRequest req;
    req.kind = platform::DialogKind::Folder;
    req.title = title;
    return platform::runDialog(req);
}

Result<std::string> PickGeneratedDir() { return pickFolderDialog("选择生成图保存目录"); }

Result<std::string> watermarkDataURL(const fs::path& path) {
    // Read one byte past the bound: enough to tell an oversized file without
    // holding all of it.
    auto data = readFile(path, kWatermarkMaxBytes + 1);
    if (!data.ok()) {
        std::error_code ec;
        auto size = fs::file_size(path, ec);
        if (!ec && size > kWatermarkMaxBytes) return Error("水印图片过大（超过 8MB）");
        return wrap("读取水印图片失败", data.error());
    }
    if (data->size() > kWatermarkMaxBytes) return Error("水印图片过大（超过 8MB）");
    return dataURL(sniffImageMime(*data), *data);
}

Result<std::string> OpenWatermarkImage() {
    NIMBRA_TRY(path, openImageDialog());
    if (path.empty()) return std::string();
    return watermarkDataURL(path);
}

std::string sniffImageMime(std::string_view b) {
    auto starts = [&](size_t min, std::string_view sig, size_t at = 0) {
        return b.size() >= min && b.substr(at, sig.size()) == sig;
    };
    using namespace std::string_view_literals;
    if (starts(8, "\x89PNG"sv)) return "image/png";
    if (starts(3, "\xFF\xD8\xFF"sv)) return "image/jpeg";
    if (starts(4, "GIF8"sv)) return "image/gif";
    if (starts(12, "RIFF"sv) && b.substr(8, 4) == "WEBP"sv) return "image/webp";
    if (starts(2, "BM"sv)) return "image/bmp";
    if (starts(4, "\x00\x00\x01\x00"sv)) return "image/x-icon";
    return "image/png";
}

Result<Downloaded> download(const std::string& url, const http::Client& client) {
    NIMBRA_TRY(resp, client.get(url, kDownloadMaxBytes));
    if (resp.status < 200 || resp.status > 299) return err("HTTP {}", resp.status);
    Downloaded out;
    out.body = std::move(resp.body);
    if (out.body.size() > kDownloadMaxBytes) out.body.resize(kDownloadMaxBytes);
    out.contentType = resp.header("Content-Type");
    return out;
}

std::string extFromContentType(std::string_view contentType) {
    auto t = toLowerASCII(contentType.substr(0, contentType.find(';')));
    if (t.find("png") != std::string::npos) return "png";
    if (t.find("webp") != std::string::npos) return "webp";
    return "jpg";
}

std::string newUUID() {
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    unsigned char b[16];
    randombytes_buf(b, sizeof b);
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 15];
    }
    return out;
}

std::string baseName(std::string_view path) {
    auto isSep = [](char c) { return c == '/' || c == '\\'; };
    auto dot = path.rfind('.');
    std::string_view ext;
    if (dot != std::string_view::npos && path.find_first_of("/\\", dot) == std::string_view::npos)
        ext = path.substr(dot);
    auto end = path.size();
    while (end > 0 && isSep(path[end - 1])) end--;
    auto start = end;
    while (start > 0 && !isSep(path[start - 1])) start--;
    auto name = path.substr(start, end - start);
    if (!ext.empty() && name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext)
        name.remove_suffix(ext.size());
    return std::string(name);
}

}  // namespace nimbra
