#include "remoteconfig/upload_package.h"

#include <algorithm>
#include <fstream>
#include <optional>

#include "foundation/helpers.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "remoteconfig/host_ini.h"
#include "server/sessions/config_package.h"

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

class Builder {
public:
    explicit Builder(const std::string& workDir) : dir_(workDir) {
        if (std::optional<std::string> ini = plat::FindNoCase(dir_, kMainIni)) mainIni_ = *ini;
    }

    // A file block when the work file exists; sent under name.
    void File(const std::string& name) {
        if (!IsPlainFileName(name)) return;
        std::optional<std::string> path = plat::FindNoCase(dir_, name);
        if (!path || !plat::FileExistsAt(*path)) return;
        std::optional<std::string> text = plat::ReadFile(*path);
        // Lines go whole: the server keeps them as they come.
        AppendPackageFile(name, text ? *text : std::string(), out_, std::string::npos);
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

private:
    std::string dir_;
    std::string mainIni_;
    std::string out_;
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
    Builder b(workDir);
    if (const std::string sem = SemaphoreFor(mode); !sem.empty()) {
        const std::string path = plat::JoinPath(workDir, sem);
        plat::AtomicReplace(path, "Process Now\r\n", false, 0600);
        b.File(sem);
        b.Line("");
        std::remove(path.c_str());
        return b.Take();
    }
    switch (mode) {
    case smToggleSmtp: b.Line("+TOGGLE_SMTPSERVER"); return b.Take();
    case smTogglePop: b.Line("+TOGGLE_POPSERVER"); return b.Take();
    case smToggleSweepbox: b.Line("+TOGGLE_SWEEPBOXSERVER"); return b.Take();
    case smToggleHelmsite: b.Line("+TOGGLE_HELMSITESERVER"); return b.Take();
    case smToggleTidewell: b.Line("+TOGGLE_TIDEWELLSERVER"); return b.Take();
    case smToggleRoundfetch: b.Line("+TOGGLE_ROUNDFETCHSERVER"); return b.Take();
    default: break;
    }
    if (!IsFullUpload(mode)) return b.Take();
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
    return b.Take();
}

UnpackResult UnpackPackage(const std::string& packagePath, const std::string& workDir, std::uint64_t maxFileBytes) {
    UnpackResult r;
    std::ifstream in(packagePath, std::ios::binary);
    if (!in) {
        r.error = "Can't open " + packagePath;
        return r;
    }
    const std::string self = plat::BaseOf(packagePath);
    std::string line;
    auto next = [&](std::string& into) {
        if (!std::getline(in, into)) return false;
        if (!into.empty() && into.back() == '\r') into.pop_back();
        return true;
    };
    bool failed = false;
    bool more = next(line);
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
            std::optional<PackageItem> item = ClassifyPackageLine(line);
            std::vector<std::string> lines;
            std::uint64_t bytes = 0;
            std::string body;
            bool cut = false;
            while (next(body)) {
                if (EqualsNoCase(body, kPackageCutLine)) {
                    cut = true;
                    break;
                }
                bytes += body.size() + 2;
                if (bytes <= maxFileBytes) lines.push_back(std::move(body));
            }
            const std::string name = item ? item->name : std::string();
            // The session's own files are not the server's to replace.
            const bool reserved = EqualsNoCase(name, kHostIniFile) || EqualsNoCase(name, self);
            if (!item || !IsPlainFileName(name) || reserved || bytes > maxFileBytes) {
                r.skipped.push_back(name);
            } else if (!plat::ReplaceNoFollow(plat::JoinPath(workDir, name), RestorePackageFile(lines, item->size), true,
                                              0600)) {
                r.error = "Can't write " + plat::JoinPath(workDir, name);
                failed = true;
            } else {
                r.written.push_back(name);
            }
            more = cut && next(line);
            continue;
        }
        more = next(line);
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
