#include "server/config/config_apply.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "foundation/dates.h"
#include "foundation/helpers.h"
#include "foundation/mbf.h"
#include "foundation/served_files.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "foundation/userlist_record.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "server/config/config_package.h"
#include "server/config/config_protocol.h"
#include "server/config/config_reach.h"
#include "server/config/config_services.h"
#include "server/config/config_settings.h"
#include "server/delivery/aliases.h"

namespace qn {
namespace {

using LogFn = std::function<void(std::string_view)>;

// What a supervisor's main INI may change: the templates of new accounts
// (less the mail directory template, a path). Every other key names
// something only the administrator sets: programs, paths, ports, file names,
// logons, and the primary domain's name, which would take the mail of every
// account of the domain, the web administrator's too, elsewhere.
constexpr std::string_view kSupervisorTemplatesSection = "Templates";
constexpr std::string_view kSupervisorTemplatePaths[] = {"RootMailPath", "RootMail"};

// Keys of the auto-responder file that name a program or a file to send out.
constexpr std::string_view kResponderProgramKey = "RunProcess";
constexpr std::string_view kResponderScriptKey = "MailBackFile";
constexpr std::string_view kResponseScriptKind = ".RSP";
constexpr std::string_view kMailboxFormatKind = ".MBF";

// The web access file: [<address>] and [_Default_] Access, one Y/N letter a
// right; the third makes a web administrator.
constexpr std::string_view kWebAccessDefaults = "_Default_";
constexpr std::string_view kWebAccessKey = "Access";
constexpr std::size_t kWebAccessRead = 17;
// The mail format file's one section, keyed by account address.
constexpr std::string_view kMailFormatSection = "MailboxFormat";
constexpr std::string_view kResponderExcludeSuffix = "-Exclude";

bool SupervisorMayChange(std::string_view section, std::string_view key) {
    if (!EqualsNoCase(section, kSupervisorTemplatesSection)) return false;
    for (std::string_view path : kSupervisorTemplatePaths)
        if (EqualsNoCase(key, path)) return false;
    return true;
}

// Why a USERLIST.DAT text is no list of whole records; "" when it is.
std::string UserListDamage(std::string_view text) {
    if (text.size() % kUserLineSize != 0) return "a record cut short";
    std::size_t n = 0;
    for (std::string_view record : UserListRecords(text)) {
        ++n;
        if (record.substr(kUserRecordChars) != "\r\n") return "record " + std::to_string(n) + " does not end in CR LF";
        for (const UserListColumn& column : kUserColumns)
            if (!IsRecordFieldText(record.substr(column.col, column.width)))
                return "a control character in " + std::string(column.name) + " of record " + std::to_string(n);
    }
    return {};
}

// The right codes of a rights file and the [Helmsite] key of each.
constexpr std::pair<std::string_view, std::string_view> kRightCodes[] = {
    {"TW", "AccessTidewell"},   {"WB", "AccessHelmsite"},    {"IA", "IsAdministrator"},
    {"RN", "EditRealName"},     {"PL", "EditPopLogon"},      {"PP", "EditPopPassword"},
    {"DR", "EditDirectories"},  {"FW", "EditForwarding"},    {"AF", "EditAdvForwarding"},
    {"EM", "EditEncryptMail"},  {"EL", "EditEveryoneList"},  {"IO", "EditIntranetOnly"},
    {"QU", "EditQuotas"},       {"MP", "EditRoundfetch"},    {"AR", "EditAutoResponder"},
    {"EC", "EditEmailChanges"},
};

constexpr std::pair<ConfigToggle, int> kToggleTexts[] = {
    {ConfigToggle::kSmtp, kCfgToggleSmtp},         {ConfigToggle::kPop, kCfgTogglePop},
    {ConfigToggle::kSweepbox, kCfgToggleSweepbox}, {ConfigToggle::kRoundfetch, kCfgToggleRoundfetch},
    {ConfigToggle::kHelmsite, kCfgToggleHelmsite}, {ConfigToggle::kTidewell, kCfgToggleTidewell},
};

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

template <std::size_t N>
void CopyField(char (&field)[N], const std::string& value) {
    std::memset(field, 0, N);
    std::memcpy(field, value.data(), value.size() < N - 1 ? value.size() : N - 1);
}

class Applier {
public:
    Applier(const Setup& setup, int level, const LogFn& log, ConfigPort* engine)
        : setup_(setup), level_(level), log_(log), engine_(engine), appDir_(setup.AppDir()), backupDir_(setup.GetBackupDir()),
          names_(UploadNamesFor(setup)) {}

    ApplyResult Run(std::string_view package) {
        ConfigPackageReader reader(package);
        if (!Administrator()) HigherAccounts();   // before any part of the upload changes the files
        while (std::optional<PackageItem> item = reader.Next()) Apply(*item);
        return std::move(result_);
    }

private:
    void Log(std::string_view text) const {
        if (log_) log_(text);
    }
    // A part this logon may not send: skipped without a reply of its own.
    void Skip(const std::string& what) { Log("Skipped: " + what + " (not allowed for this logon)"); }
    // A part that could not be carried out: the client is told.
    void Fail(std::string what) {
        Log("Failed: " + what);
        result_.failed.push_back(std::move(what));
    }
    bool Administrator() const { return level_ == kAccessAdministrator; }

    void Apply(const PackageItem& item) {
        using K = PackageItem::Kind;
        switch (item.kind) {
        case K::kDeleteGroups: DeleteKind(item, "*.GRP"); return;
        case K::kDeleteCatalogs: DeleteKind(item, "*.CAT"); return;
        case K::kApply: Reload(); return;
        case K::kAddUser: AccountAdded(item); return;
        case K::kDeleteUser: AccountDeleted(item); return;
        case K::kChangeUser: AccountChanged(item); return;
        case K::kToggle: Toggle(item); return;
        case K::kFile: ReceiveFile(item); return;
        }
    }

    // A copy of the file into the back-up directory (when one is set); false
    // when it was asked for and could not be made.
    bool Backup(const std::string& path) {
        if (backupDir_.empty() || !plat::FileExistsAt(path)) return true;
        const std::string copy = backupDir_ + plat::BaseOf(path);
        struct stat st {};
        const bool empty = ::stat(path.c_str(), &st) == 0 && st.st_size == 0;
        return CopyQueueFile(path, copy, 0) > 0 || (empty && plat::FileExistsAt(copy));
    }

    void DeleteKind(const PackageItem& item, std::string_view pattern) {
        if (!Administrator()) return Skip(item.line);
        for (const std::string& name : plat::ListNoCase(appDir_, pattern)) {
            const std::string path = appDir_ + name;
            if (!plat::IsPlainFile(path)) continue;
            if (!Backup(path)) {
                Fail(item.line + " (" + name + ": no back-up)");
                continue;
            }
            std::remove(path.c_str());
            // The same upload's file of this name must find it gone in this loop turn.
            plat::NoteEntryChanged(path);
        }
    }

    void Reload() {
        Log(ConfigText(kCfgApplying));
        if (engine_) engine_->ReloadTables();
        ImportRights(appDir_, log_);
        if (engine_) engine_->ReloadAccounts();
        plat::CreateExclusive(appDir_ + std::string(kImportUsersSemaphore), "1");
    }

    // The account of address as the user library holds it now.
    static std::optional<QN_UserRecord> Account(const std::string& address) {
        if (address.empty() || !IsUserLibraryLoaded()) return std::nullopt;
        const UserDbApi& db = UserDb();
        if (!db.QN_GetByEmail || !db.QN_GetUserInfo) return std::nullopt;
        const int index = db.QN_GetByEmail(address.c_str());
        if (index < 0) return std::nullopt;
        QN_UserRecord record{};
        if (!db.QN_GetUserInfo(index, &record)) return std::nullopt;
        return record;
    }

    void AccountAdded(const PackageItem& item) {
        std::optional<QN_UserRecord> record = Account(item.name);
        if (!record) return;
        if (engine_) engine_->AccountAdded(*record, HasPrefixNoCase(item.name, "Quillon@"));
        Log(ConfigText(kCfgAccountAdded, item.name));
    }

    void AccountDeleted(const PackageItem& item) {
        std::optional<QN_UserRecord> record = Account(item.name);
        if (!record) return;
        if (engine_) engine_->AccountDeleted(*record);
        Log(ConfigText(kCfgAccountDeleted, item.name));
    }

    void AccountChanged(const PackageItem& item) {
        if (item.fields.size() < 5) return;
        std::optional<QN_UserRecord> now = Account(item.fields[4]);
        if (!now) return;
        QN_UserRecord before{};
        if (UserDb().QN_InitUserInfo) UserDb().QN_InitUserInfo(&before);
        CopyField(before.Email, item.fields[0]);
        CopyField(before.Password, item.fields[1]);
        CopyField(before.Domain, item.fields[2]);
        CopyField(before.FullName, item.fields[3]);
        if (engine_) engine_->AccountChanged(before, *now);
        Log(ConfigText(kCfgAccountChanged, item.fields[0], item.fields[4]));
    }

    void Toggle(const PackageItem& item) {
        if (!Administrator() && item.toggle != ConfigToggle::kRoundfetch) return Skip(item.line);
        if (engine_) engine_->Toggle(item.toggle);
        for (const auto& [which, text] : kToggleTexts)
            if (which == item.toggle) Log(ConfigText(text));
    }

    void ReceiveFile(const PackageItem& item) {
        const std::string what = "+FILE " + item.name;
        if (!ReceiveFileAllowed(item.name, level_, names_)) return Skip(what);
        const std::string target = ConfigFilePath(setup_, item.name);
        // Only a plain file is replaced (or made): never one through a link.
        if (Exists(target) && !plat::IsPlainFile(target)) return Fail(what + " (not a plain file)");
        if (!item.complete) return Fail(what + " (incomplete)");
        if (EqualsNoCase(item.name, kUserListName)) {
            // The library would keep a field with a line break inside, or read records shifted.
            if (const std::string damage = UserListDamage(item.content); !damage.empty())
                return Fail(what + " (" + damage + ")");
        }
        if (Administrator()) return Replace(item, target, item.content);
        ReceiveSupervisorFile(item, target);
    }

    // A supervisor reaches what an ordinary account of its domains holds:
    // each file it may send is read the way the server reads it, and what
    // belongs to an account with more rights stays as stored.
    void ReceiveSupervisorFile(const PackageItem& item, const std::string& target) {
        const std::string what = "+FILE " + item.name;
        auto is = [&](const std::string& name) { return EqualsNoCase(item.name, name); };
        if (is(std::string(kMainIniName))) return MergeSupervisorIni(item, target);
        if (is(std::string(kUserListName))) return ReplaceSupervisorUserList(item, target);
        if (is(setup_.GetFilesAutoResponse())) return ReplaceSupervisorResponders(item, target);
        if (is(setup_.GetFilesWebAccess())) return ReplaceSupervisorWebAccess(item, target);
        if (is(setup_.GetFilesRoundfetch())) return ReplaceSupervisorRoundfetch(item, target);
        if (is(setup_.GetFilesAlias())) return ReplaceSupervisorAliases(item, target);
        if (is(setup_.GetFilesForwardDB()))
            return ReplaceKeepingSections(item, target, [&](std::string_view section) { return Higher(section); });
        if (is(setup_.GetFilesMailFormatDB())) return ReplaceSupervisorFormats(item, target);
        if (IsTemplateKind(item.name)) {
            // A response or mailbox format that names a file would mail that file out.
            if (ReadsServerFile(item.content)) {
                // The administrator's own response sent back as downloaded changes nothing.
                if (plat::FileExistsAt(target) && plat::ReadFile(target) == item.content) return;
                return Fail(what + " (" + std::string(kNamesServerFileRefusal) + ")");
            }
            if (IsKind(item.name, kMailboxFormatKind) && !MbfNamesSafe(item.content))
                return Fail(what + " (a message or attachment name that is no plain name)");
            if (const std::string owner = HigherUserOf(item.name); !owner.empty()) {
                if (plat::FileExistsAt(target) && plat::ReadFile(target) == item.content) return;
                return Fail(what + " (the " + (IsKind(item.name, kMailboxFormatKind) ? "mailbox format" : "response") +
                            " of " + owner + ", an account above this logon)");
            }
        }
        Replace(item, target, item.content);
    }

    // The accounts above a supervisor, as the files stood before this upload:
    // whatever an earlier part of it changed, a web administrator stays one.
    const std::vector<std::string>& HigherAccounts() {
        if (higherRead_) return higher_;
        higherRead_ = true;
        const std::string list = ConfigFilePath(setup_, kUserListName);
        const std::optional<std::string> text = plat::FileExistsAt(list) ? plat::ReadFile(list) : std::string();
        const std::string webFile = ConfigFilePath(setup_, setup_.GetFilesWebAccess());
        const std::string defaults = plat::IniGetString(webFile, kWebAccessDefaults, kWebAccessKey, "", kWebAccessRead);
        for (const std::string& address : UserListAddresses(text.value_or(std::string())))
            if (IsWebAdministratorAccess(plat::IniGetString(webFile, address, kWebAccessKey, defaults, kWebAccessRead)))
                higher_.push_back(address);
        // A section that makes an address a web administrator before its
        // account exists: an account the supervisor made there would be one.
        for (std::string section : SectionsOf(webFile)) {
            if (EqualsNoCase(section, kWebAccessDefaults) ||
                !IsWebAdministratorAccess(plat::IniGetString(webFile, section, kWebAccessKey, "", kWebAccessRead)))
                continue;
            TrimSpace(section);
            ToLowerAscii(section);
            if (std::find(higher_.begin(), higher_.end(), section) == higher_.end()) higher_.push_back(section);
        }
        return higher_;
    }

    // The higher-rights account whose response (MailBackFile) or mailbox
    // format names the file; "" when none does.
    std::string HigherUserOf(std::string_view name) {
        const std::string responders = ConfigFilePath(setup_, setup_.GetFilesAutoResponse());
        const std::string formats = ConfigFilePath(setup_, setup_.GetFilesMailFormatDB());
        for (const std::string& address : HigherAccounts()) {
            if (IsKind(name, kResponseScriptKind)) {
                const std::string script = plat::IniGetString(responders, address, kResponderScriptKey, "", 261);
                if (!script.empty() && EqualsNoCase(plat::BaseOf(script), name)) return address;
            } else {
                const std::string format = plat::IniGetString(formats, kMailFormatSection, address, "", 33);
                if (!format.empty() && EqualsNoCase(format + std::string(kMailboxFormatKind), name)) return address;
            }
        }
        return {};
    }

    // Whether name (a section, a key or an entry's account) is a higher-rights account.
    bool Higher(std::string_view name) {
        std::string address(name);
        TrimSpace(address);
        ToLowerAscii(address);
        const std::vector<std::string>& higher = HigherAccounts();
        return std::find(higher.begin(), higher.end(), address) != higher.end();
    }

    // The uploaded text in a temporary file of the application directory, so
    // that the INI reader the server uses reads it; removed at the end.
    struct SentCopy {
        std::string path;
        bool written = false;
        SentCopy(const std::string& dir, std::string_view content) {
            if (std::optional<plat::TempFile> temp = plat::MakeTempFile(dir, ".qnconfig-sent")) {
                path = temp->path;
                written = plat::WriteAll(temp->fd, content);
                ::close(temp->fd);
            }
        }
        ~SentCopy() {
            if (path.empty()) return;
            plat::IniForget(path);
            std::remove(path.c_str());
        }
        SentCopy(const SentCopy&) = delete;
        SentCopy& operator=(const SentCopy&) = delete;
    };

    static std::string SectionText(const std::string& path, const std::string& section) {
        std::string text = "[" + section + "]\r\n";
        for (const auto& [key, value] : plat::IniGetSection(path, section)) text += key + "=" + value + "\r\n";
        return text;
    }

    static std::vector<std::string> SectionsOf(const std::string& path) {
        return plat::FileExistsAt(path) ? plat::IniSectionNames(path) : std::vector<std::string>{};
    }

    // A file of sections named by account (the forwarding file): a
    // higher-rights account's sections stay as stored, the upload's own for
    // it are left out.
    void ReplaceKeepingSections(const PackageItem& item, const std::string& target,
                                const std::function<bool(std::string_view)>& kept) {
        const std::string what = "+FILE " + item.name;
        SentCopy sent(appDir_, item.content);
        if (!sent.written) return Fail(what + " (not written)");
        // Sent back as stored for every kept account: the file is taken as sent.
        const std::vector<std::string> stored = SectionsOf(target);
        const std::vector<std::string> sentSections = plat::IniSectionNames(sent.path);
        auto has = [](const std::vector<std::string>& list, const std::string& name) {
            return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return EqualsNoCase(s, name); });
        };
        bool unchanged = true;
        for (const auto* list : {&stored, &sentSections})
            for (const std::string& section : *list)
                if (kept(section) && (has(stored, section) != has(sentSections, section) ||
                                      plat::IniGetSection(target, section) != plat::IniGetSection(sent.path, section)))
                    unchanged = false;
        if (unchanged) return Replace(item, target, item.content);
        std::string text;
        for (const std::string& section : stored)
            if (kept(section)) text += SectionText(target, section);
        for (const std::string& section : sentSections) {
            if (!kept(section)) text += SectionText(sent.path, section);
            else Skip(what + " [" + section + "] of an account above this logon");
        }
        Replace(item, target, text);
    }

    // The mail format file: a higher-rights account's format stays as stored;
    // every other account's names a format file of the application directory.
    void ReplaceSupervisorFormats(const PackageItem& item, const std::string& target) {
        const std::string what = "+FILE " + item.name;
        SentCopy sent(appDir_, item.content);
        if (!sent.written) return Fail(what + " (not written)");
        std::string text;
        bool formats = false;
        for (const std::string& section : plat::IniSectionNames(sent.path)) {
            if (!EqualsNoCase(section, kMailFormatSection)) {
                text += SectionText(sent.path, section);
                continue;
            }
            formats = true;
            text += "[" + section + "]\r\n";
            for (const auto& [key, value] : plat::IniGetSection(sent.path, section)) {
                if (Higher(key)) {
                    Skip(what + " [" + section + "] " + key + " of an account above this logon");
                    continue;
                }
                if (!IsPlainFileName(value)) return Fail(what + " (the format " + value + " of " + key + ")");
                text += key + "=" + value + "\r\n";
            }
            for (const auto& [key, value] : plat::IniGetSection(target, kMailFormatSection))
                if (Higher(key)) text += key + "=" + value + "\r\n";
        }
        if (!formats) {
            std::string kept;
            for (const auto& [key, value] : plat::IniGetSection(target, kMailFormatSection))
                if (Higher(key)) kept += key + "=" + value + "\r\n";
            if (!kept.empty()) text += "[" + std::string(kMailFormatSection) + "]\r\n" + kept;
        }
        // Every kept account's format sent back as stored: the file is taken as sent.
        auto higherOnly = [&](const std::string& path) {
            std::vector<std::pair<std::string, std::string>> out;
            for (const auto& [key, value] : plat::IniGetSection(path, kMailFormatSection))
                if (Higher(key)) {
                    std::string name(key);
                    ToLowerAscii(name);
                    out.emplace_back(std::move(name), value);
                }
            std::sort(out.begin(), out.end());
            return out;
        };
        if (higherOnly(target) == higherOnly(sent.path)) return Replace(item, target, item.content);
        Replace(item, target, text);
    }

    // The alias file, read as delivery reads it: the mail of a higher-rights
    // account goes where it went before.
    void ReplaceSupervisorAliases(const PackageItem& item, const std::string& target) {
        const std::string what = "+FILE " + item.name;
        const std::optional<std::string> stored = plat::FileExistsAt(target) ? plat::ReadFile(target) : std::string();
        if (!stored) return Fail(what + " (the alias file cannot be read)");
        const std::string domain = setup_.GetDomainName();
        const AliasPacket before = AliasPacket::FromText(*stored, domain, false);
        const AliasPacket after = AliasPacket::FromText(item.content, domain, false);
        for (const std::string& address : HigherAccounts())
            if (!EqualsNoCase(before.Resolve(address), after.Resolve(address)))
                return Fail(what + " (the mail of " + address + " sent elsewhere)");
        Replace(item, target, item.content);
    }

    void ReplaceSupervisorUserList(const PackageItem& item, const std::string& target) {
        const std::string what = "+FILE " + item.name;
        const std::optional<std::string> stored = plat::FileExistsAt(target) ? plat::ReadFile(target) : std::string();
        if (!stored) return Fail(what + " (the account list cannot be read)");
        std::string root = setup_.GetRootMailPath();
        root.resize(std::min(root.find('$'), root.size()));
        root.resize(root.rfind('/') == std::string::npos ? 0 : root.rfind('/') + 1);
        UserListCheck check = CheckSupervisorUserList(item.content, *stored, HigherAccounts(), root);
        if (!check.refusal.empty()) return Fail(what + " (" + check.refusal + ")");
        Replace(item, target, check.text);
        for (const std::string& address : check.kept)
            Fail(what + " (" + address + ": an account above this logon, kept as stored)");
    }

    void ReplaceSupervisorRoundfetch(const PackageItem& item, const std::string& target) {
        const std::string what = "+FILE " + item.name;
        const std::optional<std::string> stored = plat::FileExistsAt(target) ? plat::ReadFile(target) : std::string();
        if (!stored) return Fail(what + " (the Roundfetch file cannot be read)");
        RoundfetchCheck check =
            CheckSupervisorRoundfetch(item.content, *stored, HigherAccounts(), setup_.GetDomainName());
        if (!check.refusal.empty()) return Fail(what + " (" + check.refusal + ")");
        Replace(item, target, check.text);
    }

    void Replace(const PackageItem& item, const std::string& target, std::string_view content) {
        const std::string what = "+FILE " + item.name;
        if (!Backup(target)) return Fail(what + " (no back-up)");
        Log(ConfigText(kCfgUpdating, target));
        if (!plat::AtomicReplace(target, content, true, 0600)) return Fail(what + " (not written)");
        plat::IniForget(target);
    }

    // A responder section of a higher-rights account ("<address>" and
    // "<address>-Exclude").
    bool HigherResponder(std::string_view section) {
        std::string name(section);
        TrimSpace(name);
        if (name.size() > kResponderExcludeSuffix.size() &&
            EqualsNoCase(std::string_view(name).substr(name.size() - kResponderExcludeSuffix.size()),
                         kResponderExcludeSuffix))
            name.resize(name.size() - kResponderExcludeSuffix.size());
        return Higher(name);
    }

    // The auto-responder file from a supervisor: its responses and lists are
    // taken, but the program each account runs stays the administrator's, and
    // a response script may only be one of the application directory's ".RSP"
    // files (another path would mail out whatever file it names). A
    // higher-rights account's sections stay as stored.
    void ReplaceSupervisorResponders(const PackageItem& item, const std::string& target) {
        const std::string what = "+FILE " + item.name;
        SentCopy sent(appDir_, item.content);
        if (!sent.written) return Fail(what + " (not written)");
        std::string text;
        for (const std::string& section : SectionsOf(target))
            if (HigherResponder(section)) text += SectionText(target, section);
        for (const std::string& section : plat::IniSectionNames(sent.path)) {
            if (HigherResponder(section)) {
                Skip(what + " [" + section + "] of an account above this logon");
                continue;
            }
            text += "[" + section + "]\r\n";
            for (const auto& [key, value] : plat::IniGetSection(sent.path, section))
                if (!EqualsNoCase(key, kResponderProgramKey) && !EqualsNoCase(key, kResponderScriptKey))
                    text += key + "=" + value + "\r\n";
            for (std::string_view key : {kResponderProgramKey, kResponderScriptKey}) {
                const std::optional<std::string> was = plat::IniFind(target, section, key);
                std::optional<std::string> given = plat::IniFind(sent.path, section, key);
                if (given && given != was && !(key == kResponderScriptKey && ResponseScriptAllowed(*given))) {
                    Skip(what + " [" + section + "] " + std::string(key));
                    given = was;
                }
                if (given) text += std::string(key) + "=" + *given + "\r\n";
            }
        }
        Replace(item, target, text);
    }

    // The web access file from a supervisor: the rights of ordinary accounts
    // and the defaults are taken, but nobody gets the web administrator's
    // letter, and a higher-rights account keeps every letter it had: its
    // section as stored, or, when it had none, one with the letters the
    // defaults gave it (so a change of the defaults does not reach it).
    void ReplaceSupervisorWebAccess(const PackageItem& item, const std::string& target) {
        const std::string what = "+FILE " + item.name;
        SentCopy sent(appDir_, item.content);
        if (!sent.written) return Fail(what + " (not written)");
        const std::string defaults = plat::IniGetString(target, kWebAccessDefaults, kWebAccessKey, "", kWebAccessRead);
        std::string text;
        const std::vector<std::string> own = SectionsOf(target);
        for (const std::string& address : HigherAccounts()) {
            auto section = std::find_if(own.begin(), own.end(), [&](std::string name) {
                TrimSpace(name);
                return EqualsNoCase(name, address);
            });
            if (section != own.end() && plat::IniFind(target, *section, kWebAccessKey)) {
                text += SectionText(target, *section);
            } else {
                text += "[" + address + "]\r\n" + std::string(kWebAccessKey) + "=" +
                        plat::IniGetString(target, address, kWebAccessKey, defaults, kWebAccessRead) + "\r\n";
            }
        }
        for (const std::string& section : plat::IniSectionNames(sent.path)) {
            if (Higher(section)) {
                Skip(what + " [" + section + "] of an account above this logon");
                continue;
            }
            text += "[" + section + "]\r\n";
            for (auto [key, value] : plat::IniGetSection(sent.path, section)) {
                if (EqualsNoCase(key, kWebAccessKey)) {
                    // As the user library reads it, so the letters checked are the letters used.
                    value = plat::IniGetString(sent.path, section, kWebAccessKey, "", kWebAccessRead);
                    const std::string was = plat::IniGetString(target, section, kWebAccessKey, defaults, kWebAccessRead);
                    if (KeepAdministratorLetter(value, was)) Skip(what + " [" + section + "] administrator access");
                }
                text += key + "=" + value + "\r\n";
            }
        }
        Replace(item, target, text);
    }

    // Gives value the administrator letter of was; true when that changed value.
    static bool KeepAdministratorLetter(std::string& value, const std::string& was) {
        const bool had = IsWebAdministratorAccess(was);
        if (IsWebAdministratorAccess(value) == had) return false;
        if (value.size() <= kWebAdministratorLetter) value.resize(kWebAdministratorLetter + 1, 'N');
        value[kWebAdministratorLetter] = had ? 'Y' : 'N';
        return true;
    }

    static bool IsKind(std::string_view name, std::string_view kind) {
        return name.size() > kind.size() && EqualsNoCase(name.substr(name.size() - kind.size()), kind);
    }

    static bool IsTemplateKind(std::string_view name) {
        return IsKind(name, kResponseScriptKind) || IsKind(name, kMailboxFormatKind);
    }

    bool ResponseScriptAllowed(std::string_view path) const {
        if (path.empty()) return true;
        if (path.size() <= appDir_.size() || path.compare(0, appDir_.size(), appDir_) != 0) return false;
        const std::string_view name = path.substr(appDir_.size());
        return IsPlainFileName(name) && name.size() > kResponseScriptKind.size() &&
               EqualsNoCase(name.substr(name.size() - kResponseScriptKind.size()), kResponseScriptKind);
    }

    // The supervisor's main INI holds the sections of its download: of the
    // keys it carries only those it may change are written into the main INI;
    // a changed value of any other key is skipped.
    void MergeSupervisorIni(const PackageItem& item, const std::string& target) {
        const std::string what = "+FILE " + item.name;
        std::optional<plat::TempFile> temp = plat::MakeTempFile(appDir_, ".qnconfig-ini");
        if (!temp) return Fail(what + " (not written)");
        const bool written = plat::WriteAll(temp->fd, item.content);
        ::close(temp->fd);
        plat::IniBatch batch(target);
        if (written) {
            for (const std::string& section : plat::IniSectionNames(temp->path)) {
                bool changed = false;
                for (const std::string& key : plat::IniKeyNames(temp->path, section)) {
                    std::optional<std::string> value = plat::IniFind(temp->path, section, key);
                    if (!value) continue;
                    if (SupervisorMayChange(section, key)) batch.Set(section, key, *value);
                    else if (plat::IniFind(target, section, key) != value) changed = true;
                }
                if (changed) Skip(what + " [" + section + "]");
            }
        }
        plat::IniForget(temp->path);
        std::remove(temp->path.c_str());
        if (!written) return Fail(what + " (not written)");
        if (!Backup(target)) return Fail(what + " (no back-up)");
        Log(ConfigText(kCfgUpdating, target));
        if (!batch.Commit()) return Fail(what + " (not written)");
        plat::IniForget(target);
    }

    const Setup& setup_;
    int level_;
    const LogFn& log_;
    ConfigPort* engine_;
    std::string appDir_;
    std::string backupDir_;
    UploadNames names_;
    ApplyResult result_;
    bool higherRead_ = false;
    std::vector<std::string> higher_;
};

}  // namespace

ApplyResult ApplyUpload(const Setup& setup, int level, std::string_view package, const LogFn& log, ConfigPort* engine) {
    return Applier(setup, level, log, engine).Run(package);
}

bool ImportRights(const std::string& appDir, const LogFn& log) {
    const std::optional<std::string> found = plat::FindNoCase(appDir, kRightsFileName);
    if (!found || !plat::IsPlainFile(*found)) return true;
    const std::optional<std::string> text = plat::ReadFile(*found);
    if (!text) return false;
    bool ok = true;
    std::string_view rest = *text;
    while (!rest.empty()) {
        std::size_t lf = rest.find('\n');
        std::string line(rest.substr(0, std::min(lf, rest.size())));
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
        CutAtChar(line, '\r');
        if (line.size() > kRightsLineMax) line.resize(kRightsLineMax);
        std::size_t first = line.find(',');
        if (first == std::string::npos) continue;
        std::size_t second = line.find(',', first + 1);
        std::string ini = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        TrimSpace(ini);
        if (ini.empty()) continue;
        const std::string codes = second == std::string::npos ? std::string() : line.substr(second + 1);
        const std::string path = plat::ResolveNoCase(ini.front() == '/' ? ini : appDir + ini);
        plat::IniBatch batch(path);
        batch.DeleteSection("Helmsite");
        for (const auto& [code, key] : kRightCodes)
            if (codes.find(std::string(code) + ",") != std::string::npos) batch.Set("Helmsite", key, "Yes");
        if (!batch.Commit()) {
            ok = false;
            if (log) log("The web access rights of <" + path + "> could not be written.");
        }
        plat::IniForget(path);
    }
    if (ok) std::remove(found->c_str());
    return ok;
}

}  // namespace qn
