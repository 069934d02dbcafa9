// Owns the reading of mailing-list files ("<list address>.grp" in the
// application directory): the settings header, the member lines, the
// membership test and the sender block (kill file). Used by the list
// directory (group_list.h), the list expansion and the queue writers. Keeps
// nothing in memory: every call reads the file as it is on disk. Never
// writes a list file (the editors and the mailed commands do).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

constexpr std::size_t kListLineMax = 255;          // characters of a list-file line taken
constexpr int kListPrecedenceDefault = 80;
constexpr int kListPrecedenceMax = 99;
inline constexpr std::string_view kListExtension = ".grp";
inline constexpr std::string_view kListTrash = "[trash]";
inline constexpr std::string_view kSystemAccountPrefix = "Quillon@";

// What the list readers need from the rest of the server.
struct ListEnvironment {
    std::string appDir;                                                 // ends with '/'
    std::function<std::string(std::string_view)> resolveAlias;          // empty: no aliases
    std::function<std::string()> primaryDomain;                         // completes bare members
};

// The first character of a Yes/No value decides ('Y' or 'y').
bool IsYesValue(std::string_view value);

class ListFiles {
public:
    explicit ListFiles(ListEnvironment env);

    const ListEnvironment& Environment() const { return env_; }
    std::string Resolve(std::string_view address) const;
    std::string PrimaryDomain() const;

    // The list file's path (found without regard to case), or nullopt when the
    // name holds '/', '\\' or ':' or the file does not exist.
    std::optional<std::string> PathOf(std::string_view list) const;
    // Every line of the file, each cut to kListLineMax characters, line ends
    // removed; nullopt when the file cannot be read.
    std::optional<std::vector<std::string>> ReadLines(std::string_view list) const;

    // The header's value of key (first occurrence, key without regard to case).
    bool ReadListSetting(std::string_view list, std::string_view key, std::string& value) const;

    bool GetListPrivate(std::string_view list) const;
    bool GetListPasswordPost(std::string_view list) const;
    bool GetListInformNonMember(std::string_view list) const;
    bool GetListAllowExpn(std::string_view list) const;
    bool GetListReplyAddress(std::string_view list, std::string& out) const;
    bool IsListRouted(std::string_view list) const;   // CrackMessage not Yes
    bool GetListUseMemberNames(std::string_view list) const;
    bool GetListUseListName(std::string_view list) const;
    bool GetListInsertCaption(std::string_view list) const;
    std::int32_t GetListMaxMessageSize(std::string_view list) const;   // thousands of bytes, 0 none
    int GetListPrecedenceLevel(std::string_view list) const;
    std::int32_t GetListRoutingLimit(std::string_view list) const;     // 0 none
    bool GetListForceUniqueId(std::string_view list) const;
    bool GetListModerator(std::string_view list, std::string& moderator, std::string& password,
                          bool& passwordPost) const;
    bool GetListPassword(std::string_view list, std::string& out) const;
    std::string GetListNotificationsTo(std::string_view list) const;
    bool GetListMsgTooBigNoteTo(std::string_view list, std::string& out) const;
    bool GetListRemoteHost(std::string_view list, std::string& out) const;
    bool GetListIgnoreRcptErrors(std::string_view list) const;
    bool GetListNameInSubject(std::string_view list) const;
    bool GetListThreadNumbersInSubject(std::string_view list) const;
    bool GetListUseHeader(std::string_view list, std::string& path) const;
    bool GetListUseFooter(std::string_view list, std::string& path) const;
    bool GetListEnableDigest(std::string_view list) const;
    bool GetListForceDigestUse(std::string_view list) const;
    bool GetListDigestMbf(std::string_view list, std::string& out) const;

    // Membership for posting; readOnly reports the matching line's '^'.
    bool IsListMember(std::string_view list, std::string_view address, bool& readOnly) const;
    // "Mailer-Daemon@*" or a pattern of the list's kill file.
    bool IsListSenderBlocked(std::string_view list, std::string_view sender) const;

private:
    bool Flag(std::string_view list, std::string_view key, bool def) const;
    std::int32_t Number(std::string_view list, std::string_view key) const;
    std::string FilePath(std::string_view value) const;   // a setting naming a file

    ListEnvironment env_;
};

}  // namespace qn
