// Owns priority mail: the rule table of the priority-mail file
// (`PriorityMailPacket`), the exception table (`ExceptionPacket`) and the
// test `IsPriorityMessage` that decides priority 10 instead of 50 for a
// message being queued. The Router keeps one packet of each and rebuilds
// them on their semaphore files and after uploads; the storing of received
// messages asks them. Never changes a message; the editors are the GUI's.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

class HeaderIndex;
class Setup;

constexpr std::size_t kPriorityLineMax = 500;       // rule and exception lines are read this long
constexpr std::size_t kPriorityHeaderRead = 256;    // a message header value as the test reads it
constexpr std::size_t kPriorityFieldMax = 256;      // the editor's header and value texts
constexpr int kPriorityMailPriority = 10;
constexpr int kNormalMailPriority = 50;
inline constexpr std::string_view kSubstringMark = "(Sub-string match)";
constexpr int kPriorityHeaderFirst = 9090, kPriorityHeaderEnd = 9094;
constexpr int kExceptionTableHeaderFirst = 9095, kExceptionTableHeaderEnd = 9099;

// "Header = Value" lines of the exception file.
struct ExceptionPacket {
    std::vector<std::string> lines;
    static ExceptionPacket Load(const std::string& path);
    static ExceptionPacket Load(const Setup& setup);   // [Files] Exceptions
};

struct PriorityMailPacket {
    std::string header;              // the editor's fields
    std::string value;
    bool usePriorityMail = true;     // [PriorityMail] UsePriorityMail
    bool substringMatch = true;
    std::vector<std::string> lines;  // the rules in file order

    static PriorityMailPacket Load(const std::string& path, bool usePriorityMail);
    static PriorityMailPacket Load(const Setup& setup);   // [Files] PriorityMail and the switch
};

// True when the message carries one exception's header with its value (no case).
bool IsPriorityMailException(const std::string& messagePath, const ExceptionPacket& exceptions);
// True when a rule matches the message and no exception does.
bool IsPriorityMessage(const std::string& messagePath, const PriorityMailPacket& packet,
                       const ExceptionPacket& exceptions);
// The queue priority of a message: 10 when the switch is on and the test matches, else 50.
int MessagePriority(const std::string& messagePath, const PriorityMailPacket& packet,
                    const ExceptionPacket& exceptions);
// The same three for a message read from a stream (its header, from its start).
bool IsPriorityMailException(std::istream& message, const ExceptionPacket& exceptions);
bool IsPriorityMessage(std::istream& message, const PriorityMailPacket& packet, const ExceptionPacket& exceptions);
int MessagePriority(std::istream& message, const PriorityMailPacket& packet, const ExceptionPacket& exceptions);
// And for a header already split in hand.
int MessagePriority(const HeaderIndex& header, const PriorityMailPacket& packet, const ExceptionPacket& exceptions);

// Rewrites the file (comment block, then the rules) atomically; with setup
// also the switch. False when the file could not be written.
bool SavePriorityMail(const std::string& path, const PriorityMailPacket& packet, const Setup* setup);

}  // namespace qn
