// What the program needs from the operating system. Linux implementations
// live in linux/; each maps a desktop-platform service onto its Linux form.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace nimbra::platform {

namespace fs = std::filesystem;

// Per-user base folders: AppData / LocalAppData / USERPROFILE when set,
// else the XDG folders and $HOME.
fs::path roamingAppDataDir();
fs::path localAppDataDir();
fs::path userProfileDir();

// The desktop folder: "Desktop" in USERPROFILE when set, else the XDG
// desktop folder of $HOME (user-dirs.dirs, default ~/Desktop); empty when
// no home folder is known.
fs::path desktopDir();

// "nimbra-simplified" under the roaming and the local folder.
fs::path dataDir();
fs::path cacheDir();

// Per-user data protection. The stored form is Base64 text; unprotect of a
// value that is not ours fails (callers then use the value as plain).
Result<std::string> protect(const std::string& plain);
Result<std::string> unprotect(const std::string& stored);

// Native dialogs. Filters are "name|pattern;pattern". An empty path means the
// user cancelled.
struct FileFilter {
    std::string name;
    std::string pattern;  // "*.xlsx;*.xls"
};
enum class DialogKind { Open, Save, Folder };
struct DialogRequest {
    DialogKind kind = DialogKind::Open;
    std::string title;
    std::string startDir;
    std::string defaultName;
    std::vector<FileFilter> filters;
};
Result<std::string> runDialog(const DialogRequest& req);

// The window host installs its GTK chooser here; without one (serve mode,
// no display) or with NIMBRA_DIALOG_COMMAND set, the external command answers.
using DialogProvider = std::function<Result<std::string>(const DialogRequest&)>;
void setDialogProvider(DialogProvider p);
// Whether a save dialog has already asked before naming an existing file
// (the window's chooser does; the external command does not).
bool saveDialogConfirmsOverwrite();

// Message box. Without a window the text goes to stderr and a question's
// answer is No.
enum class MessageKind { Info, Question };
using MessageProvider = std::function<bool(MessageKind, const std::string& title, const std::string& text)>;
void setMessageProvider(MessageProvider p);
bool messageBox(MessageKind kind, const std::string& title, const std::string& text);

// Opens a URL or folder with the desktop (xdg-open).
Status openExternal(const std::string& target);

// The desktop's manual proxy ("host:port"; the https entry, else the http
// one), or empty when none is set.
std::string desktopProxy();

// Processes of the current user (this process excluded): pid, the raw
// command line (arguments separated by NUL) and the file name of the
// executable (empty when it cannot be read).
struct ProcessInfo {
    int pid = 0;
    std::string cmdline;
    std::string exeName;
};
std::vector<ProcessInfo> userProcesses();
// Ends a process at once (SIGKILL).
void killProcess(int pid);

// An exclusive advisory lock on a file (created when missing), held until
// the object is destroyed. A second holder, in this process or another,
// does not get it while the first lives; the lock ends with the process.
class FileLock {
public:
    FileLock() = default;
    // Empty (held() false) when someone else holds the lock or the file
    // cannot be opened.
    static FileLock tryAcquire(const fs::path& path);
    FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    FileLock& operator=(FileLock&& o) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Folders and files that only this user may change (the update folder and
// the packages in it).
//
// Makes `dir` (missing parents owner-only) and checks the folder itself: a
// real folder, not a link, owned by this user and closed to everyone else.
// An existing folder that fails is refused, never repaired.
Status makeOwnPrivateDir(const fs::path& dir);

// Reads a file whose last path element is not followed when it is a link.
Result<std::string> readFileNoFollow(const fs::path& path, size_t maxBytes);

// A file this process has just made: created exclusively (never an existing
// file, never through a link), readable and writable only by this user,
// executable too when asked. Reads go through the object's own handle, so
// what is read is this file whatever happens to its path.
class PrivateFile {
public:
    PrivateFile() = default;
    // `replace`: whatever entry has the name (a link itself, not its target)
    // is removed first; otherwise an existing entry fails the creation.
    static Result<PrivateFile> create(const fs::path& path, bool executable = false, bool replace = false);
    PrivateFile(PrivateFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
    PrivateFile& operator=(PrivateFile&& o) noexcept;
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;
    ~PrivateFile();

    bool isOpen() const { return fd_ >= 0; }
    const fs::path& path() const { return path_; }
    Status write(std::string_view bytes);
    // The whole file from its start, through the handle.
    Result<std::string> readAll(size_t maxBytes) const;
    // Flushes to disk and closes; the error of either.
    Status close();
    // Closes and deletes the file.
    void discard();
    // Runs `start`, which starts this file as a program, with the file kept
    // from writers. Linux refuses to start a file that is open for writing
    // and refuses writes to a running program's file, so the handle closes
    // first; Windows keeps a handle without write sharing until `start` ends.
    Status startHeld(const std::function<Status()>& start);

private:
    int fd_ = -1;
    fs::path path_;
};

// Path of the running executable.
Result<fs::path> executablePath();
// This process's command-line arguments after the program path.
std::vector<std::string> commandLineArgs();

// Starts a process without waiting, in its own session with stdio on
// /dev/null (standard error into `stderrFile` when given, truncated first).
// args excludes argv[0]; `pidOut` receives the started process's pid.
// `passFds` become the child's descriptors 3, 4, ... in order; no other
// descriptor of ours beyond those and stdio reaches the child.
Status startDetached(const fs::path& exe, const std::vector<std::string>& args, const fs::path& workDir = {},
                     const fs::path& stderrFile = {}, int* pidOut = nullptr, const std::vector<int>& passFds = {});
// Whether the process runs (exists and has not exited).
bool processAlive(int pid);

}  // namespace nimbra::platform
