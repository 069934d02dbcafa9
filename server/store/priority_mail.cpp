/*
 * Decides whether a message gets the priority or the normal mail priority by comparing its header
 * fields with rule lines. ReadRuleLines loads both the rules and the exceptions; PriorityIn looks
 * for the first matching rule and then lets ExceptionIn overrule it. Both are templates over a
 * small field reader, so a message stream and an already split header go through the same
 * matching. The MessagePriority overloads add the on/off switch, and SavePriorityMail writes the
 * rules back.
 */
#include "server/store/priority_mail.h"

#include <fstream>

#include "foundation/header_field.h"
#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "foundation/string_table.h"
#include "platform/files.h"

namespace qn {

namespace {

// A file that cannot be opened gives an empty list, because the first getline fails. A '#' marks a
// comment only in the first column, and the part of a line beyond kPriorityLineMax - 1 characters
// is dropped.
std::vector<std::string> ReadRuleLines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kPriorityLineMax - 1) line.resize(kPriorityLineMax - 1);
        if (line.empty() || line[0] == '#') continue;
        out.push_back(line);
    }
    return out;
}

std::string Upper(std::string s) {
    ToUpperAscii(s);
    return s;
}

// The header value of name in the message (name given without ':'), from
// a stream or from a header split in hand: both answer alike.
struct StreamFields {
    std::istream& in;
    // The value is cleared first because PriorityIn ignores the answer and tests only whether the
    // text is empty; a value left from before would count as found.
    bool operator()(const std::string& name, std::string& value) const {
        value.clear();
        return !name.empty() && ReadHeaderField(in, name, value, false, kPriorityHeaderRead, true);
    }
};
struct IndexFields {
    const HeaderIndex& fields;
    bool operator()(const std::string& name, std::string& value) const {
        value.clear();
        return !name.empty() && fields.Read(name, value, false, kPriorityHeaderRead);
    }
};

// An exception must equal the whole field value, ignoring case; there is no substring form here.
// "Subject: = Test" is compared as field "Subject" with value "Test", and a line without '=' is
// skipped.
template <typename Fields>
bool ExceptionIn(const Fields& read, const ExceptionPacket& exceptions) {
    for (const auto& line : exceptions.lines) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string name = line.substr(0, eq), value = line.substr(eq + 1);
        TrimSpace(name);
        TrimSpace(value);
        if (!name.empty() && name.back() == ':') name.pop_back();
        std::string found;
        if (read(name, found) && EqualsNoCase(found, value)) return true;
    }
    return false;
}

// The first matching rule settles the answer. Exceptions do not depend on which rule matched, so
// trying later rules after an exception could not change the result.
template <typename Fields>
bool PriorityIn(const Fields& read, const PriorityMailPacket& packet, const ExceptionPacket& exceptions) {
    for (const auto& line : packet.lines) {
        auto lastEq = line.rfind('=');
        auto firstEq = line.find('=');
        if (firstEq == std::string::npos) continue;
        // For "Subject: = urgent, x" the header part "Subject: " is cut at the blank and later
        // loses its colon, leaving "Subject"; the value " urgent, x" is cut at the comma and
        // trimmed to "urgent".
        std::string header = line.substr(0, lastEq);
        CutAtChar(header, ' ');
        std::string value = line.substr(firstEq + 1);
        CutAtChar(value, ',');
        TrimSpace(value);
        // The mark is searched in the whole line, since the value has already lost whatever
        // followed its comma.
        const bool substring = line.find(kSubstringMark) != std::string::npos;
        if (!header.empty() && header.back() == ':') header.pop_back();

        std::string found;
        read(header, found);
        // Two empty strings compare equal, so without this test a rule with no value would match
        // every message that lacks the field.
        if (found.empty() && value.empty()) continue;
        const std::string f = Upper(found), v = Upper(value);
        bool match = EqualsNoCase(found, value);
        // Both sides are in upper case to make the search ignore case. An empty v is kept out
        // because find would report it at position 0 of any text.
        if (!match && substring && !v.empty()) match = f.find(v) != std::string::npos;
        if (match) return !ExceptionIn(read, exceptions);
    }
    return false;
}

// Lines are joined with a bare LF and each LF then becomes CRLF, so the resource texts must use
// bare LF as well; a CRLF in them would come out with two CRs. ReadRuleLines strips the CR again
// on loading.
std::string FileText(const std::vector<int>& ids, const std::vector<std::string>& lines) {
    std::string text;
    for (int id : ids) text += LoadResString(id);
    for (const auto& l : lines) text += l + "\n";
    std::string crlf;
    for (char c : text) {
        if (c == '\n') crlf += "\r\n";
        else crlf += c;
    }
    return crlf;
}

}  // namespace

ExceptionPacket ExceptionPacket::Load(const std::string& path) { return ExceptionPacket{ReadRuleLines(path)}; }

ExceptionPacket ExceptionPacket::Load(const Setup& setup) {
    return Load(plat::ResolveNoCase(setup.AppDir() + setup.GetFilesExceptions()));
}

PriorityMailPacket PriorityMailPacket::Load(const std::string& path, bool usePriorityMail) {
    PriorityMailPacket p;
    p.usePriorityMail = usePriorityMail;
    p.lines = ReadRuleLines(path);
    return p;
}

PriorityMailPacket PriorityMailPacket::Load(const Setup& setup) {
    return Load(plat::ResolveNoCase(setup.AppDir() + setup.GetFilesPriorityMail()),
                setup.GetYesNo(setting::kPriorityMailUsePriorityMail));
}

bool IsPriorityMailException(const std::string& messagePath, const ExceptionPacket& exceptions) {
    if (exceptions.lines.empty()) return false;
    std::ifstream in(messagePath, std::ios::binary);
    // A message that cannot be opened is reported as no exception.
    return in && IsPriorityMailException(in, exceptions);
}

bool IsPriorityMailException(std::istream& in, const ExceptionPacket& exceptions) {
    return ExceptionIn(StreamFields{in}, exceptions);
}

bool IsPriorityMessage(const std::string& messagePath, const PriorityMailPacket& packet,
                       const ExceptionPacket& exceptions) {
    if (packet.lines.empty()) return false;   // no rule: the message is not read
    std::ifstream in(messagePath, std::ios::binary);
    // An unreadable message is not a priority message, so MessagePriority falls back to the normal
    // value.
    return in && IsPriorityMessage(in, packet, exceptions);
}

bool IsPriorityMessage(std::istream& in, const PriorityMailPacket& packet, const ExceptionPacket& exceptions) {
    return PriorityIn(StreamFields{in}, packet, exceptions);
}

int MessagePriority(const std::string& messagePath, const PriorityMailPacket& packet,
                    const ExceptionPacket& exceptions) {
    // The switch is tested first, so with priority mail turned off the message file is not opened
    // at all.
    if (packet.usePriorityMail && IsPriorityMessage(messagePath, packet, exceptions)) return kPriorityMailPriority;
    return kNormalMailPriority;
}

int MessagePriority(std::istream& message, const PriorityMailPacket& packet, const ExceptionPacket& exceptions) {
    if (packet.usePriorityMail && IsPriorityMessage(message, packet, exceptions)) return kPriorityMailPriority;
    return kNormalMailPriority;
}

// For callers that already hold the split header: the same rules apply without reading the message
// again.
int MessagePriority(const HeaderIndex& header, const PriorityMailPacket& packet, const ExceptionPacket& exceptions) {
    if (packet.usePriorityMail && PriorityIn(IndexFields{header}, packet, exceptions)) return kPriorityMailPriority;
    return kNormalMailPriority;
}

// The result speaks only for the rule file. The switch is stored in setup whether or not that
// write succeeded, and a null setup leaves it untouched.
bool SavePriorityMail(const std::string& path, const PriorityMailPacket& packet, const Setup* setup) {
    bool ok = plat::AtomicReplace(path, FileText({9090, 9091, 9092, 9093}, packet.lines));
    if (setup) setup->SetYesNo(setting::kPriorityMailUsePriorityMail, packet.usePriorityMail);
    return ok;
}

}  // namespace qn
