#include "admintools/qnstats_core/config_report.h"

#include <cstring>
#include <fstream>

#include "admintools/qnstats_core/qnstats_app.h"
#include "admintools/qnstats_core/qnstats_text.h"
#include "platform/files.h"
#include "platform/ini.h"

namespace qn::stats {

namespace {

constexpr std::size_t kValueMax = 255;
constexpr int kListedMax = 500;

class Report {
public:
    explicit Report(const StatsPaths& p) : p_(p), schedule_(plat::ResolveNoCase(p.appDir + "SCHEDULE.DAT")) {}

    std::string Get(const char* section, const char* key, bool sweepbox = false) const {
        return plat::IniGetString(sweepbox ? p_.sweepboxIni : p_.mainIni, section, key, "", kValueMax);
    }
    void Row(const char* label, const std::string& value) { out += std::string("   ") + label + " :  " + value + "\r\n"; }
    void Text(const char* label, const char* section, const char* key, bool sweepbox = false) {
        Row(label, Get(section, key, sweepbox));
    }
    bool YN(const char* label, const char* section, const char* key, bool sweepbox = false) {
        const bool yes = IsYesText(Get(section, key, sweepbox));
        Row(label, yes ? "Yes" : "No");
        return yes;
    }
    void Masked(const char* label) { Row(label, kNotDisplayed); }
    void Fixed(const char* text) { out += text; }
    // A sentence with the value in place of its %s.
    void Sentence(const char* format, const std::string& value) {
        std::string f(format);
        auto at = f.find("%s");
        out += at == std::string::npos ? f : f.replace(at, 2, value);
    }
    void SentenceOf(const char* format, const char* section, const char* key, bool sweepbox = false) {
        Sentence(format, Get(section, key, sweepbox));
    }
    std::string FilePath(const char* filesKey) const {
        std::string v = Get("Files", filesKey);
        if (v.empty()) return {};
        return plat::ResolveNoCase(v[0] == '/' ? v : p_.appDir + v);
    }
    // The data file's lines, those not empty and not comments, indented.
    bool FileList(const char* filesKey, int indent, bool dropPercent = false) {
        const std::string path = FilePath(filesKey);
        if (path.empty()) return false;
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        std::string line;
        while (std::getline(in, line)) {
            StripLineEnd(line);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty() || line[0] == '#' || line[0] == ';') continue;
            if (dropPercent && line[0] == '%') line.erase(0, 1);
            out += std::string(static_cast<std::size_t>(indent), ' ') + line + "\r\n";
        }
        return true;
    }
    void Numbered(const std::string& file, const char* section, const char* prefix, int indent) {
        for (int i = 0; i < kListedMax; ++i) {
            std::string v = plat::IniGetString(file, section, prefix + std::to_string(i), "", kValueMax);
            if (!v.empty()) out += std::string(static_cast<std::size_t>(indent), ' ') + v + "\r\n";
        }
    }
    void Heading(const char* h) {
        out += std::string("\r\n\r\n") + h + "\r\n" + std::string(std::strlen(h), '-') + "\r\n";
    }

    const StatsPaths& p_;
    std::string schedule_;
    std::string out;
};

void Domain(Report& r) {
    r.Fixed("Domain Settings\r\n");
    r.Text("Domain Name", "Domain", "DomainName");
    r.Text("SMTP Helo Domain", "Domain", "HeloDomainName");
    r.Text("Domain IP", "Domain", "DomainIp");
    r.YN("Bind To This IP", "Domain", "BindToIP");
    r.Fixed("\r\nMessage Delivery\r\n");
    r.Text("Gateway Host", "Domain", "GatewayName");
    r.YN("Send Every Outbound Email Message To The Gateway Host", "Domain", "SpoolAllMail");
    r.YN("Send Undeliverable Outbound Mail To The Gateway Host", "Domain", "SpoolUndeliverableMail");
    if (!r.YN("Retry Undeliverable Mail Later", "Domain", "RequeueUndeliverables")) return;
    r.Fixed("\r\nRetry Configuration\r\n");
    r.SentenceOf("   Keep Message In The Primary Queue For At Least  %s  Minutes\r\n", "Retry", "MinutesToQueue");
    r.SentenceOf("   Retry Sending Undeliverable Mail Once Every  %s  Minutes\r\n", "Retry", "RetryInterval");
    r.YN("Inform The Sender When Messages Is Placed In Retry Queue", "Retry", "NotifyWhenQueued");
    r.YN("Inform The Sender When Subsequent Delivery Attempts Fail", "Retry", "NotifyOnFailure");
    r.SentenceOf("   If A Message Is Still Undeliverable After  %s  Days Then:\r\n", "Retry", "DaysToRetry");
    r.Text("Place The Undeliverable Message In The Bad Message Queue", "Retry", "BadMsgDir");
    r.YN("Inform The Sender That The Message Could Not Be Delivered", "Retry", "InformSender");
    if (r.YN("Inform The Postmaster That The Message Could Not Be Delivered", "Retry", "InformPostmaster"))
        r.YN("...Unless It's An Quillon Auto-Generated Message", "Retry", "UnlessFromQuillon");
}

void Prepost(Report& r) {
    for (const char* side : {"Local", "Remote"}) {
        const std::string s(side);
        r.Fixed(s == "Local" ? "Local Queue Pre-Processing\r\n" : "\r\nRemote Queue Pre-Processing\r\n");
        r.Sentence(s == "Local" ? "   Just Before Processing The Local Mail Queue, Run This Program: %s\r\n"
                                : "   Just Before Processing The Remote Mail Queue, Run This Program: %s\r\n",
                   r.Get("Prepost", (s + "Process").c_str()));
        r.Sentence("   The Server Should Suspend All Operations For %s Seconds\r\n", r.Get("Prepost", (s + "Wait").c_str()));
        r.YN("Don't Execute When Mail Queue Is Empty", "Prepost", (s + "DontExecute").c_str());
        r.YN("Force Process To Terminate", "Prepost", (s + "ForceTerminate").c_str());
    }
}

void Dequeue(Report& r) {
    if (!r.YN("Signal ISP To Dequeue Waiting Mail", "Dequeue", "EnableDequeue")) return;
    r.Text("Send Signal To This Host", "Dequeue", "Host");
    r.Text("Using This TCP Port", "Dequeue", "Port");
    r.Text("Send This String To Host", "Dequeue", "DequeueString");
    r.Sentence("   Send SMTP \"HELO\" Before Transmitting String To Host : %s\r\n",
               IsYesText(r.Get("Dequeue", "DequeueAfterHelo")) ? "Yes" : "No");
    r.YN("Hide Dequeue Session Windows While They Are In Progress", "Special", "HideDequeueSessions");
}

void Directories(Report& r) {
    r.Text("RAW v3.1 Formatted Mail Is Picked Up From This Directory", "Directories", "Raw");
    r.Text("Bad Messages (Parsing Errors, Unknown Users, etc.) Are Placed Here", "Directories", "BadMessages");
    r.Text("While Collecting Inbound Mail, Work File Should Be Stored Here", "Directories", "SmtpInbound");
    r.Text("RFC-822 Compliant Remote Message Queue (Non-Local Mail Only)", "Directories", "RemoteQ");
    r.Text("RFC-822 Compliant Local Message Queue (Local Mail Only)", "Directories", "LocalQ");
    r.Text("Mailing List Digests Are Stored Here While Waiting To Be Queued", "Directories", "DigestQ");
    r.Text("Mailing List Digests Are Archived Here", "Directories", "Archives");
    r.Text("Log Transcript Files Are Stored Here", "Directories", "LogFiles");
}

void Archival(Report& r) {
    if (!r.YN("Archive A Copy Of All Inbound/Outbound Mail", "Special", "KeepArchiveCopy")) return;
    r.Text("Send A Copy Of Every Inbound/Outbound Email To These Addresses", "Special", "ArchiveRecipient");
    r.YN("Include Quillon Mailing List Messages In The Archive Also", "Special", "ArchiveListMail");
    r.YN("Include Roundfetch Collected Mail In The Archive Also", "Special", "ArchiveRoundfetchMail");
    r.YN("Label Archive Messages With \"(Archive Copy)\" In Message Subject", "Special", "LabelArchiveCopy");
}

void Ports(Report& r) {
    r.Fixed("SMTP Server Port Settings\r\n");
    r.Text("Listen For Inbound SMTP Events On This TCP Port", "Ports", "SmtpIn");
    r.Text("Create Outbound SMTP Events Using This TCP Port", "Ports", "SmtpOut");
    r.Fixed("\r\nPOP3 Server Port Settings\r\n");
    r.Text("Listen For Inbound POP3 Events On This TCP Port", "Ports", "PopIn");
    r.Text("Create Outbound POP3 Events Using This TCP Port", "Ports", "PopOut");
    r.Fixed("\r\nDNS Server Settings\r\n");
    r.Text("Primary DNS Server IP", "Domain", "DNSServer");
    r.Text("Backup DNS Server IP", "Domain", "BackupDnsServer");
    r.Text("DNS UDP Port", "Ports", "DNS");
    r.YN("Process MX Records", "Domain", "UseMXRecords");
    r.YN("Send Message To Next MX When An SMTP Error Occurs", "Domain", "NextMXOnError");
    r.YN("Immediately Return Mail When DNS Says Domain Does Not Exist", "Domain", "ImmediateReturn");
    r.Text("HOSTS File", "Files", "HostsFile");
}

void Timers(Report& r) {
    r.Fixed("Event Timers\r\n");
    r.SentenceOf("   Wait  %s  Seconds For Sockets To Connect Before Giving Up\r\n", "Timeouts", "Connect");
    r.SentenceOf("   Wait  %s  Seconds For Protocol Dialog To Start Before Giving Up\r\n", "Timeouts", "Protocol");
    r.SentenceOf("   Wait  %s  Seconds For MX DNS Server Responses\r\n", "Timeouts", "Dns");
    r.SentenceOf("   Wait  %s  Seconds For A-Record DNS Server Responses\r\n", "Timeouts", "ARecord");
    r.SentenceOf("   Mail Sessions Timeout After  %s  Inactive Minutes\r\n", "Timeouts", "TCP");
    r.Fixed("\r\nLoops Detection and Control\r\n");
    r.Text("Maximum Message Hop Count", "Domain", "MaxMessageHops");
    r.Fixed("\r\nLatency\r\n");
    r.SentenceOf("   POP And SMTP Protocol Command Latency :  %s Milliseconds\r\n", "Timeouts", "Latency");
}

void Threading(Report& r) {
    r.Fixed("SMTP\r\n");
    r.Text("Maximum Concurrent SMTP Outbound Session Threads", "Sessions", "MaxOutboundSmtp");
    r.Text("Maximum SMTP Oubound Messages Spooled Per Thread", "Sessions", "MaxSentPerThread");
    r.Text("Maximum Concurrent SMTP Inbound Session Threads", "Sessions", "MaxInboundSmtp");
    r.YN("Enable SMTP Expansion Threading", "Advanced", "SmtpThreading");
    r.YN("Use Re-entrant SMTP", "Advanced", "ReentrantSmtp");
    r.Fixed("\r\nPOP3\r\n");
    r.Text("Maximum Concurrent POP3 Outbound Session Threads", "Sessions", "MaxOutboundPop");
    r.Text("Maximum Concurrent POP3 Inbound Session Threads", "Sessions", "MaxInboundPop");
    r.YN("Enable POP3 Expansion Threading", "Advanced", "PopThreading");
}

void Unknown(Report& r) {
    r.Fixed("What To Do With Mail For Unknown Local Users\r\n");
    r.YN("Route Messages Back To Sender", "Domain", "RouteBack");
    r.YN("Send Message To The \"PostMaster\" User", "Domain", "SendToPostmaster");
    r.YN("Place Message In Bad Message Directory", "Domain", "SendToBad");
    r.Fixed("\r\nAdvanced Options\r\n");
    if (!r.YN("Enable Advanced Options", "Domain", "UuEnableAdvanced")) return;
    r.Text("Send The Message To This Host", "Domain", "UuHost");
    r.Text("Use This Address In SMTP Envelope", "Domain", "UuAddress");
    r.Text("Use This TCP Port", "Domain", "UuPort");
}

void DomainAliases(Report& r) {
    r.FileList("DomainMappings", 3);
    r.Fixed("\r\nAdvanced\r\n");
    r.YN("Activate Outbound Domain Conversion", "Special", "ConvertOutboundDomain");
    r.Text("Outbound Domain Name", "Special", "OutboundDomain");
}

void RemoteConfig(Report& r) {
    if (!r.YN("Enable Remote Configuration Engine", "QNconfig", "EnableQNconfig")) return;
    r.Text("Monitor This TCP Port For Remote Configuration Connections", "Ports", "QNconfig");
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
            auto eq = line.find('=');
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
    bool refuse = false, inform = false;
    const bool read = SettingsFile(r, "GlobalKill", [&](const std::string& k, const std::string& v) {
        if (plat::EqualNoCaseAscii(k, "RefuseToAccept")) refuse = IsYesText(v);
        if (plat::EqualNoCaseAscii(k, "InformSender")) inform = IsYesText(v);
    });
    if (!read) return;
    r.Sentence("\r\n   Refuse To Accept Mail During SMTP Session :  %s\r\n", refuse ? "Yes" : "No");
    r.Sentence("   Inform Sender Of Message Rejection :  %s\r\n", inform ? "Yes" : "No");
}

void AutoResponders(Report& r) {
    const std::string file = r.FilePath("AutoResponse");
    if (file.empty()) return;
    std::size_t budget = 16384;
    for (const std::string& name : plat::IniSectionNames(file)) {
        if (name.size() + 1 > budget) break;
        budget -= name.size() + 1;
        if (FindNoCase(name, "-Exclude")) continue;
        r.out += name + "\r\n";
        auto get = [&](const char* key) { return plat::IniGetString(file, name, key, "", kValueMax); };
        r.Row("Mail Back This File", get("MailBackFile"));
        r.Row("Run This Process", get("RunProcess"));
        r.Row("Pass Message To Process", IsYesText(get("PassMessage")) ? "Yes" : "No");
        r.Row("Add Respondant To This Mailing List", get("JoinGroup"));
        r.Row("Remove Respondant From This List", get("RemoveFrom"));
    }
}

void Scheduler(Report& r) {
    auto num = [&](const char* key) { return plat::IniGetInt(r.schedule_, "Settings", key, 0); };
    auto text = [&](const char* key) { return plat::IniGetString(r.schedule_, "Settings", key, "", kValueMax); };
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
    r.Numbered(r.schedule_, "Schedule", "Time", 6);
}

void Ras(Report& r) {
    if (!r.YN("Enable RAS Dialup/Dialdown Engine", "RAS", "ConnectFirst")) return;
    r.Fixed("\r\nDialup Settings\r\n");
    r.YN("Dialup Only If Remote Mail Is Waiting In Outbound Queue", "RAS", "DialOnOutbound");
    r.YN("Inform Postmaster When Dialup Attempts Fail", "RAS", "InformPostmaster");
    r.Text("Make This Many Attempts To Establish A Session", "RAS", "RedialAttempts");
    r.Text("After Dialing, Wait This Many Seconds For A Valid Connection", "RAS", "WaitForConnect");
    if (IsYesText(r.Get("RAS", "KeepAlive"))) r.Fixed("   Once Established, Quillon Will Not Close The RAS Session\r\n");
    if (IsYesText(r.Get("RAS", "TimedSession")))
        r.SentenceOf("   Keep Sessions Alive For At Least  %s  Minutes\r\n", "RAS", "MinutesActive");
    r.Fixed("\r\nISP Logon Settings\r\n");
    r.YN("Use Any Currently Active Dialup Session", "RAS", "UseAnyRasSession");
    r.Text("Logon Name", "RAS", "LogonName");
    r.Masked("Logon Password");
    r.Text("Use This Dialup Profile", "RAS", "HostProfile");
    r.YN("Maximize Use Of This Connection Profile", "RAS", "MaximizeUse");
    r.SentenceOf("   Use Existing Connection Every  %s  Minutes\r\n", "RAS", "MinutesActive");
    r.Fixed("\r\nPost Connection\r\n");
    r.Text("Once Connected, Run This Process", "RAS", "RasProcess");
    r.SentenceOf("   Pause Server For  %s  Seconds\r\n", "RAS", "RasWait");
    r.YN("Force Process To Shutdown After Pause Interval Has Elapsed", "RAS", "ForceTerminate");
    r.Fixed("\r\nLAN Domains\r\n   These Domains Are On My Local LAN :\r\n");
    r.FileList("LanDomain", 6);
    r.YN("Relay Mail For These Domains", "LanDomain", "RelayMail");
}

void Sweepbox(Report& r) {
    const bool sb = true;
    if (!r.YN("Enable Sweepbox Mail Collection Engine", "Sweepbox", "UseSweepbox", sb)) return;
    r.Fixed("\r\nAccount - Logon Information\r\n");
    r.Text("POP Server", "Sweepbox", "HostName", sb);
    r.Text("User Name", "Sweepbox", "UserName", sb);
    r.Masked("Password");
    r.Fixed("\r\nAccount - Download Control\r\n");
    const bool leave = IsYesText(r.Get("Sweepbox", "LeaveMail", sb));
    r.Sentence("   Leave A Copy Of Message On ISP POP Server : %s\r\n", leave ? "Yes" : "No");
    if (leave) r.SentenceOf("   Delete Messages Once  %s  Or More Have Accumulated\r\n", "Sweepbox", "MaxUIDLCount", sb);
    r.SentenceOf("   Don't Download Messages Larger Than  %s  KB\r\n", "Sweepbox", "MaxMessageSize", sb);
    if (std::atol(r.Get("Sweepbox", "MaxMessageSize", sb).c_str()) > 0) {
        r.YN("Delete Large Messages From Sweepbox And Roundfetch Hosts", "Sweepbox", "DeleteLargeMsgs", sb);
        r.YN("Warn Postmaster About Large Sweepbox Messages", "Sweepbox", "WarnLargeMsgs", sb);
    }
    r.Fixed("\r\nParsing\r\n");
    r.Sentence("   Dedupe Collected Mail Using The  %s", r.Get("Sweepbox", "DedupeHeader", sb));
    r.Sentence("  Field :  %s\r\n", IsYesText(r.Get("Sweepbox", "DedupeOnHeader", sb)) ? "Yes" : "No");
    r.YN("Parse \"Received\" Headers For Recipient Information", "Sweepbox", "ParseReceivedHeaders", sb);
    r.SentenceOf("   Skip Over The First  %s  \"Received\" Headers\r\n", "Sweepbox", "SkipCount", sb);
    r.YN("Stop Parsing If \"Received\" Yields A Local Address", "Sweepbox", "StopParsing", sb);
    r.YN("Parse \"Subject\" Header For Address Inside \"(\" And \")\" Characters", "Sweepbox", "ParseSubjectForAddress", sb);
    r.Fixed("   Parse These Headers For Recipient Information:\r\n");
    r.Numbered(r.p_.mainIni, "ParseHeaders", "Hdr", 6);
    r.Fixed("\r\nName Matching\r\n");
    r.YN("Activate Real Name Matching Engine", "Sweepbox", "RealNameMatch", sb);
    if (IsYesText(r.Get("Sweepbox", "TriggerByAddress", sb)))
        r.Text("Only Apply This Feature If The Address Portion Matches This Value", "Sweepbox", "TriggeringAddress", sb);
    r.Fixed("\r\nProcessing - Over-Rides\r\n");
    if (r.YN("Enable Domain Name Replacement Engine", "Sweepbox", "ReplaceDomains", sb)) {
        r.Text("Parsed Address Domains Will Be Converted To", "Sweepbox", "ReplacementDomain", sb);
        r.YN("Ignore Local Addresses Sent To Undefined Accounts", "Sweepbox", "AutoDeleteUnknown", sb);
    }
    r.Fixed("\r\nProcessing - Address Processing\r\n");
    r.Text("Always Strip The Following Text From All Parsed Addresses", "Sweepbox", "StripThisText", sb);
    r.YN("Strip Text From Left Side Of Address", "Sweepbox", "StripFromLeft", sb);
    r.YN("Strip Text From Right Side Of Address", "Sweepbox", "StripFromRight", sb);
    r.YN("Strip Text From Anywhere In The Address", "Sweepbox", "StripFromMiddle", sb);
    r.Fixed("\r\nRouting Rules\r\n");
    r.Numbered(r.p_.sweepboxIni, "MailRouting", "Rule", 6);
    r.Fixed("\r\nForeign Mail\r\n");
    if (r.YN("Forward Summary Of Non-Local Addresses To Postmaster", "Sweepbox", "ForwardRemoteMail", sb))
        r.FileList("ForwardUnless", 6);
    if (r.YN("Deliver Non-Local Mail To All Remote Recipients", "Sweepbox", "DeliverRemoteMail", sb))
        r.FileList("DeliverUnless", 6);
    if (r.YN("Do Not Deliver Mail Addressed To Non-Local Recipients", "Sweepbox", "DeleteRemoteMail", sb))
        r.FileList("DeleteUnless", 6);
    if (IsYesText(r.Get("Sweepbox", "SaveMessages", sb))) {
        r.Fixed("\r\nSecurity\r\n");
        r.Text("Place An Extra Copy Of All Downloaded Mail Into This Directory", "Sweepbox", "SavePath", sb);
    }
}

void Relay(Report& r) {
    if (!r.YN("This Server Does Not Relay Mail For Foreign Domains", "Domain", "RefuseToRelayMail")) return;
    r.Fixed("\r\nTrused Domains and IP Addresses\r\n");
    r.FileList("Relay", 6, true);
}

void IpScreen(Report& r) {
    r.Fixed(plat::EqualNoCaseAscii(r.Get("IpScreen", "AllowOrPrevent"), "allow")
                ? "Allow The Following IP's To Connect:\r\n"
                : "Prevent The Following IP's From Connecting:\r\n");
    r.FileList("IpScreen", 3);
}

void IpShield(Report& r) {
    r.YN("Insure Sender's Address Is Valid If It Claims To Be From The Primary Domain", "Special", "ValidateSender");
    const std::string path = r.FilePath("IpShield");
    if (path.empty() || !std::ifstream(path)) return;
    r.Fixed("   When A Message Claims To Be From One Of The Following Domains, The Address\r\n"
            "      Delivering The Message Must Be Equal To One Of The Specified IP Addresses : \r\n");
    r.FileList("IpShield", 6);
}

void IpCache(Report& r) {
    bool clear = false, autoCache = false;
    long maxEntries = 0;
    const bool read = SettingsFile(r, "IpCache", [&](const std::string& k, const std::string& v) {
        if (plat::EqualNoCaseAscii(k, "ClearCache")) clear = IsYesText(v);
        if (plat::EqualNoCaseAscii(k, "AutoCache")) autoCache = IsYesText(v);
        if (plat::EqualNoCaseAscii(k, "MaxEntries")) maxEntries = std::atol(v.c_str());
    });
    if (read) {
        r.Sentence("\r\n   Maximum Cached Entries :  %s\r\n", std::to_string(maxEntries));
        r.Sentence("   Clear Cache At Each Processing Interval :  %s\r\n", clear ? "Yes" : "No");
        r.Sentence("   Automatically Cache Uncached Domains :  %s\r\n", autoCache ? "Yes" : "No");
    }
    r.Fixed("\r\nNoCache:\r\n");
    r.FileList("NoCache", 3);
}

void Priority(Report& r) {
    if (!r.YN("Enable Priority Mail Checking Engine", "PriorityMail", "UsePriorityMail")) return;
    r.Fixed("\r\n");
    r.FileList("PriorityMail", 3);
    r.Fixed("\r\nExceptions:\r\n");
    r.FileList("Exceptions", 3);
}

void LogFile(Report& r) {
    r.YN("Log Each Day In Its Own File", "Logs", "LogByDay");
    r.YN("Log Each Day By Day Of Week", "Logs", "DailyLogs");
    if (r.YN("Log Everything Into One File", "Logs", "SingleLog")) r.Text("File Name", "Logs", "ServerLogName");
    r.Text("Maximum Log File Size", "Logs", "ServerLog");
    r.YN("Log Detailed Mail Sessions", "Logs", "DetailedLog");
    r.YN("Log Summarized Mail Sessions", "Logs", "SummarizedLog");
    r.YN("Include Parsing Activities", "Logs", "IncludeParsing");
    r.YN("Include RAS Transcripts", "Logs", "IncludeRas");
}

void Service(Report& r) {
    r.YN("Run As A System Service", "Service", "RunAsService");
    r.Text("Service Name", "Service", "ServiceName");
}

void Misc(Report& r) {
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
    r.YN("Auto Responders Are Triggered By Local As Well As Remote Mail Traffic", "AutoResp", "LocalResponse");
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
    r.YN("Process Local Q After Each Inbound SMTP Session", "Advanced", "ProcLQAfterSmtp");
    r.SentenceOf("   Don't Accept SMTP Delivered Messages Larger Than :  %s KB\r\n", "Special", "MaxSmtpMessageSize");
    r.SentenceOf("   Maximum Sweepbox/Roundfetch Downloadable Message Size  :  %s KB\r\n", "Sweepbox", "MaxMessageSize", true);
    r.Text("Create Mail Session Windows", "Domain", "StartSessions");
    if (!r.YN("Enable Disk Space Checking Engine", "Disk", "CheckForLowDisk")) return;
    r.SentenceOf("   Send Warning To  :  %s\r\n", "Disk", "SendWarningTo");
    r.SentenceOf("      when Space Falls Below  :  %s KB\r\n", "Disk", "LowDiskThreshold");
    r.YN("Quillon Will Automatically Disable TCP/IP Services", "Disk", "LowDiskAutoShutdown");
    r.SentenceOf("      if Free Disk Space Falls Below  :  %s KB\r\n", "Disk", "AutoShutdownThreshold");
}

void Template(Report& r) {
    r.Text("Mailbox", "Templates", "MailboxName");
    r.Text("Mail Directory", "Templates", "RootMailPath");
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
    r.Text("Max Number Of Messages", "Templates", "MaxMessageCount");
    r.Text("Max Disk Space", "Templates", "MaxDiskSpace");
}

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

std::string BuildConfigReport(const StatsPaths& paths, const std::function<void(int)>& sectionDone) {
    Report r(paths);
    r.out = "                         Quillon Configuration Report\r\n";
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
        if (sectionDone) sectionDone(i + 1);
    }
    return r.out;
}

}  // namespace qn::stats
