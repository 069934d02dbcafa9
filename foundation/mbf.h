// Owns reading a mailbox format's descriptor: the comment lines of
// "<name>.MBF" in the application directory that say how stored messages and
// extracted attachments are named. Used by local delivery and the gateway
// store. Never reads the template text of the file (that is the template
// engine's) and never writes the file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qn {

constexpr std::size_t kMbfLineLimit = 255;   // characters of a descriptor line looked at
constexpr std::size_t kMbfPrefixMax = 4;     // message and attachment prefixes
constexpr std::size_t kMbfExtensionMax = 3;  // message and attachment extensions
inline constexpr std::string_view kMbfDefaultMsgPrefix = "QN";
inline constexpr std::string_view kMbfDefaultMsgExt = "MSG";
inline constexpr std::string_view kMbfOwnExtension = "???";  // attach-ext: keep each attachment's own

// True when a descriptor value may stand in a file name of the mail
// directory: no '/' or '\\', no control character, not "." or "..";
// ownExtension: kMbfOwnExtension is allowed as well.
bool MbfNamePart(std::string_view value, bool ownExtension);
// True when every name a format file's descriptor gives passes MbfNamePart
// (the uploads' check, by the reader delivery uses).
bool MbfNamesSafe(std::string_view text);

class MBF {
public:
    // Reads appDir + name + ".MBF" (appDir ends with '/'); a file that cannot
    // be opened leaves the defaults. Every message delivered asks for its
    // format: the file is read again only when it changed (on the loop checked
    // once per loop turn, see platform/cached_file.h).
    MBF(const std::string& appDir, std::string_view formatName);

    const std::string& GetMsgPrefix() const { return msgPrefix_; }
    const std::string& GetMsgExt() const { return msgExt_; }          // without the dot
    const std::string& GetAttachPrefix() const { return attachPrefix_; }  // empty: own names
    const std::string& GetAttachExt() const { return attachExt_; }        // "???": own extensions

private:
    struct Kept;
    friend bool MbfNamesSafe(std::string_view text);
    MBF() = default;
    static MBF FromText(std::string_view text);
    void ReadLine(std::string_view line);
    void SetName(std::string& name, std::string_view value, bool ownExtension);

    std::string msgPrefix_{kMbfDefaultMsgPrefix};
    std::string msgExt_{kMbfDefaultMsgExt};
    std::string attachPrefix_;
    std::string attachExt_;
    bool safe_ = true;   // every name of the descriptor was taken
};

}  // namespace qn
