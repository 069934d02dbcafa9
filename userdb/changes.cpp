// Whole-account operations: defaults, checks, add, read, store, change, delete,
// the system account, the account semaphore files and window registration.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "foundation/helpers.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/process.h"
#include "platform/random.h"
#include "userdb/library.h"

namespace qnu {
namespace {

namespace fs = std::filesystem;

// Bound on waiting for the repair program (a reload must not hang for ever).
constexpr int kRepairWaitMs = 10 * 60 * 1000;
constexpr std::size_t kTemplateReadSize = 255;
constexpr std::string_view kPasswordAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool TemplateFlag(std::string_view key, bool def) {
    std::string v = IniString("Templates", key, def ? "Yes" : "No", kTemplateReadSize);
    return !v.empty() && std::strchr("1TtYy", v[0]) != nullptr;
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kSemLineMax) line.resize(kSemLineMax);
        lines.push_back(std::move(line));
    }
    return lines;
}

bool WriteLines(const std::string& path, const std::vector<std::string>& lines) {
    std::string content;
    for (const std::string& l : lines) content += l + "\r\n";
    return plat::AtomicReplace(path, content, true, 0600);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && SameNoCase(text.substr(0, prefix.size()), prefix);
}

// Moves [from] of an INI data file to [to], replacing what [to] held.
void MoveSection(const std::string& file, const std::string& from, const std::string& to) {
    if (!plat::FileExistsAt(file)) return;
    plat::IniPairs pairs = plat::IniGetSection(file, from);
    if (pairs.empty()) return;
    plat::IniBatch batch(file);
    batch.DeleteSection(from);
    batch.DeleteSection(to);
    for (const auto& [k, v] : pairs) batch.Set(to, k, v);
    batch.Commit();
}

std::string AliasTarget(const std::string& line, std::size_t* targetPos) {
    std::size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) return {};
    std::size_t p = eq + 1;
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
    if (targetPos) *targetPos = p;
    return Trimmed(std::string_view(line).substr(p));
}

// Rewrites the address in roundfetch.dat and alias.dat (a change of address).
void RenameInLineFiles(const std::string& oldAddr, const std::string& newAddr) {
    std::string rf = DbPath(26);
    if (plat::FileExistsAt(rf)) {
        std::vector<std::string> lines = ReadLines(rf);
        for (std::string& l : lines) {
            if (!StartsWithNoCase(l, oldAddr + ",")) continue;
            l = newAddr + ", " + Trimmed(std::string_view(l).substr(l.find(',') + 1));
        }
        WriteLines(rf, lines);
    }
    std::string alias = DbPath(12);
    if (plat::FileExistsAt(alias)) {
        std::vector<std::string> lines = ReadLines(alias);
        for (std::string& l : lines) {
            std::size_t pos = 0;
            if (SameNoCase(AliasTarget(l, &pos), oldAddr)) l = l.substr(0, pos) + newAddr;
        }
        WriteLines(alias, lines);
    }
}

std::string StripSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

bool MoveMailDir(const std::string& from, const std::string& to) {
    std::string src = StripSlash(from), dst = StripSlash(to);
    std::error_code ec;
    fs::create_directories(fs::path(dst).parent_path(), ec);
    fs::rename(src, dst, ec);
    return !ec;
}

// The fixed part of the mail-directory template (before its first macro).
std::string RootMailDir() {
    std::string t = IniString(qn::setting::kRootMailPath, AppDir() + std::string(qn::setting::kRootMailPath.def), 260);
    std::size_t macro = t.find('$');
    if (macro != std::string::npos) t.resize(macro);
    if (std::size_t slash = t.rfind('/'); slash != std::string::npos) t.resize(slash + 1);
    return t;
}

bool IsInside(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;   // trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// A mail directory is removed only when, with links resolved, it lies below the
// root mail path and neither is nor holds the application directory.
bool SafeToRemove(const std::string& mailDir) {
    std::error_code ec;
    std::string rootText = RootMailDir();
    if (rootText.empty() || StripSlash(rootText) == "/") return false;
    fs::path dir = fs::canonical(StripSlash(mailDir), ec);
    if (ec) return false;
    fs::path root = fs::weakly_canonical(StripSlash(rootText), ec);
    if (ec) return false;
    fs::path app = fs::weakly_canonical(StripSlash(AppDir()), ec);
    if (ec) return false;
    return dir != root && IsInside(dir, root) && !IsInside(app, dir);
}

void ApplyAddUserLines(const std::vector<std::string>& lines) {
    for (const std::string& raw : lines) {
        std::string line = Trimmed(raw);
        if (line.size() != kRecordChars) continue;
        QN_UserRecord rec;
        ParseLine(line, rec);
        if (QN_AddUser(&rec, 0) != 0) continue;
        PublishRecord(rec);
        Notify(UDN_SEM_ADDED);
    }
}

void ApplyEditUserLines(const std::vector<std::string>& lines) {
    for (const std::string& raw : lines) {
        std::size_t comma = raw.find(',');
        if (comma == std::string::npos) continue;
        std::string record = Trimmed(std::string_view(raw).substr(comma + 1));
        std::string address = Trimmed(std::string_view(raw).substr(0, comma));
        if (record.size() != kRecordChars) continue;
        int idx = QN_GetByEmail(address.c_str());
        if (idx < 0) continue;
        QN_UserRecord rec;
        ParseLine(record, rec);
        std::string newAddr = Field(rec.Email, sizeof(rec.Email));
        if (!SameNoCase(newAddr, address) && QN_GetByEmail(newAddr.c_str()) >= 0) continue;
        QN_UserRecord current;
        QN_GetUserInfo(idx, &current);
        PublishRecord(current);
        if (!QN_SetUserInfo(idx, &rec)) continue;
        Notify(UDN_SEM_EDITED);
    }
}

void ApplyDelUserLines(const std::vector<std::string>& lines) {
    for (const std::string& raw : lines) {
        std::string address = Trimmed(raw);
        int idx = QN_GetByEmail(address.c_str());
        if (idx < 0) continue;
        QN_UserRecord current;
        QN_GetUserInfo(idx, &current);
        PublishRecord(current);
        if (QN_DeleteUser(address.c_str(), QN_DEL_ALL)) Notify(UDN_SEM_DELETED);
    }
}

}  // namespace

void ProcessSemaphoreFiles() {
    struct SemFile {
        const char* name;
        const char* lock;
        void (*apply)(const std::vector<std::string>&);
    };
    static constexpr SemFile kFiles[] = {
        {"AddUser.sem", "AddUser.lck", ApplyAddUserLines},
        {"EditUser.sem", "EditUser.lck", ApplyEditUserLines},
        {"DelUser.sem", "DelUser.lck", ApplyDelUserLines},
    };
    std::string dir = DbDir();
    for (const SemFile& f : kFiles) {
        if (plat::FindNoCase(dir, f.lock)) continue;
        auto path = plat::FindNoCase(dir, f.name);
        if (!path) continue;
        std::ifstream probe(*path);
        if (!probe) continue;
        probe.close();
        f.apply(ReadLines(*path));
        std::error_code ec;
        fs::remove(*path, ec);
    }
}

void RunRepairProgram() {
    auto program = plat::FindNoCase(DbDir(), "Rollfix");
    if (!program || !plat::FileExistsAt(*program)) return;
    plat::Process p;
    if (!p.Start({*program, DbDir()})) return;
    if (!p.Wait(kRepairWaitMs)) p.Kill();
}

int AddUser(QN_UserRecord* rec, int flags, bool keepWebAccess) {
    if (!rec) return QN_ERR_WRITE_FAILED;
    EnsureCurrent();   // a first call loads the list (and makes the system account) first
    if (!(flags & QN_ADD_NO_CHECKS)) {
        if (int err = QN_VerifyUserInfo(rec, QN_CHECK_ALL)) return err;
    } else {
        RebuildEmail(*rec);
    }
    std::string address = Field(rec->Email, sizeof(rec->Email));
    {
        WriteLock lock;
        if (!lock.Held()) return QN_ERR_WRITE_FAILED;
        if (!(flags & QN_ADD_NO_CHECKS) && FindEmail(address) >= 0) return QN_ERR_ADDRESS_IN_USE;
        if (!(flags & QN_ADD_NO_CHECKS) && MailDirUser(Field(rec->MailDir, sizeof(rec->MailDir)), -1) >= 0)
            return QN_ERR_BAD_MAIL_DIR;
        std::string line = BuildLine(*rec);
        // A section the administrator wrote before the account existed is kept as written.
        if (!keepWebAccess || !plat::IniFind(DbPath(15), address, "Access"))
            StoreWebAccessMask(address, rec->HelmsiteBits);
        if (!StoreForwarding(address, Field(rec->ForwardAddress, sizeof(rec->ForwardAddress)),
                             Field(rec->ForwardServer, sizeof(rec->ForwardServer)),
                             Field(rec->ForwardSendAs, sizeof(rec->ForwardSendAs)),
                             Field(rec->ForwardPort, sizeof(rec->ForwardPort)))) {
            rec->IsForwarding = 0;
            line[kColFlags + kIsForwarding] = 'N';
        }
        if (!AppendLine(line)) return QN_ERR_WRITE_FAILED;
    }
    PublishRecord(*rec);
    Notify(UDN_ADDED);
    return 0;
}

std::string SystemAccountPasswordSetting() {
    return Trimmed(IniString("Special", "SystemAccountPassword", "", kPlainPasswordMax + 1));
}

bool CreateSystemAccount() {
    QN_UserRecord rec;
    QN_InitUserInfo(&rec);
    std::string domain = PrimaryDomain();
    CopyField(rec.FullName, sizeof(rec.FullName), kSystemFullName);
    CopyField(rec.Mailbox, sizeof(rec.Mailbox), kSystemMailbox);
    CopyField(rec.Domain, sizeof(rec.Domain), domain);
    // Never the templates' well-known password: the administrator's setting,
    // else one nobody knows until the administrator sets another.
    std::string password = SystemAccountPasswordSetting();
    if (password.empty()) password = plat::RandomText(kSystemPasswordChars, kPasswordAlphabet);
    if (password.empty()) return false;
    CopyField(rec.Password, sizeof(rec.Password), password);
    QN_FilterUserInfo(&rec);
    CopyField(rec.Mailbox, sizeof(rec.Mailbox), kSystemMailbox);
    RebuildEmail(rec);
    std::string mailDir = Field(rec.MailDir, sizeof(rec.MailDir));
    qn::ReplaceAllNoCase(mailDir, kTemplateSystemName, kSystemMailbox, sizeof(rec.MailDir));
    CopyField(rec.MailDir, sizeof(rec.MailDir), mailDir);
    rec.EncryptMail = 0;
    WriteLock lock;
    if (!lock.Held()) return false;
    if (FindEmail(Field(rec.Email, sizeof(rec.Email))) >= 0) return true;   // another process made it
    return AddUser(&rec, QN_ADD_NO_CHECKS, true) == 0;
}

}  // namespace qnu

using namespace qnu;

extern "C" {

QN_EXPORT void QN_InitUserInfo(QN_UserRecord* rec) {
    if (!rec) return;
    std::memset(rec, 0, sizeof(*rec));
    CopyField(rec->Domain, sizeof(rec->Domain), PrimaryDomain());
    rec->AutoDecode = TemplateFlag("AutoDecode", false);
    rec->AllowAccess = TemplateFlag("AllowAccess", true);
    rec->AllowChangeViaEmail = TemplateFlag("AllowChangeViaEmail", true);
    rec->KeepForwardedMail = TemplateFlag("KeepForwardedMail", true);
    rec->HideFromEveryone = TemplateFlag("HideFromEveryone", false);
    rec->EncryptMail = TemplateFlag("EncryptMail", false);
    rec->ApplyQuotas = TemplateFlag("ApplyQuotas", false);
    rec->LocalOnly = TemplateFlag("LocalOnly", false);
    long count = std::atol(IniString(qn::setting::kMaxMessageCount, kTemplateReadSize).c_str());
    rec->MaxMessageCount = count <= 0 || count > 9999 ? 9999 : static_cast<int32_t>(count);
    long long disk = std::atoll(IniString(qn::setting::kMaxDiskSpace, kTemplateReadSize).c_str()) * 1000;
    rec->MaxDiskSpace = disk <= 0 || disk > 999999999 ? 999999999 : static_cast<int32_t>(disk);
    rec->HelmsiteBits = MaskFromAccess(DefaultWebAccess());
    CopyField(rec->MailFormat, sizeof(rec->MailFormat), "RFC822");
}

QN_EXPORT int QN_VerifyUserInfo(QN_UserRecord* rec, int flags) {
    if (!rec) return QN_ERR_WRITE_FAILED;
    RebuildEmail(*rec);
    if (flags & QN_CHECK_NAMES) {
        std::string domain = Field(rec->Domain, sizeof(rec->Domain));
        std::string mailbox = Field(rec->Mailbox, sizeof(rec->Mailbox));
        std::string name = Field(rec->FullName, sizeof(rec->FullName));
        std::string password = Field(rec->Password, sizeof(rec->Password));
        if (domain.empty() || domain[0] == ' ') return QN_ERR_BAD_MAILBOX;
        if (!qn::IsRecordFieldText(domain) || !qn::IsRecordFieldText(mailbox)) return QN_ERR_BAD_MAILBOX;
        if (!qn::IsRecordFieldText(name)) return QN_ERR_BAD_FULL_NAME;
        if (!qn::IsRecordFieldText(password)) return QN_ERR_BAD_PASSWORD;
        if (mailbox.find(' ') != std::string::npos) return QN_ERR_BAD_MAILBOX;
        // The mailbox names a folder and side files: no path may hide in it.
        if (mailbox.find_first_of("/\\") != std::string::npos || mailbox.find("..") != std::string::npos ||
            mailbox == ".")
            return QN_ERR_BAD_MAILBOX;
        if (mailbox.find('@') != std::string::npos) return QN_ERR_MAILBOX_HAS_DOMAIN;
        if (mailbox.empty()) return QN_ERR_BAD_MAILBOX;
        if (SameNoCase(mailbox, "Postmaster")) return QN_ERR_POSTMASTER;
        if (SameNoCase(mailbox, "ListServ") || SameNoCase(mailbox, "Procnow")) return QN_ERR_BAD_MAILBOX;
        if (name.empty() || name[0] == ' ') return QN_ERR_BAD_FULL_NAME;
        for (const char* reserved : {"Quillon", "Procnow", "GetAddress"})
            if (SameNoCase(name, reserved)) return QN_ERR_BAD_FULL_NAME;
        if (SameNoCase(name, "Postmaster")) return QN_ERR_POSTMASTER;
        if (password.empty() || password[0] == ' ') return QN_ERR_BAD_PASSWORD;
        std::size_t limit = IsDynamic(password) || HasLegacyMarker(password) ? kWidthPassword : kPlainPasswordMax;
        if (password.size() > limit) return QN_ERR_BAD_PASSWORD;
    }
    if (flags & QN_CHECK_MAIL_DIR) {
        std::string dir = Field(rec->MailDir, sizeof(rec->MailDir));
        if (dir.empty() || dir.find(' ') != std::string::npos || !qn::IsRecordFieldText(dir))
            return QN_ERR_BAD_MAIL_DIR;
        if (dir.back() != '/') {
            if (dir.size() + 1 >= sizeof(rec->MailDir)) return QN_ERR_BAD_MAIL_DIR;
            CopyField(rec->MailDir, sizeof(rec->MailDir), dir + "/");
        }
    }
    if (flags & QN_CHECK_FORWARDING) {
        std::string fwd = Trimmed(Field(rec->ForwardAddress, sizeof(rec->ForwardAddress)));
        if (!fwd.empty() && fwd.back() == ',') fwd.pop_back();
        if (fwd.empty()) rec->IsForwarding = 0;
        CopyField(rec->ForwardAddress, sizeof(rec->ForwardAddress), fwd);
    }
    if (flags & QN_CHECK_RANGES) {
        if (rec->MaxMessageCount > 9999) rec->MaxMessageCount = 9999;
        if (rec->MaxDiskSpace > 999999999) rec->MaxDiskSpace = 999999999;
        if (rec->MaxUIDLCount < 1) rec->MaxUIDLCount = 0;
        if (rec->MaxMessageSize < 1) rec->MaxMessageSize = 0;
    }
    if ((flags & QN_CHECK_SYSTEM_ENCRYPT) && StartsWithNoCase(Field(rec->Email, sizeof(rec->Email)), "Quillon@"))
        rec->EncryptMail = 0;
    return 0;
}

QN_EXPORT int QN_AddUser(QN_UserRecord* rec, int flags) { return AddUser(rec, flags, false); }


QN_EXPORT QN_UserRecord* QN_GetUserInfo(int idx, QN_UserRecord* rec) {
    if (!rec) return rec;
    QN_InitUserInfo(rec);
    if (!IsValidUser(idx)) return rec;
    QN_GetEmail(idx, rec->Email);
    QN_GetMailbox(idx, rec->Mailbox);
    QN_GetDomain(idx, rec->Domain);
    QN_GetFullName(idx, rec->FullName);
    char dir[QN_MAILDIR_SIZE];
    CopyField(rec->MailDir, sizeof(rec->MailDir), QN_GetMailDir(idx, dir));
    QN_GetPassword(idx, rec->Password);
    QN_GetMailFormat(idx, rec->MailFormat);
    rec->AutoDecode = QN_GetAutoDecode(idx);
    rec->IsForwarding = QN_GetIsForwarding(idx);
    rec->AllowAccess = QN_GetAllowAccess(idx);
    rec->AllowChangeViaEmail = QN_GetAllowChangeViaEmail(idx);
    rec->KeepForwardedMail = QN_GetKeepForwardedMail(idx);
    rec->HideFromEveryone = QN_GetHideFromEveryone(idx);
    rec->EncryptMail = QN_GetEncryptMail(idx);
    rec->ApplyQuotas = QN_GetApplyQuotas(idx);
    rec->EnableRoundfetch = QN_GetEnableRoundfetch(idx);
    rec->LocalOnly = QN_GetLocalOnly(idx);
    rec->MaxMessageCount = QN_GetMaxMessageCount(idx);
    rec->MaxDiskSpace = QN_GetMaxDiskSpace(idx);
    rec->MaxUIDLCount = QN_GetMaxUIDLCount(idx);
    rec->MaxMessageSize = QN_GetMaxMessageSize(idx);
    rec->HelmsiteBits = QN_GetHelmsiteBits(idx);
    QN_GetForwardingInfo(idx, rec->ForwardAddress, rec->ForwardServer, rec->ForwardSendAs, rec->ForwardPort);
    return rec;
}

namespace {

// The side-file values of rec stored for account idx; false when the forwarding data were refused.
bool StoreSideFiles(int idx, const QN_UserRecord& rec) {
    QN_SetMailFormat(idx, rec.MailFormat);
    QN_SetHelmsiteBits(idx, rec.HelmsiteBits);
    return QN_SetForwardingInfo(idx, rec.ForwardAddress, rec.ForwardServer, rec.ForwardSendAs, rec.ForwardPort);
}

}  // namespace

QN_EXPORT bool QN_SetUserInfo(int idx, QN_UserRecord* rec) {
    if (!rec) return false;
    // A record that could not be stored whole is not stored at all.
    for (std::string_view field : {std::string_view(rec->Domain, strnlen(rec->Domain, sizeof rec->Domain)),
                                   std::string_view(rec->Mailbox, strnlen(rec->Mailbox, sizeof rec->Mailbox)),
                                   std::string_view(rec->FullName, strnlen(rec->FullName, sizeof rec->FullName)),
                                   std::string_view(rec->MailDir, strnlen(rec->MailDir, sizeof rec->MailDir)),
                                   std::string_view(rec->Password, strnlen(rec->Password, sizeof rec->Password))})
        if (!qn::IsRecordFieldText(field)) return false;
    QN_UserRecord old;
    std::string newAddress;
    {
        WriteLock lock;
        if (!lock.Held() || !IsValidUser(idx)) return false;
        QN_GetUserInfo(idx, &old);
        SetWriteBack(false);
        QN_SetDomain(idx, rec->Domain);
        QN_SetMailbox(idx, rec->Mailbox);
        QN_SetFullName(idx, rec->FullName);
        QN_SetMailDir(idx, rec->MailDir);
        QN_SetPassword(idx, rec->Password);
        QN_SetAutoDecode(idx, rec->AutoDecode);
        QN_SetIsForwarding(idx, rec->IsForwarding);
        QN_SetAllowAccess(idx, rec->AllowAccess);
        QN_SetAllowChangeViaEmail(idx, rec->AllowChangeViaEmail);
        QN_SetKeepForwardedMail(idx, rec->KeepForwardedMail);
        QN_SetHideFromEveryone(idx, rec->HideFromEveryone);
        QN_SetEncryptMail(idx, rec->EncryptMail);
        QN_SetApplyQuotas(idx, rec->ApplyQuotas);
        QN_SetEnableRoundfetch(idx, rec->EnableRoundfetch);
        QN_SetLocalOnly(idx, rec->LocalOnly);
        QN_SetMaxMessageCount(idx, rec->MaxMessageCount);
        QN_SetMaxDiskSpace(idx, rec->MaxDiskSpace);
        QN_SetMaxUIDLCount(idx, rec->MaxUIDLCount);
        QN_SetMaxMessageSize(idx, rec->MaxMessageSize);
        if (!StoreSideFiles(idx, *rec)) {
            PutFlag(idx, kIsForwarding, false);
            rec->IsForwarding = 0;
        }
        SetWriteBack(true);
        if (!CommitTable()) return false;
        newAddress = EmailOf(idx);
    }
    RebuildEmail(*rec);
    bool renamed = !SameNoCase(Field(old.Email, sizeof(old.Email)), newAddress);
    QN_ChangeUser(&old, newAddress.c_str(), IniYes(qn::setting::kSpecialRelocateMailDir));
    if (renamed) {
        // The carry-over replaced the new address's entries with the old ones; the caller's values win.
        int now = QN_GetByEmail(newAddress.c_str());
        if (now >= 0) StoreSideFiles(now, *rec);
    }
    return true;
}

QN_EXPORT void QN_ChangeUser(QN_UserRecord* oldRec, const char* newAddress, bool relocate) {
    if (!oldRec || !newAddress) return;
    RebuildEmail(*oldRec);
    std::string oldAddr = Field(oldRec->Email, sizeof(oldRec->Email));
    std::string newAddr = newAddress;
    bool changed = !SameNoCase(oldAddr, newAddr);
    std::string oldDomain = oldAddr.substr(oldAddr.find('@') + 1);
    std::string newDomain = newAddr.find('@') == std::string::npos ? "" : newAddr.substr(newAddr.find('@') + 1);
    if (relocate && changed && !WorkCopy() && !SameNoCase(oldDomain, newDomain)) {
        std::string dir = Field(oldRec->MailDir, sizeof(oldRec->MailDir));
        std::string from = "/" + oldDomain + "/";
        if (qn::FindTextNoCase(dir, from) != qn::npos) {
            std::string moved = dir;
            qn::ReplaceAllNoCase(moved, from, "/" + newDomain + "/", sizeof(oldRec->MailDir));
            int idx = QN_GetByEmail(newAddr.c_str());
            if (idx >= 0 && MoveMailDir(dir, moved) && QN_SetMailDir(idx, moved.c_str()))
                CopyField(oldRec->MailDir, sizeof(oldRec->MailDir), moved);
        }
    }
    QN_UserRecord notice = *oldRec;
    CopyField(notice.Reserved, sizeof(notice.Reserved), newAddr);
    PublishRecord(notice);
    Notify(UDN_CHANGED);
    if (!changed) return;
    WriteLock lock;
    if (!lock.Held()) return;
    std::string autoresp = DbPath(22);
    MoveSection(autoresp, oldAddr, newAddr);
    MoveSection(autoresp, oldAddr + "-Exclude", newAddr + "-Exclude");
    MoveSection(DbPath(19), oldAddr, newAddr);
    MoveSection(DbPath(15), oldAddr, newAddr);
    std::string formats = DbPath(21);
    if (plat::FileExistsAt(formats)) {
        std::string format = plat::IniGetString(formats, "MailboxFormat", oldAddr, "", QN_MAILFORMAT_SIZE);
        if (!format.empty()) {
            plat::IniBatch batch(formats);
            batch.Set("MailboxFormat", oldAddr, std::nullopt);
            if (!SameNoCase(format, "RFC822")) batch.Set("MailboxFormat", newAddr, format);
            batch.Commit();
        }
    }
    RenameInLineFiles(oldAddr, newAddr);
}

QN_EXPORT bool QN_DeleteUser(const char* address, int flags) {
    if (!address) return false;
    QN_UserRecord gone;
    std::string mailDir;
    bool removedLine = false;
    {
        WriteLock lock;
        if (!lock.Held()) return false;
        int idx = QN_GetByEmail(address);
        if (!IsValidUser(idx)) return false;
        std::string addr = EmailOf(idx);
        char dir[QN_MAILDIR_SIZE];
        mailDir = QN_GetMailDir(idx, dir);
        if (flags & QN_DEL_LINE) {
            QN_GetUserInfo(idx, &gone);
            if (!RemoveLine(idx)) return false;
            removedLine = true;
        }
        if (flags & QN_DEL_AUTORESP) {
            std::string f = DbPath(22);
            if (plat::FileExistsAt(f)) {
                plat::IniBatch batch(f);
                batch.DeleteSection(addr);
                batch.DeleteSection(addr + "-Exclude");
                batch.Commit();
            }
        }
        if ((flags & QN_DEL_FORWARD) && plat::FileExistsAt(DbPath(19))) plat::IniDeleteSection(DbPath(19), addr);
        if ((flags & QN_DEL_FORMAT) && plat::FileExistsAt(DbPath(21)))
            plat::IniDeleteKey(DbPath(21), "MailboxFormat", addr);
        if ((flags & QN_DEL_WEBACCESS) && plat::FileExistsAt(DbPath(15))) plat::IniDeleteSection(DbPath(15), addr);
        if ((flags & QN_DEL_ROUNDFETCH) && plat::FileExistsAt(DbPath(26))) {
            std::vector<std::string> lines = ReadLines(DbPath(26)), kept;
            for (std::string& l : lines)
                if (!StartsWithNoCase(l, addr + ",")) kept.push_back(std::move(l));
            WriteLines(DbPath(26), kept);
        }
        if ((flags & QN_DEL_ALIASES) && plat::FileExistsAt(DbPath(12))) {
            std::vector<std::string> lines = ReadLines(DbPath(12)), kept;
            for (std::string& l : lines)
                if (!SameNoCase(AliasTarget(l, nullptr), addr)) kept.push_back(std::move(l));
            WriteLines(DbPath(12), kept);
        }
    }
    if (removedLine) {
        PublishRecord(gone);
        Notify(UDN_DELETED);
    }
    if ((flags & QN_DEL_MAIL_DIR) && !mailDir.empty() && mailDir != "/" && SafeToRemove(mailDir))
        qn::RemoveDirTree(StripSlash(mailDir));
    return true;
}

QN_EXPORT bool QN_RegisterWindow(QN_HWND window) { return RegisterWindow(window); }
QN_EXPORT bool QN_UnregisterWindow(QN_HWND window) { return UnregisterWindow(window); }
QN_EXPORT QN_UserRecord* QN_GetSharedUserInfo(void) { return SharedRecordView(); }

}  // extern "C"
