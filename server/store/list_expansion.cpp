/*
 * Turns a recipient list that may name mailing lists into the final list of addresses and tagged
 * entries. Each recipient goes through the alias lookup first and then the list lookup; a plain
 * address is kept, while a list is checked against its posting rules and yields its members, a
 * single tagged entry, or nothing. Results gather in scratch and replace recipients only at the
 * end.
 */
#include "server/store/list_expansion.h"

#include "foundation/helpers.h"
#include "foundation/string_table.h"

namespace qn {

namespace {

constexpr std::string_view kDroppedText = "[ROUTER] This message sent by (%s) to list (%s) deleted.";
constexpr int kMsgPrivateNonMember = 9328;
constexpr std::string_view kPrivateNonMemberText = "[ROUTER] The list is marked private and the sender is not a member.";
constexpr int kMsgReadOnlyMember = 9329;
constexpr std::string_view kReadOnlyMemberText = "[ROUTER] This sender is flagged as a 'read only' list member.";

// The string resource wins; the built-in text serves only when the resource comes back empty.
std::string Text(int id, std::string_view fallback) {
    std::string t = LoadResString(id);
    return t.empty() ? std::string(fallback) : t;
}

// The subject must start with the password, in any case: "abc" accepts "ABC hello". An empty
// password never matches, otherwise a list without one would be open to every subject.
bool BeginsWithPassword(const std::string& subject, const std::string& password) {
    return !subject.empty() && !password.empty() && subject.size() >= password.size() &&
           EqualsNoCase(std::string_view(subject).substr(0, password.size()), password);
}

}  // namespace

void ExpandListRecipients(const ListExpansionServices& s, const std::string& sender,
                          std::vector<std::string>& recipients, std::vector<std::string>& scratch,
                          const std::string& subject, bool digestMode) {
    scratch.clear();
    auto log = [&](std::string_view text) {
        if (s.log) s.log(text);
    };
    auto dropped = [&](const std::string& list, int reasonId, std::string_view reason) {
        const FormatArg args[] = {std::string_view(sender), std::string_view(list)};
        log(FormatText(kDroppedText, args, 2));
        log(Text(reasonId, reason));
    };

    for (const auto& original : recipients) {
        std::string r = original;
        // An address of 256 characters or more skips the alias lookup and is looked up as a list
        // name unchanged.
        if (s.resolveAlias && r.size() < kExpansionAddressMax) r = s.resolveAlias(r);
        int index = s.lists ? s.lists->FindList(r) : -1;
        if (index < 0) {
            scratch.push_back(r);
            continue;
        }
        const std::string list = s.lists->Names()[index];
        // The files service must be set whenever lists can find a match, because the posting rules
        // are read through it.
        const ListFiles& f = *s.files;
        auto members = [&] { s.lists->ExpandMembers(index, scratch, digestMode); };

        // Every path of this branch ends in continue, so the blocked-sender and moderator checks
        // below apply only to lists that are not private. The password is tried only for
        // non-members; a read-only member is refused even with the right one.
        if (f.GetListPrivate(list)) {
            bool readOnly = false;
            if (f.IsListMember(list, sender, readOnly)) {
                if (readOnly) dropped(list, kMsgReadOnlyMember, kReadOnlyMemberText);
                else members();
                continue;
            }
            std::string password;
            f.GetListPassword(list, password);
            if (f.GetListPasswordPost(list) && BeginsWithPassword(subject, password)) {
                members();
                continue;
            }
            dropped(list, kMsgPrivateNonMember, kPrivateNonMemberText);
            if (f.GetListInformNonMember(list) && s.sendPrivateListNotice) s.sendPrivateListNotice(sender, list);
            continue;
        }

        // A blocked sender does not reach the members: one tagged entry that ends in the list's
        // own name takes their place.
        if (f.IsListSenderBlocked(list, sender)) {
            scratch.push_back(std::string(kFormList) + list + "}" + list);
            continue;
        }
        std::string moderator, password;
        bool passwordPost = false;
        // Digest mode skips moderation but not the private and blocked checks above.
        if (!f.GetListModerator(list, moderator, password, passwordPost) || digestMode) {
            members();
        } else if (EqualsNoCase(sender, moderator)) {
            members();
        } else if (!password.empty() && passwordPost && BeginsWithPassword(subject, password)) {
            members();
        } else {
            // For list "news", sender "a@x" and moderator "m@x" the tag is followed by
            // "news:a@x}m@x", so the entry carries all three.
            scratch.push_back(std::string(kFormModeratedList) + list + ":" + sender + "}" + moderator);
        }
    }
    // A copy rather than a swap, since the caller may read the result from scratch too.
    recipients = scratch;
}

}  // namespace qn
