/*
 * Loads an exception list from a text file and tests addresses, header lines and free text against
 * it. The entries stay plain strings, and each matching method gives them its own meaning at the
 * time of the call, scanning from the front so that the first match wins. SaveUnlessList writes
 * the entries back.
 */
#include "foundation/unless.h"

#include <algorithm>

#include "foundation/app.h"
#include "foundation/helpers.h"
#include "foundation/string_collection.h"
#include "platform/files.h"

namespace qn {
namespace {

std::string_view BeforeLast(std::string_view s, char c) {
    std::size_t at = s.rfind(c);
    return at == std::string_view::npos ? s : s.substr(0, at);
}

std::string_view AfterFirst(std::string_view s, char c) {
    std::size_t at = s.find(c);
    return at == std::string_view::npos ? s : s.substr(at + 1);
}

}  // namespace

UnlessPacket::UnlessPacket(std::string_view fileName) : UnlessPacket(fileName, Startup().AppDir) {}

// The two parts are joined as they are, so dir must end with '/'.
UnlessPacket::UnlessPacket(std::string_view fileName, const std::string& dir)
    : entries_(ReadListFile(plat::ResolveNoCase(dir + std::string(fileName)))) {}

void UnlessPacket::Add(std::string_view text) {
    if (std::find(entries_.begin(), entries_.end(), text) == entries_.end()) entries_.emplace_back(text);
}

void UnlessPacket::Remove(std::string_view text) {
    auto it = std::find(entries_.begin(), entries_.end(), text);
    if (it != entries_.end()) entries_.erase(it);
}

void UnlessPacket::RemoveAt(int index) {
    // The sign is tested first, since a negative index would turn into a huge one in the cast.
    if (index >= 0 && static_cast<std::size_t>(index) < entries_.size()) entries_.erase(entries_.begin() + index);
}

bool UnlessPacket::MatchAddress(std::string_view address) const {
    for (const std::string& entry : entries_) {
        // An entry without '@' serves as both sides: "foo" becomes "foo@foo", while a lone "*"
        // matches any address with exactly one '@'.
        std::string_view mailbox = BeforeLast(entry, '@');
        std::string_view domain = AfterFirst(entry, '@');
        if (mailbox == "*") mailbox = BeforeLast(address, '@');
        if (domain == "*") domain = AfterFirst(address, '@');
        std::string candidate(mailbox);
        candidate += '@';
        candidate += domain;
        if (EqualsNoCase(candidate, address)) return true;
    }
    return false;
}

// An empty text is found in the first entry, so it gives 0 unless the list is empty.
int UnlessPacket::FindEntryContaining(std::string_view text) const {
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
}

int UnlessPacket::MatchHeaderLine(std::string_view headerLine) const {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        std::string name = entries_[i];
        // The colon makes the name end there: "Subject" matches "Subject: hi" but not "Subjects:
        // hi".
        if (name.empty() || name.back() != ':') name += ':';
        if (headerLine.size() >= name.size() && EqualsNoCase(headerLine.substr(0, name.size()), name))
            return static_cast<int>(i);
    }
    return -1;
}

int UnlessPacket::MatchPattern(std::string_view text) const {
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (MatchWildcard(entries_[i], text)) return static_cast<int>(i);
    return -1;
}

bool SaveUnlessList(const std::string& path, const UnlessPacket& packet, int firstHeaderId, int endHeaderId) {
    return WriteListFile(path, firstHeaderId, endHeaderId, packet.Entries());
}

std::string NormalizeHeaderEntry(std::string_view text) {
    std::string s(text);
    // An empty text becomes ":".
    if (s.empty() || s.back() != ':') s += ':';
    ToUpperAscii(s);
    return s;
}

}  // namespace qn
