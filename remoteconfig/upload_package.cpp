#include "remoteconfig/upload_package.h"

#include <unistd.h>

#include <algorithm>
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
    {"SpamExceptions", "spamxcpt.dat"}, {"ForwardDB", "forward.dat"},   {"MailFormatDB", "formats.dat"},
    {"Roundfetch", "roundfetch.dat"}, {"IpCache", "ipcache.dat"},       {"NoCache", "nocache.dat"},
};
constexpr FileKey kAdministratorTables[] = {
    {"PriorityMail", "priority.dat"}, {"Gateways", "gateways.dat"},     {"DeleteUnless", "dlunless.dat"},
    {"ForwardUnless", "fwunless.dat"}, {"Exceptions", "excption.dat"},  {"Relay", "relay.dat"},
};
constexpr FileKey kSupervisorFiles[] = {
    {"AutoResponse", "autoresp.dat"}, {"Alias", "alias.dat"},   {"ForwardDB", "forward.dat"},
    {"MailFormatDB", "formats.dat"},  {"Roundfetch", "roundfetch.dat"},
};
constexpr FileKey kWebAccess = {"WebAccess", "webacces.dat"};

// The server reads a block back by its lines and its size; some files it
// cannot tell apart from another (a line "." beside a line "..": both arrive
// as ".."; a "+CUT HERE" line; mixed line ends; some files whose last line
// has no line end). Answers why text would not arrive as it is, naming its
// first changed line, or "" when it would.
std::string RoundTripProblem(const std::string& name, std::string_view text, std::string_view block) {
    DotStuffer wire;
    std::string sent = wire.Feed(block);
    sent += wire.Finish();
    ConfigPackageReader reader(sent);
    std::optional<PackageItem> item = reader.Next();
    if (item && item->complete && item->content == text) return {};
    const std::string_view back = item ? std::string_view(item->content) : std::string_view();
    std::size_t at = 0;
    while (at < text.size() && at < back.size() && text[at] == back[at]) ++at;
    const std::size_t start = text.rfind('\n', at == 0 ? 0 : at - 1);
    const std::size_t from = at == 0 || start == std::string_view::npos ? 0 : start + 1;
    std::string line(text.substr(from, text.find('\n', from) - from));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 60) line = line.substr(0, 60) + "...";
    const std::size_t number = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + from, '\n'));
    return "The work file " + name + " cannot be sent as it is: its line " + std::to_string(number) + " (\"" + line +
           "\") would reach the server changed. The server rebuilds a file from its lines and its size, and "
           "cannot tell some files apart: one holding both a line \".\" and a line \"..\", a line \"+CUT HERE\", "
           "mixed line ends, or a last line without its line end. Nothing was uploaded; correct the file and "
           "upload again.";
}

class Builder {
public:
    explicit Builder(const std::string& workDir) : dir_(workDir) {
        if (std::optional<std::string> ini = plat::FindNoCase(dir_, kMainIni)) mainIni_ = *ini;
    }

    // A file block when the work file exists; sent under name. A link (or
    // anything but a regular file) is never read: it would send a file of
    // elsewhere. A file the server would not restore byte for byte refuses
    // the whole upload.
    void File(const std::string& name) {
        if (!IsPlainFileName(name) || !refused_.empty()) return;
        std::optional<std::string> path = plat::FindNoCase(dir_, name);
        if (!path) return;
        if (!plat::IsPlainFile(*path)) {
            if (plat::IsLinkAt(*path) || plat::FileExistsAt(*path)) skipped_.push_back(name);
            return;
        }
        std::optional<std::string> text = plat::ReadFile(*path);
        std::string block;
        // Lines go whole: the server keeps them as they come.
        AppendPackageFile(name, text ? *text : std::string(), block, std::string::npos);
        if (std::string why = RoundTripProblem(name, text ? *text : std::string(), block); !why.empty()) {
            refused_ = std::move(why);
            return;
        }
        out_ += block;
    }
    void Key(const FileKey& key) {
        std::string name = mainIni_.empty() ? key.def : plat::IniGetString(mainIni_, "Files", key.key, key.def, 260);
        if (!name.empty() && name.back() == '/') name.pop_back();
        File(name);
    }
    void Kind(const std::string& pattern) {
        std::vector<std::string> names = plat::ListNoCase(dir_, pattern);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) File(name);
    }
    void Line(std::string_view line) {
        out_.append(line);
        out_ += "\r\n";
    }
    std::string Take() { return std::move(out_); }
    std::string Refused() { return std::move(refused_); }
    std::vector<std::string> Skipped() { return std::move(skipped_); }

private:
    std::string dir_;
    std::string mainIni_;
    std::string out_;
    std::string refused_;
    std::vector<std::string> skipped_;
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

UploadPackage BuildUpload(SessionMode mode, int access, const std::string& workDir,
                          const std::vector<std::string>& pending) {
    Builder b(workDir);
    auto done = [&b] {
        UploadPackage p;
        p.refused = b.Refused();
        if (p.refused.empty()) p.text = b.Take();
        p.skipped = b.Skipped();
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
            if (!item || !IsPlainFileName(name) || reserved || bytes > maxFileBytes) {
                r.skipped.push_back(name);
            } else if (!WriteBlock(*reader, bodyStart, tally.Plan(item->size), count, plat::JoinPath(workDir, name),
                                   workDir)) {
                r.error = "Can't write " + plat::JoinPath(workDir, name);
                failed = true;
            } else {
                r.written.push_back(name);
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
