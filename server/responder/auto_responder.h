// Owns the auto-responders: the per-account sections of the auto-responder
// file ([Files] AutoResponse) read on every use, the test whether a message
// gets the account's response, the response itself (a message script sent
// back to the sender), the sender's join to or removal from a mailing list,
// the account's program started for each stored message, the installation of
// a response file by a mailed command (confined to the application directory
// tree) and the domain rename of the list addresses. Used by local delivery
// through DeliveryServices::responders (MakeAutoResponderDelivery) and by the
// mailed-command interpreter of the lists. Never waits for a program: it
// starts it with an argument vector and lets it run.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qn {

class Rfc822;
class Setup;
class Router;
struct DeliveryServices;
class DeliveryModule;
class AliasLookup;

constexpr std::size_t kAutoRespPathRead = 260;     // MailBackFile, RunProcess (259 characters)
constexpr std::size_t kAutoRespProcessRead = 256;  // RunProcess as run (255 characters)
constexpr std::size_t kAutoRespListRead = 256;     // JoinGroup, RemoveFrom
constexpr std::size_t kAutoRespExcludeMax = 5000;  // Exclude0 .. Exclude4999
constexpr std::size_t kAutoRespSectionNamesMax = 10000;
inline constexpr std::string_view kExcludeSuffix = "-Exclude";
inline constexpr std::string_view kMessageMacro = "$MESSAGE$";

// What the auto-responders need of the mailing lists; implemented over the
// Router's lists by the running server's auto-responders. Without it no
// confirmation is asked and nothing is added or removed.
class ResponderListActions {
public:
    virtual bool AuthAutoSubscribe(const std::string& list) const = 0;
    virtual bool AuthAutoUnsubscribe(const std::string& list) const = 0;
    virtual void SendSubscribeConfirmRequest(const std::string& sender, const std::string& list) const = 0;
    virtual void SendUnsubscribeConfirmRequest(const std::string& sender, const std::string& list) const = 0;
    virtual bool AddListMember(const std::string& list, const std::string& sender) const = 0;
    virtual bool RemoveListMember(const std::string& list, const std::string& sender) const = 0;
    virtual void NotifyListSubscribe(Rfc822& message, const std::string& sender, const std::string& list) const = 0;
    virtual void SendSubscribeInfo(const std::string& sender, const std::string& list, bool subscribed) const = 0;
    virtual void SendUnsubscribeInfo(const std::string& sender, const std::string& by, const std::string& list,
                                     bool removed) const = 0;

protected:
    ~ResponderListActions() = default;
};

// The auto-responder file of one installation, read on every call.
class AutoResponders {
public:
    // aliases: null when there is no alias table; lists: null when no
    // list is joined or left.
    AutoResponders(const Setup& setup, const AliasLookup* aliases, const ResponderListActions* lists = nullptr);

    // Empty, "Quillon@...", "Mailer-Daemon...", or an alias of the system account.
    bool IsSystemSender(const std::string& sender) const;
    // False when the file has no section for the account: it has no response,
    // group or program (its exclusions only matter beside a response).
    bool AnswersFor(const std::string& account) const;
    bool IsExcluded(const std::string& account, const std::string& sender) const;
    bool ShouldAutoRespond(const std::string& account, const std::string& sender, const std::string& precedence) const;
    // Sends the account's response script back (Reply-To, else the sender).
    void SendAutoResponse(const DeliveryServices& s, const std::string& account, Rfc822& message) const;
    bool AddResponderToGroup(Rfc822& message, const std::string& account, const std::string& sender,
                             std::string& list) const;
    bool RemoveResponderFromGroup(Rfc822& message, const std::string& account, const std::string& sender,
                                  std::string& list) const;
    bool HasRunProcess(const std::string& account) const;
    // Starts the account's program without waiting; with PassMessage the
    // stored message's path takes the place of "$MESSAGE$" or is added as
    // the last argument. False when nothing was started.
    bool RunAccountProcess(const std::string& account, const std::string& messagePath) const;
    // Sets MailBackFile of the account at accountIndex: 1 when done, 0 when
    // the index is negative or the file is no regular file inside the
    // application directory tree (no "..", no path or link leading out).
    int SetAccountAutoResponder(int accountIndex, const std::string& responseFile) const;
    // One rewrite of the file; false (and the file as it was) when it fails.
    bool RenameAutoResponderDomain(const std::string& oldDomain, const std::string& newDomain) const;

    const std::string& FilePath() const { return file_; }

private:
    std::string Read(const std::string& section, std::string_view key, std::size_t size) const;
    // The account's response script when it is a file inside the application directory tree; else "".
    std::string ResponseScript(const std::string& account) const;

    const Setup& setup_;
    const AliasLookup* aliases_;
    const ResponderListActions* lists_;
    std::string file_;
};

// The real path of path (relative paths in appDir) when it is a regular file
// inside the application directory tree and names no ".." component; else "".
std::string ConfinedToAppDir(const std::string& appDir, const std::string& path);

// The engine's set-up step: the mail run's auto-responder services.
std::unique_ptr<DeliveryModule> MakeAutoResponderDelivery(Router& router);

}  // namespace qn
