/*
 * Turns the text of a mailing list file into packets that can be edited, and turns the packets
 * back into text. ListPackets::Read loads the lines, splits them into "; Key = Value" settings and
 * member lines, and hands them to the packets; a packet first takes what the context supplies,
 * then Apply runs its rule table over the settings. FileText goes the other way, joining the
 * header and the output of each packet's Write. Both directions must agree on key names and on the
 * line format that ValueLine writes and ListSettingsOf parses. The disk is only read here:
 * FileText returns the new text and leaves writing it to the caller.
 */
#include "editors/accounts/list_packets.h"

#include <algorithm>
#include <filesystem>

#include "foundation/codecs.h"
#include "foundation/helpers.h"
#include "foundation/string_table.h"
#include "platform/files.h"

namespace qn {
namespace {

// Counted in bytes. ReadListLines drops what lies beyond it and does not wrap it to a new line.
constexpr std::size_t kLineMax = 255;
// A line that starts with this word, in either case, is not taken as a member by
// ListMemberLinesOf.
constexpr std::string_view kSystemName = "Quillon";

// Looks at the first character only: "Y", "yes" and "Yes" count as on, while "1", "true" and an
// empty value count as off.
bool Yes(std::string_view v) { return !v.empty() && (v[0] == 'Y' || v[0] == 'y'); }

// Each key the reader knows, with what it does to the packet.
template <typename Packet>
using Rule = std::pair<std::string_view, void (*)(Packet&, const std::string&)>;

// Settings are walked in file order, so when a key occurs twice the later line wins. Keys match
// without regard to case, and a key that has no rule is passed over. A field whose key is absent
// keeps the value it had before the call, which is why defaults must be set before Apply runs.
template <typename Packet, std::size_t N>
void Apply(Packet& p, const std::vector<ListSetting>& settings, const Rule<Packet> (&rules)[N]) {
    for (const ListSetting& s : settings)
        for (const auto& [key, act] : rules)
            if (EqualsNoCase(s.key, key)) act(p, s.value);
}

// Text values are taken only when they are not empty.
void Text(std::string& field, const std::string& v) {
    // A blank "Key =" line therefore leaves the default in place and does not clear the field.
    if (!v.empty()) field = v;
}

// Lists the files in dir that match pattern, without their extension. Only the part after the last
// dot goes: "a.b.cat" becomes "a.b". A name with nothing before its only dot is left out.
std::vector<std::string> BaseNames(const std::string& dir, std::string_view pattern) {
    std::vector<std::string> out;
    for (const std::string& name : plat::ListNoCase(dir, pattern)) {
        std::string base = plat::BaseOf(name);
        std::size_t dot = base.rfind('.');
        if (dot != std::string::npos) base.resize(dot);
        if (!base.empty()) out.push_back(base);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Picks the settings out of the lines that start with ';'. For "; MaxMembers = 50" the ';' and the
// leading space go, the key is cut to "MaxMembers" and the value is trimmed to "50". Duplicates
// are kept in file order, since Apply lets the last one win.
std::vector<ListSetting> ListSettingsOf(const std::vector<std::string>& lines) {
    std::vector<ListSetting> out;
    for (const std::string& raw : lines) {
        if (raw.empty() || raw[0] != ';') continue;
        std::string line = raw.substr(1);
        // The leading spaces must go first, because the key is later cut at its first space and
        // would come out empty. A line of spaces only becomes empty and is skipped below for want
        // of a '='.
        line.erase(0, line.find_first_not_of(' '));
        std::size_t last = line.rfind('='), first = line.find('=');
        // Lines without '=' are plain remarks, such as header prose, and not settings.
        if (first == std::string::npos) continue;
        std::string key = line.substr(0, last);
        // Ends the key at the space that ValueLine puts before '='.
        key = key.substr(0, key.find(' '));
        // The value starts after the first '=', so a value that holds one itself stays whole: ";
        // RemoteHost = a=b" gives "a=b".
        std::string value = line.substr(first + 1);
        TrimSpace(value);
        out.push_back({key, value});
    }
    return out;
}

// Keeps the lines that are neither blank, nor settings or remarks (';' or '#'), nor led by the
// system name. The rest are returned in file order and duplicates are not removed.
std::vector<std::string> ListMemberLinesOf(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (std::string line : lines) {
        if (line.empty() || line[0] == ';' || line[0] == '#' || HasPrefixNoCase(line, kSystemName)) continue;
        // Drops a trailing remark in brackets: "bob (Bob B)" becomes "bob". The cut is made at the
        // first " (", and only when the line ends in ')', so a bracket left open stays part of the
        // member.
        std::size_t paren = line.find(" (");
        if (paren != std::string::npos && line.back() == ')') line.resize(paren);
        out.push_back(line);
    }
    return out;
}

// An empty path, an unreadable file and an empty file are not told apart by the caller: none of
// them is reported as an error.
std::vector<std::string> ReadListLines(const std::string& path) {
    std::vector<std::string> lines;
    if (path.empty()) return lines;
    std::optional<std::string> text = plat::ReadFile(path);
    if (!text) return lines;
    lines = SplitLines(*text);
    // A line of 300 bytes loses its last 45. This happens before parsing, so settings and members
    // are both held to the limit.
    for (std::string& l : lines)
        if (l.size() > kLineMax) l.resize(kLineMax);
    return lines;
}

// Off is written as an explicit N, so the saved choice does not depend on the default the packet
// starts with when it is read again.
void FlagLine(std::string& out, std::string_view key, bool on) { ValueLine(out, key, on ? "Y" : "N"); }

// Writes "; Key = Value". The leading ';' keeps the line from being read as a member, and the
// space before '=' is where ListSettingsOf ends the key, so neither can be dropped. The value goes
// out as it is and has to fit on one line.
void ValueLine(std::string& out, std::string_view key, std::string_view value) {
    out += "; ";
    out += key;
    out += " = ";
    out += value;
    out += "\r\n";
}

// ---------------------------------------------------------------- Options

void ListSpecificsPacket::Read(const ListEditorContext& c, const std::string& address,
                               const std::vector<ListSetting>& s) {
    for (const std::string& d : c.domains) domain.Add(LowerAscii(d));
    // The list is filled and sorted before SelectText looks for the list's own domain in it.
    std::sort(domain.items.begin(), domain.items.end());
    std::size_t at = address.find('@');
    name = address.substr(0, at);
    // When the address names a domain that is not among the configured ones, the primary domain is
    // tried instead.
    if (!domain.SelectText(at == std::string::npos ? c.primaryDomain : address.substr(at + 1)))
        domain.SelectText(c.primaryDomain);
    static const Rule<ListSpecificsPacket> rules[] = {
        {"ReplyAddress", [](ListSpecificsPacket& p, const std::string& v) { Text(p.reply, v); }},
        {"MaxMessageSize", [](ListSpecificsPacket& p, const std::string& v) { Text(p.maxSize, v); }},
        {"PrecedenceLevel", [](ListSpecificsPacket& p, const std::string& v) { Text(p.precedence, v); }},
        {"Private", [](ListSpecificsPacket& p, const std::string& v) { p.isPrivate = Yes(v); }},
        {"AllowExpn", [](ListSpecificsPacket& p, const std::string& v) { p.allowExpn = Yes(v); }},
        {"ListNameInSubject", [](ListSpecificsPacket& p, const std::string& v) { p.nameInSubject = Yes(v); }},
        {"ThreadNumbersInSubject", [](ListSpecificsPacket& p, const std::string& v) { p.threadNumbers = Yes(v); }},
        {"InsertCaption", [](ListSpecificsPacket& p, const std::string& v) { p.insertCaption = Yes(v); }},
        // Only a Yes acts, so the last Yes of the three wins.
        {"UseMemberNames",
         [](ListSpecificsPacket& p, const std::string& v) {
             // The three flags stand for one choice and are set together, so that after a Yes
             // exactly one is on.
             if (Yes(v)) p.toUnchanged = false, p.toMember = true, p.toList = false;
         }},
        {"UseListName",
         [](ListSpecificsPacket& p, const std::string& v) {
             if (Yes(v)) p.toUnchanged = false, p.toMember = false, p.toList = true;
         }},
        {"UseStandardName",
         [](ListSpecificsPacket& p, const std::string& v) {
             if (Yes(v)) p.toUnchanged = true, p.toMember = false, p.toList = false;
         }},
    };
    Apply(*this, s, rules);
}

// An empty size or reply address gets no line. Read would ignore a blank value anyway, so both
// forms leave the default.
void ListSpecificsPacket::Write(std::string& out) const {
    FlagLine(out, "Private", isPrivate);
    FlagLine(out, "AllowExpn", allowExpn);
    FlagLine(out, "ListNameInSubject", nameInSubject);
    FlagLine(out, "ThreadNumbersInSubject", threadNumbers);
    // These three lines carry one choice. With toMember on they read Y, N, N; on reading, the two
    // N lines must not act, or they would disturb the choice made by the first.
    FlagLine(out, "UseMemberNames", toMember);
    FlagLine(out, "UseListName", toList);
    FlagLine(out, "UseStandardName", toUnchanged);
    FlagLine(out, "InsertCaption", insertCaption);
    if (!maxSize.empty()) ValueLine(out, "MaxMessageSize", maxSize);
    ValueLine(out, "PrecedenceLevel", precedence);
    if (!reply.empty()) ValueLine(out, "ReplyAddress", reply);
}

// ---------------------------------------------------------------- Members

void ListMembershipPacket::Read(const std::vector<ListSetting>& s, const std::vector<std::string>& memberLines) {
    // Replaces the whole member list; the rules below touch only the settings.
    members = memberLines;
    static const Rule<ListMembershipPacket> rules[] = {
        {"AutoPrune", [](ListMembershipPacket& p, const std::string& v) { p.autoPrune = Yes(v); }},
        {"DefaultMode",
         [](ListMembershipPacket& p, const std::string& v) {
             std::string mode = LowerAscii(v);
             // All four flags are cleared before one is set, so a second DefaultMode line cannot
             // leave two modes on. "Read Only" is lowered to "read only" and sets readOnly; a
             // blank or unknown word falls back to normal, and the stored text is changed to
             // "normal" to match.
             p.normal = p.digest = p.readOnly = p.postOnly = false;
             if (mode == "digest") p.digest = true;
             else if (mode == "read only") p.readOnly = true;
             else if (mode == "post only") p.postOnly = true;
             else p.normal = true, mode = "normal";
             p.defaultMode = mode;
         }},
    };
    Apply(*this, s, rules);
}

void ListMembershipPacket::Write(std::string& out) const {
    FlagLine(out, "AutoPrune", autoPrune);
    // The text is written, not the four flags. Code that changes a flag must set defaultMode as
    // well, or the change is not saved.
    ValueLine(out, "DefaultMode", defaultMode);
    // A blank line parts the settings from the members; ListMemberLinesOf skips it.
    out += "\r\n";
    for (const std::string& m : members) out += m + "\r\n";
}

// Matches the exact spelling that TypeOf returns, case included, so the lower-case words of
// DefaultMode such as "read only" do not match. "Normal" and unknown texts give 0, meaning no
// mark.
char ModeCharOf(std::string_view type) {
    if (type == "Digest") return '!';
    if (type == "Read only") return '^';
    if (type == "Post only") return '$';
    return 0;
}

// The reverse of ModeCharOf. Any character other than the three marks counts as "Normal", so the
// first letter of an unmarked member may be passed in.
std::string TypeOf(char mode) {
    switch (mode) {
    case '!': return "Digest";
    case '^': return "Read only";
    case '$': return "Post only";
    default: return "Normal";
    }
}

// ---------------------------------------------------------------- Routing

void ListRoutingPacket::Read(const ListEditorContext& c, const std::vector<ListSetting>& s) {
    // The gateway is the default until a RemoteHost line that is not blank replaces it. Write
    // stores whichever host is held, so once saved the list keeps that name even if the gateway
    // setting changes; clearing the field makes the next Read take the gateway again.
    host = c.gatewayName;
    static const Rule<ListRoutingPacket> rules[] = {
        {"CrackMessage", [](ListRoutingPacket& p, const std::string& v) { p.crack = Yes(v), p.route = !p.crack; }},
        {"ForceUniqueId", [](ListRoutingPacket& p, const std::string& v) { p.uniqueId = Yes(v); }},
        {"IgnoreRcptErrors", [](ListRoutingPacket& p, const std::string& v) { p.ignoreErrors = Yes(v); }},
        {"RemoteHost", [](ListRoutingPacket& p, const std::string& v) { Text(p.host, v); }},
        {"RoutingLimit", [](ListRoutingPacket& p, const std::string& v) { Text(p.limit, v); }},
    };
    Apply(*this, s, rules);
}

void ListRoutingPacket::Write(std::string& out) const {
    // The route flag needs no line of its own, since Read sets it to the opposite of crack.
    FlagLine(out, "CrackMessage", crack);
    if (!limit.empty()) ValueLine(out, "RoutingLimit", limit);
    FlagLine(out, "ForceUniqueId", uniqueId);
    if (!host.empty()) ValueLine(out, "RemoteHost", host);
    FlagLine(out, "IgnoreRcptErrors", ignoreErrors);
}

// ---------------------------------------------------------------- (Un/Sub)scribe

void ListSubscribePacket::Read(const ListEditorContext& c, const std::vector<ListSetting>& s) {
    // Comes from the context and not from the list's lines. No rule below changes it and Write
    // stores no line for it.
    timeToLive = c.confTimeToLive;
    // "Subscribe" and "Subscribers" set the same flag, and the later line wins if both occur.
    // Write uses only the first spelling.
    static const Rule<ListSubscribePacket> rules[] = {
        {"Subscribe", [](ListSubscribePacket& p, const std::string& v) { p.subscribe = Yes(v); }},
        {"Subscribers", [](ListSubscribePacket& p, const std::string& v) { p.subscribe = Yes(v); }},
        {"AuthSubscribe", [](ListSubscribePacket& p, const std::string& v) { p.authSubscribe = Yes(v); }},
        {"AuthAutoSubscribe", [](ListSubscribePacket& p, const std::string& v) { p.authAutoSubscribe = Yes(v); }},
        {"Unsubscribe", [](ListSubscribePacket& p, const std::string& v) { p.unsubscribe = Yes(v); }},
        {"AuthUnsubscribe", [](ListSubscribePacket& p, const std::string& v) { p.authUnsubscribe = Yes(v); }},
        {"AuthAutoUnsubscribe",
         [](ListSubscribePacket& p, const std::string& v) { p.authAutoUnsubscribe = Yes(v); }},
    };
    Apply(*this, s, rules);
}

void ListSubscribePacket::Write(std::string& out) const {
    FlagLine(out, "Subscribe", subscribe);
    FlagLine(out, "AuthSubscribe", authSubscribe);
    FlagLine(out, "AuthAutoSubscribe", authAutoSubscribe);
    FlagLine(out, "Unsubscribe", unsubscribe);
    FlagLine(out, "AuthUnsubscribe", authUnsubscribe);
    FlagLine(out, "AuthAutoUnsubscribe", authAutoUnsubscribe);
}

// ---------------------------------------------------------------- Support files

void ListSupportFilesPacket::Read(const std::vector<ListSetting>& s) {
    // A path is taken only when the file exists.
    static const Rule<ListSupportFilesPacket> rules[] = {
        {"WelcomeFile", [](ListSupportFilesPacket& p, const std::string& v) {
             if (!v.empty() && plat::FileExistsAt(v)) p.welcome = v;
         }},
        {"KillFile", [](ListSupportFilesPacket& p, const std::string& v) {
             if (!v.empty() && plat::FileExistsAt(v)) p.kill = v;
         }},
        {"UseHeader", [](ListSupportFilesPacket& p, const std::string& v) {
             if (!v.empty() && plat::FileExistsAt(v)) p.header = v;
         }},
        {"UseFooter", [](ListSupportFilesPacket& p, const std::string& v) {
             if (!v.empty() && plat::FileExistsAt(v)) p.footer = v;
         }},
    };
    Apply(*this, s, rules);
}

// Read leaves a field alone when the named file is missing. Unless a path has been filled in
// since, that key then gets no line here and is gone from the saved list.
void ListSupportFilesPacket::Write(std::string& out) const {
    if (!welcome.empty()) ValueLine(out, "WelcomeFile", welcome);
    if (!kill.empty()) ValueLine(out, "KillFile", kill);
    if (!header.empty()) ValueLine(out, "UseHeader", header);
    if (!footer.empty()) ValueLine(out, "UseFooter", footer);
}

// ---------------------------------------------------------------- Notifications

void ListNotificationsPacket::Read(const std::vector<ListSetting>& s) {
    static const Rule<ListNotificationsPacket> rules[] = {
        {"SubscribeNote", [](ListNotificationsPacket& p, const std::string& v) { p.subscribeNote = Yes(v); }},
        {"UnsubscribeNote", [](ListNotificationsPacket& p, const std::string& v) { p.unsubscribeNote = Yes(v); }},
        {"MsgTooBigNote", [](ListNotificationsPacket& p, const std::string& v) { p.tooBigNote = Yes(v); }},
        {"InformNonMember", [](ListNotificationsPacket& p, const std::string& v) { p.informNonMember = Yes(v); }},
        {"SendStatusMessages",
         [](ListNotificationsPacket& p, const std::string& v) { p.statusMessages = Yes(v); }},
        {"SendNotesTo", [](ListNotificationsPacket& p, const std::string& v) { Text(p.notesTo, v); }},
        {"Notifications-To",
         [](ListNotificationsPacket& p, const std::string& v) {
             // The word "[trash]" is held as an empty text. A blank value is ignored, so it is not
             // mistaken for that choice.
             if (!v.empty()) p.returnsTo = EqualsNoCase(v, "[trash]") ? "" : v;
         }},
    };
    Apply(*this, s, rules);
}

void ListNotificationsPacket::Write(std::string& out) const {
    // Written even when the field is empty, because a blank value would be ignored by Read and the
    // choice would be lost.
    ValueLine(out, "Notifications-To", returnsTo.empty() ? "[trash]" : returnsTo);
    FlagLine(out, "SubscribeNote", subscribeNote);
    FlagLine(out, "UnsubscribeNote", unsubscribeNote);
    FlagLine(out, "MsgTooBigNote", tooBigNote);
    FlagLine(out, "InformNonMember", informNonMember);
    FlagLine(out, "SendStatusMessages", statusMessages);
    if (!notesTo.empty()) ValueLine(out, "SendNotesTo", notesTo);
}

// ---------------------------------------------------------------- Security

void ListModerationPacket::Read(const std::vector<ListSetting>& s) {
    static const Rule<ListModerationPacket> rules[] = {
        {"Moderator", [](ListModerationPacket& p, const std::string& v) { Text(p.moderator, v); }},
        {"Moderated", [](ListModerationPacket& p, const std::string& v) { p.moderated = Yes(v); }},
        {"PasswordPost", [](ListModerationPacket& p, const std::string& v) { p.passwordPost = Yes(v); }},
        {"MaxMembers", [](ListModerationPacket& p, const std::string& v) { Text(p.maxMembers, v); }},
        {"ListPassword",
         [](ListModerationPacket& p, const std::string& v) {
             // Kept apart from the password field, so that EffectivePassword can tell a newly
             // entered password from the one already in the file.
             if (!v.empty()) p.storedPassword = UnscrambleValue(v);
         }},
    };
    Apply(*this, s, rules);
}

// A new password comes first, even if clearPassword is also set. Without one, clearPassword gives
// an empty result, and otherwise the stored password carries over, so saving with the field left
// blank does not lose it.
std::string ListModerationPacket::EffectivePassword() const {
    if (!password.empty()) return password;
    return clearPassword ? std::string() : storedPassword;
}

void ListModerationPacket::Write(std::string& out) const {
    // Moderation is stored only together with a moderator. If the flag is off or the moderator is
    // empty, neither line is written, so switching moderation off also drops the moderator from
    // the file.
    if (moderated && !moderator.empty()) {
        out += "; Moderated = Y\r\n";
        ValueLine(out, "Moderator", moderator);
    }
    FlagLine(out, "PasswordPost", passwordPost);
    std::string pw = EffectivePassword();
    // Leaving the line out is how a password is removed. The value is scrambled because Read
    // passes it through UnscrambleValue.
    if (!pw.empty()) ValueLine(out, "ListPassword", ScrambleValue(pw));
    if (!maxMembers.empty()) ValueLine(out, "MaxMembers", maxMembers);
}

// ---------------------------------------------------------------- Digest

void ListDigestPacket::Read(const ListEditorContext& c, const std::vector<ListSetting>& s) {
    // The choices are the base names of the files found in appDir at this moment, so both lists
    // must be filled before the rules try to select from them.
    for (std::string name : BaseNames(c.appDir, "*.cat")) {
        ProperCase(name);
        catalog.Add(name);
    }
    for (std::string name : BaseNames(c.appDir, "*.mbf")) {
        ToUpperAscii(name);
        format.Add(name);
    }
    // BaseNames sorted the names by their case on disk, and changing the case can upset that
    // order: "Zed" sorts before "alpha", but "ZED" belongs after "ALPHA".
    std::sort(catalog.items.begin(), catalog.items.end());
    std::sort(format.items.begin(), format.items.end());
    // Chosen ahead of Apply, so that a DigestMbf line can override it.
    format.SelectText("DIGEST");
    static const Rule<ListDigestPacket> rules[] = {
        {"ArchiveCatalog", [](ListDigestPacket& p, const std::string& v) { p.catalog.SelectText(v); }},
        {"DigestMbf", [](ListDigestPacket& p, const std::string& v) { p.format.SelectText(v); }},
        {"EnableDigest", [](ListDigestPacket& p, const std::string& v) { p.enabled = Yes(v); }},
        {"ForceDigestUse", [](ListDigestPacket& p, const std::string& v) { p.force = Yes(v); }},
        {"HtmlDigests", [](ListDigestPacket& p, const std::string& v) { p.html = Yes(v); }},
        {"ArchiveDigest", [](ListDigestPacket& p, const std::string& v) { p.archive = Yes(v); }},
        {"Nine", [](ListDigestPacket& p, const std::string& v) { p.nine = Yes(v); }},
        {"Twelve", [](ListDigestPacket& p, const std::string& v) { p.twelve = Yes(v); }},
        {"Three", [](ListDigestPacket& p, const std::string& v) { p.three = Yes(v); }},
        {"Six", [](ListDigestPacket& p, const std::string& v) { p.six = Yes(v); }},
        {"Am", [](ListDigestPacket& p, const std::string& v) { p.am = Yes(v); }},
        {"Pm", [](ListDigestPacket& p, const std::string& v) { p.pm = Yes(v); }},
        {"MaxMessageCount", [](ListDigestPacket& p, const std::string& v) { Text(p.maxMessages, v); }},
        {"MaxLineCount", [](ListDigestPacket& p, const std::string& v) { Text(p.maxLines, v); }},
    };
    Apply(*this, s, rules);
}

void ListDigestPacket::Write(std::string& out) const {
    FlagLine(out, "EnableDigest", enabled);
    FlagLine(out, "ForceDigestUse", force);
    FlagLine(out, "HtmlDigests", html);
    FlagLine(out, "ArchiveDigest", archive);
    if (!catalog.SelectedText().empty()) ValueLine(out, "ArchiveCatalog", catalog.SelectedText());
    // Unlike the catalog, the format always gets a line: with nothing selected, for instance when
    // appDir holds no such files, DIGEST is named.
    ValueLine(out, "DigestMbf", format.SelectedText().empty() ? "DIGEST" : format.SelectedText());
    FlagLine(out, "Nine", nine);
    FlagLine(out, "Twelve", twelve);
    FlagLine(out, "Three", three);
    FlagLine(out, "Six", six);
    FlagLine(out, "Am", am);
    FlagLine(out, "Pm", pm);
    if (!maxMessages.empty()) ValueLine(out, "MaxMessageCount", maxMessages);
    if (!maxLines.empty()) ValueLine(out, "MaxLineCount", maxLines);
}

// ---------------------------------------------------------------- the whole file

std::string ListFileHeader() {
    std::string header;
    for (int id = 9040; id <= 9043; ++id)
        for (char c : ResString(id)) {
            // The other lines of the file end in "\r\n", so a bare '\n' is widened to match:
            // "a\nb" becomes "a\r\nb". The resources must not contain '\r' before '\n' already, or
            // it would be doubled.
            if (c == '\n') header += '\r';
            header += c;
        }
    return header;
}

// With an empty address, or when no file is found, the packets are still read with no lines, which
// loads the domains, gateway, catalogs and other context values that a new list needs. Fields
// without a line keep what they hold, so call this on fresh packets.
void ListPackets::Read(const ListEditorContext& c, const std::string& address) {
    std::vector<std::string> lines;
    if (!address.empty()) {
        std::optional<std::string> path = plat::FindNoCase(c.appDir, address + ".grp");
        // A '/' would turn the address into a path, so such an address is treated like a list
        // without a file.
        if (address.find('/') == std::string::npos && path) lines = ReadListLines(*path);
    }
    // The same lines are scanned twice, once for settings here and once for members below; the
    // first character decides which scan keeps a line.
    std::vector<ListSetting> s = ListSettingsOf(lines);
    specifics.Read(c, address, s);
    membership.Read(s, ListMemberLinesOf(lines));
    routing.Read(c, s);
    subscribe.Read(c, s);
    support.Read(s);
    notifications.Read(s);
    moderation.Read(s);
    digest.Read(c, s);
}

// The text is built from the packets alone, with nothing copied from the old file. A new setting
// therefore needs both a rule in Read and a line in Write to survive a save.
std::string ListPackets::FileText() const {
    std::string out = ListFileHeader();
    specifics.Write(out);
    subscribe.Write(out);
    routing.Write(out);
    support.Write(out);
    notifications.Write(out);
    moderation.Write(out);
    digest.Write(out);
    // Comes last so that the members follow all the settings.
    membership.Write(out);
    return out;
}

// Joins the name and the selected domain as they stand now, which may differ from the address that
// was read. An empty name still gives "@" and the domain, so an empty result cannot be used to
// detect a missing name.
std::string ListPackets::NewAddress() const {
    std::string address = specifics.name + "@" + specifics.domain.SelectedText();
    // The cut is taken from the end, so an overlong name costs part of the domain first.
    if (address.size() > kListNewNameMax) address.resize(kListNewNameMax);
    return address;
}

}  // namespace qn
