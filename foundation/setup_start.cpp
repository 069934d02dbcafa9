// Start-up of the configuration store: the upgrade of older files, the
// defaults written back at every start, the working directories and the
// support files created when missing.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "foundation/setup_kept.h"
#include "foundation/string_table.h"
#include "platform/files.h"
#include "platform/ini.h"

namespace qn {

namespace {

constexpr IniFile Main = IniFile::Main;
constexpr IniFile Sweepbox = IniFile::Sweepbox;

// Looked up without regard to case at a full start, so a catalog stored as Public.cat counts as
// present and is left alone.
constexpr std::string_view kPublicCatalog = "PUBLIC.CAT";
constexpr std::string_view kHelpText = "Your system administator has not yet written a help file.\n";

// Only the first letter counts, so "Yes", "y" and "YES" are alike. An empty value is neither Y nor
// N, and the RemoveMail step of the upgrade relies on that to leave its new key alone when the old
// one is missing.
bool FirstIsY(std::string_view v) { return !v.empty() && (v[0] == 'Y' || v[0] == 'y'); }
bool FirstIsN(std::string_view v) { return !v.empty() && (v[0] == 'N' || v[0] == 'n'); }

// Text files are written with CR LF whatever the texts carry.
std::string WithCrLf(std::string_view text) {
    std::string out;
    // Leaves a sixteenth of headroom for the added CRs: 1600 characters reserve 1700, enough for
    // 100 bare line ends. It is only a hint, since the string still grows when there are more.
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        // Dropping each CR first lets "a\n" and "a\r\n" both come out as "a\r\n" instead of
        // doubling the CR. A lone CR inside a line is lost as well.
        if (c == '\r') continue;
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Joins the resource strings of an id range, both ends included, so Texts(9265, 9265) is a single
// string. Nothing is put between them, so a line break appears only where a string carries one
// itself.
std::string Texts(int first, int last) {
    std::string out;
    for (int id = first; id <= last; ++id) out += ResString(id);
    return out;
}

// A whole section as the upgrade moves it: key=value lines up to the block
// size the older versions read.
plat::IniPairs ReadBlock(const std::string& path, std::string_view section) {
    plat::IniPairs block;
    std::size_t used = 1;
    for (auto& pair : plat::IniGetSection(path, section)) {
        // Each pair costs key, equals sign, value and a terminator, and the count starts at 1 for
        // the block's own end. A key of 3 and a value of 5 characters thus add 10, taking the
        // count from 1 to 11.
        used += pair.first.size() + 1 + pair.second.size() + 1;
        // Stops at the first pair that would pass the limit and does not look for a shorter one
        // further on, so the block is an unbroken run from the top of the section, in file order.
        if (used > kSetupSectionReadMax) break;
        block.push_back(std::move(pair));
    }
    return block;
}

// Moves a section to another file; the source goes only once the copy is written.
void MoveSection(const std::string& from, const std::string& to, std::string_view section) {
    const auto block = ReadBlock(from, section);
    // A missing section also reads as empty, which makes the move a no-op on later starts and
    // keeps an already moved section in the target from being replaced by nothing.
    if (block.empty()) return;
    if (plat::IniWriteSection(to, section, block)) plat::IniDeleteSection(from, section);
}

}  // namespace

// Decides whether the settings file can be used. A non-empty fatal means it cannot; log holds
// lines to report while going on. A result with both empty means either a usable file or none at
// all. The only change made on disk is renaming a file without a valid section.
MainIniCheck CheckMainIni(const std::string& path) {
    MainIniCheck check;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Only ENOENT means that the file is absent. Another error, such as a denied permission,
        // must be fatal, or an existing configuration would be taken for a new installation and
        // defaults used in its place.
        if (errno != ENOENT) check.fatal = path + " cannot be read (" + std::strerror(errno) + ").";
        return check;   // none yet: a new installation
    }
    // Tested before reading, so that a directory gets its own message rather than a general read
    // error.
    if (S_ISDIR(st.st_mode)) {
        check.fatal = path + " is a directory, not a settings file.";
        return check;
    }
    const std::optional<std::string> read = plat::ReadFile(path);
    if (!read) {
        check.fatal = path + " cannot be read (" + std::strerror(errno) + ").";
        return check;
    }
    const std::string& text = *read;
    // An empty file holds nothing worth keeping, so it stays in place and is only logged, unlike a
    // non-empty file without a section, which is renamed below.
    if (text.empty()) {
        check.log.push_back("[INIT] " + path + " is empty: the defaults are used");
        return check;
    }
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // The last line may lack a line end. Taking the text size as its end puts pos one past the
        // size, which ends the loop.
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        const std::size_t close = line.find(']');
        // One valid section header is enough to accept the whole file. The bracket must close at
        // index 2 or later, so "[a]" passes while "[]", which closes at 1, does not. Text after
        // the closing bracket, a CR included, does not matter.
        if (!line.empty() && line.front() == '[' && close != std::string_view::npos && close > 1) return check;
    }
    // The time in seconds becomes part of the name, so files set aside at different times do not
    // replace each other.
    const std::string aside = path + "." + std::to_string(static_cast<long long>(std::time(nullptr))) + ".bad";
    // The rename keeps the unreadable content and frees the path for a new file. If it fails the
    // result is fatal, because going on with the defaults would mean writing into the file that
    // was to be preserved.
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        check.fatal = path + " holds no valid section and cannot be set aside (" + std::strerror(errno) + ").";
        return check;
    }
    check.log.push_back("[INIT] **WARNING** " + path + " holds no valid section: kept as " + aside +
                        "; the defaults are used");
    return check;
}

Setup::Setup(std::string appDir, std::string idString, SetupHooks hooks, Start start)
    : appDir_(std::move(appDir)), idString_(std::move(idString)), hooks_(std::move(hooks)) {
    // Paths are built below by plain concatenation, as in appDir_ + name, so the directory has to
    // end in a slash before the first of them is formed.
    if (appDir_.empty() || appDir_.back() != '/') appDir_ += '/';
    // The settings and data files are looked up many times per message: a
    // loop keeps the directory's listing (another program's change shows
    // from its next turn on).
    // (Not the client's work copy: a download replaces its directory whole.)
    if (start != Start::WorkCopy) plat::TrustListingPerTurn(appDir_);
    // The file paths are fixed before either start-up routine runs, because both read and write
    // settings through them.
    mainIni_ = plat::ResolveNoCase(appDir_ + std::string(kMainIniName));
    sweepboxIni_ = plat::ResolveNoCase(appDir_ + std::string(kSweepboxIniName));
    // Has to be set before the next statement, which picks the web configuration path by it.
    workCopy_ = start == Start::WorkCopy;
    // A work copy writes only inside its work folder: the web configuration
    // server's settings of the client's own machine are none of the remote
    // server's, so its port is kept (when an editor sets it) in the folder.
    webConfigIni_ = workCopy_ ? appDir_ + std::string(kWorkCopyWebConfigIni)
                              : plat::ResolveNoCase(appDir_ + std::string(kWebConfigIniRelPath));
    // Start-up runs inside the constructor, so the hooks and all paths must already be in place. A
    // start mode other than Full and WorkCopy runs neither routine and leaves the files as they
    // are. kept_ is created only afterwards, so it is still null while RunStartUp works.
    if (start == Start::Full) RunStartUp();
    if (workCopy_) RunWorkCopyStart();
    // The work copy's folder is replaced whole by a download: nothing is kept.
    if (!workCopy_) kept_ = std::make_unique<Kept>();
}

Setup::~Setup() {
    // started_ is set by RunStartUp, so an object that skipped the full start leaves no closing
    // line in the log.
    if (started_) Log("[INIT] Destroying Link to Configuration File");
}

// Order matters here: bounds first, then the upgrade, then the write-back of settings, and last
// the support files. The write-back uses the key names and units that the upgrade leaves behind,
// so running it earlier would store defaults beside old values not yet converted.
void Setup::RunStartUp() {
    started_ = true;
    // Dial-up bounds (an empty value counts as 0).
    if (DecimalToInt(GetRedialAttempts()) <= 0) SetRedialAttempts("1");
    // A negative count is brought to 0, and a stored 0 is simply written again.
    if (GetMinutesActiveInt() <= 0) SetMinutesActive("0");
    // The lower bound is 5: a stored 3 becomes 5, while 6 and above stay as they are.
    if (GetWaitForConnectInt() <= 5) SetWaitForConnect("5");

    // Before the version keys, so the upgrade still sees the older version.
    UpgradeIni();
    // Filled only while a download for the remote configuration client is built.
    plat::IniDeleteSection(mainIni_, "Transfer");
    plat::IniDeleteSection(mainIni_, "RasProfiles");

    // Opened only after the upgrade, which edits the files directly section by section. It belongs
    // with the CommitPending call at the very end, so a setter added to this routine should stand
    // between the two.
    pending_ = std::make_unique<Pending>();
    SetVersionName();
    SetVersionVersion(kConfigVersion);
    SetIdString();
    SetDomainName(GetDomainName());

    // From here on each line is a round trip: the getter yields the stored value or its default,
    // and the setter stores that result. A key missing from the file becomes visible with its
    // default, and one already set keeps its meaning. A new setting needs its own pair here, and
    // one in RunWorkCopyStart if the editors show it.
    SetTimerInterval(GetTimerInterval());
    SetPopCheckInterval(GetPopCheckInterval());
    SetMsgCountInterval(GetMsgCountInterval());
    SetMaxMessageHops(GetMaxMessageHops());
    SetSweepboxMaxDedupeDepth(GetSweepboxMaxDedupeDepth());
    SetMaxRouterLines(GetMaxRouterLines());
    SetMaxAccountManagerEntries(GetMaxAccountManagerEntries());
    SetMaxSessionLines(GetMaxSessionLines());
    SetPortsSmtpIn(GetPortsSmtpIn());
    SetPortsSmtpOut(GetPortsSmtpOut());
    SetPortsPopIn(GetPortsPopIn());
    SetPortsImapIn(GetPortsImapIn());
    SetPortsPopOut(GetPortsPopOut());
    SetPortsDns(GetPortsDns());
    SetDnsServer(GetDnsServer());
    SetBackupDnsServer(GetBackupDnsServer());
    SetPortsQNconfig(GetPortsQNconfig());
    SetWebServerPort(GetWebServerPort());
    SetDequeuePort(GetDequeuePort());
    SetTimeoutsConnect(GetTimeoutsConnect());
    SetTimeoutsProtocol(GetTimeoutsProtocol());
    SetMaximizeConnection(GetMaximizeConnection());
    SetTimeoutsTcp(GetTimeoutsTcp());
    SetTimeoutsIMAP(GetTimeoutsIMAP());
    SetTimeoutsFilterProcess(GetTimeoutsFilterProcess());
    SetMaxInboundSmtp(GetMaxInboundSmtp());
    SetMaxOutboundSmtp(GetMaxOutboundSmtp());
    SetMaxInboundPop(GetMaxInboundPop());
    SetMaxOutboundPop(GetMaxOutboundPop());
    SetMaxSentPerThread(GetMaxSentPerThread());
    SetCharSet(GetCharSet());
    SetBulkMailHeader(GetBulkMailHeader());
    SetPOPLogonDelimiter(GetPOPLogonDelimiter());
    SetLowDiskThreshold(GetLowDiskThreshold());
    SetAutoShutdownThreshold(GetAutoShutdownThreshold());
    SetSendWarningTo(GetSendWarningTo());
    SetSweepboxSkipCount(GetSweepboxSkipCount());
    SetRoundfetchFrequency(GetRoundfetchFrequency());
    SetTimeoutsDns(GetTimeoutsDns());
    SetTimeoutsARecord(GetTimeoutsARecord());
    SetLogonType(GetLogonType());
    SetOutboundSocketIP(GetOutboundSocketIP());
    SetAlwaysAllowPOPFromIP(GetAlwaysAllowPOPFromIP());

    SaveParseHeaders(nullptr);
    SaveConfigIP(nullptr);
    SetFilesHostsFile(GetFilesHostsFile());

    Log("[INIT] Ready Using: " + GetIdString());
    Log("[INIT] Constructing Link to Configuration File(s)");
    Log("[INIT] Ready Using: " + mainIni_);
    Log("[INIT] Verifying Required Directories");
    // The directory keys make the same round trip and come before the support files.
    SetRaw(GetRaw());
    SetBadMessages(GetBadMessages());
    SetArchives(GetArchives());
    SetDigestQ(GetDigestQ());
    SetSmtpInbound(GetSmtpInbound());
    SetRemoteQ(GetRemoteQ());
    SetLocalQ(GetLocalQ());
    SetLanDomainQ(GetLanDomainQ());
    SetRetryQ(GetRetryQ());
    SetLogFiles(GetLogFiles());
    SetServerLogName(GetServerLogName());
    SetServerLog(GetServerLog());
    SetBackupDir(GetBackupDir());

    Log("[INIT] Importing Account Template Strings");
    SetRootMailPath(GetRootMailPath());
    SetMailboxName(GetMailboxName());
    SetPopPassword(GetPopPassword());
    SetMaxMessageCount(GetMaxMessageCount());
    SetMaxDiskSpace(GetMaxDiskSpace());
    SetSweepboxMaxUIDLCount(GetSweepboxMaxUIDLCount());

    Log("[INIT] Verifying External Support Files");
    SetFilesBackground(GetFilesBackground());
    SetFilesMailFormatDB(GetFilesMailFormatDB());
    SetFilesSignatureDB(GetFilesSignatureDB());
    SetFilesForwardDB(GetFilesForwardDB());
    SetFilesAutoResponse(GetFilesAutoResponse());
    SetFilesGateways(GetFilesGateways());
    SetFilesDomains(GetFilesDomains());
    SetFilesIPScreen(GetFilesIPScreen());

    // Relative directory keys and support file names resolve against the application directory.
    std::error_code ec;
    // The error_code overload keeps a failed change from throwing out of the constructor. Start-up
    // then goes on in the former directory, and the support files still reach the right place
    // because their paths are built from appDir_.
    std::filesystem::current_path(appDir_, ec);

    if (!plat::FindNoCase(appDir_, kPublicCatalog)) {
        Log("[INIT] Creating Public Catalog: Public.cat");
        plat::AtomicReplace(appDir_ + std::string(kPublicCatalog), "Public\r\n");
        // The hook is optional, so it is tested before the call. It fires only when the catalog
        // was missing, not at each start.
        if (hooks_.catalogsChanged) hooks_.catalogsChanged();
    }
    // Has to run before CommitPending, because it also calls a setter for each support file name
    // and those belong to the same set of pending changes.
    CreateSupportFiles();
    CommitPending();
}

// Each key the editors show is made present with its value or default, so an
// upload carries them; the sections the server filled for the client
// ([Transfer], [RasProfiles]) stay as downloaded.
void Setup::RunWorkCopyStart() {
    // The same lower bounds as in the full start, though the redial attempts are not touched here.
    // The upgrade, the version keys and the ID string are left out too.
    if (GetMinutesActiveInt() <= 0) SetMinutesActive("0");
    if (GetWaitForConnectInt() <= 5) SetWaitForConnect("5");

    // Plays the same part as in RunStartUp: the setters up to CommitPending belong to one set of
    // pending changes.
    pending_ = std::make_unique<Pending>();
    SetDomainName(GetDomainName());
    SetTimerInterval(GetTimerInterval());
    SetPopCheckInterval(GetPopCheckInterval());
    SetMsgCountInterval(GetMsgCountInterval());
    SetMaxMessageHops(GetMaxMessageHops());
    SetSweepboxMaxDedupeDepth(GetSweepboxMaxDedupeDepth());
    SetMaxRouterLines(GetMaxRouterLines());
    SetMaxAccountManagerEntries(GetMaxAccountManagerEntries());
    SetMaxSessionLines(GetMaxSessionLines());
    SetPortsSmtpIn(GetPortsSmtpIn());
    SetPortsSmtpOut(GetPortsSmtpOut());
    SetPortsPopIn(GetPortsPopIn());
    SetPortsImapIn(GetPortsImapIn());
    SetPortsPopOut(GetPortsPopOut());
    SetPortsDns(GetPortsDns());
    SetDnsServer(GetDnsServer());
    SetBackupDnsServer(GetBackupDnsServer());
    SetPortsQNconfig(GetPortsQNconfig());
    SetDequeuePort(GetDequeuePort());
    SetTimeoutsConnect(GetTimeoutsConnect());
    SetTimeoutsProtocol(GetTimeoutsProtocol());
    SetMaximizeConnection(GetMaximizeConnection());
    SetTimeoutsTcp(GetTimeoutsTcp());
    SetTimeoutsIMAP(GetTimeoutsIMAP());
    SetMaxInboundSmtp(GetMaxInboundSmtp());
    SetMaxOutboundSmtp(GetMaxOutboundSmtp());
    SetMaxInboundPop(GetMaxInboundPop());
    SetMaxOutboundPop(GetMaxOutboundPop());
    SetMaxSentPerThread(GetMaxSentPerThread());
    SetCharSet(GetCharSet());
    SetBulkMailHeader(GetBulkMailHeader());
    SetPOPLogonDelimiter(GetPOPLogonDelimiter());
    SetLowDiskThreshold(GetLowDiskThreshold());
    SetAutoShutdownThreshold(GetAutoShutdownThreshold());
    SetSendWarningTo(GetSendWarningTo());
    SetSweepboxSkipCount(GetSweepboxSkipCount());
    SetRoundfetchFrequency(GetRoundfetchFrequency());
    SetTimeoutsDns(GetTimeoutsDns());
    SetTimeoutsARecord(GetTimeoutsARecord());
    SetLogonType(GetLogonType());
    SetOutboundSocketIP(GetOutboundSocketIP());
    SetAlwaysAllowPOPFromIP(GetAlwaysAllowPOPFromIP());

    SaveParseHeaders(nullptr);
    SaveConfigIP(nullptr);

    SetFilesBackground(GetFilesBackground());
    // A value with a directory part stays as it was sent: the client's
    // editors and its upload refuse it with a message, where a default
    // written here would silently take its place.
    auto keepFile = [this](std::string_view key, std::string value, bool (Setup::*set)(std::string_view) const) {
        // Read with an empty default on purpose: the getter's result already has the default
        // filled in and could not show whether the key is absent or holds something unusual.
        std::string raw = Read(Main, "Files", key, "", kSetupFileReadSize);
        // One trailing slash is dropped for the test only, so "domains.dat/" is judged as
        // "domains.dat" and then stored in the form the getter returned.
        if (!raw.empty() && raw.back() == '/') raw.pop_back();
        // A missing key receives the getter's value and a plain name is written back. A value such
        // as "sub/domains.dat" is skipped and so stays in the file unchanged.
        if (raw.empty() || IsPlainFileName(raw)) (this->*set)(value);
    };
    keepFile("MailFormatDB", GetFilesMailFormatDB(), &Setup::SetFilesMailFormatDB);
    keepFile("SignatureDB", GetFilesSignatureDB(), &Setup::SetFilesSignatureDB);
    keepFile("ForwardDB", GetFilesForwardDB(), &Setup::SetFilesForwardDB);
    keepFile("AutoResponse", GetFilesAutoResponse(), &Setup::SetFilesAutoResponse);
    keepFile("Gateways", GetFilesGateways(), &Setup::SetFilesGateways);
    keepFile("Domains", GetFilesDomains(), &Setup::SetFilesDomains);
    keepFile("IPScreen", GetFilesIPScreen(), &Setup::SetFilesIPScreen);
    CommitPending();

    std::error_code ec;
    // Moves to the parent of the work folder, so the process does not stand in a directory that a
    // download replaces. As in the full start, a failure is ignored rather than thrown.
    std::filesystem::current_path(appDir_ + "..", ec);
}

// Works from one table: a row pairs the getter and setter of a file name key with the log line,
// the default text and the permissions. Adding a support file means adding a row. All texts are
// built before the loop, even when no file turns out to be missing.
void Setup::CreateSupportFiles() const {
    struct SupportFile {
        // Pointers to members let one loop serve all the keys. The getter and setter of a row must
        // belong to the same key, as the name read through one is stored through the other.
        std::string (Setup::*get)() const;
        bool (Setup::*set)(std::string_view) const;
        // Has to contain one %s, which receives the full path when the line is logged.
        std::string_view logLine;
        std::string content;
        // Applied when the file is created; the mode of an existing file is not touched.
        unsigned mode;
    };
    // The alias text takes the domain as it is at creation. Since existing files are not
    // rewritten, a later change of domain does not reach these lines.
    const std::string domain = GetDomainName();
    std::string aliases = Texts(9070, 9073);
    // Adds one line per list server name: with domain D the first reads "listserv@D = quillon@D".
    // The bare line ends become CR LF when the file is written.
    for (const char* name : {"listserv@", "listserver@", "list-serv@"}) {
        aliases += std::string(name) + domain + " = quillon@" + domain + "\n";
    }
    // Shared by six rows, one of which adds two header names to it, so a change to these strings
    // shows in all six files. The refusal text below serves two rows in the same way.
    const std::string exceptions = Texts(9120, 9123);
    const std::string refusal = Texts(9140, 9143);
    // clang-format off
    const SupportFile files[] = {
        {&Setup::GetFilesWelcomeFile, &Setup::SetFilesWelcomeFile, "[INIT] Creating Default Welcome File: %s", Texts(9000, 9004), 0644},
        {&Setup::GetFilesUIDLFile, &Setup::SetFilesUIDLFile, "[INIT] Creating Default Sweepbox UIDL File: %s", Texts(9125, 9128), 0644},
        {&Setup::GetFilesAccountInfoFile, &Setup::SetFilesAccountInfoFile, "[INIT] Creating Default Account Information File: %s", Texts(9010, 9023), 0644},
        {&Setup::GetFilesHelpFile, &Setup::SetFilesHelpFile, "[INIT] Creating Default Help File: %s", std::string(kHelpText), 0644},
        {&Setup::GetFilesDeliveryWarn, &Setup::SetFilesDeliveryWarn, "[INIT] Creating Default Delivery Warning Message: %s", Texts(9220, 9223), 0644},
        {&Setup::GetFilesDeliveryError, &Setup::SetFilesDeliveryError, "[INIT] Creating Default Delivery Error Message: %s", Texts(9210, 9213), 0644},
        {&Setup::GetFilesReceiptFile, &Setup::SetFilesReceiptFile, "[INIT] Creating Default Return Receipt File: %s", Texts(9250, 9253), 0644},
        {&Setup::GetFilesNoCommand, &Setup::SetFilesNoCommand, "[INIT] Creating Default No Command File: %s", Texts(9260, 9262), 0644},
        {&Setup::GetFilesNoSuchUser, &Setup::SetFilesNoSuchUser, "[INIT] Creating Default No Such User File: %s", Texts(9265, 9265), 0644},
        {&Setup::GetFilesMimeTypesFile, &Setup::SetFilesMimeTypesFile, "[INIT] Creating Default MIME Type Definition File: %s", Texts(9050, 9051), 0644},
        {&Setup::GetFilesRfc822Template, &Setup::SetFilesRfc822Template, "[INIT] Creating Default RFC822 MBF File: %s", Texts(9060, 9062), 0644},
        {&Setup::GetFilesDigestTemplate, &Setup::SetFilesDigestTemplate, "[INIT] Creating Default DIGEST MBF File: %s", Texts(9065, 9067), 0644},
        {&Setup::GetFilesIpShield, &Setup::SetFilesIpShield, "[INIT] Creating Default IP Shield File: %s", Texts(9110, 9113), 0644},
        {&Setup::GetFilesAlias, &Setup::SetFilesAlias, "[INIT] Creating Default Alias File: %s", aliases, 0644},
        {&Setup::GetFilesTransHeader, &Setup::SetFilesTransHeader, "[INIT] Creating Default Header Translation File: %s", Texts(9080, 9083), 0644},
        {&Setup::GetFilesTransExcept, &Setup::SetFilesTransExcept, "[INIT] Creating Default Translation Exception File: %s", exceptions + "RECEIVED:\nSUBJECT:\n", 0644},
        {&Setup::GetFilesWebAccess, &Setup::SetFilesWebAccess, "[INIT] Creating Default Web Access Database: %s", "[_Default_]\nAccess=" + std::string(kDefaultWebAccess) + "\n", 0644},
        {&Setup::GetFilesRefusalMessage, &Setup::SetFilesRefusalMessage, "[INIT] Creating Default Message Refusal Notification: %s", refusal, 0644},
        {&Setup::GetFilesLocalOnly, &Setup::SetFilesLocalOnly, "[INIT] Creating Default \"Local Only\" Message Refusal Notification: %s", refusal, 0644},
        {&Setup::GetFilesIpCache, &Setup::SetFilesIpCache, "[INIT] Creating Default IP Cache Database: %s", Texts(9170, 9173), 0644},
        {&Setup::GetFilesMxCache, &Setup::SetFilesMxCache, "[INIT] Creating Default MX Cache Database: %s", Texts(9175, 9178), 0644},
        {&Setup::GetFilesNoCache, &Setup::SetFilesNoCache, "[INIT] Creating Default No-Cache Database: %s", Texts(9180, 9183), 0644},
        // Holds remote mailbox passwords once filled in.
        {&Setup::GetFilesRoundfetch, &Setup::SetFilesRoundfetch, "[INIT] Creating Default Roundfetch Database: %s", Texts(9150, 9153), 0600},
        {&Setup::GetFilesPriorityMail, &Setup::SetFilesPriorityMail, "[INIT] Creating Default Priority Mail Database: %s", Texts(9090, 9093) + "X-MSMail-Priority = High\n", 0644},
        {&Setup::GetFilesExceptions, &Setup::SetFilesExceptions, "[INIT] Creating Default Priority Mail Exception Database: %s", Texts(9095, 9098), 0644},
        {&Setup::GetFilesDeleteUnless, &Setup::SetFilesDeleteUnless, "[INIT] Creating Default Delete Exception Database: %s", exceptions, 0644},
        {&Setup::GetFilesForwardUnless, &Setup::SetFilesForwardUnless, "[INIT] Creating Default Forward Exception Database: %s", exceptions, 0644},
        {&Setup::GetFilesDeliverUnless, &Setup::SetFilesDeliverUnless, "[INIT] Creating Default Delivery Exception Database: %s", exceptions, 0644},
        {&Setup::GetFilesMessageID, &Setup::SetFilesMessageID, "[INIT] Creating Default Message-ID List Database: %s", exceptions, 0644},
        {&Setup::GetFilesLanDomain, &Setup::SetFilesLanDomain, "[INIT] Creating Default Dialup Exception Database: %s", exceptions, 0644},
        {&Setup::GetFilesRelay, &Setup::SetFilesRelay, "[INIT] Creating Default Relay Exception Database: %s", Texts(9130, 9133), 0644},
        {&Setup::GetFilesAuth, &Setup::SetFilesAuth, "[INIT] Creating Default List Authentication Database: %s", Texts(9135, 9136), 0644},
        {&Setup::GetFilesSpamBlocker, &Setup::SetFilesSpamBlocker, "[INIT] Creating Default Spam Blocker Database: %s", Texts(9270, 9273), 0644},
        {&Setup::GetFilesSpamExceptions, &Setup::SetFilesSpamExceptions, "[INIT] Creating Default Spam Blocker Exceptions Database: %s", Texts(9275, 9277) + "127.0.0.*\n192.168.*.*\n10.*.*.*\n", 0644},
    };
    // clang-format on
    bool created = false;
    for (const auto& f : files) {
        // The key is written back even when the file exists, so the settings file names each
        // support file and not only those just created.
        const std::string name = (this->*f.get)();
        (this->*f.set)(name);
        const std::string path = appDir_ + name;
        // With an empty name the path would be the application directory itself, so that case is
        // skipped. The lookup ignores case, so a file stored in other letters counts as present
        // and no second one appears beside it.
        if (name.empty() || FileExists(plat::ResolveNoCase(path))) continue;  // never rewritten
        // The argument only refers to the characters of path, so path has to stay alive until
        // FormatText has returned.
        const FormatArg arg = std::string_view(path);
        Log(FormatText(f.logLine, &arg, 1));
        // Each file is synced; the directory once for all of them below.
        created |= plat::AtomicReplace(path, WithCrLf(f.content), false, f.mode);
    }
    // The flag is set once any write succeeds, and a later failure does not clear it. The |= does
    // not short-circuit, so the remaining files are still attempted after the first success. With
    // nothing created, the sync is skipped.
    if (created) plat::SyncDir(appDir_);
}

// Runs at each full start, not just after an update, so a step has to be harmless when repeated:
// most find their old key or section gone, and the two rescaling steps leave a marker. The order
// counts as well: the collection section is renamed, then moved, and only then converted in its
// new file.
void Setup::UpgradeIni() const {
    // 1. The raw directory's old key.
    if (const std::string raw = Read(Main, "Directories", "RawFiles", "", 255); !raw.empty()) {
        // A non-empty old value replaces whatever the new key holds. An empty one is simply
        // deleted below.
        Write(setting::kDirRaw, raw);
    }
    Delete(Main, "Directories", "RawFiles");

    // 2-3. Obsolete sections and keys.
    for (const char* section : {"Pop-Strings", "Smtp-Strings", "Helmsite", "Memory", "General"}) {
        plat::IniDeleteSection(mainIni_, section);
    }
    static constexpr std::pair<std::string_view, std::string_view> kObsolete[] = {
        {"Version", "ServicePack"},        {"Special", "SubDomainsAreLocal"}, {"Special", "AlwaysAllowLocalPOP"},
        {"Ports", "TWAdmin"},              {"Ports", "HTTPAdmin"},            {"Ports", "ETRN"},
        {"Timeouts", "AcctMgr"},           {"Templates", "UseStaticDatabase"}, {"Templates", "PopName"},
        {"QNConfig", "EnableTWAdmin"},     {"QNConfig", "EnableHTTPAdmin"},   {"QNConfig", "FlushCache"},
        {"Roundfetch", "EnableAndUse"},    {"PrePost", "RemoteForceTermination"}, {"Retry", "NotifySender"},
        {"Advanced", "NT3LogonUser"},      {"Advanced", "UseSmartRouting"},
    };
    // Deleting by section and key leaves the other settings of those sections in place, unlike the
    // whole sections removed above.
    for (const auto& [section, key] : kObsolete) Delete(Main, section, key);

    // 4. The collection section's old name.
    if (const auto block = ReadBlock(mainIni_, "POP"); !block.empty()) {
        // The old section goes only after the new one has been written, so a failed write leaves
        // it for the next start to try again.
        if (plat::IniWriteSection(mainIni_, "Sweepbox", block)) {
            plat::IniDeleteSection(mainIni_, "POP");
            // UsePopHost becomes the flag that turns the collection on, and that flag is kept in
            // the main file. It must be taken out now, while the section is still there: the next
            // step moves the rest to the other file. A missing key counts as No.
            Write(Main, setting::kSweepboxUseSweepbox.section, setting::kSweepboxUseSweepbox.key,
                  Read(Main, "Sweepbox", "UsePopHost", "No", 10));
            Delete(Main, "Sweepbox", "UsePopHost");
        }
    }
    // 5. The collection settings live in their own file.
    MoveSection(mainIni_, sweepboxIni_, "Sweepbox");

    // 6. RemoveMail became its inverse, LeaveMail.
    const std::string removeMail = Read(Sweepbox, "Sweepbox", "RemoveMail", "", 256);
    // The meaning is reversed: RemoveMail=Yes becomes LeaveMail=No, and No becomes Yes. A missing
    // value, or one starting with another letter, matches neither test and leaves LeaveMail as it
    // is.
    if (FirstIsY(removeMail)) Write(setting::kSweepboxLeaveMail, "No");
    if (FirstIsN(removeMail)) Write(setting::kSweepboxLeaveMail, "Yes");
    Delete(Sweepbox, "Sweepbox", "RemoveMail");
    Delete(Sweepbox, "Sweepbox", "UseLastCommand");

    // 7. The collection's size limit was kept in bytes; rescale it once.
    if (Read(Sweepbox, "Sweepbox", "Adjusted", "", 256).empty()) {
        std::int32_t n = DecimalToInt(Read(setting::kSweepboxMaxMessageSize, 260));
        // A negative or zero limit is stored as 0; the log limit in step 18 treats the same case
        // differently.
        if (n <= 0) n = 0;
        // Whole division by 1000: 250000 becomes 250, and 250999 does too. Exactly 1000 is kept as
        // it stands and not turned into 1.
        Write(setting::kSweepboxMaxMessageSize, n == 1000 ? "1000" : std::to_string(n / 1000));
        // The marker keeps the next start from dividing again, which would turn an already
        // converted 250 into 0.
        Write(Sweepbox, "Sweepbox", "Adjusted", "Yes");
    }

    // 8. The collection's lists moved with it.
    MoveSection(mainIni_, sweepboxIni_, "ParseHeaders");
    MoveSection(mainIni_, sweepboxIni_, "MailRouting");

    // 9. Account template keys with new names.
    static constexpr std::pair<std::string_view, std::string_view> kRenamed[] = {
        {"PopAccess", "AllowAccess"},
        {"RemoteControl", "AllowChangeViaEmail"},
        {"HideAccount", "HideFromEveryone"},
        {"UseQuotas", "ApplyQuotas"},
    };
    for (const auto& [oldKey, newKey] : kRenamed) {
        // The new key is written only when the old one had a value, so a current setting survives
        // a missing or empty old key. The old key is deleted in both cases.
        if (const std::string v = Read(Main, "Templates", oldKey, "", 20); !v.empty()) {
            Write(Main, "Templates", newKey, v);
        }
        Delete(Main, "Templates", oldKey);
    }

    // 10. Old window placement.
    plat::IniDeleteSection(mainIni_, "ScreenPos");
    Delete(Main, "Special", "StartMaximized");
    Delete(Main, "Special", "RightSideToolWindow");

    // 11. From 2.8: small font off, and the web mail server's port follows its new directory.
    if (const std::string version = Read(setting::kVersionVersion, "", 20);
        version.size() >= 3 && EqualsNoCase(std::string_view(version).substr(0, 3), "2.8")) {
        // Reached when the stored version begins with "2.8", so "2.8" and "2.80" match while a
        // missing version does not. It works only because RunStartUp stores the current version
        // after the upgrade.
        SetYesNo(setting::kSpecialUseSmallFont, false);
        // Reads the port from the old directory's file, with 3000 when it has none, and the next
        // line stores it in the file of the new directory.
        const std::string port = plat::IniGetString(appDir_ + "../TW/Tidewell.ini", "WebServer", "Port", "3000", 20);
        WriteAt(appDir_ + "../TWStandard/Tidewell.ini", "WebServer", "Port", port);
    }

    // 12. More obsolete keys.
    plat::IniDeleteSection(mainIni_, "IPScreen");
    Delete(Main, "Files", "GlobalKill");
    for (const char* key :
         {"ConvertOutboundDomain", "OutboundDomain", "OutboundDomainName", "POPLogonDelimiterChar"}) {
        Delete(Main, "Special", key);
    }
    Delete(Main, "TWServer", "UseTWPro");

    // 13. The web mail server's settings file moved.
    if (const std::string ini = Read(Main, "TWServer", "TidewellIniPath", "", 256);
        ContainsNoCase(ini, "..\\TW\\") || ContainsNoCase(ini, "../TW/")) {
        // The test wants a slash directly after TW, in either style. The path written here has
        // "TWStandard" at that place, so it no longer matches and the step does not repeat.
        Write(Main, "TWServer", "TidewellIniPath", "../TWStandard/Tidewell.ini");
    }

    // 14.
    Delete(Main, "Directories", "RootFilePath");
    Delete(Main, "Templates", "RootFiles");
    Delete(Main, "Files", "DomainMappings");
    plat::IniDeleteSection(mainIni_, "EveryoneGroup");

    // 15. Each gateway domain becomes a section of its own, in one rewrite
    // (every name is converted: none is dropped with the old section).
    const std::string gateways = plat::ResolveNoCase(appDir_ + GetFilesGateways());
    // Only the key names are taken. Without a [Gateways] section the list is empty and the file is
    // not rewritten.
    if (const auto names = plat::IniKeyNames(gateways, "Gateways"); !names.empty()) {
        plat::IniBatch batch(gateways);
        // A key D under [Gateways] becomes a section [D] holding Present=Yes. Adding the sections
        // and deleting the old one share a single commit, so there is no moment on disk at which
        // the old list is gone and the new sections are not yet there.
        for (const auto& name : names) batch.Set(name, "Present", "Yes");
        batch.DeleteSection("Gateways");
        batch.Commit();
    }

    // 16.
    Delete(Main, "Version", "Release");
    Delete(Main, "Version", "Build");

    // 17. The QN extension in an existing MIME table (a missing table is
    // created whole with the support files).
    const std::string mime = plat::ResolveNoCase(appDir_ + GetFilesMimeTypesFile());
    // An entry already present is kept, whatever its value.
    if (FileExists(mime) && plat::IniGetString(mime, "MimeTypes", "QN", "", 256).empty()) {
        WriteAt(mime, "MimeTypes", "QN", "message/rfc822, Don't Encode");
    }

    // 18. The log size limit was kept in bytes; rescale it once.
    if (Read(Main, "Logs", "Adjusted", "", 256).empty()) {
        std::int32_t n = DecimalToInt(Read(setting::kServerLog, 260));
        // Here a missing or non-positive limit becomes 1000, which the next line keeps undivided.
        // A stored 5000000 becomes 5000.
        if (n <= 0) n = 1000;
        Write(setting::kServerLog, n == 1000 ? "1000" : std::to_string(n / 1000));
        // Works like the collection's marker, but sits in the main file under Logs, so the two
        // conversions are tracked separately.
        Write(Main, "Logs", "Adjusted", "Yes");
    }

    // 19.
    if (FirstIsY(Read(Main, "Special", "FixMicrosoftBug", "", 256))) SetYesNo(setting::kSpecialFixMSIEBug, true);
    Delete(Main, "Special", "FixMicrosoftBug");

    // 20.
    if (EqualsNoCase(Read(setting::kFilesAuth, "", 256), "authlist.dat")) Write(setting::kFilesAuth, "authlst.dat");
}

// Rewrites the yes/no settings in one spelling. GetYesNo decides what the stored text means, and
// the result is stored as exactly "Yes" or "No", so the setting keeps its meaning while its text
// becomes uniform.
void Setup::NormalizeYesNoKeys() const {
    // One rewrite per file: the flags are independent of each other.
    plat::IniBatch mainBatch(mainIni_);
    plat::IniBatch sweepBatch(sweepboxIni_);
    // One flag per file, so a file whose values are already uniform is not rewritten at all.
    bool mainChanged = false;
    bool sweepChanged = false;
    auto normalize = [&](const SettingKey& k) {
        const std::string_view canonical = GetYesNo(k) ? "Yes" : "No";
        const auto current = plat::IniFind(PathOf(k.file), k.section, k.key);
        // The comparison is exact, so a value that means yes but is spelled "yes" is still
        // rewritten. An absent key is written too, with the answer GetYesNo gives for it.
        if (current && *current == canonical) return;
        (k.file == IniFile::Sweepbox ? sweepBatch : mainBatch).Set(k.section, k.key, canonical);
        (k.file == IniFile::Sweepbox ? sweepChanged : mainChanged) = true;
    };
// QN_FLAG_KEYS expands this macro once per flag in its list. Only Name and Norm are used here, and
// a flag whose Norm is false is left as it was typed.
#define QN_NORMALIZE(Name, F, S, K, Def, Norm) \
    if (Norm) normalize(setting::k##Name);
    QN_FLAG_KEYS(QN_NORMALIZE)
#undef QN_NORMALIZE
    if (mainChanged) mainBatch.Commit();
    if (sweepChanged) sweepBatch.Commit();
}

// Tells whether the settings suffice to run: the required values, a real domain, a way to resolve
// names, and a gateway if mail is spooled. It only reads and does not say which condition failed.
bool Setup::IsConfigComplete() const {
    using Getter = std::string (Setup::*)() const;
    // The test is on what the getters return, so a value they fill in by default counts as
    // present. That is why the domain needs the separate placeholder check below.
    static constexpr Getter kRequired[] = {
        &Setup::GetVersionVersion, &Setup::GetIdString,   &Setup::GetLogFiles, &Setup::GetRootMailPath,
        &Setup::GetRaw,            &Setup::GetBadMessages, &Setup::GetSmtpInbound, &Setup::GetRemoteQ,
        &Setup::GetLocalQ,         &Setup::GetDomainName,
    };
    for (Getter get : kRequired) {
        if ((this->*get)().empty()) return false;
    }
    // The placeholder only stands in for a domain nobody has named yet.
    if (GetDomainName() == kPlaceholderDomain) return false;
    // An empty DNS server is accepted only when the internal one is switched on.
    if (GetDnsServer().empty() && !GetYesNo(setting::kDomainUseInternalDnsServer)) return false;
    const bool spools = GetYesNo(setting::kDomainSpoolAllMail) || GetYesNo(setting::kDomainSpoolUndeliverableMail);
    // The gateway name matters only when one of the two spooling flags is on; with both off the
    // configuration is complete without it.
    return !spools || !GetGatewayName().empty();
}

}  // namespace qn
