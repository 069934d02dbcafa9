/*
 * Builds a plain-text report of the mail server's configuration by reading ini and data files and
 * appending to one string. BuildConfigReport creates a Report and runs a fixed table of section
 * functions over it, so the order of that table is the order of the text. Sections look values up
 * through Get, Text and YN, or copy lines from files named in the "Files" ini section, and several
 * stop early when their main switch is off. A missing value or an unreadable file leaves a gap in
 * the text instead of ending the run.
 */
#include "admintools/qnstats_core/config_report.h"

#include <cstring>
#include <fstream>

#include "admintools/qnstats_core/qnstats_app.h"
#include "admintools/qnstats_core/qnstats_text.h"
#include "foundation/setup_keys.h"
#include "platform/files.h"
#include "platform/ini.h"

namespace qn::stats {

namespace {

// Passed as the length limit to the string lookups here, both from the ini files and from the
// responder and schedule files.
constexpr std::size_t kValueMax = 255;
// Numbered lists are probed from index 0 up to 499; an entry numbered 500 or higher does not
// appear in the report.
constexpr int kListedMax = 500;

// Shared state for the section functions: where to read from and the text built so far. Its
// members are public because the sections are free functions that also use p_, schedule_ and out
// directly.
class Report {
public:
    // The schedule path is worked out once, here. It is a plain concatenation, so appDir has to
    // end with its separator already; FilePath relies on the same thing.
    explicit Report(const StatsPaths& p) : p_(p), schedule_(plat::ResolveNoCase(p.appDir + "SCHEDULE.DAT")) {}

    // Lookup by literal section and key, for values that have no SettingKey constant. The main ini
    // is the default; the last argument selects the Sweepbox ini.
    std::string Get(const char* section, const char* key, bool sweepbox = false) const {
        return plat::IniGetString(sweepbox ? p_.sweepboxIni : p_.mainIni, section, key, "", kValueMax);
    }
    // The common row layout, three spaces of indent and " :  " before the value: label "DNS UDP
    // Port" with value "53" gives "   DNS UDP Port :  53". An empty value still prints the label,
    // so a missing setting stays visible.
    void Row(const char* label, const std::string& value) { out += std::string("   ") + label + " :  " + value + "\r\n"; }
    void Text(const char* label, const char* section, const char* key, bool sweepbox = false) {
        Row(label, Get(section, key, sweepbox));
    }
    // Prints the row and also returns the answer, so a caller can use one call both to show a
    // switch and to decide whether its dependent rows follow. The stored text itself is not shown:
    // whatever IsYesText rejects reads as No.
    bool YN(const char* label, const char* section, const char* key, bool sweepbox = false) {
        const bool yes = IsYesText(Get(section, key, sweepbox));
        Row(label, yes ? "Yes" : "No");
        return yes;
    }
    // A row of the settings tables, as stored ("" when missing), from its own file.
    std::string Get(const SettingKey& k) const {
        return plat::IniGetString(k.file == IniFile::Sweepbox ? p_.sweepboxIni : p_.mainIni, k.section, k.key, "",
                                  kValueMax);
    }
    void Text(const char* label, const SettingKey& k) { Row(label, Get(k)); }
    // Same contract as the overload above, but the key itself says which ini file holds it, so
    // callers need not know.
    bool YN(const char* label, const SettingKey& k) {
        const bool yes = IsYesText(Get(k));
        Row(label, yes ? "Yes" : "No");
        return yes;
    }
    void SentenceOf(const char* format, const SettingKey& k) { Sentence(format, Get(k)); }
    // Takes no key on purpose: the secret is never looked up, so it cannot reach the output. Use
    // this and not Text for any password row.
    void Masked(const char* label) { Row(label, kNotDisplayed); }
    // Appends the text untouched. There is no %s handling here, and the caller supplies indent and
    // line ending.
    void Fixed(const char* text) { out += text; }
    // A sentence with the value in place of its %s.
    void Sentence(const char* format, const std::string& value) {
        std::string f(format);
        auto at = f.find("%s");
        // Without this test a format lacking %s would pass npos to replace, which throws
        // out_of_range; such a format is appended as it is.
        out += at == std::string::npos ? f : f.replace(at, 2, value);
    }
    void SentenceOf(const char* format, const char* section, const char* key, bool sweepbox = false) {
        Sentence(format, Get(section, key, sweepbox));
    }
    // Turns an entry of the "Files" section into a path. A leading slash marks it as absolute;
    // anything else is taken relative to appDir. An empty result means the entry is not set, and
    // callers must test for that before opening.
    std::string FilePath(const char* filesKey) const {
        std::string v = Get("Files", filesKey);
        if (v.empty()) return {};
        return plat::ResolveNoCase(v[0] == '/' ? v : p_.appDir + v);
    }
    // The data file's lines, those not empty and not comments, indented.
    bool FileList(const char* filesKey, int indent, bool dropPercent = false) {
        const std::string path = FilePath(filesKey);
        if (path.empty()) return false;
        // Binary mode keeps carriage returns in the data on every platform, so the code below
        // strips them itself.
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        std::string line;
        while (std::getline(in, line)) {
            StripLineEnd(line);
            // A carriage return left here would be doubled by the "\r\n" added on output, and a
            // line holding nothing else would pass the empty test below.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Only the first character is tested, so a comment mark after leading blanks does not
            // count and the line is listed.
            if (line.empty() || line[0] == '#' || line[0] == ';') continue;
            // Runs after the comment test and removes a single leading percent sign: "%lan" is
            // listed as "lan", and "%%lan" as "%lan".
            if (dropPercent && line[0] == '%') line.erase(0, 1);
            out += std::string(static_cast<std::size_t>(indent), ' ') + line + "\r\n";
        }
        return true;
    }
    // Lists values stored under keys made of a prefix and a number, such as Hdr0, Hdr1 and so on.
    // Indexes are printed in rising order without their numbers.
    void Numbered(const std::string& file, const char* section, const char* prefix, int indent) {
        // The loop does not stop at the first missing index, because deleted entries can leave
        // holes: with Ip0 and Ip7 set, both are listed. The price is a fixed 500 lookups per list.
        for (int i = 0; i < kListedMax; ++i) {
            std::string v = plat::IniGetString(file, section, prefix + std::to_string(i), "", kValueMax);
            if (!v.empty()) out += std::string(static_cast<std::size_t>(indent), ' ') + v + "\r\n";
        }
    }
    // Two line breaks separate the heading from the section before, and the underline has one dash
    // per byte of the title: "Timers" gets six.
    void Heading(const char* h) {
        out += std::string("\r\n\r\n") + h + "\r\n" + std::string(std::strlen(h), '-') + "\r\n";
    }

    // A reference, not a copy, so the paths object must outlive the Report. BuildConfigReport
    // meets this by keeping its Report local to the call.
    const StatsPaths& p_;
    // Read by the Scheduler section, which takes its settings from this file and not from the ini
    // files.
    std::string schedule_;
    // The report so far. Sections only append, so a row's place follows from when it was written.
    std::string out;
};

// Two levels of switches apply here. Without retry the whole retry block is left out, and the
// final exception row appears only if the postmaster is to be informed.
void Domain(Report& r) {
    r.Fixed("Domain Settings\r\n");
    r.Text("Domain Name", setting::kDomainName);
    r.Text("SMTP Helo Domain", setting::kHeloDomainName);
    r.Text("Domain IP", setting::kDomainIp);
    r.YN("Bind To This IP", setting::kDomainBindToIp);
    r.Fixed("\r\nMessage Delivery\r\n");
    r.Text("Gateway Host", setting::kGatewayName);
    r.YN("Send Every Outbound Email Message To The Gateway Host", setting::kDomainSpoolAllMail);
    r.YN("Send Undeliverable Outbound Mail To The Gateway Host", setting::kDomainSpoolUndeliverableMail);
    // The row is printed either way; with No the function ends here, since the rows below describe
    // how retries are done.
    if (!r.YN("Retry Undeliverable Mail Later", setting::kDomainRequeueUndeliverables)) return;
    r.Fixed("\r\nRetry Configuration\r\n");
    r.SentenceOf("   Keep Message In The Primary Queue For At Least  %s  Minutes\r\n", setting::kMinutesToQueue);
    r.SentenceOf("   Retry Sending Undeliverable Mail Once Every  %s  Minutes\r\n", setting::kRetryInterval);
    r.YN("Inform The Sender When Messages Is Placed In Retry Queue", setting::kRetryNotifyWhenQueued);
    r.YN("Inform The Sender When Subsequent Delivery Attempts Fail", setting::kRetryNotifyOnFailure);
    r.SentenceOf("   If A Message Is Still Undeliverable After  %s  Days Then:\r\n", setting::kDaysToRetry);
    r.Text("Place The Undeliverable Message In The Bad Message Queue", setting::kRetryBadMsgDir);
    r.YN("Inform The Sender That The Message Could Not Be Delivered", setting::kRetryInformSender);
    if (r.YN("Inform The Postmaster That The Message Could Not Be Delivered", setting::kRetryInformPostmaster))
        r.YN("...Unless It's An Quillon Auto-Generated Message", setting::kRetryUnlessFromQuillon);
}

// Both queues share the same set of keys with a different prefix, so the loop builds names such as
// LocalWait and RemoteWait. Changing the strings in the loop list therefore changes which keys are
// read.
void Prepost(Report& r) {
    for (const char* side : {"Local", "Remote"}) {
        const std::string s(side);
        r.Fixed(s == "Local" ? "Local Queue Pre-Processing\r\n" : "\r\nRemote Queue Pre-Processing\r\n");
        // The temporary key string lives until the end of the full expression, so the pointer from
        // c_str() is valid for the whole lookup.
        r.Sentence(s == "Local" ? "   Just Before Processing The Local Mail Queue, Run This Program: %s\r\n"
                                : "   Just Before Processing The Remote Mail Queue, Run This Program: %s\r\n",
                   r.Get("Prepost", (s + "Process").c_str()));
        r.Sentence("   The Server Should Suspend All Operations For %s Seconds\r\n", r.Get("Prepost", (s + "Wait").c_str()));
        r.YN("Don't Execute When Mail Queue Is Empty", "Prepost", (s + "DontExecute").c_str());
        r.YN("Force Process To Terminate", "Prepost", (s + "ForceTerminate").c_str());
    }
}

// With signalling off, the section consists of the one switch row.
void Dequeue(Report& r) {
    if (!r.YN("Signal ISP To Dequeue Waiting Mail", setting::kDequeueEnableDequeue)) return;
    r.Text("Send Signal To This Host", setting::kDequeueHost);
    r.Text("Using This TCP Port", setting::kDequeuePort);
    r.Text("Send This String To Host", setting::kDequeueString);
    // Written as a Sentence because this line has a single space after the colon, where Row would
    // put two.
    r.Sentence("   Send SMTP \"HELO\" Before Transmitting String To Host : %s\r\n",
               IsYesText(r.Get(setting::kDequeueDequeueAfterHelo)) ? "Yes" : "No");
    r.YN("Hide Dequeue Session Windows While They Are In Progress", setting::kSpecialHideDequeueSessions);
}

// Paths are printed as stored; nothing here resolves them or checks that the directories exist.
void Directories(Report& r) {
    r.Text("RAW v3.1 Formatted Mail Is Picked Up From This Directory", setting::kDirRaw);
    r.Text("Bad Messages (Parsing Errors, Unknown Users, etc.) Are Placed Here", setting::kDirBadMessages);
    r.Text("While Collecting Inbound Mail, Work File Should Be Stored Here", setting::kDirSmtpInbound);
    r.Text("RFC-822 Compliant Remote Message Queue (Non-Local Mail Only)", setting::kDirRemoteQ);
    r.Text("RFC-822 Compliant Local Message Queue (Local Mail Only)", setting::kDirLocalQ);
    r.Text("Mailing List Digests Are Stored Here While Waiting To Be Queued", setting::kDirDigestQ);
    r.Text("Mailing List Digests Are Archived Here", setting::kDirArchives);
    r.Text("Log Transcript Files Are Stored Here", setting::kDirLogFiles);
}

// The recipient and the options appear only while archiving is on, even if they are still stored
// in the ini file.
void Archival(Report& r) {
    if (!r.YN("Archive A Copy Of All Inbound/Outbound Mail", setting::kSpecialKeepArchiveCopy)) return;
    r.Text("Send A Copy Of Every Inbound/Outbound Email To These Addresses", setting::kArchiveRecipient);
    r.YN("Include Quillon Mailing List Messages In The Archive Also", setting::kSpecialArchiveListMail);
    r.YN("Include Roundfetch Collected Mail In The Archive Also", setting::kSpecialArchiveRoundfetchMail);
    r.YN("Label Archive Messages With \"(Archive Copy)\" In Message Subject", setting::kSpecialLabelArchiveCopy);
}

void Ports(Report& r) {
    r.Fixed("SMTP Server Port Settings\r\n");
    r.Text("Listen For Inbound SMTP Events On This TCP Port", setting::kPortsSmtpIn);
    r.Text("Create Outbound SMTP Events Using This TCP Port", setting::kPortsSmtpOut);
    r.Fixed("\r\nPOP3 Server Port Settings\r\n");
    r.Text("Listen For Inbound POP3 Events On This TCP Port", setting::kPortsPopIn);
    r.Text("Create Outbound POP3 Events Using This TCP Port", setting::kPortsPopOut);
    r.Fixed("\r\nDNS Server Settings\r\n");
    r.Text("Primary DNS Server IP", setting::kDnsServer);
    r.Text("Backup DNS Server IP", setting::kBackupDnsServer);
    r.Text("DNS UDP Port", setting::kPortsDns);
    r.YN("Process MX Records", setting::kDomainUseMXRecords);
    r.YN("Send Message To Next MX When An SMTP Error Occurs", setting::kDomainNextMXOnError);
    r.YN("Immediately Return Mail When DNS Says Domain Does Not Exist", setting::kDomainImmediateReturn);
    r.Text("HOSTS File", setting::kFilesHostsFile);
}

// Values are inserted as stored text with no conversion or range check. The units are part of the
// sentences, so a change of a setting's unit must be made here too.
void Timers(Report& r) {
    r.Fixed("Event Timers\r\n");
    r.SentenceOf("   Wait  %s  Seconds For Sockets To Connect Before Giving Up\r\n", setting::kTimeoutsConnect);
    r.SentenceOf("   Wait  %s  Seconds For Protocol Dialog To Start Before Giving Up\r\n", setting::kTimeoutsProtocol);
    r.SentenceOf("   Wait  %s  Seconds For MX DNS Server Responses\r\n", setting::kTimeoutsDns);
    r.SentenceOf("   Wait  %s  Seconds For A-Record DNS Server Responses\r\n", setting::kTimeoutsARecord);
    r.SentenceOf("   Mail Sessions Timeout After  %s  Inactive Minutes\r\n", setting::kTimeoutsTcp);
    r.Fixed("\r\nLoops Detection and Control\r\n");
    r.Text("Maximum Message Hop Count", setting::kMaxMessageHops);
    r.Fixed("\r\nLatency\r\n");
    r.SentenceOf("   POP And SMTP Protocol Command Latency :  %s Milliseconds\r\n", setting::kTimeoutsLatency);
}

void Threading(Report& r) {
    r.Fixed("SMTP\r\n");
    r.Text("Maximum Concurrent SMTP Outbound Session Threads", setting::kMaxOutboundSmtp);
    r.Text("Maximum SMTP Oubound Messages Spooled Per Thread", setting::kMaxSentPerThread);
    r.Text("Maximum Concurrent SMTP Inbound Session Threads", setting::kMaxInboundSmtp);
    r.YN("Enable SMTP Expansion Threading", setting::kAdvancedSmtpThreading);
    r.YN("Use Re-entrant SMTP", setting::kAdvancedReentrantSmtp);
    r.Fixed("\r\nPOP3\r\n");
    r.Text("Maximum Concurrent POP3 Outbound Session Threads", setting::kMaxOutboundPop);
    r.Text("Maximum Concurrent POP3 Inbound Session Threads", setting::kMaxInboundPop);
    r.YN("Enable POP3 Expansion Threading", setting::kAdvancedPopThreading);
}

// The three delivery choices are shown independently, and more than one may read Yes. The host,
// address and port belong to the advanced switch and are dropped when it is off.
void Unknown(Report& r) {
    r.Fixed("What To Do With Mail For Unknown Local Users\r\n");
    r.YN("Route Messages Back To Sender", setting::kDomainRouteBack);
    r.YN("Send Message To The \"PostMaster\" User", setting::kDomainSendToPostmaster);
    r.YN("Place Message In Bad Message Directory", setting::kDomainSendToBad);
    r.Fixed("\r\nAdvanced Options\r\n");
    if (!r.YN("Enable Advanced Options", setting::kDomainUuEnableAdvanced)) return;
    r.Text("Send The Message To This Host", setting::kUuHost);
    r.Text("Use This Address In SMTP Envelope", setting::kUuAddress);
    r.Text("Use This TCP Port", setting::kUuPort);
}

// The alias lines come first with no caption of their own, so if the file cannot be read the
// section starts directly with the Advanced part.
void DomainAliases(Report& r) {
    r.FileList("DomainMappings", 3);
    r.Fixed("\r\nAdvanced\r\n");
    r.YN("Activate Outbound Domain Conversion", "Special", "ConvertOutboundDomain");
    r.Text("Outbound Domain Name", "Special", "OutboundDomain");
}

void RemoteConfig(Report& r) {
    if (!r.YN("Enable Remote Configuration Engine", setting::kQNconfigEnableQNconfig)) return;
    r.Text("Monitor This TCP Port For Remote Configuration Connections", setting::kPortsQNconfig);
    // Names and passwords are fixed text here and are not looked up at all; the last line is the
    // caption for the address list that follows.
    r.Fixed("   Administrator Name :  <not displayed>\r\n   Administrator Password :  <not displayed>\r\n"
            "   Supervisor Name :  <not displayed>\r\n   Supervisor Password :  <not displayed>\r\n"
            "   Allow Connections From These IP's :  \r\n");
    r.Numbered(r.p_.mainIni, "ConfigIP", "Ip", 3);
}

// Reads a settings-and-lines file: ";key=value" lines give settings, other
// lines are reported indented 3.
template <typename Setting>
bool SettingsFile(Report& r, const char* filesKey, Setting setting) {
    const std::string path = r.FilePath(filesKey);
    if (path.empty()) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        StripLineEnd(line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == ';') {
            line.erase(0, 1);
            // The first '=' divides the line, so a value may itself contain '='. For
            // ";InformSender = Yes" the callback gets "InformSender" and "Yes" once both sides are
            // trimmed.
            auto eq = line.find('=');
            // With no '=' the whole line becomes the key and the value is empty. That case needs
            // its own branch because npos + 1 wraps to 0, and substr would then return the full
            // line as the value.
            std::string k = line.substr(0, eq), v = eq == std::string::npos ? "" : line.substr(eq + 1);
            TrimSpace(k);
            TrimSpace(v);
            setting(k, v);
            continue;
        }
        r.out += "   " + line + "\r\n";
    }
    return true;
}

void Suppression(Report& r) {
    // Defaults for a file that lacks these lines. If a key occurs twice, the later line wins,
    // because the callback assigns each time.
    bool refuse = false, inform = false;
    const bool read = SettingsFile(r, "GlobalKill", [&](const std::string& k, const std::string& v) {
        if (plat::EqualNoCaseAscii(k, "RefuseToAccept")) refuse = IsYesText(v);
        if (plat::EqualNoCaseAscii(k, "InformSender")) inform = IsYesText(v);
    });
    // An unreadable file leaves the section empty; printing the defaults would present them as
    // settings that were found.
    if (!read) return;
    r.Sentence("\r\n   Refuse To Accept Mail During SMTP Session :  %s\r\n", refuse ? "Yes" : "No");
    r.Sentence("   Inform Sender Of Message Rejection :  %s\r\n", inform ? "Yes" : "No");
}

// Each section of the responder file is one responder: its name goes flush left and its details
// are indented below.
void AutoResponders(Report& r) {
    const std::string file = r.FilePath("AutoResponse");
    if (file.empty()) return;
    // A cap on the total length of the section names, each counted with one extra character: a
    // 9-character name uses 10 of the 16384.
    std::size_t budget = 16384;
    for (const std::string& name : plat::IniSectionNames(file)) {
        // Tested before subtracting, since the unsigned budget would otherwise wrap to a huge
        // number. The first name that does not fit ends the list, even if a shorter one later
        // would fit.
        if (name.size() + 1 > budget) break;
        budget -= name.size() + 1;
        // Comes after the budget is charged, so skipped "-Exclude" sections also use up part of
        // the allowance.
        if (FindNoCase(name, "-Exclude")) continue;
        r.out += name + "\r\n";
        // Reads from the responder file, with the responder's name as the section, which is why
        // Report::Get cannot be used.
        auto get = [&](const char* key) { return plat::IniGetString(file, name, key, "", kValueMax); };
        r.Row("Mail Back This File", get("MailBackFile"));
        r.Row("Run This Process", get("RunProcess"));
        r.Row("Pass Message To Process", IsYesText(get("PassMessage")) ? "Yes" : "No");
        r.Row("Add Respondant To This Mailing List", get("JoinGroup"));
        r.Row("Remove Respondant From This List", get("RemoveFrom"));
    }
}

// Flags are read as integers and any nonzero value counts as on; a missing flag falls back to 0
// and its sentence is left out. The amounts are fetched as text and shown as stored.
void Scheduler(Report& r) {
    auto num = [&](const char* key) { return plat::IniGetInt(r.schedule_, "Settings", key, 0); };
    auto text = [&](const char* key) { return plat::IniGetString(r.schedule_, "Settings", key, "", kValueMax); };
    // When the router is in charge, the scheduler conditions and times are not reported, even if
    // the file still holds them.
    if (num("RouterWnd") != 0) {
        r.Fixed("   Router Determines When To Send & Pickup Mail\r\n");
        return;
    }
    r.Fixed("   Scheduler Determines When To Send & Pickup Mail\r\n");
    if (num("SimpleSchedule") != 0)
        r.Sentence("   Wait  %s  Minutes After The Last Mail Session Starts Before Initiating The Next One\r\n",
                   text("MinutesBetweenSessions"));
    if (num("MoreThan") != 0)
        r.Sentence("   Always Send Mail If There's  %s  Or More Messages Waiting In The Outbound Queue\r\n",
                   text("MessageCount"));
    if (num("OlderThan") != 0)
        r.Sentence("   Always Send Mail If A Waiting Message Is More Than  %s  Minutes Old\r\n", text("MinutesOld"));
    // The times are listed whichever of the conditions above are set.
    r.Numbered(r.schedule_, "Schedule", "Time", 6);
}

// The LAN domain list and its relay switch are at the end of this section, so they are missing
// from the report when the dialup engine is off.
void Ras(Report& r) {
    if (!r.YN("Enable RAS Dialup/Dialdown Engine", setting::kRASConnectFirst)) return;
    r.Fixed("\r\nDialup Settings\r\n");
    r.YN("Dialup Only If Remote Mail Is Waiting In Outbound Queue", setting::kRASDialOnOutbound);
    r.YN("Inform Postmaster When Dialup Attempts Fail", setting::kRASInformPostmaster);
    r.Text("Make This Many Attempts To Establish A Session", setting::kRedialAttempts);
    r.Text("After Dialing, Wait This Many Seconds For A Valid Connection", setting::kWaitForConnect);
    // This and the next condition print a sentence only when the answer is yes; unlike with YN, a
    // No leaves no trace in the report.
    if (IsYesText(r.Get(setting::kRASKeepAlive)))
        r.Fixed("   Once Established, Quillon Will Not Close The RAS Session\r\n");
    if (IsYesText(r.Get(setting::kRASTimedSession)))
        r.SentenceOf("   Keep Sessions Alive For At Least  %s  Minutes\r\n", setting::kMinutesActive);
    r.Fixed("\r\nISP Logon Settings\r\n");
    r.YN("Use Any Currently Active Dialup Session", setting::kRASUseAnyRasSession);
    r.Text("Logon Name", setting::kRASLogonName);
    r.Masked("Logon Password");
    r.Text("Use This Dialup Profile", setting::kHostProfile);
    r.YN("Maximize Use Of This Connection Profile", setting::kRASMaximizeUse);
    r.SentenceOf("   Use Existing Connection Every  %s  Minutes\r\n", setting::kMinutesActive);
    r.Fixed("\r\nPost Connection\r\n");
    r.Text("Once Connected, Run This Process", setting::kRasProcess);
    r.SentenceOf("   Pause Server For  %s  Seconds\r\n", setting::kRasWait);
    r.YN("Force Process To Shutdown After Pause Interval Has Elapsed", setting::kRASForceTerminate);
    r.Fixed("\r\nLAN Domains\r\n   These Domains Are On My Local LAN :\r\n");
    r.FileList("LanDomain", 6);
    r.YN("Relay Mail For These Domains", setting::kLanDomainRelayMail);
}

// The longest section. Its keys carry their own file, but Numbered needs the path spelled out: the
// header list comes from the main ini and the routing rules from the Sweepbox ini.
void Sweepbox(Report& r) {
    if (!r.YN("Enable Sweepbox Mail Collection Engine", setting::kSweepboxUseSweepbox)) return;
    r.Fixed("\r\nAccount - Logon Information\r\n");
    r.Text("POP Server", setting::kSweepboxHostName);
    r.Text("User Name", setting::kSweepboxUserName);
    r.Masked("Password");
    r.Fixed("\r\nAccount - Download Control\r\n");
    // Read separately and not through YN because the line is laid out differently from a Row; the
    // result also decides whether the limit line follows.
    const bool leave = IsYesText(r.Get(setting::kSweepboxLeaveMail));
    r.Sentence("   Leave A Copy Of Message On ISP POP Server : %s\r\n", leave ? "Yes" : "No");
    if (leave)
        r.SentenceOf("   Delete Messages Once  %s  Or More Have Accumulated\r\n", setting::kSweepboxMaxUIDLCount);
    r.SentenceOf("   Don't Download Messages Larger Than  %s  KB\r\n", setting::kSweepboxMaxMessageSize);
    // A limit of 0 drops both large-message rows. atol gives 0 for empty or non-numeric text as
    // well, so those cases are treated alike; "2000" prints the rows.
    if (std::atol(r.Get(setting::kSweepboxMaxMessageSize).c_str()) > 0) {
        r.YN("Delete Large Messages From Sweepbox And Roundfetch Hosts", setting::kSweepboxDeleteLargeMsgs);
        r.YN("Warn Postmaster About Large Sweepbox Messages", setting::kSweepboxWarnLargeMsgs);
    }
    r.Fixed("\r\nParsing\r\n");
    // Has no line ending, because the next call finishes the same line: header "Message-ID" and a
    // yes give "Dedupe Collected Mail Using The  Message-ID  Field :  Yes". Nothing may be
    // appended between the two.
    r.Sentence("   Dedupe Collected Mail Using The  %s", r.Get(setting::kSweepboxDedupeHeader));
    r.Sentence("  Field :  %s\r\n", IsYesText(r.Get(setting::kSweepboxDedupeOnHeader)) ? "Yes" : "No");
    r.YN("Parse \"Received\" Headers For Recipient Information", setting::kSweepboxParseReceivedHeaders);
    r.SentenceOf("   Skip Over The First  %s  \"Received\" Headers\r\n", setting::kSweepboxSkipCount);
    r.YN("Stop Parsing If \"Received\" Yields A Local Address", setting::kSweepboxStopParsing);
    r.YN("Parse \"Subject\" Header For Address Inside \"(\" And \")\" Characters",
         setting::kSweepboxParseSubjectForAddress);
    r.Fixed("   Parse These Headers For Recipient Information:\r\n");
    r.Numbered(r.p_.mainIni, "ParseHeaders", "Hdr", 6);
    r.Fixed("\r\nName Matching\r\n");
    r.YN("Activate Real Name Matching Engine", setting::kSweepboxRealNameMatch);
    if (IsYesText(r.Get(setting::kSweepboxTriggerByAddress)))
        r.Text("Only Apply This Feature If The Address Portion Matches This Value",
               setting::kSweepboxTriggeringAddress);
    r.Fixed("\r\nProcessing - Over-Rides\r\n");
    if (r.YN("Enable Domain Name Replacement Engine", setting::kSweepboxReplaceDomains)) {
        r.Text("Parsed Address Domains Will Be Converted To", setting::kSweepboxReplacementDomain);
        r.YN("Ignore Local Addresses Sent To Undefined Accounts", setting::kSweepboxAutoDeleteUnknown);
    }
    r.Fixed("\r\nProcessing - Address Processing\r\n");
    r.Text("Always Strip The Following Text From All Parsed Addresses", setting::kSweepboxStripThisText);
    r.YN("Strip Text From Left Side Of Address", setting::kSweepboxStripFromLeft);
    r.YN("Strip Text From Right Side Of Address", setting::kSweepboxStripFromRight);
    r.YN("Strip Text From Anywhere In The Address", setting::kSweepboxStripFromMiddle);
    r.Fixed("\r\nRouting Rules\r\n");
    r.Numbered(r.p_.sweepboxIni, "MailRouting", "Rule", 6);
    r.Fixed("\r\nForeign Mail\r\n");
    // Each of the three rules has its own file of exceptions, listed directly under its row and
    // only when that rule is on.
    if (r.YN("Forward Summary Of Non-Local Addresses To Postmaster", setting::kSweepboxForwardRemoteMail))
        r.FileList("ForwardUnless", 6);
    if (r.YN("Deliver Non-Local Mail To All Remote Recipients", setting::kSweepboxDeliverRemoteMail))
        r.FileList("DeliverUnless", 6);
    if (r.YN("Do Not Deliver Mail Addressed To Non-Local Recipients", setting::kSweepboxDeleteRemoteMail))
        r.FileList("DeleteUnless", 6);
    if (IsYesText(r.Get(setting::kSweepboxSaveMessages))) {
        r.Fixed("\r\nSecurity\r\n");
        r.Text("Place An Extra Copy Of All Downloaded Mail Into This Directory", setting::kSweepboxSavePath);
    }
}

// The trusted list holds the exceptions to the refusal, so it is left out when relaying is not
// refused.
void Relay(Report& r) {
    if (!r.YN("This Server Does Not Relay Mail For Foreign Domains", setting::kDomainRefuseToRelayMail)) return;
    r.Fixed("\r\nTrused Domains and IP Addresses\r\n");
    // Lines in this file may begin with a percent sign, which is removed for display.
    r.FileList("Relay", 6, true);
}

void IpScreen(Report& r) {
    // Only "allow", in any letter case, selects the first caption. Any other value, including a
    // missing one, is reported as a list of addresses to prevent.
    r.Fixed(plat::EqualNoCaseAscii(r.Get("IpScreen", "AllowOrPrevent"), "allow")
                ? "Allow The Following IP's To Connect:\r\n"
                : "Prevent The Following IP's From Connecting:\r\n");
    r.FileList("IpScreen", 3);
}

void IpShield(Report& r) {
    r.YN("Insure Sender's Address Is Valid If It Claims To Be From The Primary Domain",
         setting::kSpecialValidateSender);
    const std::string path = r.FilePath("IpShield");
    // The file is opened once just to see whether it can be read, so that the introduction below
    // is not printed with nothing under it. FileList then opens it again.
    if (path.empty() || !std::ifstream(path)) return;
    r.Fixed("   When A Message Claims To Be From One Of The Following Domains, The Address\r\n"
            "      Delivering The Message Must Be Equal To One Of The Specified IP Addresses : \r\n");
    r.FileList("IpShield", 6);
}

void IpCache(Report& r) {
    bool clear = false, autoCache = false;
    long maxEntries = 0;
    // The plain lines of the cache file are printed during this call, so the three settings appear
    // beneath them.
    const bool read = SettingsFile(r, "IpCache", [&](const std::string& k, const std::string& v) {
        if (plat::EqualNoCaseAscii(k, "ClearCache")) clear = IsYesText(v);
        if (plat::EqualNoCaseAscii(k, "AutoCache")) autoCache = IsYesText(v);
        if (plat::EqualNoCaseAscii(k, "MaxEntries")) maxEntries = std::atol(v.c_str());
    });
    if (read) {
        // Shown as the parsed number, not the stored text: "050" appears as 50, and text without
        // leading digits as 0.
        r.Sentence("\r\n   Maximum Cached Entries :  %s\r\n", std::to_string(maxEntries));
        r.Sentence("   Clear Cache At Each Processing Interval :  %s\r\n", clear ? "Yes" : "No");
        r.Sentence("   Automatically Cache Uncached Domains :  %s\r\n", autoCache ? "Yes" : "No");
    }
    // Outside the test above, so the NoCache caption appears even when the cache file could not be
    // read.
    r.Fixed("\r\nNoCache:\r\n");
    r.FileList("NoCache", 3);
}

// The Exceptions caption is printed whether or not its file can be read; the lists themselves
// depend on the engine being on.
void Priority(Report& r) {
    if (!r.YN("Enable Priority Mail Checking Engine", setting::kPriorityMailUsePriorityMail)) return;
    r.Fixed("\r\n");
    r.FileList("PriorityMail", 3);
    r.Fixed("\r\nExceptions:\r\n");
    r.FileList("Exceptions", 3);
}

void LogFile(Report& r) {
    r.YN("Log Each Day In Its Own File", setting::kLogsLogByDay);
    r.YN("Log Each Day By Day Of Week", setting::kLogsDailyLogs);
    // The file name is shown only for a single log.
    if (r.YN("Log Everything Into One File", setting::kLogsSingleLog)) r.Text("File Name", setting::kServerLogName);
    r.Text("Maximum Log File Size", setting::kServerLog);
    r.YN("Log Detailed Mail Sessions", setting::kLogsDetailedLog);
    r.YN("Log Summarized Mail Sessions", setting::kLogsSummarizedLog);
    r.YN("Include Parsing Activities", setting::kLogsIncludeParsing);
    r.YN("Include RAS Transcripts", setting::kLogsIncludeRas);
}

void Service(Report& r) {
    r.YN("Run As A System Service", setting::kServiceRunAsService);
    r.Text("Service Name", setting::kServiceName);
}

void Misc(Report& r) {
    // Label and key pairs from the "Special" section, printed in table order. A new yes/no option
    // there needs just one more entry; the key must match the ini file and the label is free text.
    static const std::pair<const char*, const char*> kSpecial[] = {
        {"Force \"Date\" Header In All Messages", "ForceDate"},
        {"Force \"Reply-To\" Header In All Messages", "ForceReplyTo"},
        {"Force \"Message-ID\" Header In All Messages", "ForceMessageId"},
        {"Start Server In A Maximized State", "StartMaxmized"},
        {"Strip X-Type Headers From Local Messages", "StripXHeaders"},
        {"Fix MS Internet Mail Build 1160+ Bug", "FixMSIEBug"},
        {"Fix MS Outlook Missing \"From\" Field Bug", "FixOutlookBug"},
        {"SMTP Server Honors ESMTP Requests From Clients", "ESmtpAllowed"},
        {"Allow For SUN OS Compatibility", "SunOsCompatible"},
    };
    for (const auto& [label, key] : kSpecial) r.YN(label, "Special", key);
    r.YN("Auto Responders Are Triggered By Local As Well As Remote Mail Traffic", setting::kAutoRespLocalResponse);
    // A second table, separate from the first because the auto-responder row between them comes
    // from a SettingKey and has to keep its place in the report.
    static const std::pair<const char*, const char*> kMore[] = {
        {"Check For And Use Semaphore Files", "UseSemaphores"},
        {"Delete Messages From Account's Mailbox Even When POP Sessions Do Not Complete Properly", "ActivePopDelete"},
        {"Enable Disk Checking For Waiting Message Counts", "EnableDiskCheck"},
        {"Use Small Display Font On Router Window", "UseSmallFont"},
        {"Honor Requests For Userlist Information", "SendUserList"},
        {"This Server Honors \"Return-Receipt-To\" Headers", "HonorConfirm"},
        {"Process/Check For Mail When Server Is First Loaded", "ProcessAtStartup"},
        {"Hide Local IP's When Processing Messages", "MaskIpAddresses"},
        {"Suppress Confirmations When Closing Dialogs", "ExpertMode"},
    };
    for (const auto& [label, key] : kMore) r.YN(label, "Special", key);
    r.YN("Process Local Q After Each Inbound SMTP Session", setting::kAdvancedProcLQAfterSmtp);
    r.SentenceOf("   Don't Accept SMTP Delivered Messages Larger Than :  %s KB\r\n", setting::kMaxSmtpMessageSize);
    // The same setting is also printed in the Sweepbox section, but here it shows even when that
    // engine is off.
    r.SentenceOf("   Maximum Sweepbox/Roundfetch Downloadable Message Size  :  %s KB\r\n",
                 setting::kSweepboxMaxMessageSize);
    r.Text("Create Mail Session Windows", setting::kStartSessions);
    // Everything about warning and shutdown thresholds depends on this switch, so new rows
    // unrelated to disk space must go above this line.
    if (!r.YN("Enable Disk Space Checking Engine", setting::kDiskCheckForLowDisk)) return;
    r.SentenceOf("   Send Warning To  :  %s\r\n", setting::kSendWarningTo);
    r.SentenceOf("      when Space Falls Below  :  %s KB\r\n", setting::kLowDiskThreshold);
    r.YN("Quillon Will Automatically Disable TCP/IP Services", setting::kDiskLowDiskAutoShutdown);
    r.SentenceOf("      if Free Disk Space Falls Below  :  %s KB\r\n", setting::kAutoShutdownThreshold);
}

// Defaults for new accounts, mixing SettingKey constants with literal keys of the "Templates"
// section. The password is masked and never read.
void Template(Report& r) {
    r.Text("Mailbox", setting::kMailboxName);
    r.Text("Mail Directory", setting::kRootMailPath);
    r.Text("File Directory", "Templates", "RootFilePath");
    r.Text("POP Name", "Templates", "PopName");
    r.Masked("POP Password");
    static const std::pair<const char*, const char*> kYes[] = {
        {"Auto Decode", "AutoDecode"}, {"Allow Access", "AllowAccess"},
        {"Allow Change Via Email", "AllowChangeViaEmail"}, {"Keep A Copy Of Forwarded Mail", "KeepForwardedMail"},
        {"Encrypt Stored Mail", "EncryptMail"}, {"Hide Account From EVERYONE List", "HideFromEveryone"},
        {"This Account Can Only Send Local INTRANET Mail", "LocalOnly"},
        {"Account Must Observe Quota Settings", "ApplyQuotas"},
    };
    for (const auto& [label, key] : kYes) r.YN(label, "Templates", key);
    r.Text("Max Number Of Messages", setting::kMaxMessageCount);
    r.Text("Max Disk Space", setting::kMaxDiskSpace);
}

// Prints the entries of the "Files" section as stored. They do not go through FilePath, so a
// relative name stays relative and a file that does not exist is listed all the same.
void DataFiles(Report& r) {
    static const std::pair<const char*, const char*> kFiles[] = {
        {"Refusal Message File", "RefusalMessage"}, {"Local Only Message File", "LocalOnly"},
        {"New User Welcome File", "WelcomeFile"}, {"Account Information File", "AccountInfoFile"},
        {"Account Alias File", "Alias"}, {"Help File", "HelpFile"}, {"Return Receipt File", "ReceiptFile"},
        {"MIME Types File", "MimeTypesFile"}, {"Domain Alias File", "DomainMappings"},
        {"IP Screen File", "IpScreen"}, {"IP Shield File", "IpShield"}, {"Global Suppression File", "GlobalKill"},
        {"Mail Format Database", "MailFormatDB"}, {"Signature Database", "SignatureDB"},
        {"Forwarding Database", "ForwardDB"}, {"Auto Response Database", "AutoResponse"},
        {"Gateway Database", "Gateways"}, {"IP Cache Database", "IpCache"}, {"MX Cache Database", "MxCache"},
        {"No Cache Database", "NoCache"}, {"Roundfetch Database", "Roundfetch"},
        {"Priority Mail Database", "PriorityMail"}, {"Exception Database", "Exceptions"},
        {"Delete Unless Database", "DeleteUnless"}, {"Forward Unless Database", "ForwardUnless"},
        {"Deliver Unless Database", "DeliverUnless"}, {"Message ID List Database", "MessageID"},
        {"LAN Domain Database", "LanDomain"}, {"Relay Database", "Relay"},
        {"List Authentification Database", "Auth"},
    };
    for (const auto& [label, key] : kFiles) r.Text(label, "Files", key);
}

}  // namespace

// The sections run one after another within this call, and the callback is made on the same
// thread, so a slow callback delays the report.
std::string BuildConfigReport(const StatsPaths& paths, const std::function<void(int)>& sectionDone) {
    Report r(paths);
    r.out = "                         Quillon Configuration Report\r\n";
    // The array size is kReportSections, so that constant must change together with this list. Too
    // many entries fail to compile, but too few leave null pointers at the end that the loop would
    // use.
    static const std::pair<const char*, void (*)(Report&)> kSections[kReportSections] = {
        {"Domain/Gateway", Domain}, {"Prepost Processing", Prepost}, {"Dequeue", Dequeue},
        {"Directories", Directories}, {"Archival", Archival}, {"Ports & DNS", Ports}, {"Timers", Timers},
        {"Threading", Threading}, {"Unknown Local Mail", Unknown}, {"Domain Aliases", DomainAliases},
        {"Remote Configuration", RemoteConfig}, {"Suppression File", Suppression},
        {"Auto Responders", AutoResponders}, {"Send/Receive Scheduler", Scheduler},
        {"RAS Dialup/Dialdown", Ras}, {"Sweepbox Mail Collection", Sweepbox}, {"Relay Control", Relay},
        {"IP Screening", IpScreen}, {"IP Shielding", IpShield}, {"IP Cache", IpCache},
        {"Priority Mail", Priority}, {"Log File", LogFile}, {"System Service Settings", Service},
        {"Miscellaneous Options", Misc}, {"Account Template", Template}, {"Data Files", DataFiles},
    };
    for (int i = 0; i < kReportSections; ++i) {
        r.Heading(kSections[i].first);
        kSections[i].second(r);
        // Called after the section is written, with a count from 1 to kReportSections, so it can
        // drive a progress display. A section that stopped early still counts. An empty function
        // is allowed and skipped; calling it would throw bad_function_call.
        if (sectionDone) sectionDone(i + 1);
    }
    return r.out;
}

}  // namespace qn::stats
