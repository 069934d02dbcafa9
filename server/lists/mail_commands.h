// Owns the interpreter of the mail sent to the system account
// (ProcessMailCommands): confirmations of pending (un)subscriptions, the
// logon an account holder puts in the subject, and the command lines of the
// body (list, catalog, information and account commands), each answered by
// a notice writer (notices.h), at most kMailCommandsPerMessage of them. Also the pure parts it is built from: the
// command-line parser and the list-command splitter. Used by the mail run's
// system-mailbox pass. Never logs or echoes a subject or command line (they
// may carry passwords); logs every command message that got no answer.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "server/lists/notices.h"

namespace qn {

constexpr std::size_t kCommandLineMax = 255;     // characters of a command line read
constexpr std::size_t kTextBlockLineMax = 4999;  // characters of a signature/responder line
constexpr std::size_t kCommandArgumentMax = 255;
constexpr int kTextBlockPriority = 75;
// Commands run from one message; the rest are answered as not run, so that
// one message cannot make the server work (or mail) without end.
constexpr std::size_t kMailCommandsPerMessage = 25;
// Addresses other than the sender's that one message may make the server
// mail (a "Results To" address, a confirmation request to an address being
// subscribed...); what would go to more is not sent, and the sender is told.
constexpr std::size_t kMailCommandThirdParties = 3;

enum class MailCommand {
    kNone, kResultsTo, kSuppress, kUnsuppress, kDigest, kNormal, kNomail, kMailFormats, kMail, kSubscribe,
    kUnsubscribe, kListAll, kList, kWelcomePacket, kHelp, kUsers, kStatus, kGetAddress, kRoundfetch, kPassword,
    kForwardTo, kUnForward, kMailFormat, kAutoDecode, kBeginSignature, kBeginAutoResponder, kDir, kGet,
    kAccountInfo,
};

// The command a trimmed body line is, by the table's order (prefixes and
// exact lines compared without regard to case); kNone when it is none.
MailCommand ParseMailCommand(std::string_view line);
// True for the commands that need the logged-on account.
bool IsAccountCommand(MailCommand command);

struct ListArguments {
    std::string list, address, password;
};
// "Command list [address] [(password)]": the list and address completed
// with '@' and the primary domain; the address defaults to defaultAddress.
ListArguments SplitListCommand(std::string_view line, std::string_view defaultAddress, std::string_view primaryDomain);

struct CommandServices {
    NoticeServices notices;
    // Makes a response file an account's auto-responder (the router's
    // auto-responders); false when refused or when there are none.
    std::function<bool(int account, const std::string& path)> setAutoResponder;
};

// Reads one command message; true when it was read as one (also when it
// held no command), false when it was ignored. The answers to the sender
// leave as one message (a single answer as it is, several gathered under
// their subjects); answers with an attachment, or to anybody else, leave
// on their own.
bool ProcessMailCommands(const CommandServices& s, const std::string& path);

}  // namespace qn
