#include "server/delivery/automatic_answer.h"

#include <fstream>
#include <optional>
#include <string>

#include "foundation/header_field.h"
#include "foundation/helpers.h"
#include "foundation/rfc822.h"

namespace qn {
namespace {

bool StartsNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// A field's value when the field is there at all (an empty value counts).
std::optional<std::string> FieldOf(std::istream& in, std::string_view name) {
    std::string line;
    if (!ReadHeaderField(in, name, line, false, kRfc822LongRead, true, true)) return std::nullopt;
    std::string value = line.substr(std::min(line.size(), name.size()));
    TrimSpace(value);
    return value;
}

}  // namespace

bool ListOrBulkPrecedence(std::string_view value) {
    return EqualsNoCase(value, "bulk") || EqualsNoCase(value, "junk") || EqualsNoCase(value, "list");
}

// Addresses that answer or collect mail by program, never a person.
bool AutomaticAddress(std::string_view address) {
    std::string_view local = address.substr(0, address.rfind('@'));
    constexpr std::string_view kRequest = "-request";
    return EqualsNoCase(local, "MAILER-DAEMON") || StartsNoCase(local, "owner-") ||
           (local.size() > kRequest.size() && EqualsNoCase(local.substr(local.size() - kRequest.size()), kRequest));
}

bool AutomaticAnswerBarred(const Rfc822& message) {
    if (ListOrBulkPrecedence(message.GetPrecedence()) || AutomaticAddress(message.GetSender())) return true;
    std::ifstream in(message.GetFilePath(), std::ios::binary);
    if (!in) return true;   // nothing known of it: no answer
    // The envelope sender as received; present but empty for the null sender.
    if (auto envelope = FieldOf(in, kHdrReturnPath)) {
        const std::string address = ExtractAddress(*envelope);
        if (address.empty() || AutomaticAddress(address)) return true;
    }
    if (auto submitted = FieldOf(in, "Auto-Submitted:")) {
        std::string keyword = submitted->substr(0, submitted->find_first_of(" \t;("));
        if (!EqualsNoCase(keyword, "no")) return true;
    }
    if (auto precedence = FieldOf(in, "Precedence:"); precedence && ListOrBulkPrecedence(*precedence)) return true;
    for (std::string_view list : {"List-Id:", "List-Help:", "List-Subscribe:", "List-Unsubscribe:", "List-Post:",
                                  "List-Owner:", "List-Archive:"})
        if (FieldOf(in, list)) return true;
    return false;
}

}  // namespace qn
