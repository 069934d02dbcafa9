// Owns the SMTP reply table (texts 7000-7069 and 552) and the building of one
// reply or command line from it, with the administrator's [Custom-SMTP]
// replacements from QUILLON.INI. Used by SmtpWnd for every line it sends and
// for its transcript's closing lines. Never hands a text to printf: only the
// placeholders of a text's stored form are filled, every other '%' is copied
// as it stands, and a line never exceeds kReplyLineMax.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qn {

class Setup;

// Limits of one formatted line.
constexpr std::size_t kReplyTextRead = 256;    // stored and custom texts: at most 255 characters
constexpr std::size_t kReplyTextMax = 511;     // formatted text, without code and CR LF
constexpr std::size_t kReplyLineMax = 524;     // whole line: code, text, CR LF
constexpr std::size_t kReplyArgMax = 255;      // one string argument is cut to this length

constexpr const char* kCustomSmtpSection = "Custom-SMTP";

// Reply text ids the SMTP code names.
enum SmtpText : int {
    kSmtpGreeting = 7000,
    kSmtpHelo = 7002,
    kSmtpEhlo = 7003,
    kSmtpSenderOk = 7004,
    kSmtpSuppressed = 7005,
    kSmtpRecipientOk = 7006,
    kSmtpRecipientOkAlias = 7008,
    kSmtpData = 7010,
    kSmtpQuit = 7011,
    kSmtpUnknownCommand = 7012,
    kSmtpMessageSaved = 7013,
    kSmtpRelayRefused = 7014,
    kSmtpNoWorkFile = 7015,
    kSmtpRset = 7016,
    kSmtpNoop = 7017,
    kSmtpVrfyFound = 7018,
    kSmtpVrfyUnknown = 7019,
    kSmtpExpnUnknown = 7022,
    kSmtpTurn = 7024,
    kSmtpHelp = 7025,
    kSmtpExpnMember = 7026,
    kSmtpExpnLastMember = 7027,
    kSmtpClientHelo = 7028,
    kSmtpClientMail = 7029,
    kSmtpClientRcpt = 7030,
    kSmtpClientData = 7031,
    kSmtpClientQuit = 7032,
    kSmtpBadSequence = 7034,
    kSmtpCapVrfy = 7035,
    kSmtpCapExpn = 7036,
    kSmtpTooBusy = 7037,
    kSmtpSessionOk = 7038,
    kSmtpSessionAborted = 7039,
    kSmtpRoutedMail = 7044,
    kSmtpEtrnNoNode = 7046,
    kSmtpEtrnNoAccess = 7047,
    kSmtpEtrnNoMessages = 7048,
    kSmtpCapEtrn = 7049,
    kSmtpEtrnStarted = 7050,
    kSmtpEtrnFailed = 7051,
    kSmtpEhloRefused = 7052,
    kSmtpShieldRefused = 7053,
    kSmtpCapSize = 7054,
    kSmtpSenderUnknown = 7055,
    kSmtpInvalidSyntax = 7057,
    kSmtpClientEhlo = 7058,
    kSmtpClientMailSize = 7059,
    kSmtpPopCheckFirst = 7060,
    kSmtpVrfyInactive = 7061,
    kSmtpSenderOkAlias = 7062,
    kSmtpRelayDenied = 7063,
    kSmtpVrfyDisabled = 7064,
    kSmtpParameterUnknown = 7065,
    kSmtpEhloNoDomain = 7066,
    kSmtpLineTooLong = 7067,
    kSmtpNoStorage = 7068,
    kSmtpClientBusy = 7069,
    kSmtpAccountsUnavailable = 7070,
    kSmtpClientPendingBusy = 7071,
    kSmtpIdleShed = 7072,
    kSmtpIdleCommands = 7073,
    kSmtpSizeExceeded = 552,
};

// One argument: a number or a text, as the caller gives it. A number filling a
// "%s" is written in decimal; a text filling a "%d" is written as it is.
using ReplyArg = std::variant<long long, std::string_view>;

// The stored text of an id, or nullopt for an id outside the table.
std::optional<std::string_view> StoredReplyText(int id);

// False for the EHLO capability lines (and the other ids that [Custom-SMTP]
// may not replace).
bool IsCustomizableReply(int id);

// One whole line: "<code><text>\r\n", or "<text>\r\n" for code 0. The
// [Custom-SMTP] section is read on every call, so a change applies at once.
// An unknown id gives the code and CR LF alone.
std::string FormatSmtpReply(const std::string& iniPath, int id, int code,
                            std::initializer_list<ReplyArg> args = {});
// The same on the store's QUILLON.INI (what SmtpWnd::FormatReply calls).
std::string FormatSmtpReply(const Setup& setup, int id, int code, std::initializer_list<ReplyArg> args = {});
// A line without code and line end: a client command or a transcript line.
std::string FormatSmtpText(const Setup* setup, int id, std::initializer_list<ReplyArg> args = {});

}  // namespace qn
