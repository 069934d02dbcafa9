#include "foundation/mbf.h"

#include <map>
#include <memory>
#include <mutex>

#include "foundation/helpers.h"
#include "platform/cached_file.h"
#include "platform/files.h"

namespace qn {

namespace {
constexpr std::size_t kMbfFilesKept = 64;   // format files kept read at once
}  // namespace

struct MBF::Kept {
    std::unique_ptr<plat::CachedFile> file;     // under the spelling the name resolved to
    std::shared_ptr<const std::string> parsedFrom;   // the text parsed was read from
    MBF parsed;
};

MBF::MBF(const std::string& appDir, std::string_view formatName) {
    static std::mutex mutex;
    static std::map<std::string, Kept> kept;   // by the path asked for
    // A format name with a path part would read a descriptor from elsewhere.
    if (!IsPlainFileName(formatName)) return;
    const std::string asked = appDir + std::string(formatName) + ".MBF";
    std::lock_guard lock(mutex);
    if (kept.size() >= kMbfFilesKept && kept.find(asked) == kept.end()) kept.clear();
    Kept& k = kept[asked];
    std::shared_ptr<const std::string> text = k.file ? k.file->Text() : nullptr;
    if (!text) {
        // Not read yet, or gone under that spelling: the name is looked up again in any case.
        k.file = std::make_unique<plat::CachedFile>(plat::ResolveNoCase(asked));
        text = k.file->Text();
    }
    if (text != k.parsedFrom || !text) {
        k.parsed = text ? FromText(*text) : MBF();
        k.parsedFrom = text;
    }
    *this = k.parsed;
}

bool MbfNamePart(std::string_view value, bool ownExtension) {
    if (ownExtension && value == kMbfOwnExtension) return true;
    if (value == "." || value == "..") return false;
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) return false;
    }
    return true;
}

bool MbfNamesSafe(std::string_view text) { return MBF::FromText(text).safe_; }

void MBF::SetName(std::string& name, std::string_view value, bool ownExtension) {
    if (MbfNamePart(value, ownExtension)) name = value;
    else safe_ = false;
}

MBF MBF::FromText(std::string_view text) {
    MBF mbf;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > kMbfLineLimit) line = line.substr(0, kMbfLineLimit);
        if (!line.empty() && line.front() == ';') mbf.ReadLine(line.substr(1));
    }
    return mbf;
}

void MBF::ReadLine(std::string_view line) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    const std::size_t lastEq = line.rfind('=');
    if (lastEq == std::string_view::npos) return;
    std::string_view key = line.substr(0, lastEq);
    key = key.substr(0, key.find(' '));
    std::string_view value = line.substr(line.find('=') + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    value = value.substr(0, value.find(' '));

    // The names become parts of file names in the mail directory: one that
    // could lead out of it (a slash, a dot-dot) or hide a file leaves the default.
    if (EqualsNoCase(key, "msg-prefix")) SetName(msgPrefix_, value.substr(0, kMbfPrefixMax), false);
    else if (EqualsNoCase(key, "msg-ext")) SetName(msgExt_, value.substr(0, kMbfExtensionMax), false);
    else if (EqualsNoCase(key, "attach-prefix")) SetName(attachPrefix_, value.substr(0, kMbfPrefixMax), false);
    else if (EqualsNoCase(key, "attach-ext")) SetName(attachExt_, value.substr(0, kMbfExtensionMax), true);
}

}  // namespace qn
