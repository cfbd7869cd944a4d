// Self-update: the version document of the cloud service, the one package
// download of the process with its progress, the automatic check with its
// install question, and the start of the installation (the package itself,
// run as the update helper, replaces the program; see update_apply.h).
//
// The update folder ("update" in the data folder) is shared by all profiles
// and must be this user's alone. The version text is fixed at build time; the
// check offers any other text the service names, but only a package signed
// as that version and newer than this program is installed.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "net/http_client.h"

namespace nimbra {

namespace fs = std::filesystem;

struct AiVersion {
    std::string Version;
    std::string Note;
    std::string URL;  // empty: the default package address
};

struct DlState {
    std::string Status;  // "", "downloading", "done", "error"
    double Progress = 0;  // percent; 0 while the length is unknown
    int64_t Done = 0;
    int64_t Total = 0;  // declared length, -1 when none
    std::string FileName;
    std::string Path;
    std::string Err;
};
void to_json(json& j, const DlState& s);

// "update" in the data folder.
fs::path updateDownloadDir();
// "晴岚换图助手-v" + the version reduced to a safe file-name part + ".exe".
std::string updatePackageName(const std::string& version);

struct UpdaterOptions {
    std::string version;                                   // settings::appVersion()
    std::function<std::string()> cloudBase;                // settings::cloudBaseURL
    std::function<http::Client(http::Duration)> downloadClient;  // the download client (proxy first, then direct)
    fs::path folder;                                       // updateDownloadDir()
    std::string publisherKey;                              // settings::publisherKey(); empty refuses every package
    std::string profile;                                   // passed on to the new version unless "default"
    std::function<Result<fs::path>()> selfPath;            // platform::executablePath
    std::function<Status(const fs::path&, const std::vector<std::string>&)> startHelper;  // platform::startDetached
    std::function<void()> quit;                            // ends the program after ApplyUpdate
    std::function<bool(const std::string& text)> askInstall;  // the install question; true = Yes
    std::chrono::milliseconds quitDelay{500};
    std::chrono::milliseconds firstCheck{3000};
    std::chrono::milliseconds checkEvery{600000};
    std::chrono::milliseconds pollEvery{500};
    int polls = 600;
};

// The program's own defaults for a profile; `quit` ends it.
UpdaterOptions defaultUpdaterOptions(std::string profile, std::function<http::Client(http::Duration)> downloadClient,
                                     std::function<void()> quit);

class Updater {
public:
    explicit Updater(UpdaterOptions o);
    ~Updater();  // stops the automatic check and a running download
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Bound operations.
    std::string AppVersion() const { return o_.version; }
    json CheckUpdate() const;  // never fails
    Status StartUpdateDownload();
    DlState GetUpdateProgress() const;
    Status OpenUpdateFolder() const;
    // Copies the downloaded package into a fresh private file, verifies that
    // copy (signature, signed version equal to the offered one and newer than
    // this program), starts it as the update helper and ends the program
    // after a moment. A package that fails verification starts nothing.
    Status ApplyUpdate();

    // The automatic check: after firstCheck, then every checkEvery, for the
    // life of the object. Started once by the program's start-up.
    void startAutoCheck();
    // One round of it; returns the last prompted version afterwards.
    std::string runUpdateCheck(const std::string& lastPrompted);

    // Arguments the new version gets besides the profile (serve mode keeps
    // its port, so automation finds the program where it was).
    void keepOnRestart(std::vector<std::string> args);

    Result<AiVersion> fetchAiVersion() const;

private:
    void doDownload(std::string url, std::string version);
    void setDlErr(const std::string& text);
    void cleanOldUpdatePackages() const;
    void promptInstallUpdate();

    UpdaterOptions o_;
    mutable std::mutex dlMu;
    DlState dl;                // dlMu
    std::string offered_;      // dlMu: the version offered for the downloaded package
    std::thread downloader_;   // dlMu
    std::atomic<bool> cancel_{false};  // set when the object goes away
    std::vector<std::string> keep_;  // dlMu

    std::mutex checkMu_;
    std::condition_variable checkCv_;
    bool stopping_ = false;  // checkMu_
    std::thread checker_;
};

}  // namespace nimbra
