// Owns mailing-list files ("<list address>.grp" in the application
// directory): the settings header with one getter per setting, the member
// lines (membership test, add, remove, mode switches, count), the list's kill
// file and the authorisation file of pending subscription confirmations with
// its countdown. Used by the list directory (group_list.h), the list
// expansion, the queue writers, the mailed commands and the notices. Keeps
// nothing in memory: every call reads the files as they are on disk. Every
// rewrite replaces the file atomically; a failed write leaves the old file
// and answers false. Never logs: callers report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

constexpr std::size_t kListFileLineMax = 255;      // characters of a list-file line taken
constexpr std::size_t kListDefaultModeMax = 20;    // DefaultMode characters taken
constexpr int kListPrecedenceDefault = 80;
constexpr int kListPrecedenceMax = 99;
constexpr int kConfTimeToLiveDefault = 7200;       // minutes a pending confirmation lives
inline constexpr std::string_view kListExtension = ".grp";
inline constexpr std::string_view kListWorkExtension = ".wrk";
inline constexpr std::string_view kListTrash = "[trash]";
inline constexpr std::string_view kSystemAccountPrefix = "Quillon@";
inline constexpr std::string_view kMailerDaemonPrefix = "Mailer-Daemon@";
inline constexpr std::string_view kAuthSubscribe = "AUTH-SUB ";
inline constexpr std::string_view kAuthUnsubscribe = "AUTH-UNSUB ";
// String-table texts: the list file's comment block and the kill file's.
constexpr int kListHeaderFirst = 9040, kListHeaderEnd = 9044;

// What the list readers need from the rest of the server.
struct ListEnvironment {
    std::string appDir;                                                 // ends with '/'
    std::function<std::string(std::string_view)> resolveAlias;          // empty: no aliases
    std::function<std::string()> primaryDomain;                         // completes bare members
    std::function<std::string()> authFile;                              // [Files] Auth, full path
    std::function<int()> confTimeToLive;                                // [Timeouts] ConfTimeToLive
    std::function<void(std::string_view)> log;                          // the server log (may be empty)
};

// The first character of a Yes/No value decides ('Y' or 'y').
bool IsYesValue(std::string_view value);
// True when text begins with prefix, compared without regard to case.
bool BeginsNoCase(std::string_view text, std::string_view prefix);
// A member line's parts: its mode character ('!', '^', '$' or 0) and its
// address (the rest after one mode character, cut at its first blank).
struct MemberLine {
    char mode = 0;
    std::string address;
};
MemberLine ParseMemberLine(std::string_view line);

// One pending confirmation of the authorisation file.
struct ListAuthEntry {
    bool subscribe = true;
    std::string list, address;
};

class ListFiles {
public:
    explicit ListFiles(ListEnvironment env);

    const ListEnvironment& Environment() const { return env_; }
    std::string Resolve(std::string_view address) const;
    std::string PrimaryDomain() const;

    // The list file's path (found without regard to case), or nullopt when the
    // name holds '/', '\\' or ':' or the file does not exist.
    std::optional<std::string> PathOf(std::string_view list) const;
    // Every line of the file, each cut to kListFileLineMax characters, line ends
    // removed; nullopt when the file cannot be read.
    std::optional<std::vector<std::string>> ReadLines(std::string_view list) const;

    // The header's value of key (first occurrence, key without regard to case).
    bool ReadListSetting(std::string_view list, std::string_view key, std::string& value) const;

    // ---- settings (defaults when the key is absent or the file missing) ----
    bool GetListPrivate(std::string_view list) const;
    bool GetListPasswordPost(std::string_view list) const;
    bool GetListInformNonMember(std::string_view list) const;
    bool GetListAllowExpn(std::string_view list) const;
    bool GetListReplyAddress(std::string_view list, std::string& out) const;
    bool GetListCrackMessage(std::string_view list) const;
    bool IsListRouted(std::string_view list) const;   // CrackMessage not Yes
    bool GetListUseMemberNames(std::string_view list) const;
    bool GetListHtmlDigests(std::string_view list) const;
    bool GetListUseListName(std::string_view list) const;
    bool GetListInsertCaption(std::string_view list) const;
    std::int32_t GetListMaxMessageSize(std::string_view list) const;   // thousands of bytes, 0 none
    int GetListPrecedenceLevel(std::string_view list) const;
    std::int32_t GetListMaxMembers(std::string_view list) const;       // 0 none
    std::int32_t GetListRoutingLimit(std::string_view list) const;     // 0 none
    bool GetListForceUniqueId(std::string_view list) const;
    bool GetListModerator(std::string_view list, std::string& moderator, std::string& password,
                          bool& passwordPost) const;
    bool GetListPassword(std::string_view list, std::string& out) const;
    std::string GetListNotificationsTo(std::string_view list) const;
    bool GetListSubscribeNoteTo(std::string_view list, std::string& out) const;
    bool GetListUnsubscribeNoteTo(std::string_view list, std::string& out) const;
    bool GetListMsgTooBigNoteTo(std::string_view list, std::string& out) const;
    bool GetListWelcomeFile(std::string_view list, std::string& path) const;
    bool GetListRemoteHost(std::string_view list, std::string& out) const;
    bool GetListIgnoreRcptErrors(std::string_view list) const;
    bool GetListNameInSubject(std::string_view list) const;
    bool GetListThreadNumbersInSubject(std::string_view list) const;
    bool GetListUseHeader(std::string_view list, std::string& path) const;
    bool GetListUseFooter(std::string_view list, std::string& path) const;
    bool CanSubscribeToList(std::string_view list) const;
    bool GetListAuthSubscribe(std::string_view list) const;
    bool GetListAuthAutoSubscribe(std::string_view list) const;
    bool GetListUnsubscribe(std::string_view list) const;
    bool GetListAuthUnsubscribe(std::string_view list) const;
    bool GetListAuthAutoUnsubscribe(std::string_view list) const;
    bool GetListEnableDigest(std::string_view list) const;
    bool GetListForceDigestUse(std::string_view list) const;
    bool GetListAm(std::string_view list) const;
    bool GetListPm(std::string_view list) const;
    bool IsListDigestHour(std::string_view list, int hour) const;
    bool GetListArchiveDigest(std::string_view list) const;
    bool GetListArchiveCatalog(std::string_view list, std::string& path) const;
    bool GetListDigestMbf(std::string_view list, std::string& out) const;
    std::int32_t GetListMaxMessageCount(std::string_view list) const;
    std::int32_t GetListMaxLineCount(std::string_view list) const;
    bool GetListSendStatusMessages(std::string_view list) const;
    std::string GetListDefaultMode(std::string_view list) const;
    bool GetListAutoPrune(std::string_view list) const;

    // ---- members ----
    // Membership for posting; readOnly reports the matching line's '^'.
    bool IsListMember(std::string_view list, std::string_view address, bool& readOnly) const;
    // "Mailer-Daemon@*" or a pattern of the list's kill file.
    bool IsListSenderBlocked(std::string_view list, std::string_view sender) const;
    // Appends a member line in the list's default mode; true when written.
    bool AddListMember(std::string_view list, std::string_view address) const;
    // Rewrites the list without every line whose address is this address
    // (whatever follows it on the line). True only when a line went: a
    // member that matches through a wildcard line alone is not removed and
    // answers false. foundName gets the file's own spelling of the list.
    bool RemoveListMember(std::string_view list, std::string_view address, std::string* foundName = nullptr) const;
    // RemoveListMember on every list file; the number of lists changed.
    int RemoveMemberFromAllLists(std::string_view address) const;
    // Switch a member's mode; true when a line changed (setting) or a line of
    // the mode was met (clearing). '^' members are left alone.
    bool SetListMemberDigest(std::string_view list, std::string_view address, bool set) const;
    bool SetListMemberPostOnly(std::string_view list, std::string_view address, bool set) const;
    // Non-empty lines after the first empty line; 0 without an empty line.
    int CountListMembers(std::string_view list) const;
    bool AddToListKillFile(std::string_view list, std::string_view address) const;
    bool RemoveFromListKillFile(std::string_view list, std::string_view address) const;

    // ---- pending confirmations ----
    // Records a pending (un)subscription; the subject text that carries it
    // back ("AUTH-SUB " or "AUTH-UNSUB " and the token), or "" when the
    // authorisation file could not be written.
    std::string AddListAuthEntry(bool subscribe, std::string_view list, std::string_view address) const;
    // Finds the entry whose token the subject carries (after "AUTH-"), removes
    // it from the file and answers it; nullopt when none matches or the file
    // could not be rewritten.
    std::optional<ListAuthEntry> TakeListAuthEntry(std::string_view subject) const;
    // One minute of countdown for every entry; expired entries go.
    bool AgeListAuthEntries() const;

private:
    bool Flag(std::string_view list, std::string_view key, bool def) const;
    std::int32_t Number(std::string_view list, std::string_view key) const;
    std::string FilePath(std::string_view value) const;   // a setting naming a file
    std::string KillFilePath(std::string_view list) const;
    bool RewriteMembers(std::string_view list, const std::function<bool(std::string& line)>& edit,
                        bool& changed) const;
    std::string AuthPath() const;

    ListEnvironment env_;
};

}  // namespace qn
