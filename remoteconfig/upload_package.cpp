#include "remoteconfig/upload_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include "foundation/helpers.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "remoteconfig/host_ini.h"
#include "server/config/config_package.h"

namespace qn::rc {
namespace {

constexpr const char* kMainIni = "QUILLON.INI";

struct FileKey {
    const char* key;
    const char* def;
};
// [Files] keys of an administrator's upload, in the order the server reads them back.
constexpr FileKey kAdministratorFiles[] = {
    {"Domains", "domains.dat"},     {"AutoResponse", "autoresp.dat"},   {"Alias", "alias.dat"},
    {"IpShield", "ipshield.dat"},   {"IPScreen", "ipscreen.dat"},       {"SpamBlocker", "spamblck.dat"},
    {"TransHeader", "translat.dat"}, {"TransExcept", "trexcept.dat"},
    {"SpamExceptions", "spamxcpt.dat"}, {"ForwardDB", "forward.dat"},   {"MailFormatDB", "formats.dat"},
    {"Roundfetch", "roundfetch.dat"}, {"IpCache", "ipcache.dat"},       {"NoCache", "nocache.dat"},
};
constexpr FileKey kAdministratorTables[] = {
    {"PriorityMail", "priority.dat"}, {"Gateways", "gateways.dat"},     {"DeleteUnless", "dlunless.dat"},
    {"ForwardUnless", "fwunless.dat"}, {"DeliverUnless", "dvunless.dat"}, {"Exceptions", "excption.dat"},
    {"Relay", "relay.dat"},
};
constexpr FileKey kSupervisorFiles[] = {
    {"AutoResponse", "autoresp.dat"}, {"Alias", "alias.dat"},   {"ForwardDB", "forward.dat"},
    {"MailFormatDB", "formats.dat"},  {"Roundfetch", "roundfetch.dat"},
};
constexpr FileKey kWebAccess = {"WebAccess", "webacces.dat"};

// Calls fn(line, lineAsSent, last) for each line of text as a block carries
// it: cut at LF, one CR before it dropped, a lone "." sent as "..".
template <typename Fn>
void ForEachBlockLine(std::string_view text, Fn&& fn) {
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!fn(line, line == "." ? std::string_view("..") : line, text.empty())) return;
    }
}

std::string Shown(std::string_view line) {
    std::string shown(line.substr(0, 60));
    for (char& c : shown)
        if (c == '\0') c = ' ';
    return line.size() > 60 ? shown + "..." : shown;
}

// The server reads a block back by its lines and its size, and turns NUL
// bytes into blanks; some files it cannot tell apart from another (a line
// "." beside a line "..": both arrive as ".."; a "+CUT HERE" line; mixed line
// ends; some files whose last line has no line end). Answers why text would
// not arrive as it is, naming its first changed line, or "" when it would.
// Reads text twice and copies none of it.
std::string RoundTripProblem(const std::string& name, std::string_view text) {
    auto changed = [&name](std::uint64_t number, std::string_view line) {
        return "The work file " + name + " cannot be sent as it is: its line " + std::to_string(number) + " (\"" +
               Shown(line) +
               "\") would reach the server changed. The server rebuilds a file from its lines and its size, and "
               "cannot tell some files apart: one holding both a line \".\" and a line \"..\", a line \"+CUT HERE\", "
               "mixed line ends, or a last line without its line end. Nothing was uploaded; correct the file and "
               "upload again.";
    };
    std::string why;
    std::uint64_t number = 0;
    PackageLineTally tally(std::string::npos);
    ForEachBlockLine(text, [&](std::string_view line, std::string_view sent, bool) {
        ++number;
        if (line.find('\0') != std::string_view::npos) {
            why = "The work file " + name + " cannot be sent as it is: its line " + std::to_string(number) +
                  " (\"" + Shown(line) +
                  "\") holds a NUL byte, which the server would turn into a blank. Nothing was uploaded; correct "
                  "the file and upload again.";
        } else if (EqualsNoCase(line, kPackageCutLine)) {
            why = changed(number, line);
        }
        tally.Add(sent.size(), sent == "..");
        return why.empty();
    });
    if (!why.empty()) return why;
    // The file as the server rebuilds it, compared with the text as it goes.
    const PackageRestorePlan plan = tally.Plan(text.size());
    std::size_t at = 0;
    number = 0;
    ForEachBlockLine(text, [&](std::string_view line, std::string_view sent, bool last) {
        ++number;
        const std::string_view back = plan.undot && sent == ".." ? std::string_view(".") : sent;
        const std::string_view end =
            last && !plan.lastLineEnd ? std::string_view() : plan.lineEnd == 2 ? std::string_view("\r\n") : "\n";
        if (text.compare(at, back.size(), back) != 0 || text.compare(at + back.size(), end.size(), end) != 0 ||
            (last && at + back.size() + end.size() != text.size()))
            why = changed(number, line);
        at += back.size() + end.size();
        return why.empty();
    });
    return why;
}

// The package as it is built: into a string (the tests) or, through a
// bounded buffer, into a file.
class Sink {
public:
    explicit Sink(std::string* text, int fd = -1) : text_(text), fd_(fd) {}
    ~Sink() { Flush(); }
    void Put(std::string_view bytes) {
        bytes_ += bytes.size();
        if (text_) return void(text_->append(bytes));
        buffer_.append(bytes);
        if (buffer_.size() >= 65536) Flush();
    }
    bool Flush() {
        if (fd_ >= 0 && !buffer_.empty()) ok_ = plat::WriteAll(fd_, buffer_) && ok_;
        buffer_.clear();
        return ok_;
    }
    std::uint64_t Bytes() const { return bytes_; }

private:
    std::string* text_;
    int fd_;
    std::string buffer_;
    std::uint64_t bytes_ = 0;
    bool ok_ = true;
};

class Builder {
public:
    Builder(const std::string& workDir, Sink& sink) : dir_(workDir), sink_(sink) {
        if (std::optional<std::string> ini = plat::FindNoCase(dir_, kMainIni)) mainIni_ = *ini;
    }

    // A file block when the work file exists; sent under name. A link (or
    // anything but a regular file) is never read: it would send a file of
    // elsewhere. A file the server would not restore byte for byte, or one
    // that cannot be read, refuses the whole upload. Only one file is held
    // at a time.
    void File(const std::string& name) {
        if (!IsPlainFileName(name) || !refused_.empty()) return;
        std::optional<std::string> path = plat::FindNoCase(dir_, name);
        if (!path) return;
        if (!plat::IsPlainFile(*path)) {
            if (plat::IsLinkAt(*path) || plat::FileExistsAt(*path)) skipped_.push_back(name);
            return;
        }
        std::optional<std::string> text = plat::ReadFile(*path);
        if (!text) {
            refused_ = "The work file " + name + " could not be read. Nothing was uploaded.";
            return;
        }
        if (std::string why = RoundTripProblem(name, *text); !why.empty()) {
            refused_ = std::move(why);
            return;
        }
        // Lines go whole: the server keeps them as they come.
        sink_.Put("+FILE " + name + " " + std::to_string(text->size()) + "\r\n");
        ForEachBlockLine(*text, [this](std::string_view, std::string_view sent, bool) {
            sink_.Put(sent);
            sink_.Put("\r\n");
            return true;
        });
        sink_.Put(std::string(kPackageCutLine) + "\r\n");
        sent_.push_back(name);
    }
    void Key(const FileKey& key) {
        std::string name = mainIni_.empty() ? key.def : plat::IniGetString(mainIni_, "Files", key.key, key.def, 260);
        if (!name.empty() && name.back() == '/') name.pop_back();
        if (!name.empty() && !IsPlainFileName(name) && refused_.empty()) {
            refused_ = "The configuration names \"" + name + "\" as its [Files] " + key.key +
                       " file. Only a file name inside the work folder is sent, so nothing was uploaded; correct "
                       "the name in the work copy or connect again.";
            return;
        }
        File(name);
    }
    void Kind(const std::string& pattern) {
        std::vector<std::string> names = plat::ListNoCase(dir_, pattern);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) File(name);
    }
    void Line(std::string_view line) {
        sink_.Put(line);
        sink_.Put("\r\n");
    }
    std::string Refused() { return std::move(refused_); }
    std::vector<std::string> Skipped() { return std::move(skipped_); }
    std::vector<std::string> Sent() { return std::move(sent_); }

private:
    std::string dir_;
    Sink& sink_;
    std::string mainIni_;
    std::string refused_;
    std::vector<std::string> skipped_;
    std::vector<std::string> sent_;
};

// Cuts a directive's argument: the text after the first blank, cut at the last blank.
std::string Argument(const std::string& line) {
    std::size_t first = line.find(' ');
    if (first == std::string::npos) return {};
    std::string rest = line.substr(first + 1);
    if (std::size_t last = rest.rfind(' '); last != std::string::npos) rest.resize(last);
    return rest;
}

}  // namespace

std::string SemaphoreFor(SessionMode mode) {
    switch (mode) {
    case smProcessNow: return "PROCNOW.SEM";
    case smProcessRetry: return "PROCRETR.SEM";
    case smProcessBad: return "PROCBAD.SEM";
    default: return {};
    }
}

bool IsFullUpload(SessionMode mode) { return mode == smUpload || mode == smToggleImap; }

std::string BuildUploadPackage(SessionMode mode, int access, const std::string& workDir,
                               const std::vector<std::string>& pending) {
    return BuildUpload(mode, access, workDir, pending).text;
}

namespace {

UploadPackage Build(SessionMode mode, int access, const std::string& workDir, const std::vector<std::string>& pending,
                    Sink& sink) {
    Builder b(workDir, sink);
    auto done = [&b, &sink] {
        UploadPackage p;
        p.refused = b.Refused();
        p.skipped = b.Skipped();
        p.sent = b.Sent();
        p.written = sink.Flush();
        p.bytes = sink.Bytes();
        return p;
    };
    if (const std::string sem = SemaphoreFor(mode); !sem.empty()) {
        const std::string path = plat::JoinPath(workDir, sem);
        plat::AtomicReplace(path, "Process Now\r\n", false, 0600);
        b.File(sem);
        b.Line("");
        std::remove(path.c_str());
        return done();
    }
    switch (mode) {
    case smToggleSmtp: b.Line("+TOGGLE_SMTPSERVER"); return done();
    case smTogglePop: b.Line("+TOGGLE_POPSERVER"); return done();
    case smToggleSweepbox: b.Line("+TOGGLE_SWEEPBOXSERVER"); return done();
    case smToggleHelmsite: b.Line("+TOGGLE_HELMSITESERVER"); return done();
    case smToggleTidewell: b.Line("+TOGGLE_TIDEWELLSERVER"); return done();
    case smToggleRoundfetch: b.Line("+TOGGLE_ROUNDFETCHSERVER"); return done();
    default: break;
    }
    if (!IsFullUpload(mode)) return done();
    if (access == alAdministrator) {
        b.File(kMainIni);
        b.File("SWEEPBOX.INI");
        b.File("SIFTER.INI");
        b.File("USERLIST.DAT");
        b.Key(kWebAccess);
        for (const FileKey& key : kAdministratorFiles) b.Key(key);
        b.File("SCHEDULE.DAT");
        for (const FileKey& key : kAdministratorTables) b.Key(key);
        b.Line("+DELETE GRPS");
        b.Kind("*.GRP");
        b.Line("+DELETE CATS");
        b.Kind("*.CAT");
        b.Kind("*.MBF");
        b.Kind("*.RSP");
        b.Kind("*.SUP");
    } else if (access == alSupervisor) {
        b.File("USERLIST.DAT");
        b.Key(kWebAccess);
        for (const FileKey& key : kSupervisorFiles) b.Key(key);
        b.Kind("*.MBF");
        b.Kind("*.RSP");
    }
    for (const std::string& command : pending)
        if (HasPrefixNoCase(command, "+DELETE USER")) b.Line(command);
    b.Line("+APPLY");
    for (const std::string& command : pending)
        if (!HasPrefixNoCase(command, "+DELETE USER")) b.Line(command);
    return done();
}

}  // namespace

UploadPackage BuildUpload(SessionMode mode, int access, const std::string& workDir,
                          const std::vector<std::string>& pending) {
    std::string text;
    UploadPackage p;
    {
        Sink sink(&text);
        p = Build(mode, access, workDir, pending, sink);
    }
    if (p.refused.empty()) p.text = std::move(text);
    return p;
}

UploadPackage WriteUpload(SessionMode mode, int access, const std::string& workDir,
                          const std::vector<std::string>& pending, int fd) {
    Sink sink(nullptr, fd);
    return Build(mode, access, workDir, pending, sink);
}

void MarkWorkCopyLoaded(const std::string& workDir) {
    ::utimensat(AT_FDCWD, plat::JoinPath(workDir, kHostIniFile).c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
}

std::vector<std::string> UnsentChanges(const std::string& workDir, const std::vector<std::string>& sent,
                                       int access) {
    std::vector<std::string> unsent;
    // HOST.INI is written right after the download's files: what is newer changed since.
    struct stat host {};
    if (::stat(plat::JoinPath(workDir, kHostIniFile).c_str(), &host) != 0) return unsent;
    auto newer = [&host](const struct stat& st) {
        return st.st_mtim.tv_sec > host.st_mtim.tv_sec ||
               (st.st_mtim.tv_sec == host.st_mtim.tv_sec && st.st_mtim.tv_nsec > host.st_mtim.tv_nsec);
    };
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(workDir, ec)) {
        const std::string name = e.path().filename().string();
        // The session's own files: HOST.INI, temporary files ("QN" and six characters, or hidden).
        if (EqualsNoCase(name, kHostIniFile) || name.empty() || name[0] == '.') continue;
        if (name.size() == 8 && name.compare(0, 2, "QN") == 0 && name.find('.') == std::string::npos) continue;
        // A supervisor's main INI is made for the session and never goes back;
        // the work copy's settings store writes it and SWEEPBOX.INI when it opens.
        if (access != alAdministrator && (EqualsNoCase(name, kMainIni) || EqualsNoCase(name, "SWEEPBOX.INI")))
            continue;
        if (std::any_of(sent.begin(), sent.end(), [&name](const std::string& s) { return EqualsNoCase(s, name); }))
            continue;
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !newer(st)) continue;
        unsent.push_back(name);
    }
    std::sort(unsent.begin(), unsent.end());
    return unsent;
}

namespace {

// Reads a package a line at a time without ever holding a whole line: a
// hostile server may send one line as long as the whole download.
class LineReader {
public:
    static constexpr std::size_t kHead = 1024;    // enough of a line to tell a directive
    static constexpr std::size_t kPiece = 65536;

    explicit LineReader(std::istream& in) : in_(in) {}

    // The next line (its LF and a CR before it dropped): head holds its first
    // kHead bytes, size its length, and body (when given) receives every byte
    // in order. False at the end of the input.
    bool Next(std::string& head, std::uint64_t& size, const std::function<void(std::string_view)>& body = {}) {
        head.clear();
        size = 0;
        if (in_.peek() == std::char_traits<char>::eof()) return false;
        bool heldCr = false;
        for (;;) {
            in_.getline(buf_, sizeof buf_);
            std::size_t got = static_cast<std::size_t>(in_.gcount());
            bool ended = true;
            if (!in_.fail() && !in_.eof()) {
                --got;   // the LF
            } else if (in_.fail() && !in_.eof()) {
                ended = false;   // longer than a piece
                in_.clear();
            } else {
                in_.clear(in_.rdstate() & ~std::ios::failbit);
            }
            std::string_view piece(buf_, got);
            if (heldCr && !(ended && piece.empty())) Take("\r", head, size, body);
            heldCr = false;
            if (!piece.empty() && piece.back() == '\r') {
                piece.remove_suffix(1);
                heldCr = !ended;   // a CR at the very end of a line is dropped
            }
            Take(piece, head, size, body);
            if (ended) return true;
        }
    }
    std::streampos Where() {
        in_.clear();   // at the end: tellg answers the end, not -1
        return in_.tellg();
    }
    void Seek(std::streampos at) {
        in_.clear();
        in_.seekg(at);
    }

private:
    static void Take(std::string_view piece, std::string& head, std::uint64_t& size,
                     const std::function<void(std::string_view)>& body) {
        if (head.size() < kHead) head.append(piece.substr(0, kHead - head.size()));
        size += piece.size();
        if (body && !piece.empty()) body(piece);
    }

    std::istream& in_;
    char buf_[kPiece + 1];
};

// One file block, streamed to a temporary file of the work directory and
// put in place by a rename (never through a link at the name).
bool WriteBlock(LineReader& lines, std::streampos bodyStart, const PackageRestorePlan& plan, std::uint64_t count,
                const std::string& path, const std::string& workDir) {
    std::optional<plat::TempFile> temp = plat::MakeTempFile(workDir, "QN");
    if (!temp) return false;
    lines.Seek(bodyStart);
    bool ok = true;
    std::string pending;
    auto flush = [&] {
        ok = ok && plat::WriteAll(temp->fd, pending);
        pending.clear();
    };
    std::uint64_t lineBytes = 0;
    auto body = [&](std::string_view piece) {
        pending.append(piece);
        lineBytes += piece.size();
        // A ".." line stays whole in pending: it may turn into ".".
        if (lineBytes > 2 && pending.size() >= LineReader::kPiece) flush();
    };
    std::string head;
    std::uint64_t size = 0;
    std::size_t nextJoin = 0;
    for (std::uint64_t i = 0; i < count && ok; ++i) {
        const std::size_t before = pending.size();
        lineBytes = 0;
        lines.Next(head, size, body);
        if (plan.undot && size == 2 && head == "..") pending.resize(before + 1);
        const bool joined = nextJoin < plan.joined.size() && plan.joined[nextJoin] == i;
        if (joined) ++nextJoin;
        if (joined || (i + 1 == count && !plan.lastLineEnd)) continue;
        pending += plan.lineEnd == 2 ? "\r\n" : "\n";
        if (pending.size() >= LineReader::kPiece) flush();
    }
    flush();
    ok = (::close(temp->fd) == 0) && ok;
    ok = ok && plat::CommitTempFile(temp->path, path);
    if (!ok) std::remove(temp->path.c_str());
    return ok;
}

}  // namespace

UnpackResult UnpackPackage(const std::string& packagePath, const std::string& workDir, std::uint64_t maxFileBytes) {
    UnpackResult r;
    std::ifstream in(packagePath, std::ios::binary);
    if (!in) {
        r.error = "Can't open " + packagePath;
        return r;
    }
    const std::string self = plat::BaseOf(packagePath);
    auto reader = std::make_unique<LineReader>(in);
    std::string line;
    std::uint64_t lineSize = 0;
    bool failed = false;
    std::vector<PackageJoinRange> joins;   // of the next block
    bool joined = false, joinsBad = false;
    bool more = reader->Next(line, lineSize);
    while (more) {
        if (HasPrefixNoCase(line, "+ACCESS ")) {
            const std::string word = Argument(line + " ");
            if (EqualsNoCase(word, "ADMINISTRATOR")) r.access = alAdministrator;
            else if (EqualsNoCase(word, "SUPERVISOR")) r.access = alSupervisor;
        } else if (HasPrefixNoCase(line, "+DOMAIN ")) {
            r.domain = Argument(line + " ");
        } else if (HasPrefixNoCase(line, "+DISPLAY ")) {
            r.display.push_back(line.substr(line.find(' ') + 1));
        } else if (HasPrefixNoCase(line, kPackageJoinedLine)) {
            // Names the cut pieces of the next block; one that cannot be read leaves that block in doubt.
            if (lineSize > LineReader::kHead || !ReadPackageJoins(line, joins)) joinsBad = true;
            joined = true;
        } else if (HasPrefixNoCase(line, "+FILE ")) {
            std::optional<PackageItem> item = lineSize <= LineReader::kHead ? ClassifyPackageLine(line) : std::nullopt;
            // First pass: the lines counted, nothing kept.
            const std::streampos bodyStart = reader->Where();
            PackageLineTally tally;
            std::uint64_t bytes = 0, count = 0;
            std::string body;
            std::uint64_t size = 0;
            bool cut = false;
            while (reader->Next(body, size)) {
                if (size == kPackageCutLine.size() && EqualsNoCase(body, kPackageCutLine)) {
                    cut = true;
                    break;
                }
                bytes += size + 2;
                ++count;
                tally.Add(size, size == 2 && body == "..");
            }
            const std::streampos after = reader->Where();
            const std::string name = item ? item->name : std::string();
            // The session's own files are not the server's to replace.
            const bool reserved = EqualsNoCase(name, kHostIniFile) || EqualsNoCase(name, self);
            PackageRestorePlan plan;
            if (item && !joinsBad) plan = tally.Plan(item->size, joined ? &joins : nullptr);
            if (item && IsPlainFileName(name) && !reserved && (joinsBad || !plan.sure)) {
                // Written by a guess, the next Update would send the guess back.
                r.error = "The file " + name + " cannot be received as it is on the server: where its line " +
                          std::to_string(joinsBad ? 1 : plan.doubtLine) +
                          " was cut into pieces of " + std::to_string(kPackageLinePiece) +
                          " characters, the download does not tell which pieces belong together. The download "
                          "was stopped; the server's files were not changed.";
                failed = true;
                break;
            }
            joins.clear();
            joined = joinsBad = false;
            if (!item || !IsPlainFileName(name) || reserved || bytes > maxFileBytes) {
                r.skipped.push_back(name);
            } else if (!WriteBlock(*reader, bodyStart, plan, count, plat::JoinPath(workDir, name), workDir)) {
                r.error = "Can't write " + plat::JoinPath(workDir, name);
                failed = true;
            } else {
                r.written.push_back(name);
                if (!plan.fits) r.reformed.push_back(name);
            }
            if (!cut) break;
            reader->Seek(after);
            more = reader->Next(line, lineSize);
            continue;
        }
        more = reader->Next(line, lineSize);
    }
    r.ok = !failed;
    return r;
}

std::string DotStuffer::Feed(std::string_view piece) {
    std::string out;
    out.reserve(piece.size() + 4);
    for (char c : piece) {
        if (!held_.empty()) {
            if (held_ == "." && c == '\r') {
                held_ = ".\r";
                continue;
            }
            if (c == '\n') {
                out += '.';   // a line of a single "."
                out += held_;
                out += c;
                held_.clear();
                atLineStart_ = true;
                continue;
            }
            out += held_;
            held_.clear();
            atLineStart_ = false;
        }
        if (atLineStart_ && c == '.') {
            held_ = ".";
            continue;
        }
        out += c;
        atLineStart_ = c == '\n';
    }
    return out;
}

std::string DotStuffer::Finish() {
    std::string out;
    if (held_ == ".") out = "..";
    else out = held_;
    held_.clear();
    return out;
}

std::string DownloadEnd::Feed(std::string_view chunk) {
    if (ended_) return {};
    std::string text = carry_;
    text.append(chunk);
    carry_.clear();
    if (!started_) {
        // Nothing but the marker's last three bytes: an empty package.
        if (text.size() < 3 && std::string_view(".\r\n").substr(0, text.size()) == text) {
            carry_ = text;
            return {};
        }
        started_ = true;
        if (text.compare(0, 3, ".\r\n") == 0) {
            ended_ = true;
            return {};
        }
    }
    if (std::size_t mark = text.find("\r\n.\r\n"); mark != std::string::npos) {
        ended_ = true;
        text.resize(mark + 2);   // the line end before the dot is the last line's
        return text;
    }
    const std::size_t keep = std::min<std::size_t>(4, text.size());
    carry_ = text.substr(text.size() - keep);
    text.resize(text.size() - keep);
    return text;
}

}  // namespace qn::rc
