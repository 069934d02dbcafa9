// The passes of the converter, its command line and the bookkeeping every
// converter shares (record file, back-ups, atomic writes, progress).
#include "admintools/qn3conv.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/service.h"

namespace qn {

namespace {

// Upgrades an old installation by running one set of converters twice: with preview_ set they list
// the files they would touch, with it clear they write them. ParseCommandLine sets the
// directories, and RunPreviewPass loads the domain, paths and date that RunRealPass then uses, so
// the calls have to come in that order. An empty secondary_ means converting in place; a filled
// one means merging that installation into main_. Progress is kept per file in the record file,
// under a section named after the domain, and NeedsConversion consults it so that a repeated run
// picks up what is left.
inline constexpr std::string_view kRecordFile = "QN3Conv.log";
inline constexpr std::string_view kPreviewFile = "QN3Conv.prv";
inline constexpr std::string_view kCancelFile = "QN3Conv.can";
// A record that begins with this never equals kConvVersion, so NeedsConversion keeps asking for
// the file until MarkFileConverted overwrites the record.
inline constexpr std::string_view kPending = "pending";


std::string Lower(std::string s) {
    ToLowerAscii(s);
    return s;
}

bool IsYes(std::string_view v) { return !v.empty() && (v[0] == 'Y' || v[0] == 'y'); }

// An existing entry of dir by name without regard to case, else dir + name.
std::string InDir(const std::string& dir, const std::string& name) {
    // The spelling found on disk wins, so a file is replaced under its own name instead of gaining
    // a twin that differs in case. dir must already end in a slash.
    const auto found = plat::FindNoCase(dir, name);
    return found ? *found : dir + name;
}

}  // namespace

// An empty string stays empty: turning it into "/" would make an unset directory mean the root.
std::string DirWithSlash(std::string dir) {
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}

std::string JoinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\r\n";
    return out;
}

Qn3Conv::Qn3Conv(ConvertOutput out) : out_(std::move(out)) {}

// ---------------------------------------------------------------- command line

std::vector<std::string> Qn3Conv::SplitCommandLine(std::string_view line) {
    std::vector<std::string> dirs;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // Takes one directory off the front per turn. For /a "/b c" /d the blank at 2 yields /a, the
    // quotes at 0 and 5 of the rest yield /b c, and /d has no separator left and ends the loop.
    while (!line.empty()) {
        const std::size_t at = line.find_first_of(" \"");
        if (at == std::string_view::npos) {
            dirs.emplace_back(line);
            break;
        }
        if (line[at] == ' ') {
            // A blank at position 0 is one more in a row, not an empty directory.
            if (at > 0) dirs.emplace_back(line.substr(0, at));
            line.remove_prefix(at + 1);
            continue;
        }
        const std::size_t close = line.find('"', at + 1);
        if (close == std::string_view::npos) {
            dirs.emplace_back(line.substr(at + 1));
            break;
        }
        dirs.emplace_back(line.substr(at + 1, close - at - 1));
        // Skips the closing quote and the blank behind it. The minimum is needed when the quote
        // ends the line, where close + 2 is one past the size.
        line.remove_prefix(std::min(line.size(), close + 2));
    }
    for (std::string& d : dirs) d = DirWithSlash(d);
    return dirs;
}

std::string Qn3Conv::UsageText() {
    return "\n"
           "QN3Conv v2.0\tUsage: QN3Conv [Main QNAppDir] [Optional Secondary QNAppDir]\n\n"
           "This program update all files necessary to be used with QN version 3+.\n" +
           std::string(78, '-') +
           "\n\n"
           "If you are running just one copy of Quillon then run, for example:\n\n"
           "QN3Conv /opt/quillon/app/\n\n"
           "If you have multiple copies of Quillon running for multiple domains and\n"
           "you want to convert the files to QN3 running one copy for multiple domains,\n"
           "then you must run, for example:\n\n"
           "QN3Conv /opt/quillon/app/ /opt/quillon/app2/\n\n";
}

bool Qn3Conv::ParseCommandLine(const std::vector<std::string>& dirs) {
    bool ok = (dirs.size() == 1 || dirs.size() == 2);
    // The extra one is for the trailing slash: 255 characters of path and the slash make 256.
    for (const std::string& d : dirs) ok = ok && d.size() <= kConvDirMax + 1 && DirExists(d);
    if (!ok) {
        if (out_.message) out_.message("QN3Conv Usage", UsageText());
        return false;
    }
    main_ = DirWithSlash(dirs[0]);
    // Whether this is empty decides between converting in place and merging, so it is cleared when
    // only one directory is given.
    secondary_ = dirs.size() == 2 ? DirWithSlash(dirs[1]) : std::string();
    return true;
}

void Qn3Conv::DeleteCancelMarker() const { std::remove((main_ + std::string(kCancelFile)).c_str()); }

void Qn3Conv::WriteCancelMarker() const { plat::AtomicReplace(main_ + std::string(kCancelFile), "cancel\r\n"); }

// ---------------------------------------------------------------- bookkeeping

std::string Qn3Conv::SettingsFile() const { return InDir(secondary_.empty() ? main_ : secondary_, "QUILLON.INI"); }
std::string Qn3Conv::MainSettingsFile() const { return InDir(main_, "QUILLON.INI"); }

// Trailing slashes are cut off, and a value with nothing left, such as "/", falls back to def.
std::string Qn3Conv::FilesKey(std::string_view key, std::string_view def) const {
    std::string v = plat::IniGetString(SettingsFile(), "Files", key, def, 260);
    while (!v.empty() && (v.back() == '/' || v.back() == '\\')) v.pop_back();
    return v.empty() ? std::string(def) : v;
}

// The section is domain_, so two domains converted into the same main directory keep separate
// records for files of the same name. LoadContext must have set domain_ first.
std::string Qn3Conv::Record(std::string_view name) const {
    return plat::IniGetString(main_ + std::string(kRecordFile), domain_, name, "", kConvRecordRead);
}

void Qn3Conv::SetRecord(std::string_view name, std::string_view value) const {
    plat::IniWriteString(main_ + std::string(kRecordFile), domain_, name, value);
}

bool Qn3Conv::NeedsConversion(std::string_view name) const {
    // The real pass marks each file it converts; the preview lists each once the same way.
    if (preview_ && previewed_.count(Lower(std::string(name)))) return false;
    // The date behind the comma is cut off before comparing: "3.0.1, " and a date gives 3.0.1 and
    // is done, while "pending 1200, " and a date gives "pending 1200" and is converted again. A
    // missing record is empty and needs conversion too.
    std::string v = Record(name);
    CutAtChar(v, ',');
    return !EqualsNoCase(v, kConvVersion);
}

// Has to come after the target is written, because from here on later runs skip the file.
void Qn3Conv::MarkFileConverted(std::string_view name) const { SetRecord(name, std::string(kConvVersion) + ", " + date_); }

void Qn3Conv::ReplaceMacros(std::string& line) {
    static const std::pair<std::string_view, std::string_view> kMacros[] = {
        {"$POPNAME$", "$MAILBOX$"},
        {"$POPACCESS$", "$ALLOWACCESS$"},
        {"$DOMAINNAME$", "$DOMAIN$"},
        {"$FILEDIR$", "$MAILDIR$FILES/"},
    };
    for (const auto& [from, to] : kMacros) {
        if (!ContainsNoCase(line, from)) continue;
        // The search goes on behind the inserted text. A $FILEDIR$ at position 4 grows from 9 to
        // 15 characters, so the next search starts at 19.
        for (std::size_t at = 0; (at = line.find(from, at)) != std::string::npos; at += to.size())
            line.replace(at, from.size(), to);
    }
}

// The mailbox map outlives the run that made it: a later run that finds the
// user list converted still maps the side files' old names.
std::string Qn3Conv::ChangedMailboxSection() const { return domain_ + " mailboxes"; }

std::vector<std::string> Qn3Conv::LoadChangedMailboxes() const {
    std::vector<std::string> lines;
    for (const auto& [key, value] : plat::IniGetSection(main_ + std::string(kRecordFile), ChangedMailboxSection()))
        lines.push_back(value);
    return lines;
}

bool Qn3Conv::SaveChangedMailboxes() const {
    plat::IniPairs pairs;
    for (std::size_t i = 0; i < changed_.size(); ++i) pairs.emplace_back(std::to_string(i), changed_[i]);
    plat::IniBatch batch(main_ + std::string(kRecordFile));
    // Cleared first because the keys are numbered from 0: entries 3 and 4 of an earlier map of
    // five must not survive beside a new map of three. An empty map leaves no section.
    batch.DeleteSection(ChangedMailboxSection());
    if (!pairs.empty()) batch.WriteSection(ChangedMailboxSection(), pairs);
    return batch.Commit();
}

void Qn3Conv::PreviewLine(std::string_view mark, const std::string& line) {
    // Noted even if the preview file cannot be opened. ScanDataFiles relies on it: the alias file
    // listed by ConvertAliases can match *.dat as well and must not be listed again.
    previewed_.insert(Lower(std::string(mark)));
    std::FILE* f = std::fopen(previewFile_.c_str(), "ab");
    if (!f) return;
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
}

void Qn3Conv::Text(const std::string& line) const {
    if (out_.text) out_.text(line);
}

// steps_ has to equal the number of calls RunRealPass makes, or the progress ends early or late.
void Qn3Conv::Step() {
    ++step_;
    if (out_.progress) out_.progress(step_, steps_);
}

// Record values of a conversion in progress: "pending, <date>" once the back-up
// is safe, "pending <size>, <date>" once an append knows its target's old size.
std::optional<std::string> Qn3Conv::BackedUpSource(const std::string& dir, const std::string& name,
                                                   const std::string& backupDir, std::string_view recordName) {
    const std::string backup = backupDir + name;
    // An earlier run made the back-up and stopped before it was done: the back-up is the original.
    if (FindTextNoCase(Record(recordName), kPending) == 0 && plat::FileExistsAt(backup)) return plat::ReadFile(backup);
    const std::string original = InDir(dir, name);
    if (!plat::FileExistsAt(original)) return std::nullopt;
    auto content = plat::ReadFile(original);
    if (!content) return std::nullopt;
    MakeDirPath(backupDir);
    // The back-up goes first and the record second. A pending record makes the next run prefer the
    // back-up to the file in place, which may be converted by then, so it must not be written
    // before the copy is complete.
    if (!plat::AtomicReplace(backup, *content, true, 0600)) return std::nullopt;
    SetRecord(recordName, std::string(kPending) + ", " + date_);
    return content;
}

bool Qn3Conv::WriteTarget(const std::string& target, const std::string& text, bool append,
                          std::string_view recordName) {
    if (!append) return plat::AtomicReplace(target, text, true, 0600);
    // Appending: the record keeps the target's size before this append, so a
    // run that stopped after the write appends onto the same base again.
    std::string base = plat::ReadFile(target).value_or("");
    const std::string record = Record(recordName);
    const std::string sized = std::string(kPending) + " ";
    // The blank in "pending " tells a size record from the "pending, " of BackedUpSource. With
    // 1000 bytes in the target and 200 appended, a run that stopped before marking leaves 1200
    // bytes and "pending 1000"; the next run cuts back to 1000 and ends at 1200, not 1400.
    if (FindTextNoCase(record, sized) == 0) {
        const std::size_t size = std::strtoul(record.c_str() + sized.size(), nullptr, 10);
        // A recorded size above the current one is ignored, since resizing would pad the text with
        // zero bytes.
        if (size <= base.size()) base.resize(size);
    } else {
        // Recorded before the write, because afterwards the old size could no longer be told from
        // the file.
        SetRecord(recordName, sized + std::to_string(base.size()) + ", " + date_);
    }
    return plat::AtomicReplace(target, base + text, true, 0600);
}

int Qn3Conv::ConvertByLines(const std::string& name, const LineRule& rule) {
    LineJob job;
    job.name = name;
    return ConvertByLines(std::move(job), rule);
}

// Fills in the job's defaults, gets the source, lets the rule add any number of output lines for
// each input line, writes the result in one go and marks the file. 0 covers converted, listed,
// missing and already done alike; -1 means the target was not written and the file stays unmarked
// for the next run.
int Qn3Conv::ConvertByLines(LineJob job, const LineRule& rule) {
    const bool merging = !secondary_.empty();
    const std::string mark = job.markName.empty() ? job.name : job.markName;
    if (job.sourceDir.empty()) job.sourceDir = merging ? secondary_ : main_;
    if (job.targetDir.empty()) job.targetDir = main_;
    if (job.backupDir.empty()) job.backupDir = OldFilesDir();
    if (job.target.empty()) job.target = job.name;
    if (!NeedsConversion(mark)) return 0;
    if (preview_) {
        const std::string rel = job.backupDir == OldFilesDir() ? "../OldFiles/" : "../OldFiles/Digests/";
        PreviewLine(mark, merging ? "Process " + job.name + "..." : "Backup and process " + job.name + " (" + rel + job.name + ")");
        return 0;
    }
    const std::string target = InDir(job.targetDir, job.target);
    const std::string sourcePath = InDir(job.sourceDir, job.name);
    // Merging reads the secondary file directly: it is neither changed nor removed there, so it
    // needs no back-up.
    std::optional<std::string> source = merging ? plat::ReadFile(sourcePath)
                                                : BackedUpSource(job.sourceDir, job.name, job.backupDir, mark);
    if (!source) {
        MarkFileConverted(mark);   // a missing file counts as converted
        return 0;
    }
    if (job.console) {
        if (out_.console) out_.console("Processing " + sourcePath + "...\n");
    } else {
        Text(job.word + " " + target + "...\r\n");
    }
    std::vector<std::string> out = job.head;
    for (std::string line : SplitLines(*source)) {
        if (merging && job.macros) ReplaceMacros(line);
        rule(line, out);
    }
    // Merging appends because the target may already hold the main installation's own entries.
    if (!WriteTarget(target, JoinLines(out), merging || job.append, mark)) return -1;
    // Skipped when source and target are the same path, since that would delete the result just
    // written. If the run stops before the mark below, the back-up still serves as the source.
    if (!merging && job.removeSource && sourcePath != target) std::remove(sourcePath.c_str());
    MarkFileConverted(mark);
    return 0;
}

// ---------------------------------------------------------------- passes

bool Qn3Conv::LoadContext() {
    // Domain, address and screening mode come from the installation being converted; the mail, raw
    // and digest paths further down come from the main one.
    const std::string ini = SettingsFile();
    auto fail = [this](const std::string& what) {
        if (out_.console) out_.console("\n\nERROR: Could not get the " + what + " from 'Quillon.ini'.\nProgram aborted...\n\n");
        return false;
    };
    // Lower case gives one spelling for the record section and for the file names and addresses
    // built from the domain.
    domain_ = Lower(ReadSetting(ini, setting::kDomainName, kConvDomainRead));
    if (domain_.empty()) return fail("Domain Name");
    domainIp_ = ReadSetting(ini, setting::kDomainIp, "", kConvAddressRead);
    if (domainIp_.empty()) return fail("Domain IP");
    ipScreenMode_ = plat::IniGetString(ini, "IPScreen", "AllowOrPrevent", "Allow", 50);
    convertOutbound_ = plat::IniGetString(ini, "Special", "ConvertOutboundDomain", "", 15);
    if (IsYes(convertOutbound_)) outboundDomain_ = plat::IniGetString(ini, "Special", "OutboundDomain", "", kConvDomainRead);

    const std::string mainIni = MainSettingsFile();
    raw_ = ReadSetting(mainIni, setting::kDirRaw, "", 260);
    if (raw_.empty()) raw_ = plat::IniGetString(mainIni, "Directories", "RawFiles", "", 260);
    if (raw_.empty()) return fail("Raw Files Directory");
    if (raw_[0] != '/') raw_ = main_ + raw_;
    raw_ = DirWithSlash(raw_);
    // Every domain's accounts live under a directory of their own, inside
    // the old installation's own USERS folder (another folder of that name
    // elsewhere in the path is the administrator's and stays as it is).
    rootMailPath_ = ReadSetting(mainIni, setting::kRootMailPath, main_ + "USERS/", 260);
    const std::string ownUsers = main_ + "USERS/";
    // With main_ as /opt/quillon/app/, the path /opt/quillon/app/USERS/$MAILBOX$/ becomes
    // /opt/quillon/app/USERS/$DOMAIN$/$MAILBOX$/. The test keeps a later run from inserting it
    // twice, as RunRealPass saves the result in the settings file.
    if (!ContainsNoCase(rootMailPath_, ownUsers + "$DOMAIN$")) {
        const std::size_t at = FindTextNoCase(rootMailPath_, ownUsers);
        if (at != npos) rootMailPath_.insert(at + ownUsers.size(), "$DOMAIN$/");
    }
    digest_ = DirWithSlash(ReadSetting(mainIni, setting::kDirDigestQ, main_ + "DIGESTS/", 260));
    if (digest_[0] != '/') digest_ = main_ + digest_;
    primaryDomain_ = Lower(ReadSetting(mainIni, setting::kDomainName, kConvDomainRead));
    if (primaryDomain_.empty()) return fail("Primary Domain Name");
    if (!secondary_.empty()) {
        secondaryDigest_ = ReadSetting(InDir(secondary_, "QUILLON.INI"), setting::kDirDigestQ, "", 260);
        if (secondaryDigest_.empty()) return false;
        if (secondaryDigest_[0] != '/') secondaryDigest_ = secondary_ + secondaryDigest_;
        secondaryDigest_ = DirWithSlash(secondaryDigest_);
    }
    aliasName_ = ReadSetting(mainIni, setting::kFilesAlias, 260);
    return true;
}

int Qn3Conv::RunPreviewPass() {
    previewFile_ = main_ + std::string(kPreviewFile);
    const std::string version = ReadSetting(SettingsFile(), setting::kVersionVersion, "", kConvVersionRead);
    // Versions are compared as text: "2.5" sorts below "3.0.1" and goes on. "3.0.0" would as well,
    // so its first five characters are tested separately. A missing version counts as nothing to
    // convert.
    if (version.empty() || Lower(version) >= std::string(kConvVersion) || EqualsNoCase(version.substr(0, 5), "3.0.0"))
        return -2;
    // Emptied here because PreviewLine only appends, and lines of an earlier preview would
    // otherwise stay.
    if (!plat::AtomicReplace(previewFile_, "")) {
        if (out_.message) out_.message("ERROR", "Could not create a preview log file: " + previewFile_);
        return -1;
    }
    if (!LoadContext()) return -1;
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // tm_mon counts from 0 and tm_year from 1900, hence the additions. RunRealPass puts this date
    // into its records without setting it itself.
    date_ = std::to_string(tm.tm_mon + 1) + "/" + std::to_string(tm.tm_mday) + "/" + std::to_string(tm.tm_year + 1900);
    MakeDirPath(OldFilesDir());
    preview_ = true;
    previewed_.clear();
    // ConvertMacroFile has no preview branch, so the line for this file is written here.
    if (secondary_.empty() && NeedsConversion("quillon.ini"))
        PreviewLine("quillon.ini", "Backup and process Quillon.ini (../OldFiles/Quillon.ini)");
    if (secondary_.empty()) {
        ConvertHelpFile();
        ConvertRuleFile();
    }
    ConvertAliases();
    ConvertDomainMappings();
    ConvertUserList();
    ConvertFormats();
    ConvertForwards();
    ConvertRoundfetch();
    ConvertAutoResponders();
    ConvertWebAccess();
    ConvertListFiles();
    ConvertIpScreen();
    ConvertSuppressions();
    CreateTranslationTable();
    ConvertDigestFiles();
    ConvertDigestIndex();
    // The response files of a merged installation are copied over (the main one's own stay).
    ScanResponseFiles();
    // Comes last because *.dat also matches files that have a converter of their own; those are
    // marked by now and passed over.
    if (secondary_.empty()) ScanDataFiles();
    return 0;
}

std::string Qn3Conv::PreviewText() const {
    std::string text;
    for (const std::string& line : SplitLines(plat::ReadFile(previewFile_).value_or("")))
        text += line.substr(0, kConvPreviewLineMax) + "\r\n";
    return text;
}

bool Qn3Conv::RunRealPass() {
    preview_ = false;
    MakeDirPath(OldFilesDir());
    const bool main = secondary_.empty();
    // In place, the settings, help and rule files take 3 steps, the table of converters 14, and
    // the response scan, data scan and closing step 1 each, which makes 20. Merging leaves out the
    // first 3 and the data scan: 16.
    steps_ = main ? 20 : 16;   // one per converter or group, and the closing steps
    changed_ = LoadChangedMailboxes();
    step_ = 0;
    if (out_.progress) out_.progress(0, steps_);
    // Written before ConvertMacroFile reads the same file, so that the new path is part of the
    // text it converts.
    plat::IniWriteString(MainSettingsFile(), setting::kRootMailPath.section, setting::kRootMailPath.key, rootMailPath_);
    if (main) {
        if (NeedsConversion("quillon.ini")) ConvertMacroFile(main_, "Quillon.ini");
        Step();
        ConvertHelpFile();
        Step();
        ConvertRuleFile();
        Step();
    }
    // The order matters. ConvertDomainMappings appends to the alias file that ConvertAliases has
    // just written, and it must read the old domain file before ConvertSuppressions writes that
    // file anew.
    const std::function<int()> converters[] = {
        [this] { return ConvertAliases(); },        [this] { return ConvertDomainMappings(); },
        [this] { return ConvertUserList(); },       [this] { return ConvertFormats(); },
        [this] { return ConvertForwards(); },       [this] { return ConvertRoundfetch(); },
        [this] { return ConvertAutoResponders(); }, [this] { return ConvertWebAccess(); },
        [this] { return ConvertListFiles(); },      [this] { return ConvertIpScreen(); },
        [this] { return ConvertSuppressions(); },   [this] { return CreateTranslationTable(); },
        [this] { return ConvertDigestFiles(); },    [this] { return ConvertDigestIndex(); },
    };
    for (const auto& convert : converters) {
        convert();   // a converter that fails leaves the others to run
        Step();
    }
    ScanResponseFiles();
    Step();
    if (main) {
        ScanDataFiles();
        Step();
    }
    // Pending account changes of the old version are dropped.
    for (const char* name : {"adduser.sem", "adduser.lck", "edituser.sem", "edituser.lck"}) {
        const auto found = plat::FindNoCase(main_, name);
        if (found) std::remove(found->c_str());
    }
    if (main) {
        // Starts searching in front of the final slash: for /opt/quillon/app/ it finds the slash
        // at 12 and keeps /opt/quillon/.
        const std::string parent = main_.substr(0, main_.rfind('/', main_.size() - 2) + 1);
        MakeDirPath(parent + "TWStandard/");
        const std::string book = parent + "TWStandard/AddrBook.txt";
        const auto old = plat::FindNoCase(parent + "TW/", "Addrbook.txt");
        // An address book already at the new place is kept; the old one is copied, not moved.
        if (old && !FileExists(book)) {
            if (auto content = plat::ReadFile(*old)) plat::AtomicReplace(book, *content, true, 0600);
        }
        RemoveOldWebMailService();
    }
    Step();
    Text("Processing complete!");
    return true;
}

bool Qn3Conv::RemoveOldWebMailService() {
    const std::string folder = plat::DefaultUnitFolder();
    const std::string unit = folder + plat::UnitFileName(kOldWebMailService);
    const auto text = plat::ReadFile(unit);
    if (!text) return false;
    // Only the old installation's own web mail program goes; the current web
    // server registers a service of the same name.
    const std::string parent = main_.substr(0, main_.rfind('/', main_.size() - 2) + 1);
    bool old = false;
    for (const std::string& line : SplitLines(*text)) {
        if (line.rfind("ExecStart=", 0) != 0) continue;
        std::string program = line.substr(10);
        // Keeps the program path alone: a quoted one runs to its closing quote and may hold
        // blanks, an unquoted one ends at the first blank.
        if (!program.empty() && program[0] == '"') program = program.substr(1, program.find('"', 1) - 1);
        else program = program.substr(0, program.find(' '));
        // Both prefixes end in a slash, so a program under /opt/quillon/app2/ does not match
        // /opt/quillon/app/. With several ExecStart lines the last one decides.
        old = program.rfind(parent + "TW/", 0) == 0 || program.rfind(main_, 0) == 0;
    }
    if (!old) {
        Text("TW Standard service left in place: it is not the old installation's.\r\n");
        return false;
    }
    if (!plat::RemoveService(folder, kOldWebMailService)) return false;
    Text("TW Standard Services removed.\r\n");
    return true;
}

int Qn3Conv::ConvertMacroFile(const std::string& dir, const std::string& name) {
    // The file is written back over itself, so a repeated run has to start from the back-up. For
    // main_ this directory is the same as OldFilesDir().
    const std::optional<std::string> source = BackedUpSource(dir, name, dir + "../OldFiles/", name);
    if (!source) return -1;
    std::vector<std::string> lines = SplitLines(*source);
    for (std::string& l : lines) ReplaceMacros(l);
    if (!plat::AtomicReplace(InDir(dir, name), JoinLines(lines), true, 0600)) return -1;
    MarkFileConverted(name);
    return 0;
}

}  // namespace qn
