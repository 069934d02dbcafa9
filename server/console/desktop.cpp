/*
 * Starts outside programs for the console and reports their end through callbacks, with the
 * message loop doing the waiting. The two public starters share `Start`, which launches the
 * process and hands it to a `Watcher` window; that window's timers and posted message lead to a
 * single call of the callback. A start that fails calls back at once, before the starter returns.
 * The remaining functions choose what to launch, from environment variables and the desktop's MIME
 * lists, or delete a file after a delay. All of it relies on the thread's message loop running.
 */
#include "server/console/desktop.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include <unistd.h>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/window.h"

namespace qn {
namespace {

constexpr int kOpenerBoundMs = 30000;
// What is read back of a program's error output for its last line.
constexpr std::size_t kErrorTailBytes = 4096;

// The last non-empty line of what a program wrote to fd, from its last
// kErrorTailBytes bytes ("" when nothing).
std::string LastLineOf(int fd) {
    // Trailing newlines and blanks are cut first, so "a\nfailed\r\n" gives "failed" and not an
    // empty line. A 10000-byte file is read from offset 5904; a last line longer than the tail
    // loses its beginning.
    if (fd < 0) return {};
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size <= 0) return {};
    const off_t from = size > static_cast<off_t>(kErrorTailBytes) ? size - static_cast<off_t>(kErrorTailBytes) : 0;
    std::string tail(static_cast<std::size_t>(size - from), '\0');
    const ssize_t n = ::pread(fd, tail.data(), tail.size(), from);
    tail.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r' || tail.back() == ' ')) tail.pop_back();
    const std::size_t start = tail.find_last_of('\n');
    return start == std::string::npos ? tail : tail.substr(start + 1);
}

// One watched program: its end arrives through the loop (pidfd), the bound
// through a timer; the window frees itself when either came.
class Watcher : public plat::Window {
public:
    // errors: an open file holding the program's error output (-1: none), closed here.
    Watcher(std::unique_ptr<plat::Process> p, std::function<void(std::optional<int>, const std::string&)> done,
            int errors)
        : process_(std::move(p)), done_(std::move(done)), errors_(errors) {}
    ~Watcher() override {
        if (errors_ >= 0) ::close(errors_);
    }

    bool Begin(int boundMs) {
        if (!Create()) return false;
        // Timer 1 is the bound and timer 2 the polling fallback; `WindowProc` tells them apart by
        // these ids.
        plat::SetTimer(Handle(), 1, static_cast<unsigned>(boundMs));
        int fd = process_->ExitFd();
        if (fd >= 0) {
            watched_ = fd;
            plat::HWND self = Handle();
            // The callback holds the window handle, not the object, and only posts: `Finish` then
            // runs from the window's own message and not inside the descriptor callback it
            // unregisters.
            plat::WatchFd(fd, plat::FdRead, [self](unsigned) { plat::PostMessage(self, plat::WM_USER + 1); });
        } else {
            plat::SetTimer(Handle(), 2, 200);   // no pidfd: look now and then
        }
        return true;
    }

    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM w, plat::LPARAM l) override {
        if (msg == plat::WM_USER + 1 || (msg == plat::WM_TIMER && w == 2)) {
            // `Wait(0)` only asks, without blocking. A wake-up or poll that finds the program
            // still running changes nothing, and the watch goes on.
            if (process_->Wait(0)) Finish(process_->ExitCode());
            return 0;
        }
        if (msg == plat::WM_TIMER && w == 1) {
            Finish(std::nullopt);
            return 0;
        }
        return plat::Window::WindowProc(msg, w, l);
    }

private:
    // Ends the watch once, with the exit code or with nullopt when the bound passed. The order
    // matters: the descriptor is unwatched while `process_` still exists, and the callback and
    // last error line are taken into locals before `DestroyWindow`, since the window's end frees
    // this object and closes `errors_`. Nothing after that call may touch a member.
    void Finish(std::optional<int> code) {
        if (finished_) return;
        finished_ = true;
        if (watched_ >= 0) plat::UnwatchFd(watched_);
        watched_ = -1;
        auto done = std::move(done_);
        const std::string said = code ? LastLineOf(errors_) : std::string();
        plat::DestroyWindow(Handle());
        if (done) done(code, said);
    }

    std::unique_ptr<plat::Process> process_;
    std::function<void(std::optional<int>, const std::string&)> done_;
    int errors_ = -1;
    int watched_ = -1;
    bool finished_ = false;
};

// The common path of both starters. `errors` belongs to this function until the `Watcher` is built
// and to the watcher from then on, so only the failed start closes it here. Without a temporary
// file the program still starts, and its last error line is "".
bool Start(const std::vector<std::string>& argv, int boundMs,
           std::function<void(std::optional<int>, const std::string&)> done, int* startError, bool keepErrors) {
    auto process = std::make_unique<plat::Process>();
    plat::ProcessOptions o;
    o.in = plat::StdStream::Null;
    int errors = -1;
    if (keepErrors) {
        // Unlinked at once: it goes with the last descriptor, whoever holds it.
        if (auto f = plat::MakeTempFile(TempFolder(), "qn-errors-")) {
            ::unlink(f->path.c_str());
            errors = f->fd;
            o.err = plat::StdStream::Descriptor;
            o.errFd = errors;
        }
    }
    if (!process->Start(argv, o)) {
        if (errors >= 0) ::close(errors);
        // Stored before `done` runs, so a callback can already read the reason.
        if (startError) *startError = process->Error();
        if (done) done(std::nullopt, {});
        return false;
    }
    auto watcher = std::make_unique<Watcher>(std::move(process), std::move(done), errors);
    Watcher* raw = watcher.get();
    if (!raw->Begin(boundMs)) return true;   // runs on unwatched; reaped by a later start
    plat::AdoptWindow(std::move(watcher));
    return true;
}

// Splits at blanks and tabs only, runs of them counting as one. Quotes and backslashes are
// ordinary characters, so a program path containing a blank comes apart.
std::vector<std::string> SplitProgramLine(const std::string& line) {
    std::vector<std::string> out;
    std::string word;
    for (char c : line) {
        if (c == ' ' || c == '\t') {
            if (!word.empty()) out.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) out.push_back(word);
    return out;
}

// A window that exists for one timer tick: it deletes the file, then destroys itself. The result
// of the removal is ignored, so a file already gone does no harm.
class LateRemover : public plat::Window {
public:
    explicit LateRemover(std::string path) : path_(std::move(path)) {}
    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM w, plat::LPARAM l) override {
        if (msg == plat::WM_TIMER) {
            std::remove(path_.c_str());
            plat::DestroyWindow(Handle());
            return 0;
        }
        return plat::Window::WindowProc(msg, w, l);
    }
private:
    std::string path_;
};

}  // namespace

void RemoveFileLater(const std::string& path, int ms) {
    auto w = std::make_unique<LateRemover>(path);
    if (!w->Create()) return;
    plat::SetTimer(w->Handle(), 1, static_cast<unsigned>(ms));
    plat::AdoptWindow(std::move(w));
}

bool StartWatched(const std::vector<std::string>& argv, int boundMs,
                  std::function<void(std::optional<int>)> done, int* startError) {
    std::function<void(std::optional<int>, const std::string&)> ended;
    // An empty `done` must leave `ended` empty too: wrapped in the lambda it would pass the `if
    // (done)` tests in `Start` and `Finish`, and calling it would throw.
    if (done) ended = [done = std::move(done)](std::optional<int> code, const std::string&) { done(code); };
    return Start(argv, boundMs, std::move(ended), startError, false);
}

bool StartKeepingErrors(const std::vector<std::string>& argv, int boundMs,
                        std::function<void(std::optional<int> exitCode, const std::string& lastError)> done,
                        int* startError) {
    return Start(argv, boundMs, std::move(done), startError, true);
}

std::string TempFolder() {
    const char* env = std::getenv("TMPDIR");
    // A relative TMPDIR is passed over, as its meaning would depend on the current directory.
    std::string dir = env && *env == '/' && plat::DirExistsAt(env) ? env : "/tmp";
    if (dir.back() != '/') dir += '/';
    return dir;
}

std::vector<std::string> EditorCommand(const std::string& file) {
    std::vector<std::string> argv;
    for (const char* name : {"VISUAL", "EDITOR"}) {
        const char* v = std::getenv(name);
        if (v && *v) {
            argv = SplitProgramLine(v);
            // A variable holding only blanks yields no words, so the next one is tried. With
            // VISUAL unset and EDITOR "vi -R", the file /tmp/a gives {"vi", "-R", "/tmp/a"}.
            if (!argv.empty()) break;
        }
    }
    if (argv.empty()) argv = {"xdg-open"};
    argv.push_back(file);
    return argv;
}

namespace {

// An unset or empty variable takes the fallback, and empty entries are dropped: "/a::/b" gives
// "/a" and "/b". The last entry has no colon, so the end of the text stands in for one and `start`
// then passes the size, ending the loop.
std::vector<std::string> PathList(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    std::string list = v && *v ? v : fallback;
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t colon = list.find(':', start);
        if (colon == std::string::npos) colon = list.size();
        if (colon > start) out.push_back(list.substr(start, colon - start));
        start = colon + 1;
    }
    return out;
}

// A type counts only at the start of a line and with a handler after the equals sign:
// "text/html=;" does not. A file that cannot be opened gives no lines and so false; the line limit
// bounds the work on a huge one.
bool NamesBrowser(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    for (int lines = 0; lines < 20000 && std::getline(in, line); ++lines) {
        for (const char* type : {"text/html=", "x-scheme-handler/http="}) {
            std::size_t n = std::strlen(type);
            if (line.compare(0, n, type) == 0 && line.size() > n && line[n] != ';') return true;
        }
    }
    return false;
}

}  // namespace

bool DesktopHasBrowser() {
    // A non-empty BROWSER settles it without checking that the program exists.
    if (const char* b = std::getenv("BROWSER"); b && *b) return true;
    const char* home = std::getenv("HOME");
    std::string homeText = home ? home : "";
    std::vector<std::string> files;
    for (const std::string& d : PathList("XDG_CONFIG_HOME", (homeText + "/.config").c_str()))
        files.push_back(d + "/mimeapps.list");
    for (const std::string& d : PathList("XDG_CONFIG_DIRS", "/etc/xdg")) files.push_back(d + "/mimeapps.list");
    std::vector<std::string> data = PathList("XDG_DATA_HOME", (homeText + "/.local/share").c_str());
    for (const std::string& d : PathList("XDG_DATA_DIRS", "/usr/local/share:/usr/share")) data.push_back(d);
    for (const std::string& d : data)
        for (const char* name : {"mimeapps.list", "defaults.list", "mimeinfo.cache"})
            files.push_back(d + "/applications/" + name);
    for (const std::string& f : files)
        if (NamesBrowser(f)) return true;
    return false;
}

void OpenWithDesktop(const std::string& target, std::function<void(const std::string&)> failed) {
    int error = 0;
    // A failed start also reaches `report`, with nullopt, and stays silent there; the branch below
    // then gives the reason, so `failed` runs at most once. The captures are copies because
    // `report` can run long after this function returned, whereas `error` is written only during
    // the call.
    auto report = [failed, target](std::optional<int> code) {
        // Still running after the bound counts as opened.
        if (code && *code != 0 && failed)
            failed("The desktop could not open " + target + " (no browser or viewer is set up for it).");
    };
    if (!StartWatched({"xdg-open", target}, kOpenerBoundMs, report, &error) && failed)
        failed("The desktop's opener (xdg-open) is not installed, so " + target +
               " cannot be shown: " + std::strerror(error) + ".");
}

}  // namespace qn
