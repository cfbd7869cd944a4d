#include "install/update.h"

#include <cstdio>
#include <cstdlib>

#include <sodium.h>
#include <utf8proc.h>

#include "common/paths.h"
#include "platform/files.h"
#include "common/strings.h"
#include "log/debuglog.h"
#include "platform/platform.h"
#include "common/settings.h"
#include "install/update_package.h"

namespace nimbra {

namespace {

constexpr const char* kPackagePrefix = "晴岚换图助手-v";
constexpr const char* kFormerPackagePrefix = "DOredorivo-v";
constexpr const char* kDefaultPackagePath = "/晴岚换图助手.exe";
constexpr size_t kVersionDocCap = 1u << 20;
constexpr auto kVersionTimeout = std::chrono::seconds(15);
constexpr auto kDownloadTimeout = std::chrono::minutes(30);

bool safeNameChar(char32_t cp) {
    if (cp == U'.' || cp == U'-' || cp == U'_') return true;
    if (cp >= 0x80 && cp <= 0x10FFFF && cp != 0xFFFD) {
        auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
        return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
               cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_LO || cat == UTF8PROC_CATEGORY_ND;
    }
    return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9');
}

Result<std::string> stringField(const json& j, const char* key) {
    if (!j.contains(key) || j[key].is_null()) return std::string();
    if (!j[key].is_string()) return err("解析更新信息失败：\"{}\" 不是文本", key);
    return j[key].get<std::string>();
}

// The update folder must be ours alone: a package in it is run.
Status ownUpdateFolder(const fs::path& folder) {
    auto st = platform::makeOwnPrivateDir(folder);
    if (!st.ok()) return err("更新文件夹不可用：{}，请删除该文件夹后重试", st.errorText());
    return okStatus();
}

// The name of the private copy that runs: a fresh name each time, still one
// that cleanOldUpdatePackages removes later.
std::string runCopyName(const std::string& fileName) {
    std::string stem = hasSuffix(fileName, ".exe") ? fileName.substr(0, fileName.size() - 4) : fileName;
    unsigned char rnd[6];
    if (sodium_init() >= 0) {
        randombytes_buf(rnd, sizeof rnd);
    } else {
        auto t = std::chrono::steady_clock::now().time_since_epoch().count();
        for (size_t i = 0; i < sizeof rnd; i++) rnd[i] = static_cast<unsigned char>(t >> (8 * i));
    }
    std::string hex;
    for (unsigned char c : rnd) hex += fmt::format("{:02x}", c);
    return stem + "-run" + hex + ".exe";
}

}  // namespace

void to_json(json& j, const DlState& s) {
    j = json{{"status", s.Status}, {"progress", s.Progress}, {"done", s.Done},  {"total", s.Total},
             {"fileName", s.FileName}, {"path", s.Path},     {"err", s.Err}};
}

fs::path updateDownloadDir() { return platform::dataDir() / "update"; }

std::string updatePackageName(const std::string& version) {
    std::string part;
    for (char32_t cp : utf8Decode(version)) part += safeNameChar(cp) ? utf8Encode(cp) : std::string("_");
    return kPackagePrefix + part + ".exe";
}

UpdaterOptions defaultUpdaterOptions(std::string profile, std::function<http::Client(http::Duration)> downloadClient,
                                     std::function<void()> quit) {
    UpdaterOptions o;
    o.version = settings::appVersion();
    o.cloudBase = settings::cloudBaseURL;
    o.downloadClient = std::move(downloadClient);
    o.folder = updateDownloadDir();
    o.publisherKey = settings::publisherKey();
    o.profile = std::move(profile);
    o.selfPath = platform::executablePath;
    o.startHelper = [](const fs::path& exe, const std::vector<std::string>& args) {
        return platform::startDetached(exe, args);
    };
    o.quit = std::move(quit);
    o.askInstall = [](const std::string& text) {
        return platform::messageBox(platform::MessageKind::Question, "晴岚换图助手更新", text);
    };
    return o;
}

Updater::Updater(UpdaterOptions o) : o_(std::move(o)) {}

Updater::~Updater() {
    {
        std::lock_guard lk(checkMu_);
        stopping_ = true;
    }
    cancel_ = true;
    checkCv_.notify_all();
    if (checker_.joinable()) checker_.join();
    std::thread d;
    {
        std::lock_guard lk(dlMu);
        d = std::move(downloader_);
    }
    if (d.joinable()) d.join();
}

Result<AiVersion> Updater::fetchAiVersion() const {
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    std::string url = o_.cloudBase() + "/ai-assistant-version.json?_=" + std::to_string(now.count());
    NIMBRA_TRY(resp, http::plainClient(kVersionTimeout).get(url, kVersionDocCap));
    if (resp.status != 200) return err("获取更新信息失败（HTTP {}）", resp.status);
    json j = json::parse(resp.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return err("解析更新信息失败：不是有效的 JSON 对象");
    AiVersion v;
    NIMBRA_TRY(version, stringField(j, "version"));
    NIMBRA_TRY(note, stringField(j, "note"));
    NIMBRA_TRY(address, stringField(j, "url"));
    v.Version = std::move(version);
    v.Note = std::move(note);
    v.URL = std::move(address);
    return v;
}

json Updater::CheckUpdate() const {
    auto v = fetchAiVersion();
    if (!v.ok()) return json{{"hasUpdate", false}, {"current", o_.version}, {"err", "无法连接服务器"}};
    std::string latest = trimSpace(v->Version);
    if (latest.empty() || latest == o_.version)
        return json{{"hasUpdate", false}, {"current", o_.version}, {"latest", latest}};
    return json{{"hasUpdate", true},
                {"current", o_.version},
                {"latest", latest},
                {"note", v->Note},
                {"url", trimSpace(v->URL)}};
}

Status Updater::StartUpdateDownload() {
    std::thread previous;
    {
        std::lock_guard lk(dlMu);
        if (dl.Status == "downloading") return okStatus();
        dl = DlState{};
        dl.Status = "downloading";
        previous = std::move(downloader_);
    }
    // The job before has recorded its end; only its thread is left.
    if (previous.joinable()) previous.join();

    auto v = fetchAiVersion();
    if (!v.ok()) {
        setDlErr(v.errorText());
        return v.error();
    }
    std::string address = trimSpace(v->URL);
    if (address.empty()) address = o_.cloudBase() + kDefaultPackagePath;
    std::lock_guard lk(dlMu);
    try {
        downloader_ = std::thread([this, address, version = v->Version] { doDownload(address, version); });
    } catch (const std::system_error& e) {
        dl = DlState{};
        dl.Status = "error";
        dl.Err = e.what();
        return Error(dl.Err);
    }
    return okStatus();
}

DlState Updater::GetUpdateProgress() const {
    std::lock_guard lk(dlMu);
    return dl;
}

void Updater::setDlErr(const std::string& text) {
    std::lock_guard lk(dlMu);
    dl = DlState{};
    dl.Status = "error";
    dl.Err = text;
}

void Updater::cleanOldUpdatePackages() const {
    std::error_code ec;
    for (fs::directory_iterator it(o_.folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code tec;
        if (it->is_directory(tec)) continue;
        auto name = pathToUtf8(it->path().filename());
        if ((hasPrefix(name, kPackagePrefix) || hasPrefix(name, kFormerPackagePrefix)) && hasSuffix(name, ".exe")) {
            std::error_code rec;
            fs::remove(it->path(), rec);
        }
    }
}

void Updater::doDownload(std::string url, std::string version) {
    if (auto st = ownUpdateFolder(o_.folder); !st.ok()) return setDlErr(st.errorText());
    cleanOldUpdatePackages();
    std::string fileName = updatePackageName(version);
    fs::path path = o_.folder / pathFromUtf8(fileName);

    platform::PrivateFile file;
    std::optional<Error> fileErr;
    int status = 0;
    long long total = -1;
    int64_t done = 0;
    http::BodyStream sink;
    // Called once per answer (a broken answer is never asked again). Whatever
    // has the name goes first (a link planted there is removed, never written
    // through).
    sink.begin = [&](int st, long long declared) {
        status = st;
        total = declared;
        done = 0;
        file = platform::PrivateFile();
        if (st != 200) return false;
        auto created = platform::PrivateFile::create(path, false, true);
        if (!created.ok()) {
            fileErr = created.error();
            return false;
        }
        file = std::move(*created);
        fileErr.reset();
        return true;
    };
    sink.write = [&](std::string_view piece) -> Status {
        if (cancel_) return err("下载已取消");
        NIMBRA_CHECK(file.write(piece));
        done += static_cast<int64_t>(piece.size());
        std::lock_guard lk(dlMu);
        dl.Status = "downloading";
        dl.Done = done;
        dl.Total = total;
        dl.Progress = total > 0 ? static_cast<double>(done) / static_cast<double>(total) * 100.0 : 0;
        dl.FileName = fileName;
        dl.Path = pathToUtf8(path);
        return okStatus();
    };

    http::Request req;
    req.url = url;
    auto resp = o_.downloadClient(kDownloadTimeout).stream(req, sink);
    if (!resp.ok()) return setDlErr(resp.errorText());
    if (status != 200) return setDlErr(fmt::format("下载失败（HTTP {}）", status));
    if (fileErr) return setDlErr(fileErr->message);
    if (auto c = file.close(); !c.ok()) return setDlErr(c.errorText());

    std::lock_guard lk(dlMu);
    offered_ = trimSpace(version);
    dl = DlState{};
    dl.Status = "done";
    dl.Progress = 100;
    dl.Done = done;
    dl.Total = total;
    dl.FileName = fileName;
    dl.Path = pathToUtf8(path);
}

Status Updater::OpenUpdateFolder() const {
    NIMBRA_CHECK(ownUpdateFolder(o_.folder));
    return platform::openExternal(pathToUtf8(o_.folder));
}

void Updater::keepOnRestart(std::vector<std::string> args) {
    std::lock_guard lk(dlMu);
    keep_ = std::move(args);
}

Status Updater::ApplyUpdate() {
    fs::path pkg;
    std::string fileName, offered;
    std::vector<std::string> keep;
    {
        std::lock_guard lk(dlMu);
        if (dl.Status != "done") return err("尚未下载完成");
        pkg = pathFromUtf8(dl.Path);
        fileName = dl.FileName;
        offered = offered_;
        keep = keep_;
    }
    std::error_code ec;
    if (fs::symlink_status(pkg, ec).type() == fs::file_type::not_found)
        return err("更新包不存在：{}", ec ? ec.message() : std::string("No such file or directory"));
    NIMBRA_CHECK(ownUpdateFolder(o_.folder));
    NIMBRA_TRY(self, o_.selfPath());

    // What runs is a private copy, checked through the handle that wrote it:
    // the downloaded file may change after it was read, the copy does not.
    auto downloaded = platform::readFileNoFollow(pkg, kMaxPackageBytes);
    if (!downloaded.ok()) {
        dbgLog("[update] 读取更新包失败：{}", downloaded.errorText());
        return err("更新包校验失败：无法读取更新包：{}", downloaded.errorText());
    }
    NIMBRA_TRY(copy, platform::PrivateFile::create(o_.folder / pathFromUtf8(runCopyName(fileName)), true));
    auto refuse = [&](const Error& e) {
        copy.discard();
        dbgLog("[update] {}", e.message);
        return e;
    };
    if (auto w = copy.write(*downloaded); !w.ok()) return refuse(w.error());
    *downloaded = std::string();
    {
        auto held = copy.readAll(kMaxPackageBytes);
        if (!held.ok()) return refuse(held.error());
        // Only a package of our publisher, signed as the version the cloud
        // offered and newer than this program, ever runs; the helper checks
        // the signature again before it installs the bytes it read.
        auto v = verifyPackageBytes(*held, o_.publisherKey);
        if (!v.ok()) return refuse(v.error());
        if (v->version != offered)
            return refuse(err("更新包校验失败：更新包签名的版本 v{} 与服务器提供的版本 v{} 不符", v->version, offered));
        if (!isNewerVersion(v->version, o_.version))
            return refuse(err("更新包校验失败：更新包的版本 v{} 不比当前版本 v{} 新，不安装", v->version, o_.version));
    }

    std::vector<std::string> args{"--update-apply", pathToUtf8(self)};
    if (!o_.profile.empty() && o_.profile != "default") args.push_back("--profile=" + o_.profile);
    args.insert(args.end(), keep.begin(), keep.end());
    auto exe = copy.path();
    if (auto started = copy.startHeld([&] { return o_.startHelper(exe, args); }); !started.ok()) {
        copy.discard();
        return started.error();
    }

    auto quit = o_.quit;
    auto delay = o_.quitDelay;
    bool started = platform::runOnNewThread([quit, delay] {
        std::this_thread::sleep_for(delay);
        if (quit) quit();
    });
    if (!started && quit) quit();
    return okStatus();
}

void Updater::promptInstallUpdate() {
    if (!o_.askInstall) return;
    if (!o_.askInstall("新版本已下载完成，是否立即重启更新？\n更新过程软件会自动关闭并重新打开。")) return;
    if (auto st = ApplyUpdate(); !st.ok()) dbgLog("[update] 安装更新失败：{}", st.errorText());
}

std::string Updater::runUpdateCheck(const std::string& lastPrompted) {
    json c = CheckUpdate();
    if (!c.value("hasUpdate", false)) return lastPrompted;
    std::string latest = c.value("latest", "");
    if (latest.empty() || latest == lastPrompted) return lastPrompted;
    dbgLog("[update] 发现新版本 v{}（当前 v{}）", latest, o_.version);
    if (auto st = StartUpdateDownload(); !st.ok()) {
        dbgLog("[update] 启动下载失败：{}", st.errorText());
        return lastPrompted;
    }
    for (int i = 0; i < o_.polls; i++) {
        {
            std::unique_lock lk(checkMu_);
            if (checkCv_.wait_for(lk, o_.pollEvery, [this] { return stopping_; })) return lastPrompted;
        }
        auto p = GetUpdateProgress();
        if (p.Status == "done") {
            promptInstallUpdate();
            return latest;
        }
        if (p.Status == "error") {
            dbgLog("[update] 下载失败：{}", p.Err);
            return lastPrompted;
        }
    }
    dbgLog("[update] 下载超时（5 分钟）");
    return lastPrompted;
}

void Updater::startAutoCheck() {
    std::lock_guard lk(checkMu_);
    if (checker_.joinable() || stopping_) return;
    try {
        checker_ = std::thread([this] {
            std::string last;
            auto wait = o_.firstCheck;
            while (true) {
                {
                    std::unique_lock lk(checkMu_);
                    if (checkCv_.wait_for(lk, wait, [this] { return stopping_; })) return;
                }
                last = runUpdateCheck(last);
                wait = o_.checkEvery;
            }
        });
    } catch (const std::system_error&) {
    }
}

}  // namespace nimbra
