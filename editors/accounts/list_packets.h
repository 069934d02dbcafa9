// Owns the transfer buffers of the mailing-list editor's eight pages: each
// built from a list file by the shared reading rule, checked by its page's
// rules and written back as the page's lines. Used by the list editor's
// pages and by its save. Never touches a file: the caller reads the lines
// and writes the text the writers produce.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/ui.h"

namespace qn {

// Field sizes (characters kept, without the terminating zero).
constexpr int kListNameChars = 127, kListSizeChars = 6, kListPrecedenceChars = 2, kListHostChars = 127,
              kListLimitChars = 9, kListTtlChars = 7, kListPathChars = 259, kListMemberLimitChars = 9,
              kListPasswordChars = 255, kListCountChars = 5;
constexpr std::size_t kListAddressMax = 254;   // a member row's address
constexpr std::size_t kListNewNameMax = 44;    // "<name>@<domain>" of a saved list

// What the pages need from the server.
struct ListPackets;

struct ListEditorContext {
    std::string appDir;                      // ends with '/'
    std::string primaryDomain;
    std::vector<std::string> domains;        // primary first, lower-cased
    std::vector<std::string> accounts;       // "address (Full Name)"
    std::string gatewayName;                 // [Domain] GatewayName
    std::string confTimeToLive = "7200";     // [Timeouts] ConfTimeToLive
    std::function<void(const std::string&)> setConfTimeToLive;
    std::function<bool(std::string_view)> isAccount, isList, isAlias;
    // A member was added: the list's welcome packet goes to the address.
    std::function<void(const std::string& member, const std::string& list)> sendWelcome;
    // Replaces the list oldAddress ("" for a new list) by newAddress with
    // this text; false when nothing could be written (the old list stays).
    std::function<bool(const std::string& oldAddress, const std::string& newAddress, const std::string& text)> store;
    // Opens a text file in the desktop's editor, without waiting.
    std::function<void(const std::string& path)> editFile;
    // A copy of another machine's files: the welcome and suppression files
    // named there need not exist here.
    bool workCopy = false;
    // Runs after OK, before the list's own checks and the write.
    std::function<void(ListPackets&)> beforeSave;
};

// One "; key = value" line of a list file.
struct ListSetting {
    std::string key, value;
};
// The settings of the lines, in file order (key cut at its first blank).
std::vector<ListSetting> ListSettingsOf(const std::vector<std::string>& lines);
// The member lines: not ';' or '#', not empty, not the system account; an
// address followed by " (name)" is cut before the name.
std::vector<std::string> ListMemberLinesOf(const std::vector<std::string>& lines);
// The file's lines (each cut to 255 characters), or none when unreadable.
std::vector<std::string> ReadListLines(const std::string& path);

// "; key = Y" / "; key = N" and "; key = value", CR LF ended.
void FlagLine(std::string& out, std::string_view key, bool on);
void ValueLine(std::string& out, std::string_view key, std::string_view value);

struct ListSpecificsPacket {
    std::string reply;                 // combo 1628 text
    plat::ui::ListData domain;         // combo 1672
    std::string name;                  // 1602
    std::string maxSize = "0";         // 1641, kilobytes
    std::string precedence = "80";     // 1629
    bool isPrivate = false, allowExpn = true, nameInSubject = true, threadNumbers = true;
    bool toUnchanged = false, toMember = true, toList = false;
    bool insertCaption = true;
    void Read(const ListEditorContext& c, const std::string& address, const std::vector<ListSetting>& s);
    void Write(std::string& out) const;
};

struct ListMembershipPacket {
    std::string newMember;             // combo 1604 text
    bool normal = true, digest = false, readOnly = false, postOnly = false;
    bool autoPrune = false;
    std::vector<std::string> members;  // member lines: mode character, then the address
    std::string defaultMode = "Normal";
    void Read(const std::vector<ListSetting>& s, const std::vector<std::string>& memberLines);
    void Write(std::string& out) const;
};

struct ListRoutingPacket {
    bool crack = true, route = false, uniqueId = true, ignoreErrors = false;
    std::string host;
    std::string limit = "0";
    void Read(const ListEditorContext& c, const std::vector<ListSetting>& s);
    void Write(std::string& out) const;
};

struct ListSubscribePacket {
    bool subscribe = true, authSubscribe = false, authAutoSubscribe = false;
    bool unsubscribe = true, authUnsubscribe = false, authAutoUnsubscribe = false;
    std::string timeToLive;
    void Read(const ListEditorContext& c, const std::vector<ListSetting>& s);
    void Write(std::string& out) const;   // the time to live goes to the main INI file
};

struct ListSupportFilesPacket {
    std::string welcome, kill, header, footer;
    void Read(const std::vector<ListSetting>& s);
    void Write(std::string& out) const;
};

struct ListNotificationsPacket {
    bool subscribeNote = false, unsubscribeNote = false, tooBigNote = false, informNonMember = false;
    bool statusMessages = true;
    std::string notesTo;               // combo 1631
    std::string returnsTo;             // combo 1624 ("" stands for "[trash]")
    void Read(const std::vector<ListSetting>& s);
    void Write(std::string& out) const;
};

struct ListModerationPacket {
    std::string moderator;             // combo 1607
    bool moderated = false, passwordPost = false;
    std::string maxMembers = "0";
    std::string password;              // edit 1639: empty keeps the stored one
    bool clearPassword = false;        // check 1700: drops the stored one
    std::string storedPassword;        // plain text, never shown
    // The password the list keeps after this edit.
    std::string EffectivePassword() const;
    void Read(const std::vector<ListSetting>& s);
    void Write(std::string& out) const;
};

struct ListDigestPacket {
    plat::ui::ListData catalog, format;
    bool enabled = false, force = false, html = false, archive = false;
    bool nine = false, twelve = false, three = false, six = false, am = false, pm = false;
    std::string maxMessages = "0", maxLines = "0";
    void Read(const ListEditorContext& c, const std::vector<ListSetting>& s);
    void Write(std::string& out) const;
};

// The members' mode characters and the type texts of the member list.
char ModeCharOf(std::string_view type);
std::string TypeOf(char mode);

// The list file's comment block (eleven lines).
std::string ListFileHeader();

// All eight packets of one list.
struct ListPackets {
    ListSpecificsPacket specifics;
    ListMembershipPacket membership;
    ListRoutingPacket routing;
    ListSubscribePacket subscribe;
    ListSupportFilesPacket support;
    ListNotificationsPacket notifications;
    ListModerationPacket moderation;
    ListDigestPacket digest;
    void Read(const ListEditorContext& c, const std::string& address);
    // The file text in the save order (comment block, the writers, members last).
    std::string FileText() const;
    // The address the save gives the list: name '@' domain.
    std::string NewAddress() const;
};

}  // namespace qn
