#include "dialogs/dialogs.h"

#include "common/paths.h"
#include "common/strings.h"
#include "common/util.h"
#include "log/debuglog.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace nimbra {

std::string defaultDialogDir() {
    auto home = platform::userProfileDir();
    if (home.empty()) return "";
    std::error_code ec;
    auto desk = home / "Desktop";
    if (std::filesystem::is_directory(desk, ec)) return pathToUtf8(desk);
    return pathToUtf8(home);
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
    return watermarkDataURL(pathFromUtf8(path));
}

}  // namespace nimbra
