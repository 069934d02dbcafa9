// Owns the small text helpers every notice writer shares: the common header
// of a notice (system sender, bounce Reply-To), CR LF body lines, upper-cased
// names, string-table texts with CR LF, and writing the RAW file with a log
// line when it fails. Internal to the notice writers of server/lists.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "foundation/string_table.h"
#include "server/lists/notices.h"

namespace qn::notice_detail {

inline constexpr std::string_view kCrLf = "\r\n";
inline constexpr std::string_view kBounceMailbox = "BadMsgQ@";

inline std::string PrimaryDomain(const NoticeServices& s) { return s.setup ? s.setup->GetDomainName() : std::string(); }

inline std::string Upper(std::string text) {
    ToUpperAscii(text);
    return text;
}

// A string-table text with its line ends as CR LF.
inline std::string TableLines(int id, std::string_view fallback) {
    std::string text = LoadResString(id);
    if (text.empty()) text = fallback;
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

inline std::string Lines(std::initializer_list<std::string_view> lines) {
    std::string out;
    for (auto l : lines) {
        out += l;
        out += kCrLf;
    }
    return out;
}

// A notice from the system account with the bounce address as Reply-To.
inline RawSpec Notice(const NoticeServices& s, const std::string& to, const std::string& subject) {
    RawSpec spec;
    spec.to = to;
    spec.from = SystemAddress(s);
    spec.replyTo = std::string(kBounceMailbox) + PrimaryDomain(s);
    spec.subject = subject;
    return spec;
}

// Writes the RAW file; a failure is logged (without the subject, which may
// carry a confirmation token).
inline bool Write(const NoticeServices& s, const RawSpec& spec) {
    if (!s.setup) return false;
    if (s.collect && s.collect(spec)) return true;
    const bool ok = !WriteRawFile(s.setup->GetRaw(), spec).empty();
    if (!ok) s.Log("[LISTS] A notice to <" + spec.to + "> could not be written");
    return ok;
}

inline std::string Number(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", value);
    return buf;
}

}  // namespace qn::notice_detail
