// Owns the key tables of the configuration store: every setting of
// QUILLON.INI, SWEEPBOX.INI and the web configuration server's port, with its
// section, key, read size, default and clamp, as X-macro lists. setup.h turns
// each row into the named accessors and setup.cpp into their definitions and
// into the descriptor table; nothing else restates a key. Holds no code.
//
// Columns shared by the lists: Name is the accessor suffix (Get<Name>,
// Set<Name>); File is Main, Sweepbox or WebConfig; Size is the read size (the
// value keeps Size-1 characters); Start is true when the store writes the key
// back with its value or default at every start.
#pragma once

#include <climits>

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
    X(MaxSessionLines, Main, "Special", "MaxSessionLines", 250, 100, INT_MAX, 100, INT_MAX, true)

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

// Keys with hand-written accessors in setup.cpp, listed here so the
// descriptor table is complete. X(File, Section, Key, Default, Start)
#define QN_OTHER_KEYS(X)                                                                                    \
    X(Main, "Version", "Name", "Quillon", true)                                                             \
    X(Main, "Version", "IdString", "", true)                                                                \
    X(Main, "Domain", "DomainName", "", true)                                                               \
    X(Main, "Domain", "HeloDomainName", "", false)                                                          \
    X(Main, "Domain", "DomainIp", "127.0.0.1", false)                                                       \
    X(Main, "Domain", "StartSessions", "Hidden", false)                                                     \
    X(Main, "Domain", "StartQuillon", "Default", false)                                                     \
    X(Main, "Special", "MaxDNSLookupAttempts", "3", false)                                                  \
    X(Main, "Special", "ExpertMode", "No", false)                                                           \
    X(Main, "Special", "PopCheckInterval", "0", true)                                                       \
    X(Main, "Advanced", "LogonType", "Network", true)                                                       \
    X(Main, "Templates", "RootMailPath", "USERS/$DOMAIN$/$MAILBOX$/", true)                                 \
    X(Main, "QNconfig", "BackupDir", "", true)                                                              \
    X(Sweepbox, "Sweepbox", "SavePath", "", false)                                                          \
    X(Main, "WindowPositions", "PaneLayout", "1", false)

// Yes/No flags, read and written through GetYesNo / SetYesNo (GetYesNoInFile
// for SWEEPBOX.INI). Normalize marks the flags rewritten as "Yes"/"No" at
// every start. X(File, Section, Key, Default, Normalize)
#define QN_FLAG_KEYS(X)                                                                                     \
    X(Main, "Logs", "LogByDay", "No", true)                                                                 \
    X(Main, "Logs", "DailyLogs", "No", true)                                                                \
    X(Main, "Logs", "SingleLog", "Yes", true)                                                               \
    X(Main, "Logs", "DetailedLog", "Yes", true)                                                             \
    X(Main, "Logs", "SummarizedLog", "No", true)                                                            \
    X(Main, "Logs", "IncludeParsing", "Yes", true)                                                          \
    X(Main, "Logs", "IncludeRas", "Yes", true)                                                              \
    X(Main, "Logs", "IncludeTop", "No", true)                                                               \
    X(Main, "Logs", "LogSessionsInRealTime", "No", true)                                                    \
    X(Main, "Disk", "CheckForLowDisk", "No", true)                                                          \
    X(Main, "Disk", "SendLowDiskWarning", "Yes", true)                                                      \
    X(Main, "Disk", "LowDiskAutoShutdown", "No", true)                                                      \
    X(Main, "Templates", "AutoDecode", "No", true)                                                          \
    X(Main, "Templates", "AllowAccess", "Yes", true)                                                        \
    X(Main, "Templates", "LocalOnly", "No", true)                                                           \
    X(Main, "Templates", "ApplyQuotas", "No", true)                                                         \
    X(Main, "Templates", "KeepForwardedMail", "Yes", true)                                                  \
    X(Main, "Templates", "HideFromEveryone", "No", true)                                                    \
    X(Main, "Templates", "EncryptMail", "No", true)                                                         \
    X(Main, "Templates", "AllowChangeViaEmail", "Yes", true)                                                \
    X(Main, "Domain", "AddLookupToCache", "No", true)                                                       \
    X(Main, "Domain", "UuEnableAdvanced", "No", true)                                                       \
    X(Main, "Domain", "UseMXRecords", "Yes", true)                                                          \
    X(Main, "Domain", "RefuseToRelayMail", "Yes", true)                                                     \
    X(Main, "Domain", "SpoolUndeliverableMail", "No", true)                                                 \
    X(Main, "Domain", "SpoolAllMail", "No", true)                                                           \
    X(Main, "Domain", "RequeueUndeliverables", "Yes", true)                                                 \
    X(Main, "Domain", "BindToIp", "No", true)                                                               \
    X(Main, "Domain", "BindOutboundSockets", "No", true)                                                    \
    X(Main, "Domain", "RouteBack", "No", true)                                                              \
    X(Main, "Domain", "SendToPostmaster", "Yes", true)                                                      \
    X(Main, "Domain", "SendToBad", "Yes", true)                                                             \
    X(Main, "Domain", "NextMXOnError", "No", true)                                                          \
    X(Main, "Domain", "ImmediateReturn", "No", true)                                                        \
    X(Main, "Domain", "UseMXARecords", "Yes", true)                                                         \
    X(Main, "Domain", "UseInternalDnsServer", "Yes", true)                                                  \
    X(Main, "Retry", "NotifyWhenQueued", "Yes", true)                                                       \
    X(Main, "Retry", "NotifyOnFailure", "No", true)                                                         \
    X(Main, "Retry", "BadMsgDir", "No", true)                                                               \
    X(Main, "Retry", "InformPostmaster", "No", true)                                                        \
    X(Main, "Retry", "UnlessFromQuillon", "Yes", true)                                                      \
    X(Main, "Retry", "InformSender", "Yes", false)                                                          \
    X(Main, "Dequeue", "EnableDequeue", "No", true)                                                         \
    X(Main, "Dequeue", "DequeueAfterHelo", "No", true)                                                      \
    X(Main, "LanDomain", "RelayMail", "Yes", true)                                                          \
    X(Main, "Startup", "SMTP", "Yes", false)                                                                \
    X(Main, "Startup", "POP", "Yes", false)                                                                 \
    X(Main, "Startup", "IMAP", "Yes", false)                                                                \
    X(Main, "Startup", "SaveStates", "No", false)                                                           \
    X(Main, "PriorityMail", "UsePriorityMail", "Yes", true)                                                 \
    X(Main, "SpamBlocker", "EnableSpamBlocker", "No", true)                                                 \
    X(Main, "SpamBlocker", "WarnOnly", "No", false)                                                         \
    X(Main, "AutoResp", "LocalResponse", "No", true)                                                        \
    X(Main, "Special", "ValidateSender", "No", true)                                                        \
    X(Main, "Special", "ForcePopCheck", "No", true)                                                         \
    X(Main, "Special", "VerifyLocalAccounts", "Yes", true)                                                  \
    X(Main, "Special", "ActivePopDelete", "No", true)                                                       \
    X(Main, "Special", "EnableDiskCheck", "Yes", true)                                                      \
    X(Main, "Special", "HonorConfirm", "No", true)                                                          \
    X(Main, "Special", "StripXHeaders", "No", true)                                                         \
    X(Main, "Special", "StripInvalidFrom", "Yes", true)                                                     \
    X(Main, "Special", "ProcessAtStartup", "No", true)                                                      \
    X(Main, "Special", "SendUserList", "No", true)                                                          \
    X(Main, "Special", "UseSmallFont", "No", true)                                                          \
    X(Main, "Special", "HideDequeueSessions", "Yes", true)                                                  \
    X(Main, "Special", "SunOsCompatible", "No", true)                                                       \
    X(Main, "Special", "ForceDate", "No", true)                                                             \
    X(Main, "Special", "ForceReplyTo", "No", true)                                                          \
    X(Main, "Special", "ForceMessageId", "No", true)                                                        \
    X(Main, "Special", "KeepArchiveCopy", "No", true)                                                       \
    X(Main, "Special", "LabelArchiveCopy", "Yes", true)                                                     \
    X(Main, "Special", "ArchiveRoundfetchMail", "No", true)                                                 \
    X(Main, "Special", "ESmtpAllowed", "Yes", true)                                                         \
    X(Main, "Special", "FixMSIEBug", "Yes", true)                                                           \
    X(Main, "Special", "FixOutlookBug", "Yes", true)                                                        \
    X(Main, "Special", "MaskIpAddresses", "No", true)                                                       \
    X(Main, "Special", "AuthListViaFromHeader", "No", true)                                                 \
    X(Main, "Special", "AllowVRFY", "No", true)                                                             \
    X(Main, "Special", "StrictQuotas", "No", true)                                                          \
    X(Main, "Special", "CountHiddenFiles", "No", true)                                                      \
    X(Main, "Special", "WarnIfDirectoryExists", "Yes", true)                                                \
    X(Main, "Special", "DeleteBadForwardedMail", "No", true)                                                \
    X(Main, "Special", "RelocateMailDir", "No", true)                                                       \
    X(Main, "Special", "RemoveMailDir", "Yes", true)                                                        \
    X(Main, "Special", "IMAPNoopTimeout", "Yes", true)                                                      \
    X(Main, "Special", "RelayAliasedMail", "No", true)                                                      \
    X(Main, "Special", "ArchiveListMail", "Yes", false)                                                     \
    X(Main, "Special", "CaseSensitivePasswords", "Yes", false)                                              \
    X(Main, "Special", "UseSystemTray", "Yes", false)                                                       \
    X(Main, "Advanced", "SmtpThreading", "Yes", true)                                                       \
    X(Main, "Advanced", "PopThreading", "Yes", true)                                                        \
    X(Main, "Advanced", "ReentrantSmtp", "Yes", true)                                                       \
    X(Main, "Advanced", "ProcLQAfterSmtp", "Yes", true)                                                     \
    X(Main, "Advanced", "StrictFromField", "No", true)                                                      \
    X(Main, "Advanced", "CopyThreading", "No", false)                                                       \
    X(Main, "Service", "RunAsService", "No", true)                                                          \
    X(Main, "WindowPositions", "MaximizeRouter", "Yes", false)                                              \
    X(Main, "RAS", "ConnectFirst", "No", true)                                                              \
    X(Main, "RAS", "DialOnOutbound", "No", true)                                                            \
    X(Main, "RAS", "InformPostmaster", "Yes", true)                                                         \
    X(Main, "RAS", "KeepAlive", "No", true)                                                                 \
    X(Main, "RAS", "TimedSession", "Yes", true)                                                             \
    X(Main, "RAS", "MaximizeUse", "No", true)                                                               \
    X(Main, "RAS", "UseAnyRasSession", "No", true)                                                          \
    X(Main, "RAS", "ForceTerminate", "No", true)                                                            \
    X(Main, "Prepost", "LocalDontExecute", "No", true)                                                      \
    X(Main, "Prepost", "LocalHideWindow", "No", true)                                                       \
    X(Main, "Prepost", "RemoteDontExecute", "No", true)                                                     \
    X(Main, "Prepost", "RemoteForceTerminate", "No", true)                                                  \
    X(Main, "Prepost", "RemoteHideWindow", "No", true)                                                      \
    X(Main, "Prepost", "LocalForceTerminate", "No", false)                                                  \
    X(Main, "Roundfetch", "EnableRoundfetch", "Yes", true)                                                  \
    X(Main, "Roundfetch", "AlwaysCheck", "Yes", true)                                                       \
    X(Main, "Roundfetch", "SometimesCheck", "No", true)                                                     \
    X(Main, "POPBeforeSend", "POPBeforeSend", "No", false)                                                  \
    X(Main, "QNconfig", "EnableQNconfig", "No", true)                                                       \
    X(Main, "QNconfig", "EnableHelmsite", "Yes", false)                                                     \
    X(Main, "TWServer", "EnableTWServer", "Yes", false)                                                     \
    X(Main, "TWServer", "UseTidewellPro", "No", false)                                                      \
    X(Main, "TWServer", "ShutDownPro", "No", false)                                                         \
    X(Main, "TWServer", "SyncAccounts", "Yes", false)                                                       \
    X(Sweepbox, "Sweepbox", "UseSweepbox", "No", true)                                                      \
    X(Sweepbox, "Sweepbox", "LeaveMail", "No", true)                                                        \
    X(Sweepbox, "Sweepbox", "WarnLargeMsgs", "Yes", true)                                                   \
    X(Sweepbox, "Sweepbox", "DeleteLargeMsgs", "No", true)                                                  \
    X(Sweepbox, "Sweepbox", "DeleteOldMail", "Yes", true)                                                   \
    X(Sweepbox, "Sweepbox", "DedupeOnHeader", "Yes", true)                                                  \
    X(Sweepbox, "Sweepbox", "SaveMessages", "No", true)                                                     \
    X(Sweepbox, "Sweepbox", "ParseReceivedHeaders", "Yes", true)                                            \
    X(Sweepbox, "Sweepbox", "ParseSubjectForAddress", "No", true)                                           \
    X(Sweepbox, "Sweepbox", "StopParsing", "No", true)                                                      \
    X(Sweepbox, "Sweepbox", "ReplaceDomains", "No", true)                                                   \
    X(Sweepbox, "Sweepbox", "StripFromLeft", "No", true)                                                    \
    X(Sweepbox, "Sweepbox", "StripFromRight", "No", true)                                                   \
    X(Sweepbox, "Sweepbox", "StripFromMiddle", "No", true)                                                  \
    X(Sweepbox, "Sweepbox", "RealNameMatch", "No", true)                                                    \
    X(Sweepbox, "Sweepbox", "TriggerByAddress", "No", true)                                                 \
    X(Sweepbox, "Sweepbox", "AutoDeleteUnknown", "Yes", true)                                               \
    X(Sweepbox, "Sweepbox", "DeleteRemoteMail", "Yes", true)                                                \
    X(Sweepbox, "Sweepbox", "ForwardRemoteMail", "No", true)                                                \
    X(Sweepbox, "Sweepbox", "DeliverRemoteMail", "No", true)
