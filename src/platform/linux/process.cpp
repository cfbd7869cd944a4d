/*
 * Starts and inspects processes and shows dialogs. Dialogs go to the command named by
 * NIMBRA_DIALOG_COMMAND if set, otherwise to a provider registered by the window host; the
 * providers are shared between threads under providerMu. startProcess forks twice and learns
 * through two pipes the pid of the final child and whether its exec failed. The resulting Process
 * carries just a pid, which kill and alive use, alive by reading /proc. The same /proc files
 * supply this program's own path and arguments and the list of the user's other processes.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

#include "platform/files.h"
#include "platform/linux/errors.h"
#include "common/strings.h"
#include "platform/platform.h"

extern char** environ;

namespace nimbra::platform {

namespace {
std::mutex providerMu;
DialogProvider dialogProvider;
MessageProvider messageProvider;

// A dialog command answers one path; more output than this is dropped (and
// the answer refused) while the command is still drained to its end.
constexpr size_t kDialogOutputMaxBytes = 64u << 10;

// Runs argv, waits, returns its stdout; exit status through `status`.
Result<std::string> runCapture(const std::vector<std::string>& argv, int& status) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return err("pipe: {}", errnoText(errno));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copy on descriptor 1 loses close-on-exec, so the command writes into the pipe while both
    // original ends close at its exec.
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);
    // posix_spawnp returns the error number itself and does not promise to set errno.
    if (rc != 0) {
        ::close(pipefd[0]);
        return err("start {}: {}", argv[0], errnoText(rc));
    }
    std::string out;
    bool tooLong = false;
    char buf[4096];
    while (true) {
        // End of file arrives once every write end is closed, which is why the parent closed its
        // own above. Reading goes on past the limit, since a command facing a full pipe would
        // block and waitpid would never return.
        ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (out.size() + static_cast<size_t>(n) > kDialogOutputMaxBytes)
            tooLong = true;
        else
            out.append(buf, static_cast<size_t>(n));
    }
    ::close(pipefd[0]);
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    // A command ended by a signal has no exit code; 128 stands in, so callers see it as a failure.
    status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128;
    if (tooLong) return err("{} 的输出过长（超过 {} KiB）", argv[0], kDialogOutputMaxBytes >> 10);
    return out;
}

// The command receives kind, title, start folder and default name, then one "name|pattern"
// argument per filter. It prints the chosen path on stdout. A nonzero exit gives an empty string
// and not an error; trailing line ends are removed from the answer.
Result<std::string> commandDialog(const std::string& command, const DialogRequest& req) {
    static const char* kinds[] = {"open", "save", "folder"};
    // The kind indexes the table directly, so the order of the strings must match the values of
    // the enum.
    std::vector<std::string> argv{command, kinds[static_cast<int>(req.kind)], req.title, req.startDir, req.defaultName};
    for (auto& f : req.filters) argv.push_back(f.name + "|" + f.pattern);
    int status = 0;
    NIMBRA_TRY(out, runCapture(argv, status));
    if (status != 0) return std::string();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}
}  // namespace

void setDialogProvider(DialogProvider p) {
    std::lock_guard lk(providerMu);
    dialogProvider = std::move(p);
}

void setMessageProvider(MessageProvider p) {
    std::lock_guard lk(providerMu);
    messageProvider = std::move(p);
}

// The environment variable wins over a registered provider. The provider is copied under the lock
// and called after it is released, so a dialog that stays open, or a provider that calls
// setDialogProvider, does not block on providerMu.
Result<std::string> runDialog(const DialogRequest& req) {
    const char* cmd = std::getenv("NIMBRA_DIALOG_COMMAND");
    if (cmd && *cmd) return commandDialog(cmd, req);
    DialogProvider p;
    {
        std::lock_guard lk(providerMu);
        p = dialogProvider;
    }
    if (p) return p(req);
    return err("没有可用的文件对话框（请设置 NIMBRA_DIALOG_COMMAND）");
}

// Follows the same choice as runDialog: a dialog command is not relied on to ask before
// overwriting, a registered provider is. With neither the answer is false.
bool saveDialogConfirmsOverwrite() {
    const char* cmd = std::getenv("NIMBRA_DIALOG_COMMAND");
    if (cmd && *cmd) return false;
    std::lock_guard lk(providerMu);
    return static_cast<bool>(dialogProvider);
}

// Without a provider the text goes to stderr and the answer is false, as if the user had not
// agreed.
bool messageBox(MessageKind kind, const std::string& title, const std::string& text) {
    MessageProvider p;
    {
        std::lock_guard lk(providerMu);
        p = messageProvider;
    }
    if (p) return p(kind, title, text);
    std::cerr << title << ": " << text << std::endl;
    return false;
}

// The GTK window host owns its dialogs itself.
void setDialogOwner(const Process&, const std::string&) {}

Status openExternal(const std::string& target) {
    return startDetached("xdg-open", {target});
}

struct ProcessHandle {
    int pid = 0;
};

namespace {
// A pid of 0 or less becomes an empty Process, whose id is 0 and which counts as not alive.
Process processOf(int pid) { return pid > 0 ? Process(std::make_shared<ProcessHandle>(ProcessHandle{pid})) : Process(); }
}  // namespace

int Process::id() const { return h_ ? h_->pid : 0; }

void Process::kill() const {
    // The check on the pid is essential: kill with 0 signals this program's whole process group,
    // and -1 nearly every process of the user.
    if (h_ && h_->pid > 0) ::kill(h_->pid, SIGKILL);
}

int currentProcessId() { return static_cast<int>(::getpid()); }

void closeHandle(NativeHandle h) {
    if (h >= 0) ::close(static_cast<int>(h));
}

Result<ChildPipe> childPipe(PipeDirection direction) {
    // Both ends close-on-exec: only the child it is passed to gets its end.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return err("pipe: {}", errnoText(errno));
    ChildPipe p;
    // Owned from here on, so the ends close themselves on whatever path leaves the function. For
    // ToChild we keep the write end and the child reads; otherwise the roles swap.
    OwnedHandle readEnd(fds[0]), writeEnd(fds[1]);
    if (direction == PipeDirection::ToChild) {
        p.ours = std::move(writeEnd);
        p.theirs = std::move(readEnd);
    } else {
        p.ours = std::move(readEnd);
        p.theirs = std::move(writeEnd);
    }
    return p;
}

Result<fs::path> executablePath() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return err("无法获取程序路径：{}", ec.message());
    return p;
}

// Splits the kernel's NUL-terminated list and leaves out the program name: "app\0-x\0\0" gives
// "-x" and an empty argument. Empty if the file cannot be read.
std::vector<std::string> commandLineArgs() {
    auto raw = readFile("/proc/self/cmdline");
    std::vector<std::string> out;
    if (!raw.ok()) return out;
    size_t start = 0;
    bool first = true;
    for (size_t i = 0; i < raw->size(); i++) {
        if ((*raw)[i] != '\0') continue;
        if (!first) out.push_back(raw->substr(start, i - start));
        first = false;
        start = i + 1;
    }
    return out;
}

// A process that has ended but is not yet reaped still has its stat file, so the state letter has
// to be checked too.
bool Process::alive() const {
    const int pid = id();
    if (pid <= 0) return false;
    auto stat = readFile("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!stat.ok()) return false;
    // "pid (comm) S ...": the state follows the last ")"; Z and X have ended.
    auto close = stat->rfind(')');
    // The name may itself contain ")", hence the search from the end. In "42 (a) b) S 1" the last
    // one is at index 8 and the state at 10.
    if (close == std::string::npos || close + 2 >= stat->size()) return false;
    char state = (*stat)[close + 2];
    return state != 'Z' && state != 'X';
}

namespace {
// In the child before exec: every descriptor from `from` on closes at exec.
void closeOnExecFrom(int from) {
    // Marks the whole range in one call; if the kernel refuses, the loop below does it one by one,
    // up to 1048576 descriptors at most. Marking instead of closing keeps the error pipe usable
    // until exec succeeds.
    if (::close_range(static_cast<unsigned>(from), ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
    long max = ::sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > (1 << 20)) max = 1 << 20;
    for (int fd = from; fd < max; fd++) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}
}  // namespace

// Starts exe and returns once its exec has succeeded or failed. The middle child reports the pid
// of the inner one and exits; the inner child sets up its descriptors and calls execvp. A failure
// there travels back as an errno value through errpipe, and success shows as that pipe closing
// without data.
Result<Process> startProcess(const fs::path& exe, const std::vector<std::string>& args, const StartOptions& options) {
    const fs::path& workDir = options.workDir;
    const fs::path& stderrFile = options.stderrFile;
    const bool detached = options.detached;
    std::vector<int> passFds;
    for (NativeHandle h : options.pass) passFds.push_back(static_cast<int>(h));
    // Double fork so the child is never our zombie.
    std::vector<std::string> argv{exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Everything the child needs is allocated here: in a threaded program,
    // malloc between fork and exec can wait forever on a lock another
    // thread held at the fork.
    std::vector<char*> cargv;
    // These pointers lead into the strings of argv, so argv must not change from here until the
    // exec.
    for (auto& s : argv) cargv.push_back(s.data());
    cargv.push_back(nullptr);
    std::vector<int> moved(passFds.size());
    int errpipe[2];
    if (::pipe2(errpipe, O_CLOEXEC) != 0) return err("pipe: {}", errnoText(errno));
    int pidpipe[2];
    if (::pipe2(pidpipe, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(errpipe[0]);
        ::close(errpipe[1]);
        return err("pipe: {}", errnoText(e));
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        for (int fd : {errpipe[0], errpipe[1], pidpipe[0], pidpipe[1]}) ::close(fd);
        return err("fork: {}", errnoText(e));
    }
    if (pid == 0) {
        // A session of its own detaches the child from our terminal, so a hangup there does not
        // reach it.
        if (detached) ::setsid();
        pid_t inner = ::fork();
        if (inner != 0) {
            // Only the middle process gets here. _exit skips the exit handlers and stream buffers
            // copied from the parent, which would otherwise run or be flushed twice.
            int v = static_cast<int>(inner);
            [[maybe_unused]] auto n = ::write(pidpipe[1], &v, sizeof v);
            ::_exit(0);
        }
        // A detached child must not hold our stdout (a pipe a caller may read).
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        // Opened before chdir, so a relative path counts from our working folder. If it cannot be
        // opened, stderr stays on /dev/null.
        if (!stderrFile.empty()) {
            int fd = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) ::dup2(fd, 2);  // dup2 clears close-on-exec on the copy
        }
        // Passed descriptors go to 3, 4, ...: first out of the way (they, or
        // the error pipe, may sit on those numbers), then into place, where
        // dup2 clears close-on-exec.
        const int firstFree = 3 + static_cast<int>(passFds.size());
        int errFd = ::fcntl(errpipe[1], F_DUPFD_CLOEXEC, firstFree);
        if (errFd < 0) ::_exit(127);
        for (size_t i = 0; i < passFds.size(); i++) {
            moved[i] = ::fcntl(passFds[i], F_DUPFD_CLOEXEC, firstFree);
            if (moved[i] < 0) {
                int e = errno;
                [[maybe_unused]] auto n = ::write(errFd, &e, sizeof e);
                ::_exit(127);
            }
        }
        for (size_t i = 0; i < moved.size(); i++) {
            if (::dup2(moved[i], 3 + static_cast<int>(i)) < 0) {
                int e = errno;
                [[maybe_unused]] auto n = ::write(errFd, &e, sizeof e);
                ::_exit(127);
            }
        }
        // Must follow the dup2 loop: standard streams and passed descriptors lie below firstFree
        // and survive, while the temporary copies and errFd close at exec.
        closeOnExecFrom(firstFree);
        // Comes before execvp, so a relative exe containing a slash is looked up from workDir; a
        // bare name is searched in PATH.
        if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) {
            int e = errno;
            [[maybe_unused]] auto n = ::write(errFd, &e, sizeof e);
            ::_exit(127);
        }
        ::execvp(cargv[0], cargv.data());
        int e = errno;
        [[maybe_unused]] auto n = ::write(errFd, &e, sizeof e);
        ::_exit(127);
    }
    ::close(errpipe[1]);
    ::close(pidpipe[1]);
    int started = 0;
    ssize_t pn;
    while ((pn = ::read(pidpipe[0], &started, sizeof started)) < 0 && errno == EINTR) {
    }
    ::close(pidpipe[0]);
    if (pn != sizeof started) started = 0;
    int childErr = 0;
    ssize_t n;
    // Waits until the inner child writes an errno or its exec closes the last write end. That
    // needs the parent's own write end closed first, or the read would wait forever.
    while ((n = ::read(errpipe[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
    }
    ::close(errpipe[0]);
    int ws;
    ::waitpid(pid, &ws, 0);
    // A full int means setup or exec failed. The waitpid before it reaped the middle child; the
    // inner one is not our child, so its exit code cannot be collected here.
    if (n == sizeof childErr) return err("start {}: {}", exe.string(), errnoText(childErr));
    return processOf(started);
}

}  // namespace nimbra::platform

namespace nimbra::platform {

// Lists the other processes owned by the effective user. They may end at any moment during the
// scan, so an entry whose files can no longer be read is skipped without an error.
std::vector<ProcessInfo> userProcesses() {
    std::vector<ProcessInfo> out;
    const uid_t me = ::geteuid();
    const int self = ::getpid();
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        int pid = std::atoi(name.c_str());
        if (pid == self) continue;
        struct stat st;
        if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != me) continue;
        auto cmd = readFile(it->path() / "cmdline", 1u << 20);
        // Kernel threads and ended processes have an empty command line and are left out.
        if (!cmd.ok() || cmd->empty()) continue;
        ProcessInfo p;
        p.process = processOf(pid);
        // NUL after each argument; a retitled process may leave one long
        // argument followed by padding.
        size_t start = 0;
        // Runs one step past the end to catch a last argument without a NUL. "a\0\0b\0" gives "a",
        // "" and "b", and the extra step adds nothing because start is already at the end.
        for (size_t i = 0; i <= cmd->size(); i++) {
            if (i < cmd->size() && (*cmd)[i] != '\0') continue;
            if (i > start || i < cmd->size()) p.args.push_back(cmd->substr(start, i - start));
            start = i + 1;
        }
        while (!p.args.empty() && p.args.back().empty()) p.args.pop_back();
        std::error_code lec;
        auto exe = fs::read_symlink(it->path() / "exe", lec);
        // The link may be unreadable even for a listed process; it then stays in the list with
        // exeName unset.
        if (!lec) p.exeName = exe.filename().string();
        out.push_back(std::move(p));
    }
    return out;
}


}  // namespace nimbra::platform
