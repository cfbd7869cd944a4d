// What the program needs from the operating system: the one seam between
// the program and Linux or Windows. linux/ and windows/ each implement all
// of it (CMake builds one); each declaration says what either side does.
// Text at this boundary is UTF-8; Windows converts to UTF-16 and uses the W
// functions only. fs::path values are the OS's own (UTF-16 on Windows).
#pragma once
#include <filesystem>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace nimbra::platform {

namespace fs = std::filesystem;

// Per-user base folders: AppData / LocalAppData / USERPROFILE when set
// (tests set them), else Linux: the XDG folders and $HOME; Windows: the
// Known Folders (RoamingAppData, LocalAppData, Profile).
fs::path roamingAppDataDir();
fs::path localAppDataDir();
fs::path userProfileDir();

// The desktop folder: "Desktop" in USERPROFILE when set, else the XDG
// desktop folder of $HOME (user-dirs.dirs, default ~/Desktop); empty when
// no home folder is known. Windows: the Desktop Known Folder when
// USERPROFILE is not set.
fs::path desktopDir();

// "nimbra-simplified" under the roaming and the local folder.
fs::path dataDir();
fs::path cacheDir();

// Per-user data protection. The stored form is Base64 text; unprotect of a
// value that is not ours fails (callers then use the value as plain).
// Linux: libsodium secretbox, a random per-user key in a 0600 file, stored
// as Base64 of version + nonce + ciphertext. Windows: DPAPI
// (CryptProtectData, user scope), stored as Base64.
Result<std::string> protect(const std::string& plain);
Result<std::string> unprotect(const std::string& stored);

// Native dialogs. Filters are "name|pattern;pattern". An empty path means the
// user cancelled. NIMBRA_DIALOG_COMMAND (zenity convention: the command gets
// kind, title, start folder, default name, filters; prints the path) answers
// when set, on both sides; else the installed provider.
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

// The window host installs its chooser here (Linux: the GTK chooser;
// Windows: IFileOpenDialog / IFileSaveDialog owned by the app window);
// without one (serve mode, no display) or with NIMBRA_DIALOG_COMMAND set,
// the external command answers.
using DialogProvider = std::function<Result<std::string>(const DialogRequest&)>;
void setDialogProvider(DialogProvider p);
// Whether a save dialog has already asked before naming an existing file
// (the window's chooser does; the external command does not).
bool saveDialogConfirmsOverwrite();

// Message box. The window host installs its provider (Linux: a GTK message
// dialog; Windows: MessageBoxW, which needs no window and may be the
// default). Without one the text goes to stderr and a question's answer is No.
enum class MessageKind { Info, Question };
using MessageProvider = std::function<bool(MessageKind, const std::string& title, const std::string& text)>;
void setMessageProvider(MessageProvider p);
bool messageBox(MessageKind kind, const std::string& title, const std::string& text);

// The program's window when it is a browser's app window: `browser` is the
// browser process the program started, `title` the window's title. An empty
// process forgets it. Linux: nothing (the GTK window host installs its own
// chooser and message dialog; the app window's dialogs are the external
// command's). Windows: kept; each file dialog and message box then looks
// for that process's visible top-level window (EnumWindows,
// GetWindowThreadProcessId) with that title, else one whose title holds it,
// else its first visible titled one, and is owned by it (IFileDialog::Show,
// MessageBoxW's hWnd); none found, the dialog is owned by no window.
class Process;
void setDialogOwner(const Process& browser, const std::string& title);

// Opens a URL or folder with the desktop. Linux: xdg-open, started
// detached. Windows: ShellExecuteW "open".
Status openExternal(const std::string& target);

// The desktop's manual proxy ("host:port"; the https entry, else the http
// one), or empty when none is set. Linux: GSettings. Windows: the per-user
// Internet Settings registry values (ProxyEnable, ProxyServer).
std::string desktopProxy();
// The rule Windows' registry values follow: ProxyEnable 0 -> empty; a single
// address as is; a per-protocol list ("http=h:p;https=h:p;socks=h:p") gives
// its https= entry, else its http= entry, else the whole value. The same on
// both sides, so Linux tests hold it too.
std::string proxyFromRegistryValues(long proxyEnable, std::string_view proxyServer);

// Folders a Clash-style proxy client keeps its configuration in (each may
// hold config.yaml / config.yml; the first also a "profiles" folder of
// subscriptions), most likely first.
// Linux: ~/.config/clash, ~/.config/mihomo, ~/.clash. Windows: those under
// the user profile too, then clash under AppData (roaming, then local).
std::vector<fs::path> clashConfigFolders();

// Whether a TCP connection to `ipv4`:`port` is accepted within `timeout`.
// Both sides: a non-blocking connect and a wait for it (Windows: Winsock).
bool tcpConnects(const std::string& ipv4, int port, std::chrono::milliseconds timeout);

// What an operating-system error code of a failed network call means, for
// error texts (curl's CURLINFO_OS_ERRNO). Linux: errno values. Windows:
// WSA error codes (WSAECONNRESET...).
enum class NetError { Other, Refused, Reset, TimedOut, BrokenPipe, HostUnreachable, NetUnreachable };
NetError classifyNetError(long osError);

// The local (wall-clock) time of `t`. Linux: localtime_r. Windows: localtime_s.
std::tm localTime(std::time_t t);

// ---- Quitting and signals ----

// Call first in main. The quit request (Ctrl-C, a termination request) is
// then only noted, and taken by waitForQuitSignal; writes to a pipe or socket
// whose reader is gone fail instead of ending the program. Linux: SIGINT and
// SIGTERM get a handler that writes to a pipe (libraries start threads before
// main, so a signal mask cannot cover them all), SIGPIPE is ignored. Windows: installs a console control handler (Ctrl-C, Ctrl-Break,
// close) that sets the quit event.
void prepareQuitSignals();
// Blocks until the quit request arrives. Linux: reads the handler's pipe.
// Windows: waits for the event the console handler sets.
void waitForQuitSignal();
// prepareQuitSignals, then `quit` runs once, on a thread of its own, when the
// quit request arrives.
void onQuitSignal(std::function<void()> quit);
// The calling thread's writes to a pipe whose reader is gone fail with an
// error instead of ending the program (for threads of a library used
// without prepareQuitSignals, as in tests). Linux: blocks SIGPIPE in this
// thread. Windows: nothing (such writes just fail).
void quietBrokenPipes();

// ---- Threads ----

// Runs `job` on a new thread nobody waits for. False, with `job` not run,
// when no thread could be started. An exception leaving `job` ends the
// program, as from a std::thread. Linux: a detached std::thread. Windows:
// _beginthreadex, not std::thread: the MinGW thread library's detach now and
// then loses a thread started while others start and end (it never runs).
// There, a thread_local with a destructor is never destroyed on such a
// thread (its memory stays): keep those off these threads.
bool runOnNewThread(std::function<void()> job);

// ---- Handles, pipes and sockets ----

// An operating-system handle as a number. Linux: a file descriptor.
// Windows: a HANDLE (INVALID_HANDLE_VALUE is -1 too).
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kNoHandle = -1;
// Closes a handle (Linux: close; Windows: CloseHandle).
void closeHandle(NativeHandle h);

// Owns one handle: closed when destroyed unless released.
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(NativeHandle h) : h_(h) {}
    OwnedHandle(OwnedHandle&& o) noexcept : h_(o.release()) {}
    OwnedHandle& operator=(OwnedHandle&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(); }
    NativeHandle get() const { return h_; }
    bool valid() const { return h_ != kNoHandle; }
    NativeHandle release() { return std::exchange(h_, kNoHandle); }
    void reset(NativeHandle h = kNoHandle) {
        if (h_ != kNoHandle) closeHandle(h_);
        h_ = h;
    }

private:
    NativeHandle h_ = kNoHandle;
};

// A pipe between this process and a child it starts. `ours` is for this
// process (used with PipeStream, platform/pipe_stream.h) and never reaches
// any child; `theirs` goes to the child through StartOptions::pass and is
// closed here once the child started. Direction: ToChild, we write and the
// child reads; FromChild, the other way. Linux: pipe2 with close-on-exec.
// Windows: a uniquely named pipe whose end of ours is opened for overlapped
// I/O (boost::asio::windows::stream_handle needs it), the child's end a plain
// handle, neither inheritable until passed.
enum class PipeDirection { ToChild, FromChild };
struct ChildPipe {
    OwnedHandle ours;
    OwnedHandle theirs;
};
Result<ChildPipe> childPipe(PipeDirection direction);

// A connected socket as the HTTP server library gives it (Linux: a
// descriptor; Windows: a SOCKET). Calls retry interruptions.
using SocketHandle = std::intptr_t;
enum class SocketWait { Readable, Writable };
// 1 ready, 0 time-out, -1 error. Linux: poll. Windows: WSAPoll.
int waitSocket(SocketHandle s, SocketWait what, std::chrono::milliseconds timeout);
// Bytes read (0: the peer closed), or -1. Linux: recv. Windows: recv.
long socketRead(SocketHandle s, char* buf, size_t size);
// Bytes written, or -1; never raises a signal. Linux: send with
// MSG_NOSIGNAL. Windows: send.
long socketWrite(SocketHandle s, const char* buf, size_t size);
// Ends our sending side; reading goes on. Both: shutdown (SHUT_WR / SD_SEND).
void socketShutdownWrite(SocketHandle s);
// Shuts both directions down when `shutdownFirst`, then closes. Linux:
// close. Windows: closesocket.
void socketClose(SocketHandle s, bool shutdownFirst);
// The address of either side ("127.0.0.1", port); empty and 0 when unknown.
void socketAddress(SocketHandle s, bool peer, std::string& ip, int& port);
// The next connection waiting on a listening socket, or -1 with the OS's
// error number in `osError`. Linux: accept4, close-on-exec. Windows: accept
// (WSAGetLastError), which also fails for a caller that gave up before it
// was taken (WSAECONNRESET).
SocketHandle socketAccept(SocketHandle listening, long& osError);
// Bounds every single receive and send on the socket, so that a blocked one
// fails instead of waiting for ever. Both: SO_RCVTIMEO / SO_SNDTIMEO.
void socketTimeouts(SocketHandle s, std::chrono::milliseconds receive, std::chrono::milliseconds send);

// ---- Processes ----

// A process this program started or found. Copies refer to the same
// process. Linux: the pid. Windows: a process handle (so a reused id is never
// mistaken for it) and its id. Empty (false) when there is none.
struct ProcessHandle;
class Process {
public:
    Process() = default;
    explicit Process(std::shared_ptr<ProcessHandle> h) : h_(std::move(h)) {}
    explicit operator bool() const { return static_cast<bool>(h_); }
    // Its id, for logs and tests; 0 when empty.
    int id() const;
    // Runs (exists and has not ended). Linux: /proc/<pid>/stat, not a
    // zombie. Windows: GetExitCodeProcess is STILL_ACTIVE.
    bool alive() const;
    // Ends it at once. Linux: SIGKILL. Windows: TerminateProcess.
    void kill() const;
    const std::shared_ptr<ProcessHandle>& handle() const { return h_; }

private:
    std::shared_ptr<ProcessHandle> h_;
};

// This process's id (Linux: getpid; Windows: GetCurrentProcessId).
int currentProcessId();

// Processes of the current user (this process excluded): the process, its
// arguments (argument 0 first) and the file name of its executable (empty
// when it cannot be read). A program that retitles itself may show its
// whole command line as one argument with spaces. Linux: /proc/<pid>/cmdline
// split at NULs, /proc/<pid>/exe. Windows: Toolhelp snapshot, the command
// line read from the process (NtQueryInformationProcess) split the way
// CommandLineToArgvW does, the image name.
struct ProcessInfo {
    Process process;
    std::vector<std::string> args;
    std::string exeName;
};
std::vector<ProcessInfo> userProcesses();

// How a process starts.
struct StartOptions {
    // Working folder of the child; empty: ours.
    fs::path workDir;
    // Standard error goes to this file (created private, truncated first);
    // empty: nowhere. Standard input and output never reach ours.
    fs::path stderrFile;
    // Our handles the child gets, in order, as its C runtime descriptors 3,
    // 4, ... (the DevTools pipe). Nothing else of ours beyond stdio reaches
    // it. Linux: dup2 to 3, 4... after fork, everything else close-on-exec.
    // Windows: made inheritable only for this start and listed in
    // PROC_THREAD_ATTRIBUTE_HANDLE_LIST, and given as the C runtime's
    // descriptors 3, 4... through STARTUPINFOW's lpReserved2 block.
    std::vector<NativeHandle> pass;
    // Outlives this program and is never its child to reap: Linux: a double
    // fork and its own session (setsid). Windows: DETACHED_PROCESS |
    // CREATE_NEW_PROCESS_GROUP. Otherwise (Linux) it stays in our session.
    bool detached = true;
};
// Starts `exe` with `args` (argument 0 excluded) without waiting. Fails
// when the program cannot be started (not found, not executable, the working
// folder missing). Linux: fork + execvp (a bare name is looked up in PATH),
// with the exec error reported back. Windows: CreateProcessW with the
// arguments quoted the CommandLineToArgvW way.
Result<Process> startProcess(const fs::path& exe, const std::vector<std::string>& args,
                             const StartOptions& options = {});
// startProcess, when the caller needs no handle.
inline Status startDetached(const fs::path& exe, const std::vector<std::string>& args, const fs::path& workDir = {}) {
    StartOptions o;
    o.workDir = workDir;
    auto p = startProcess(exe, args, o);
    if (!p) return p.error();
    return okStatus();
}

// ---- Browsers ----

// Where Chrome, Chromium and Edge are usually installed, in the order to
// try. Linux: /opt/google/chrome/chrome, /usr/bin/google-chrome-stable,
// google-chrome, chromium, chromium-browser, /opt/microsoft/msedge/msedge,
// /usr/bin/microsoft-edge-stable, microsoft-edge. Windows: chrome.exe and
// msedge.exe under Program Files, Program Files (x86) and LocalAppData, then
// the App Paths registry key.
std::vector<fs::path> browserCandidates();

// What separates the paths of a list such as PATH. Linux: ':'. Windows: ';'
// (a colon is part of a drive letter there).
char pathListSeparator();
// Whether a started browser can open a window. Linux: DISPLAY or
// WAYLAND_DISPLAY set. Windows: always.
bool hasDisplay();
// Whether the browser must run without its sandbox (it refuses to start
// with it). Linux: running as root. Windows: never.
bool browserNeedsNoSandbox();

// ---- Desktop shortcut ----

// A launcher on the desktop for a program.
struct Shortcut {
    std::string name;  // shown name
    fs::path target;   // the program
    std::vector<std::string> args;
    fs::path workDir;
    fs::path icon;     // empty: the program's own
};
// The file name of the shortcut called `name`. Linux: name + ".desktop".
// Windows: name + ".lnk".
std::string shortcutFileName(const std::string& name);
// Writes (replaces atomically) the shortcut file. Linux: a Desktop Entry
// (Exec and Path quoted as the Desktop Entry spec says), executable, since
// launchers only start entries that are. Windows: IShellLinkW saved through
// IPersistFile.
Status writeShortcut(const fs::path& file, const Shortcut& s);
// Reads one back (name, target, args, workDir, icon). Linux: parses the
// Desktop Entry. Windows: IShellLinkW loaded through IPersistFile.
Result<Shortcut> readShortcut(const fs::path& file);

// An exclusive advisory lock on a file (created when missing), held until
// the object is destroyed. A second holder, in this process or another,
// does not get it while the first lives; the lock ends with the process.
// Linux: flock on an open descriptor. Windows: the file opened without
// sharing (or LockFileEx). The handle is the OS's, kNoHandle when none.
class FileLock {
public:
    FileLock() = default;
    // Empty (held() false) when someone else holds the lock or the file
    // cannot be opened.
    static FileLock tryAcquire(const fs::path& path);
    FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, kNoHandle)) {}
    FileLock& operator=(FileLock&& o) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();
    bool held() const { return fd_ != kNoHandle; }

private:
    NativeHandle fd_ = kNoHandle;
};

// Folders and files that only this user may change (the update folder and
// the packages in it).
//
// Makes `dir` (missing parents owner-only) and checks the folder itself: a
// real folder, not a link, owned by this user and closed to everyone else.
// An existing folder that fails is refused, never repaired. Linux: mode
// 0700, lstat, owner uid. Windows: not a reparse point, owned by this user's
// SID, with a protected DACL granting only this user.
Status makeOwnPrivateDir(const fs::path& dir);

// Reads a file whose last path element is not followed when it is a link.
// Linux: O_NOFOLLOW. Windows: FILE_FLAG_OPEN_REPARSE_POINT, refused when a
// reparse point.
Result<std::string> readFileNoFollow(const fs::path& path, size_t maxBytes);

// A file this process has just made: created exclusively (never an existing
// file, never through a link), readable and writable only by this user,
// executable too when asked. Reads go through the object's own handle, so
// what is read is this file whatever happens to its path. Linux: O_EXCL |
// O_NOFOLLOW, mode 0600 / 0700. Windows: CREATE_NEW with a DACL for this
// user only, read and delete sharing only.
class PrivateFile {
public:
    PrivateFile() = default;
    // `replace`: whatever entry has the name (a link itself, not its target)
    // is removed first; otherwise an existing entry fails the creation.
    static Result<PrivateFile> create(const fs::path& path, bool executable = false, bool replace = false);
    PrivateFile(PrivateFile&& o) noexcept : fd_(std::exchange(o.fd_, kNoHandle)), path_(std::move(o.path_)) {}
    PrivateFile& operator=(PrivateFile&& o) noexcept;
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;
    ~PrivateFile();

    bool isOpen() const { return fd_ != kNoHandle; }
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
    NativeHandle fd_ = kNoHandle;
    fs::path path_;
};

// Path of the running executable. Linux: /proc/self/exe. Windows:
// GetModuleFileNameW.
Result<fs::path> executablePath();
// This process's command-line arguments after the program path. Linux:
// /proc/self/cmdline. Windows: CommandLineToArgvW(GetCommandLineW()).
std::vector<std::string> commandLineArgs();

}  // namespace nimbra::platform
