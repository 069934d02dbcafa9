// Owns the rule for which files of the server the text engines may read into
// mail (an auto-response's attachment, an included file): only files inside
// the folders the administrator chose ([Special] AttachmentFolders), or the
// files the administrator named itself. Also tells whether a text holds a
// macro or directive that reads a file, so that the places where someone
// other than the administrator writes such a text can refuse it. Used by the
// template engines, the web configuration, the mailed commands and the
// remote-configuration upload. Reads settings only; never writes a file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qn {

class Setup;

// The directive and macros of the text engines that read a file.
inline constexpr std::string_view kFileReadingMacros[] = {"%SetAttachment%", "$INCLUDE"};

// Why a response written by anyone but the administrator is refused.
inline constexpr std::string_view kNamesServerFileRefusal =
    "only the administrator may name a file of the server (%SetAttachment%, $INCLUDE) in a response";

// True when text holds, in any case, a macro or directive that reads a file.
bool ReadsServerFile(std::string_view text);

// The administrator's folders: the ';'-separated [Special] AttachmentFolders,
// each relative to the application directory unless absolute, as real paths
// ending in '/'. A folder that does not exist is left out.
std::vector<std::string> ServedFolders(const Setup& setup);

// The real path of path (relative paths in appDir) when it is a regular
// file; "" otherwise.
std::string RegularFilePath(const std::string& appDir, const std::string& path);

// The real path of path (relative paths in the application directory) when
// it is a regular file inside one of folders; "" otherwise. Links are
// followed before the check, so none leads out.
std::string ServedFileIn(const std::vector<std::string>& folders, const std::string& appDir, const std::string& path);

// ServedFileIn with the administrator's folders.
std::string ServedFile(const Setup& setup, const std::string& path);

}  // namespace qn
