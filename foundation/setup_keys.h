// Owns the key tables of the configuration store: every setting of
// QUILLON.INI, SWEEPBOX.INI and the web configuration server's port, with its
// section, key, read size, default and clamp, as X-macro lists, and the
// descriptor of each row (setting::k<Name>: file, section, key, default).
// setup.h turns each row into the named accessors and setup.cpp into their
// definitions and into the descriptor table; every other reader of these
// files, the programs that read QUILLON.INI without the store included, goes
// through the descriptor. Nothing else restates a key (tools/setting_literals.py
// checks it). Holds no code.
//
// Columns shared by the lists: Name is the accessor suffix (Get<Name>,
// Set<Name>); File is Main, Sweepbox or WebConfig; Size is the read size (the
// value keeps Size-1 characters); Start is true when the store writes the key
// back with its value or default at every start.
#pragma once

#include <climits>
#include <cstdint>
#include <string_view>

// Text keys: std::string Get<Name>(), bool Set<Name>(text).
// X(Name, File, Section, Key, Size, Default, Start)
#define QN_TEXT_KEYS(X)                                                                                     \
    X(VersionVersion, Main, "Version", "Version", 260, "3.0.1", true)                                       \
    X(ServerLogName, Main, "Logs", "ServerLogName", 260, "QUILLON.LOG", true)                               \
    X(SendWarningTo, Main, "Disk", "SendWarningTo", 256, "Postmaster", true)                                \
    X(MailboxName, Main, "Templates", "MailboxName", 260, "$USERFIRSTINITIAL$$USERLASTNAME$", true)         \
    X(PopPassword, Main, "Templates", "PopPassword", 260, "$USERFIRSTINITIAL$$USERLASTNAME$", true)         \
    X(MaxMessageCount, Main, "Templates", "MaxMessageCount", 260, "9999", true)                             \
    X(MaxDiskSpace, Main, "Templates", "MaxDiskSpace", 260, "999999", true)                                 \
    X(OutboundSocketIP, Main, "Domain", "OutboundSocketIP", 20, "", true)                                   \
    X(DnsServer, Main, "Domain", "DnsServer", 20, "", true)                                                 \
    X(BackupDnsServer, Main, "Domain", "BackupDnsServer", 20, "", true)                                     \
    X(GatewayName, Main, "Domain", "GatewayName", 128, "", false)                                           \
    X(UuHost, Main, "Domain", "UuHost", 128, "", false)                                                     \
    X(UuAddress, Main, "Domain", "UuAddress", 128, "", false)                                               \
    X(UuPort, Main, "Domain", "UuPort", 128, "25", false)                                                   \
    X(TimeoutsConfTimeToLive, Main, "Timeouts", "ConfTimeToLive", 260, "7200", false)                       \
    X(DequeueHost, Main, "Dequeue", "Host", 1000, "", false)                                                \
    X(DequeueString, Main, "Dequeue", "DequeueString", 1000, "", false)                                     \
    X(AlwaysAllowPOPFromIP, Main, "Special", "AlwaysAllowPOPFromIP", 20, "", true)                          \
    X(ArchiveRecipient, Main, "Special", "ArchiveRecipient", 256, "Postmaster", false)                       \
    X(ForceFrom, Main, "Special", "ForceFrom", 256, "", false)                                              \
    X(CharSet, Main, "Special", "CharSet", 256, "US-ASCII", true)                                           \
    X(BulkMailHeader, Main, "Special", "BulkMailHeader", 256, "Precedence: bulk", true)                     \
    X(POPLogonDelimiter, Main, "Special", "POPLogonDelimiter", 10, "$", true)                               \
    X(ScrambleKeyFile, Main, "Special", "ScrambleKeyFile", 260, "", false)                                  \
    X(AttachmentFolders, Main, "Special", "AttachmentFolders", 1000, "", false)                             \
    X(ServiceName, Main, "Service", "ServiceName", 260, "Quillon", false)                                   \
    X(AccountManagerMatch, Main, "AccountManager", "Match", 30, "match", false)                              \
    X(AccountManagerField, Main, "AccountManager", "Field", 30, "in the mailbox field", false)               \
    X(AccountManagerDomain, Main, "AccountManager", "Domain", 30, "All Domains", false)                     \
    X(HostProfile, Main, "RAS", "HostProfile", 256, "", false)                                              \
    X(RasProcess, Main, "RAS", "RasProcess", 256, "", false)                                                \
    X(LocalProcess, Main, "Prepost", "LocalProcess", 260, "", false)                                        \
    X(RemoteProcess, Main, "Prepost", "RemoteProcess", 260, "", false)                                      \
    X(POPBeforeSendHostName, Main, "POPBeforeSend", "HostName", 260, "", false)                             \
    X(SweepboxHostName, Sweepbox, "Sweepbox", "HostName", 260, "", false)                                   \
    X(SweepboxDedupeHeader, Sweepbox, "Sweepbox", "DedupeHeader", 260, "Message-ID", false)                 \
    X(SweepboxTriggeringAddress, Sweepbox, "Sweepbox", "TriggeringAddress", 260, "", false)                 \
    X(SweepboxReplacementDomain, Sweepbox, "Sweepbox", "ReplacementDomain", 260, "", false)                 \
    X(SweepboxStripThisText, Sweepbox, "Sweepbox", "StripThisText", 260, "", false)

// Number keys kept as text: std::string Get<Name>() (read size Size),
// std::int32_t Get<Name>Int() (the text read with IntSize, converted as a
// decimal; below ClampBelow it reads as ClampTo), bool Set<Name>(text).
// X(Name, File, Section, Key, Size, IntSize, Default, ClampBelow, ClampTo, Start)
#define QN_NUMBER_KEYS(X)                                                                                   \
    X(MaxMessageHops, Main, "Domain", "MaxMessageHops", 4, 4, "20", INT_MIN, 0, true)                       \
    X(PortsSmtpIn, Main, "Ports", "SmtpIn", 260, 260, "25", INT_MIN, 0, true)                               \
    X(PortsSmtpOut, Main, "Ports", "SmtpOut", 260, 260, "25", INT_MIN, 0, true)                             \
    X(PortsPopIn, Main, "Ports", "PopIn", 260, 260, "110", INT_MIN, 0, true)                                \
    X(PortsPopOut, Main, "Ports", "PopOut", 260, 260, "110", INT_MIN, 0, true)                              \
    X(PortsImapIn, Main, "Ports", "ImapIn", 260, 260, "143", INT_MIN, 0, true)                              \
    X(PortsDns, Main, "Ports", "Dns", 260, 260, "53", INT_MIN, 0, true)                                     \
    X(PortsQNconfig, Main, "Ports", "QNconfig", 260, 260, "3002", INT_MIN, 0, true)                         \
    X(TimeoutsDns, Main, "Timeouts", "Dns", 4, 4, "10", INT_MIN, 0, true)                                   \
    X(TimeoutsARecord, Main, "Timeouts", "ARecord", 4, 4, "10", INT_MIN, 0, true)                           \
    X(TimeoutsConnect, Main, "Timeouts", "Connect", 4, 4, "30", INT_MIN, 0, true)                           \
    X(TimeoutsProtocol, Main, "Timeouts", "Protocol", 4, 4, "30", INT_MIN, 0, true)                         \
    X(TimeoutsTcp, Main, "Timeouts", "Tcp", 4, 4, "10", INT_MIN, 0, true)                                   \
    X(TimeoutsIMAP, Main, "Timeouts", "IMAP", 4, 4, "20", INT_MIN, 0, true)                                 \
    X(TimeoutsFilterProcess, Main, "Timeouts", "FilterProcess", 10, 10, "30", INT_MIN, 0, true)             \
    X(MaximizeConnection, Main, "Timeouts", "MaximizeConnection", 4, 4, "10", INT_MIN, 0, true)             \
    X(TimeoutsTimeToLive, Main, "Timeouts", "TimeToLive", 260, 260, "60", INT_MIN, 0, false)                \
    X(MaxInboundSmtp, Main, "Sessions", "MaxInboundSmtp", 260, 260, "1000", INT_MIN, 0, true)               \
    X(MaxOutboundSmtp, Main, "Sessions", "MaxOutboundSmtp", 260, 260, "10", INT_MIN, 0, true)               \
    X(MaxInboundPop, Main, "Sessions", "MaxInboundPop", 260, 260, "1000", INT_MIN, 0, true)                 \
    X(MaxOutboundPop, Main, "Sessions", "MaxOutboundPop", 260, 260, "5", INT_MIN, 0, true)                  \
    X(MaxSentPerThread, Main, "Sessions", "MaxSentPerThread", 260, 260, "0", INT_MIN, 0, true)              \
    X(DequeuePort, Main, "Dequeue", "Port", 1000, 260, "25", INT_MIN, 0, true)                              \
    X(RawConversionLimit, Main, "Special", "RawConversionLimit", 10, 10, "0", INT_MIN, 0, false)            \
    X(MinutesActive, Main, "RAS", "MinutesActive", 3, 3, "1", INT_MIN, 0, false)                            \
    X(WaitForConnect, Main, "RAS", "WaitForConnect", 5, 5, "60", INT_MIN, 0, false)                         \
    X(RedialAttempts, Main, "RAS", "RedialAttempts", 3, 3, "1", 1, 1, false)                                \
    X(RoundfetchFrequency, Main, "Roundfetch", "Frequency", 5, 5, "5", INT_MIN, 0, true)                    \
    X(SweepboxMaxDedupeDepth, Sweepbox, "Sweepbox", "MaxDedupeDepth", 4, 4, "100", INT_MIN, 0, true)        \
    X(SweepboxMaxUIDLCount, Sweepbox, "Sweepbox", "MaxUIDLCount", 5, 5, "100", INT_MIN, 0, true)            \
    X(SweepboxSkipCount, Sweepbox, "Sweepbox", "SkipCount", 260, 3, "0", INT_MIN, 0, true)                  \
    X(WebServerPort, WebConfig, "WebServer", "Port", 260, 260, "N/A", INT_MIN, 0, true)

// Number keys whose setter takes text and returns the previous number (read
// through Get<Name>Int). Same columns as QN_NUMBER_KEYS.
#define QN_NUMBER_PREV_KEYS(X)                                                                              \
    X(RetryInterval, Main, "Retry", "RetryInterval", 260, 260, "240", INT_MIN, 0, false)                    \
    X(DaysToRetry, Main, "Retry", "DaysToRetry", 260, 260, "5", INT_MIN, 0, false)                          \
    X(MinutesToQueue, Main, "Retry", "MinutesToQueue", 260, 260, "60", INT_MIN, 0, false)                   \
    X(RasWait, Main, "RAS", "RasWait", 260, 260, "0", INT_MIN, 0, false)                                    \
    X(LocalWait, Main, "Prepost", "LocalWait", 260, 260, "0", INT_MIN, 0, false)                            \
    X(RemoteWait, Main, "Prepost", "RemoteWait", 260, 260, "0", INT_MIN, 0, false)                          \
    X(TimeoutsLatency, Main, "Timeouts", "Latency", 4, 4, "2", INT_MIN, 0, false)                           \
    X(TimeoutsPreDial, Main, "Timeouts", "PreDial", 4, 4, "0", INT_MIN, 0, false)

// Keys read as integers directly: int Get<Name>() (missing gives Default,
// text gives 0; below Lo reads as BelowTo, above Hi as AboveTo), int
// Set<Name>(int) writes the decimal and returns the previous reading.
// X(Name, File, Section, Key, Default, Lo, Hi, BelowTo, AboveTo, Start)
#define QN_INT_KEYS(X)                                                                                      \
    X(TimerInterval, Main, "Domain", "TimerInterval", 1, 1, 60, 1, 1, true)                                 \
    X(MsgCountInterval, Main, "Domain", "MsgCountInterval", 10, 1, 60, 10, 10, true)                        \
    X(MaxRouterLines, Main, "Special", "MaxRouterLines", 5000, 100, INT_MAX, 100, INT_MAX, true)            \
    X(MaxAccountManagerEntries, Main, "Special", "MaxAccountManagerEntries", 500, 100, INT_MAX, 100,        \
      INT_MAX, true)                                                                                        \
    X(MaxSessionLines, Main, "Special", "MaxSessionLines", 250, 100, INT_MAX, 100, INT_MAX, true)            \
    X(HangupWait, Main, "RAS", "HangupWait", 10, 1, INT_MAX, 1, INT_MAX, false)

// Keys kept in thousands of bytes: Get<Name>() text, Get<Name>Bytes() the
// value times 1000 (32-bit, saturated), Set<Name>(text).
// X(Name, File, Section, Key, Size, Default, Start)
#define QN_THOUSANDS_KEYS(X)                                                                                \
    X(ServerLog, Main, "Logs", "ServerLog", 260, "1000", true)                                              \
    X(SweepboxMaxMessageSize, Sweepbox, "Sweepbox", "MaxMessageSize", 260, "0", false)                      \
    X(MaxSmtpMessageSize, Main, "Special", "MaxSmtpMessageSize", 260, "0", false)                           \
    X(EmergencyCutoff, Main, "Special", "EmergencyCutoff", 10, "0", false)

// The same with a floating-point value and product.
#define QN_THOUSANDS_FLOAT_KEYS(X)                                                                          \
    X(LowDiskThreshold, Main, "Disk", "LowDiskThreshold", 10, "10000", true)                                \
    X(AutoShutdownThreshold, Main, "Disk", "AutoShutdownThreshold", 10, "1000", true)

// [Files] keys: GetFiles<Key>() / SetFiles<Key>(text), read size 260, one
// trailing '/' removed; the value names a file in the application directory.
// Every key is written back at start. X(Key, Default)
#define QN_FILE_KEYS(X)                                                                                     \
    X(HostsFile, "/etc/hosts")                                                                              \
    X(WelcomeFile, "welcome.dat")                                                                           \
    X(UIDLFile, "uidl.dat")                                                                                 \
    X(AccountInfoFile, "acctinfo.dat")                                                                      \
    X(HelpFile, "help.dat")                                                                                 \
    X(DeliveryWarn, "delwarn.dat")                                                                          \
    X(DeliveryError, "delerr.dat")                                                                          \
    X(ReceiptFile, "receipt.dat")                                                                           \
    X(NoCommand, "nocomd.dat")                                                                              \
    X(NoSuchUser, "noshuser.dat")                                                                           \
    X(MimeTypesFile, "mimetype.dat")                                                                        \
    X(Rfc822Template, "rfc822.mbf")                                                                         \
    X(DigestTemplate, "digest.mbf")                                                                         \
    X(IpShield, "ipshield.dat")                                                                             \
    X(RefusalMessage, "refusal.rsp")                                                                        \
    X(LocalOnly, "loconly.rsp")                                                                             \
    X(Alias, "alias.dat")                                                                                   \
    X(TransHeader, "translat.dat")                                                                          \
    X(TransExcept, "trexcept.dat")                                                                          \
    X(WebAccess, "webacces.dat")                                                                            \
    X(Roundfetch, "roundfetch.dat")                                                                         \
    X(PriorityMail, "priority.dat")                                                                         \
    X(Exceptions, "excption.dat")                                                                           \
    X(DeleteUnless, "dlunless.dat")                                                                         \
    X(ForwardUnless, "fwunless.dat")                                                                        \
    X(DeliverUnless, "dvunless.dat")                                                                        \
    X(MessageID, "msgid.dat")                                                                               \
    X(LanDomain, "lndomain.dat")                                                                            \
    X(Relay, "relay.dat")                                                                                   \
    X(Auth, "authlst.dat")                                                                                  \
    X(SpamBlocker, "spamblck.dat")                                                                          \
    X(SpamExceptions, "spamxcpt.dat")                                                                       \
    X(IpCache, "ipcache.dat")                                                                               \
    X(MxCache, "mxcache.dat")                                                                               \
    X(NoCache, "nocache.dat")                                                                               \
    X(ForwardDB, "forward.dat")                                                                             \
    X(SignatureDB, "signatur.dat")                                                                          \
    X(MailFormatDB, "formats.dat")                                                                          \
    X(AutoResponse, "autoresp.dat")                                                                         \
    X(Gateways, "gateways.dat")                                                                             \
    X(Domains, "domains.dat")                                                                               \
    X(IPScreen, "ipscreen.dat")                                                                             \
    X(Background, "")

// [Directories] keys: Get<Key>() ends with '/' and exists (created when
// missing), Set<Key>(text). The legacy key of older versions is converted by
// the getter into the legacy value + Suffix. Default is relative to the
// application directory. Every key is written back at start.
// X(Key, LegacyKey, Suffix, Default)
#define QN_DIR_KEYS(X)                                                                                      \
    X(Raw, "RootRawPath", "RAWFILES", "RAWFILES/")                                                          \
    X(LogFiles, "RootLogPath", "LOGS", "LOGS/")                                                             \
    X(DigestQ, "RootDigestQPath", "DIGESTS", "DIGESTS/")                                                    \
    X(Archives, "RootArchivePath", "ARCHIVES", "ARCHIVES/")                                                 \
    X(RemoteQ, "RootRemoteQPath", "REMOTEQ", "REMOTEQ/")                                                    \
    X(RetryQ, "RootRetryQPath", "REMOTEQ/RETRY/", "REMOTEQ/RETRY/")                                         \
    X(LocalQ, "RootLocalQPath", "LOCALQ", "LOCALQ/")                                                        \
    X(LanDomainQ, "RootLanDomainPath", "LOCALQ/LNDOMAIN/", "LOCALQ/LNDOMAIN/")                              \
    X(BadMessages, "RootBadPath", "BADMSGS", "BADMSGS/")                                                    \
    X(SmtpInbound, "RootSmtpPath", "SMTPIN", "SMTPIN/")

// Credentials stored as ScrambledValue: Get<Name>() gives the clear text,
// Set<Name>(text) stores it scrambled. FlagKey (may be empty) marks a plain
// value of an older version, converted on the first read.
// X(Name, File, Section, Key, Size, FlagKey)
#define QN_CREDENTIAL_KEYS(X)                                                                               \
    X(RASLogonName, Main, "RAS", "LogonName", 256, "EncryptName")                                           \
    X(RASLogonPassword, Main, "RAS", "LogonPassword", 256, "EncryptPassword")                               \
    X(AdminName, Main, "QNconfig", "AdminName", 256, "EncryptAdminName")                                    \
    X(AdminPassword, Main, "QNconfig", "AdminPassword", 256, "EncryptAdminPassword")                        \
    X(SupervisorName, Main, "QNconfig", "SupervisorName", 256, "EncryptSupervisorName")                     \
    X(SupervisorPassword, Main, "QNconfig", "SupervisorPassword", 256, "EncryptSupervisorPassword")         \
    X(POPBeforeSendUserName, Main, "POPBeforeSend", "UserName", 260, "")                                    \
    X(POPBeforeSendPassword, Main, "POPBeforeSend", "Password", 260, "")                                    \
    X(SweepboxUserName, Sweepbox, "Sweepbox", "UserName", 260, "EncryptName")                               \
    X(SweepboxPassword, Sweepbox, "Sweepbox", "Password", 260, "EncryptPassword")

// Keys with hand-written accessors in setup.cpp, and keys that only an
// editor or a program reads (through Setup::GetMainKey / SetMainKey or the
// INI reader), listed here so the descriptor table is complete.
// X(Name, File, Section, Key, Default, Start)
#define QN_OTHER_KEYS(X)                                                                                    \
    X(VersionName, Main, "Version", "Name", "Quillon", true)                                                \
    X(IdString, Main, "Version", "IdString", "", true)                                                      \
    X(DomainName, Main, "Domain", "DomainName", "", true)                                                   \
    X(HeloDomainName, Main, "Domain", "HeloDomainName", "", false)                                          \
    X(DomainIp, Main, "Domain", "DomainIp", "127.0.0.1", false)                                             \
    X(StartSessions, Main, "Domain", "StartSessions", "Hidden", false)                                      \
    X(StartQuillon, Main, "Domain", "StartQuillon", "Default", false)                                       \
    X(MaxDNSLookupAttempts, Main, "Special", "MaxDNSLookupAttempts", "3", false)                            \
    X(ExpertMode, Main, "Special", "ExpertMode", "No", false)                                               \
    X(PopCheckInterval, Main, "Special", "PopCheckInterval", "0", true)                                     \
    X(LogonType, Main, "Advanced", "LogonType", "Network", true)                                            \
    X(RootMailPath, Main, "Templates", "RootMailPath", "USERS/$DOMAIN$/$MAILBOX$/", true)                   \
    X(BackupDir, Main, "QNconfig", "BackupDir", "", true)                                                   \
    X(SweepboxSavePath, Sweepbox, "Sweepbox", "SavePath", "", false)                                        \
    X(PaneLayout, Main, "WindowPositions", "PaneLayout", "1", false)                                        \
    X(RasBackend, Main, "RAS", "Backend", "", false)                                                        \
    X(RasConnectCommand, Main, "RAS", "ConnectCommand", "", false)                                          \
    X(RasHangupCommand, Main, "RAS", "HangupCommand", "", false)                                            \
    X(LockPassword, Main, "Special", "LockPassword", "", false)                                             \
    X(MaxAccountsInListbox, Main, "Special", "MaxAccountsInListbox", "250", false)                          \
    X(MaxInboundImap, Main, "Sessions", "MaxInboundImap", "", false)                                        \
    X(SessionsMaxImapPerAccount, Main, "Sessions", "MaxImapPerAccount", "", false)                          \
    X(SessionsMaxSmtpPerClient, Main, "Sessions", "MaxSmtpPerClient", "", false)                            \
    X(SessionsMaxPopPerClient, Main, "Sessions", "MaxPopPerClient", "", false)                              \
    X(SessionsMaxImapPerClient, Main, "Sessions", "MaxImapPerClient", "", false)                            \
    X(SessionsMaxPendingPerClient, Main, "Sessions", "MaxPendingPerClient", "", false)                      \
    X(TimeoutsLogon, Main, "Timeouts", "Logon", "", false)                                                  \
    X(TimeoutsSmtpCommand, Main, "Timeouts", "SmtpCommand", "", false)                                      \
    X(TimeoutsSmtpData, Main, "Timeouts", "SmtpData", "", false)                                            \
    X(MainWindowLeft, Main, "WindowPositions", "MainWindowLeft", "0", false)                                \
    X(MainWindowTop, Main, "WindowPositions", "MainWindowTop", "0", false)                                  \
    X(MainWindowRight, Main, "WindowPositions", "MainWindowRight", "640", false)                            \
    X(MainWindowBottom, Main, "WindowPositions", "MainWindowBottom", "480", false)                          \
    X(LogFontFace, Main, "LogWindow", "DefFontFace", "MS Sans Serif", false)                                \
    X(LogFontHeight, Main, "LogWindow", "DefFontHeight", "10", false)                                       \
    X(LogFontWidth, Main, "LogWindow", "DefFontWidth", "4", false)

// Yes/No flags, read and written through GetYesNo / SetYesNo with the
// descriptor setting::k<Name> (Name is section and key joined). Normalize
// marks the flags rewritten as "Yes"/"No" at every start.
// X(Name, File, Section, Key, Default, Normalize)
#define QN_FLAG_KEYS(X)                                                                                     \
    X(LogsLogByDay, Main, "Logs", "LogByDay", "No", true)                                                   \
    X(LogsDailyLogs, Main, "Logs", "DailyLogs", "No", true)                                                 \
    X(LogsSingleLog, Main, "Logs", "SingleLog", "Yes", true)                                                \
    X(LogsDetailedLog, Main, "Logs", "DetailedLog", "Yes", true)                                            \
    X(LogsSummarizedLog, Main, "Logs", "SummarizedLog", "No", true)                                         \
    X(LogsIncludeParsing, Main, "Logs", "IncludeParsing", "Yes", true)                                      \
    X(LogsIncludeRas, Main, "Logs", "IncludeRas", "Yes", true)                                              \
    X(LogsIncludeTop, Main, "Logs", "IncludeTop", "No", true)                                               \
    X(LogsLogSessionsInRealTime, Main, "Logs", "LogSessionsInRealTime", "No", true)                         \
    X(DiskCheckForLowDisk, Main, "Disk", "CheckForLowDisk", "No", true)                                     \
    X(DiskSendLowDiskWarning, Main, "Disk", "SendLowDiskWarning", "Yes", true)                              \
    X(DiskLowDiskAutoShutdown, Main, "Disk", "LowDiskAutoShutdown", "No", true)                             \
    X(TemplatesAutoDecode, Main, "Templates", "AutoDecode", "No", true)                                     \
    X(TemplatesAllowAccess, Main, "Templates", "AllowAccess", "Yes", true)                                  \
    X(TemplatesLocalOnly, Main, "Templates", "LocalOnly", "No", true)                                       \
    X(TemplatesApplyQuotas, Main, "Templates", "ApplyQuotas", "No", true)                                   \
    X(TemplatesKeepForwardedMail, Main, "Templates", "KeepForwardedMail", "Yes", true)                      \
    X(TemplatesHideFromEveryone, Main, "Templates", "HideFromEveryone", "No", true)                         \
    X(TemplatesEncryptMail, Main, "Templates", "EncryptMail", "No", true)                                   \
    X(TemplatesAllowChangeViaEmail, Main, "Templates", "AllowChangeViaEmail", "Yes", true)                  \
    X(DomainAddLookupToCache, Main, "Domain", "AddLookupToCache", "No", true)                               \
    X(DomainUuEnableAdvanced, Main, "Domain", "UuEnableAdvanced", "No", true)                               \
    X(DomainUseMXRecords, Main, "Domain", "UseMXRecords", "Yes", true)                                      \
    X(DomainRefuseToRelayMail, Main, "Domain", "RefuseToRelayMail", "Yes", true)                            \
    X(DomainSpoolUndeliverableMail, Main, "Domain", "SpoolUndeliverableMail", "No", true)                   \
    X(DomainSpoolAllMail, Main, "Domain", "SpoolAllMail", "No", true)                                       \
    X(DomainRequeueUndeliverables, Main, "Domain", "RequeueUndeliverables", "Yes", true)                    \
    X(DomainBindToIp, Main, "Domain", "BindToIp", "No", true)                                               \
    X(DomainBindOutboundSockets, Main, "Domain", "BindOutboundSockets", "No", true)                         \
    X(DomainRouteBack, Main, "Domain", "RouteBack", "No", true)                                             \
    X(DomainSendToPostmaster, Main, "Domain", "SendToPostmaster", "Yes", true)                              \
    X(DomainSendToBad, Main, "Domain", "SendToBad", "Yes", true)                                            \
    X(DomainNextMXOnError, Main, "Domain", "NextMXOnError", "No", true)                                     \
    X(DomainImmediateReturn, Main, "Domain", "ImmediateReturn", "No", true)                                 \
    X(DomainUseMXARecords, Main, "Domain", "UseMXARecords", "Yes", true)                                    \
    X(DomainUseInternalDnsServer, Main, "Domain", "UseInternalDnsServer", "Yes", true)                      \
    X(RetryNotifyWhenQueued, Main, "Retry", "NotifyWhenQueued", "Yes", true)                                \
    X(RetryNotifyOnFailure, Main, "Retry", "NotifyOnFailure", "No", true)                                   \
    X(RetryBadMsgDir, Main, "Retry", "BadMsgDir", "No", true)                                               \
    X(RetryInformPostmaster, Main, "Retry", "InformPostmaster", "No", true)                                 \
    X(RetryUnlessFromQuillon, Main, "Retry", "UnlessFromQuillon", "Yes", true)                              \
    X(RetryInformSender, Main, "Retry", "InformSender", "Yes", false)                                       \
    X(DequeueEnableDequeue, Main, "Dequeue", "EnableDequeue", "No", true)                                   \
    X(DequeueDequeueAfterHelo, Main, "Dequeue", "DequeueAfterHelo", "No", true)                             \
    X(LanDomainRelayMail, Main, "LanDomain", "RelayMail", "Yes", true)                                      \
    X(StartupSMTP, Main, "Startup", "SMTP", "Yes", false)                                                   \
    X(StartupPOP, Main, "Startup", "POP", "Yes", false)                                                     \
    X(StartupIMAP, Main, "Startup", "IMAP", "Yes", false)                                                   \
    X(StartupSaveStates, Main, "Startup", "SaveStates", "No", false)                                        \
    X(PriorityMailUsePriorityMail, Main, "PriorityMail", "UsePriorityMail", "Yes", true)                    \
    X(SpamBlockerEnableSpamBlocker, Main, "SpamBlocker", "EnableSpamBlocker", "No", true)                   \
    X(SpamBlockerWarnOnly, Main, "SpamBlocker", "WarnOnly", "No", false)                                    \
    X(AutoRespLocalResponse, Main, "AutoResp", "LocalResponse", "No", true)                                 \
    X(SpecialValidateSender, Main, "Special", "ValidateSender", "No", true)                                 \
    X(SpecialForcePopCheck, Main, "Special", "ForcePopCheck", "No", true)                                   \
    X(SpecialVerifyLocalAccounts, Main, "Special", "VerifyLocalAccounts", "Yes", true)                      \
    X(SpecialActivePopDelete, Main, "Special", "ActivePopDelete", "No", true)                               \
    X(SpecialEnableDiskCheck, Main, "Special", "EnableDiskCheck", "Yes", true)                              \
    X(SpecialHonorConfirm, Main, "Special", "HonorConfirm", "No", true)                                     \
    X(SpecialStripXHeaders, Main, "Special", "StripXHeaders", "No", true)                                   \
    X(SpecialStripInvalidFrom, Main, "Special", "StripInvalidFrom", "Yes", true)                            \
    X(SpecialProcessAtStartup, Main, "Special", "ProcessAtStartup", "No", true)                             \
    X(SpecialSendUserList, Main, "Special", "SendUserList", "No", true)                                     \
    X(SpecialUseSmallFont, Main, "Special", "UseSmallFont", "No", true)                                     \
    X(SpecialHideDequeueSessions, Main, "Special", "HideDequeueSessions", "Yes", true)                      \
    X(SpecialSunOsCompatible, Main, "Special", "SunOsCompatible", "Yes", true)                             \
    X(SpecialForceDate, Main, "Special", "ForceDate", "No", true)                                           \
    X(SpecialForceReplyTo, Main, "Special", "ForceReplyTo", "No", true)                                     \
    X(SpecialForceMessageId, Main, "Special", "ForceMessageId", "No", true)                                 \
    X(SpecialKeepArchiveCopy, Main, "Special", "KeepArchiveCopy", "No", true)                               \
    X(SpecialLabelArchiveCopy, Main, "Special", "LabelArchiveCopy", "Yes", true)                            \
    X(SpecialArchiveRoundfetchMail, Main, "Special", "ArchiveRoundfetchMail", "No", true)                   \
    X(SpecialESmtpAllowed, Main, "Special", "ESmtpAllowed", "Yes", true)                                    \
    X(SpecialFixMSIEBug, Main, "Special", "FixMSIEBug", "Yes", true)                                        \
    X(SpecialFixOutlookBug, Main, "Special", "FixOutlookBug", "Yes", true)                                  \
    X(SpecialMaskIpAddresses, Main, "Special", "MaskIpAddresses", "No", true)                               \
    X(SpecialAuthListViaFromHeader, Main, "Special", "AuthListViaFromHeader", "No", true)                   \
    X(SpecialAllowVRFY, Main, "Special", "AllowVRFY", "No", true)                                           \
    X(SpecialStrictQuotas, Main, "Special", "StrictQuotas", "No", true)                                     \
    X(SpecialCountHiddenFiles, Main, "Special", "CountHiddenFiles", "No", true)                             \
    X(SpecialWarnIfDirectoryExists, Main, "Special", "WarnIfDirectoryExists", "Yes", true)                  \
    X(SpecialDeleteBadForwardedMail, Main, "Special", "DeleteBadForwardedMail", "No", true)                 \
    X(SpecialRelocateMailDir, Main, "Special", "RelocateMailDir", "No", true)                               \
    X(SpecialRemoveMailDir, Main, "Special", "RemoveMailDir", "Yes", true)                                  \
    X(SpecialIMAPNoopTimeout, Main, "Special", "IMAPNoopTimeout", "Yes", true)                              \
    X(SpecialRelayAliasedMail, Main, "Special", "RelayAliasedMail", "No", true)                             \
    X(SpecialArchiveListMail, Main, "Special", "ArchiveListMail", "Yes", false)                             \
    X(SpecialCaseSensitivePasswords, Main, "Special", "CaseSensitivePasswords", "Yes", false)               \
    X(SpecialUseSystemTray, Main, "Special", "UseSystemTray", "Yes", false)                                 \
    X(AdvancedSmtpThreading, Main, "Advanced", "SmtpThreading", "Yes", true)                                \
    X(AdvancedPopThreading, Main, "Advanced", "PopThreading", "Yes", true)                                  \
    X(AdvancedReentrantSmtp, Main, "Advanced", "ReentrantSmtp", "Yes", true)                                \
    X(AdvancedProcLQAfterSmtp, Main, "Advanced", "ProcLQAfterSmtp", "Yes", true)                            \
    X(AdvancedStrictFromField, Main, "Advanced", "StrictFromField", "No", true)                             \
    X(AdvancedCopyThreading, Main, "Advanced", "CopyThreading", "No", false)                                \
    X(ServiceRunAsService, Main, "Service", "RunAsService", "No", true)                                     \
    X(ServiceStartedAsService, Main, "Service", "StartedAsService", "No", false)                            \
    X(RasProfilesRasInstalled, Main, "RasProfiles", "RasInstalled", "No", false)                            \
    X(TransferEnableSmtpServer, Main, "Transfer", "EnableSmtpServer", "Yes", false)                         \
    X(TransferEnablePopServer, Main, "Transfer", "EnablePopServer", "Yes", false)                           \
    X(TransferEnableImapServer, Main, "Transfer", "EnableImapServer", "Yes", false)                         \
    X(TransferEnableRoundfetchServer, Main, "Transfer", "EnableRoundfetchServer", "Yes", false)             \
    X(TransferEnableHelmsiteServer, Main, "Transfer", "EnableHelmsiteServer", "Yes", false)                 \
    X(TransferEnableTidewellServer, Main, "Transfer", "EnableTidewellServer", "Yes", false)                 \
    X(WindowPositionsMaximizeRouter, Main, "WindowPositions", "MaximizeRouter", "Yes", false)               \
    X(RASConnectFirst, Main, "RAS", "ConnectFirst", "No", true)                                             \
    X(RASDialOnOutbound, Main, "RAS", "DialOnOutbound", "No", true)                                         \
    X(RASInformPostmaster, Main, "RAS", "InformPostmaster", "Yes", true)                                    \
    X(RASKeepAlive, Main, "RAS", "KeepAlive", "No", true)                                                   \
    X(RASTimedSession, Main, "RAS", "TimedSession", "Yes", true)                                            \
    X(RASMaximizeUse, Main, "RAS", "MaximizeUse", "No", true)                                               \
    X(RASUseAnyRasSession, Main, "RAS", "UseAnyRasSession", "No", true)                                     \
    X(RASForceTerminate, Main, "RAS", "ForceTerminate", "No", true)                                         \
    X(PrepostLocalDontExecute, Main, "Prepost", "LocalDontExecute", "No", true)                             \
    X(PrepostLocalHideWindow, Main, "Prepost", "LocalHideWindow", "No", true)                               \
    X(PrepostRemoteDontExecute, Main, "Prepost", "RemoteDontExecute", "No", true)                           \
    X(PrepostRemoteForceTerminate, Main, "Prepost", "RemoteForceTerminate", "No", true)                     \
    X(PrepostRemoteHideWindow, Main, "Prepost", "RemoteHideWindow", "No", true)                             \
    X(PrepostLocalForceTerminate, Main, "Prepost", "LocalForceTerminate", "No", false)                      \
    X(RoundfetchEnableRoundfetch, Main, "Roundfetch", "EnableRoundfetch", "Yes", true)                      \
    X(RoundfetchAlwaysCheck, Main, "Roundfetch", "AlwaysCheck", "Yes", true)                                \
    X(RoundfetchSometimesCheck, Main, "Roundfetch", "SometimesCheck", "No", true)                           \
    X(POPBeforeSendPOPBeforeSend, Main, "POPBeforeSend", "POPBeforeSend", "No", false)                      \
    X(QNconfigEnableQNconfig, Main, "QNconfig", "EnableQNconfig", "No", true)                               \
    X(QNconfigEnableHelmsite, Main, "QNconfig", "EnableHelmsite", "Yes", false)                             \
    X(TWServerEnableTWServer, Main, "TWServer", "EnableTWServer", "Yes", false)                             \
    X(TWServerUseTidewellPro, Main, "TWServer", "UseTidewellPro", "No", false)                              \
    X(TWServerShutDownPro, Main, "TWServer", "ShutDownPro", "No", false)                                    \
    X(TWServerSyncAccounts, Main, "TWServer", "SyncAccounts", "Yes", false)                                 \
    X(SweepboxUseSweepbox, Sweepbox, "Sweepbox", "UseSweepbox", "No", true)                                 \
    X(SweepboxLeaveMail, Sweepbox, "Sweepbox", "LeaveMail", "No", true)                                     \
    X(SweepboxWarnLargeMsgs, Sweepbox, "Sweepbox", "WarnLargeMsgs", "Yes", true)                            \
    X(SweepboxDeleteLargeMsgs, Sweepbox, "Sweepbox", "DeleteLargeMsgs", "No", true)                         \
    X(SweepboxDeleteOldMail, Sweepbox, "Sweepbox", "DeleteOldMail", "Yes", true)                            \
    X(SweepboxDedupeOnHeader, Sweepbox, "Sweepbox", "DedupeOnHeader", "Yes", true)                          \
    X(SweepboxSaveMessages, Sweepbox, "Sweepbox", "SaveMessages", "No", true)                               \
    X(SweepboxParseReceivedHeaders, Sweepbox, "Sweepbox", "ParseReceivedHeaders", "Yes", true)              \
    X(SweepboxParseSubjectForAddress, Sweepbox, "Sweepbox", "ParseSubjectForAddress", "No", true)           \
    X(SweepboxStopParsing, Sweepbox, "Sweepbox", "StopParsing", "No", true)                                 \
    X(SweepboxReplaceDomains, Sweepbox, "Sweepbox", "ReplaceDomains", "No", true)                           \
    X(SweepboxStripFromLeft, Sweepbox, "Sweepbox", "StripFromLeft", "No", true)                             \
    X(SweepboxStripFromRight, Sweepbox, "Sweepbox", "StripFromRight", "No", true)                           \
    X(SweepboxStripFromMiddle, Sweepbox, "Sweepbox", "StripFromMiddle", "No", true)                         \
    X(SweepboxRealNameMatch, Sweepbox, "Sweepbox", "RealNameMatch", "No", true)                             \
    X(SweepboxTriggerByAddress, Sweepbox, "Sweepbox", "TriggerByAddress", "No", true)                       \
    X(SweepboxAutoDeleteUnknown, Sweepbox, "Sweepbox", "AutoDeleteUnknown", "Yes", true)                    \
    X(SweepboxDeleteRemoteMail, Sweepbox, "Sweepbox", "DeleteRemoteMail", "Yes", true)                      \
    X(SweepboxForwardRemoteMail, Sweepbox, "Sweepbox", "ForwardRemoteMail", "No", true)                     \
    X(SweepboxDeliverRemoteMail, Sweepbox, "Sweepbox", "DeliverRemoteMail", "No", true)

namespace qn {

// The File column of the key lists is pasted behind IniFile:: when the descriptors are built, so a
// row can say just Main, Sweepbox or WebConfig, and a misspelt file fails to compile. The [Files]
// and [Directories] lists have no such column; their macros write IniFile::Main themselves. The
// enumerators count 0, 1, 2, and Setup::Kept sizes its per-file array vouched as three flags by
// hand. A new file therefore needs that array enlarged along with this enum, because nothing ties
// the two sizes together.
enum class IniFile { Main, Sweepbox, WebConfig };

// Slots of the configuration object's kept values, one per row (0: none);
// named setting::kSlot<Name> as the rows' descriptors are.
namespace setting {
// The enum is unscoped with a fixed 16-bit type, so its constants can index the arrays of
// Setup::Kept and initialize SettingKey::slot without a cast. The numbers follow from row order:
// VersionVersion is 1, the last of the 39 text rows, SweepboxStripThisText, is 39, and
// MaxMessageHops opens the number rows at 40. Inserting or moving a row shifts the slots after it,
// so a slot number has a meaning within one build and must not be written to a file or passed to a
// program built from other tables.
enum SlotId : std::uint16_t {
    // This must stay the first enumerator and keep the value 0. The rows count up from it, so the
    // first row gets 1 and no row can be mistaken for "no slot". SettingKey::slot falls back to
    // this value when an initializer leaves it out, which is how the credential descriptors come
    // by it. The arrays sized with kSlotCount still have an element at index 0, so code has to
    // compare a slot with kNoSlot before using the element as a kept value; otherwise settings
    // without a slot would share that one.
    kNoSlot = 0,
// Takes the row's first column and swallows the rest, so one macro fits lists of different widths:
// the text rows have seven columns, the number rows ten, the flag rows six. X(CharSet, Main,
// "Special", ...) becomes "kSlotCharSet,", with the comma that separates enumerators. A row with a
// missing or surplus column still passes here and is caught later by the descriptor macros, which
// have fixed parameter lists. No row may be named Count, since kSlotCount is the end marker of the
// enum.
#define QN_SLOT(Name, ...) kSlot##Name,
// The [Files] rows have two columns and no Name, so the enumerator is built from the key itself
// with Files in front: X(Alias, "alias.dat") gives kSlotFilesAlias. The prefix keeps short keys
// such as Alias, Auth or Relay apart from names in the other lists, which share this enum. It has
// to match the spelling that QN_SK_FILE pastes, because that macro refers to the same enumerator
// by name. The default plays no part in the numbering, so changing a file name leaves the slots as
// they are.
#define QN_SLOT_FILE(Key, Def) kSlotFiles##Key,
// The [Directories] rows work like the [Files] rows with Dir as the prefix: X(Raw, "RootRawPath",
// "RAWFILES", "RAWFILES/") gives kSlotDirRaw. The legacy key gets no slot of its own, so there is
// one slot for the directory whichever of its two keys the value came from. The same number fits
// both the texts array and the listedDirs array of Setup::Kept, as both have kSlotCount elements,
// so a folder's text and its listing mark can be found with one index.
#define QN_SLOT_DIR(Key, Legacy, Suffix, Def) kSlotDir##Key,
    // Ten lists are expanded here, once each, since a second expansion would declare its
    // enumerators twice. QN_CREDENTIAL_KEYS is left out on purpose of the numbering: its rows get
    // no slot, and their descriptors name none. A new list whose descriptors refer to kSlot<Name>
    // has to be added here too, or those descriptors do not compile. The order of the lists
    // decides the numbers and nothing else, because descriptors find their slot by name.
    // kSlotCount must remain last: it is then one more than the highest slot, the size an array
    // needs to be indexed by any of them.
    QN_TEXT_KEYS(QN_SLOT) QN_NUMBER_KEYS(QN_SLOT) QN_NUMBER_PREV_KEYS(QN_SLOT) QN_INT_KEYS(QN_SLOT)
    QN_THOUSANDS_KEYS(QN_SLOT) QN_THOUSANDS_FLOAT_KEYS(QN_SLOT) QN_FILE_KEYS(QN_SLOT_FILE)
    QN_DIR_KEYS(QN_SLOT_DIR) QN_OTHER_KEYS(QN_SLOT) QN_FLAG_KEYS(QN_SLOT)
#undef QN_SLOT
#undef QN_SLOT_FILE
#undef QN_SLOT_DIR
    kSlotCount
};
}  // namespace setting

// One setting as its row defines it: the file, section and key it lives in
// and the text a missing key reads as (a number key's default as decimal
// text; a directory's relative to the application directory).
struct SettingKey {
    // Part of the setting's identity, together with section and key: the three must be used as
    // one. A section and key looked up in the wrong file would simply be a different setting,
    // which reads as missing or as something unrelated. As the first member it has no default, and
    // a descriptor written by hand should state it: an empty initializer gives the value 0, which
    // is IniFile::Main, without any complaint from the compiler.
    IniFile file;
    // The name without brackets, as the rows write it: "Domain" stands for the [Domain] section.
    // It is needed beside the key because keys repeat between sections: InformPostmaster exists
    // under Retry and under RAS with opposite defaults, "No" and "Yes". This member, key and def
    // are views and own no text. The rows point them at string literals, which live as long as the
    // program, so a descriptor can be copied freely. A descriptor built at run time from a
    // std::string is good only while that string lives unchanged.
    std::string_view section;
    // The key as it stands in the file, which need not resemble the descriptor's name: kRasBackend
    // has the key "Backend" and kLogFontFace has "DefFontFace". It is not unique by itself either.
    // "Dns" is a port under Ports and a timeout under Timeouts, and "Port" occurs in the Dequeue
    // section of the main file and in the WebServer section of the web configuration. Renaming a
    // row's Name affects the code alone, while changing this text makes programs look under
    // another key, so values already saved under the old one are no longer found.
    std::string_view key;
    // Kept as text for every kind of setting, so the reader converts it just as it would convert a
    // value from the file: "Yes" for a flag, "5000" for MaxRouterLines. Units are those of the
    // file too: kServerLog has "1000", which counts thousands of bytes, so the size meant is 1000
    // x 1000 = 1,000,000. A number row's default is not bound to be a number: WebServerPort has
    // "N/A". Code that converts this member must cope with that.
    std::string_view def;
    // Last in the struct and with an initializer, so a descriptor may be written with four values
    // and still be valid; QN_SK_CRED relies on this. The number says nothing about the section or
    // key it belongs to, so a descriptor made by hand must not borrow a row's slot: two settings
    // would then meet in one kept element and one could be answered with the other's value. The
    // arrays texts, ints, flags and numbers in Setup::Kept all have kSlotCount elements, so one
    // slot has a separate place in each, according to the type read.
    std::uint16_t slot = setting::kNoSlot;   // the row's kept value; a key made elsewhere has none
};

// The descriptor of every row: setting::k<Name>; the [Files] keys are
// setting::kFiles<Key>, the [Directories] keys setting::kDir<Key>.
namespace setting {
// Serves three lists with the same seven columns: the text keys and both thousands lists. The
// ServerLog row becomes kServerLog{IniFile::Main, "Logs", "ServerLog", "1000", kSlotServerLog}.
// Size and St are accepted to match the columns and then dropped, so a descriptor carries neither
// the read size nor the write-back mark; code that needs them has to expand the list itself. Being
// inline constexpr, the object can be defined in a header used by many sources and still be one
// object, and it is ready before any start-up code runs.
#define QN_SK_TEXT(Name, F, S, K, Size, Def, St) inline constexpr SettingKey k##Name{IniFile::F, S, K, Def, kSlot##Name};
// Serves the two number lists, which share their ten columns. Def is already a string literal
// there and goes in unchanged. The sizes and the clamp are dropped, so whoever reads through the
// descriptor alone gets the raw value. RedialAttempts shows the difference: with ClampBelow 1 and
// ClampTo 1, a stored "0" is meant to read as 1 in the number accessor, while its descriptor knows
// just the default "1". In rows with INT_MIN as ClampBelow there is nothing to lose, since no int
// is lower than that and the clamp cannot apply.
#define QN_SK_NUMBER(Name, F, S, K, Size, IntSize, Def, Below, To, St) \
    inline constexpr SettingKey k##Name{IniFile::F, S, K, Def, kSlot##Name};
// In this list the default is a bare number, so #Def turns it into the text that SettingKey needs:
// 5000 becomes "5000". The operator takes the spelling in the row and does not compute or expand
// it: a default written as INT_MAX would become the text "INT_MAX", and 5 * 60 would stay "5 *
// 60". Defaults here must therefore be plain decimal literals. The limits are dropped:
// TimerInterval has Hi 60 and AboveTo 1, so 75 is meant to read as 1 in the accessor, but the
// descriptor does not tell its reader so.
#define QN_SK_INT(Name, F, S, K, Def, Lo, Hi, Below, Above, St) \
    inline constexpr SettingKey k##Name{IniFile::F, S, K, #Def, kSlot##Name};
// One token serves twice: pasted into the names kFilesAlias and kSlotFilesAlias, and turned by
// #Key into the key text "Alias". The row X(Alias, "alias.dat") thus gives {IniFile::Main,
// "Files", "Alias", "alias.dat", kSlotFilesAlias}. Unlike in the lists with a separate Key column,
// renaming the token for the code's sake also renames the key in the settings file. For the same
// reason a [Files] key must be made of characters allowed in an identifier; one with a blank or a
// hyphen could not be listed this way.
#define QN_SK_FILE(Key, Def) inline constexpr SettingKey kFiles##Key{IniFile::Main, "Files", #Key, Def, kSlotFiles##Key};
// The key text comes from the token, as for the [Files] rows: RetryQ gives kDirRetryQ with section
// "Directories", key "RetryQ" and default "REMOTEQ/RETRY/". Legacy and Suffix are dropped, so this
// descriptor does not lead to a folder that is still stored under the old key RootRetryQPath; a
// program reading through it sees the current key or the default. The default also has to be
// joined to the application directory by the reader. Some defaults nest, as here: RetryQ lies
// inside RemoteQ's "REMOTEQ/", so the two folders are not independent.
#define QN_SK_DIR(Key, Legacy, Suffix, Def) \
    inline constexpr SettingKey kDir##Key{IniFile::Main, "Directories", #Key, Def, kSlotDir##Key};
// Gives four values and leaves the slot at kNoSlot, matching the absence of these rows from
// SlotId; pasting kSlot##Name here would not compile. Credentials thus have no row element in
// Setup::Kept. Size and Flag are dropped, and with them the hint whether the stored text is still
// a plain one from an older version. A reader of kAdminPassword gets the location of the stored
// value and nothing on its form, so the clear text has to come from the accessor, not from a
// direct read through the descriptor.
#define QN_SK_CRED(Name, F, S, K, Size, Flag) inline constexpr SettingKey k##Name{IniFile::F, S, K, ""};
// Serves two lists with six columns, the hand-written keys and the yes/no flags; the last column
// means Start in one and Normalize in the other, which does not matter here because it is dropped.
// A flag keeps its default as the word, not as a bool: LogsSingleLog becomes
// kLogsSingleLog{IniFile::Main, "Logs", "SingleLog", "Yes", kSlotLogsSingleLog}. Joining section
// and key in a flag's name is what allows kRetryInformPostmaster and kRASInformPostmaster to exist
// side by side.
#define QN_SK_OTHER(Name, F, S, K, Def, St) inline constexpr SettingKey k##Name{IniFile::F, S, K, Def, kSlot##Name};
// Every list is expanded once, and no semicolons follow because each row's macro ends with its
// own. All names land in one namespace together with the slots, so a Name must be unique across
// the lists, and one beginning with Slot, or called NoSlot, could clash with an enumerator. The
// compiler checks names but not contents: two rows with different names and the same file, section
// and key would compile and get two slots. A new kind of row needs its list here, a macro with
// exactly its columns, and, if its values are to be kept, a place in SlotId.
QN_TEXT_KEYS(QN_SK_TEXT)
QN_NUMBER_KEYS(QN_SK_NUMBER)
QN_NUMBER_PREV_KEYS(QN_SK_NUMBER)
QN_INT_KEYS(QN_SK_INT)
QN_THOUSANDS_KEYS(QN_SK_TEXT)
QN_THOUSANDS_FLOAT_KEYS(QN_SK_TEXT)
QN_FILE_KEYS(QN_SK_FILE)
QN_DIR_KEYS(QN_SK_DIR)
QN_CREDENTIAL_KEYS(QN_SK_CRED)
QN_OTHER_KEYS(QN_SK_OTHER)
QN_FLAG_KEYS(QN_SK_OTHER)
#undef QN_SK_TEXT
#undef QN_SK_NUMBER
#undef QN_SK_INT
#undef QN_SK_FILE
#undef QN_SK_DIR
#undef QN_SK_CRED
#undef QN_SK_OTHER
}  // namespace setting

}  // namespace qn
