// Owns taking the attachments out of a multipart message: each part is
// decoded (Base64) or copied (7bit) into its own file in
// the account's "FILES/" directory, and the message is rewritten as plain
// text that keeps its readable text and names the saved files
// (Rfc822::ExtractAttachments, implemented here). Used by local delivery,
// the gateway store and mail collection. Never writes outside the directory
// it is given: attachment names are reduced to plain file names.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

namespace qn {

constexpr int kFreeNameTries = 100000;             // notes0.txt .. notes99999.txt
inline constexpr std::string_view kDefaultAttachPrefix = "QNF";
inline constexpr std::string_view kDefaultAttachExt = ".ATT";
inline constexpr std::string_view kOwnExtension = "???";

// target itself when no such file exists, else the first free "<base><n><ext>"
// with n counting from 0 (notes.txt -> notes0.txt -> notes1.txt). Empty when none is free.
std::string FreeAttachmentName(const std::string& target);

// Each reads the part body from in up to a line that begins with boundary
// (case-insensitive; the stream is left at the start of that line) or the
// end, into a new file at target (renamed to a free name when target exists;
// target receives the final path). False when the stream has failed, the
// target is not a usable file name or the file cannot be created.
// Base64: letters decoded, zero bytes kept; a character outside the alphabet
// ends its line and drops the bits still pending.
bool ExtractBase64Part(std::istream& in, std::string& target, std::string_view boundary);
// Lines copied unchanged, each ending in CR LF.
bool ExtractTextPart(std::istream& in, std::string& target, std::string_view boundary);

// A plain file name from a MIME name/filename parameter value: quotes,
// anything through a ':' (drive letters), '\', '/' and blanks removed.
// Empty when nothing usable is left ("." and ".." included).
std::string PlainAttachmentName(std::string_view nameParam);

}  // namespace qn
