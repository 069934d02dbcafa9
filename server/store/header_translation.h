// Owns header translation: the live table of "original = new" pairs
// (`TranslationPacket`, from [Files] TransHeader) with its exception list of
// header names (from [Files] TransExcept), and the two operations the queue
// writers apply to mail from a local sender to a remote recipient. The
// Router keeps one packet and replaces it whole on TRANSLAT.SEM and after
// uploads. Never translates a message body; the editor is the GUI's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/unless.h"

namespace qn {

class Setup;

constexpr std::size_t kTranslationLineRead = 499;        // table lines are read this long
constexpr std::size_t kTranslationFieldMax = 128;        // the editor's two texts
constexpr std::size_t kTranslateFileLineMax = 4999;      // lines TranslateFile handles
constexpr std::size_t kTranslateFileCapacity = 5000;
constexpr std::size_t kTranslateSmtpCapacity = 1000;     // the SMTP and POP writers' Received line
constexpr int kTranslationHeaderFirst = 9080, kTranslationHeaderEnd = 9084;

struct TranslationPacket {
    std::string originalText;            // the editor's fields
    std::string newText;
    std::vector<std::string> entries;    // "original = new" lines in table order
    UnlessPacket exceptions;

    TranslationPacket() = default;
    // Missing files give empty lists.
    TranslationPacket(const std::string& tableFile, const std::string& exceptFile);
    static TranslationPacket Load(const Setup& setup);

    bool Empty() const { return entries.empty(); }
    // Applies every entry in order to line; an occurrence is replaced only
    // while the line stays within capacity characters.
    void TranslateLine(std::string& line, std::size_t capacity) const;
    // TranslateLine for a header line unless an exception begins it.
    void TranslateHeaderLine(std::string& line, std::size_t capacity) const;
    // Applies the table to every non-excepted line of the file and replaces
    // it atomically; nothing happens with an empty table or an unreadable
    // file. Line ends are kept as they were.
    bool TranslateFile(const std::string& path) const;
    // The same pass over text (a header block with its line ends).
    std::string TranslateText(std::string_view text) const;
};

// The two sides of an entry: before the first '=' with trailing blanks
// removed, after it with leading blanks removed.
void SplitTranslation(std::string_view entry, std::string& original, std::string& replacement);

}  // namespace qn
