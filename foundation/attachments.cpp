/*
 * Moves the parts of a stored multipart message into files of their own and rewrites the message
 * as plain text. ExtractAttachments walks the message line by line and collects the new text in
 * memory; at a boundary line it reads the part's header, chooses a file name and looks up an
 * extractor by encoding. Both extractors run through ExtractPart, which creates the file, copies
 * the body and syncs it. They stop in front of the next boundary line, so the main loop meets that
 * line again and starts the next part. The message file is replaced last, when the attachments it
 * names are already on disk.
 */
#include "foundation/attachments.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "foundation/codecs.h"
#include "foundation/helpers.h"
#include "foundation/message_file.h"
#include "foundation/queue_names.h"
#include "foundation/rfc822.h"
#include "foundation/setup.h"
#include "foundation/string_table.h"
#include "platform/files.h"

namespace qn {
namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kRewriteFailedText = "[RFC822] Message could not be rewritten: %s";
constexpr int kAttachmentPriority = 50;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// One line without its line end; false at the end of the stream.
bool NextLine(std::istream& in, std::string& line) {
    if (!std::getline(in, line)) return false;
    // The stream is binary, so the '\r' of a CRLF is still there. Lines ending in a bare '\n' work
    // as well.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

// A new file for writing only (never an existing file or link), mode 0600.
class NewFile {
public:
    explicit NewFile(const std::string& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) {}
    ~NewFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Flushing at 65536 bytes keeps memory bounded for large parts. Errors are not reported here;
    // they show up in Finish.
    void Write(std::string_view data) {
        buffer_ += data;
        if (buffer_.size() >= 65536) Flush();
    }
    // Writes out what is buffered and makes it durable: the rewritten message
    // will name this file, so it must be on disk before the message is replaced.
    bool Finish() {
        Flush();
        return good_ && plat::SyncFile(fd_);
    }

private:
    // write may take fewer bytes than offered, so the loop goes on with the rest. The first
    // failure latches good_ to false: later data is dropped, and Finish answers false.
    void Flush() {
        std::string_view rest(buffer_);
        while (good_ && !rest.empty()) {
            ssize_t n = ::write(fd_, rest.data(), rest.size());
            if (n <= 0) good_ = false;
            else rest.remove_prefix(static_cast<std::size_t>(n));
        }
        buffer_.clear();
    }
    int fd_;
    bool good_ = true;
    std::string buffer_;
};

// Refuses a target whose last component is empty or stands for a directory, so that no file is
// tried there.
bool UsableTarget(const std::string& target) {
    std::string name = plat::BaseOf(target);
    return !name.empty() && name != "." && name != "..";
}

// Copies part lines until the boundary line, which is left for the caller.
template <typename OnLine>
void ReadPartLines(std::istream& in, std::string_view boundary, OnLine onLine) {
    std::string line;
    for (;;) {
        // Noted before each read, because the boundary is only recognised once its line has been
        // consumed.
        const std::streampos at = in.tellg();
        if (!NextLine(in, line)) break;
        // A prefix match, so boundary "--b" also stops at the closing line "--b--". The main loop
        // tells the two apart by comparing whole lines.
        if (StartsWithNoCase(line, boundary)) {
            in.clear();
            in.seekg(at);
            break;
        }
        onLine(line);
    }
    // Running into the end of the file sets the fail state, which would spoil the caller's next
    // tellg or seekg. A further read simply fails again and ends the main loop.
    in.clear();
}

// target is both input and output: on success it holds the path really used, which may carry a
// number, and on failure it is unchanged. The stream is not rewound on failure; that is left to
// the caller.
template <typename Body>
bool ExtractPart(std::istream& in, std::string& target, std::string_view boundary, Body body) {
    if (in.fail() || !UsableTarget(target)) return false;
    std::string path = FreeAttachmentName(target);
    if (path.empty()) return false;
    NewFile out(path);
    // A file that appeared since the name was found free makes the open fail and is not
    // overwritten.
    if (!out.ok()) return false;
    body(out);
    if (!out.Finish()) {
        std::remove(path.c_str());  // a partial file is worse than none
        return false;
    }
    target = path;
    return true;
}

// Cutting at the last ';' drops the final parameter: "Content-Type: image/png; name=a.png" gives
// "image/png".
std::string AfterColonCutAtLastSemicolon(std::string_view line) {
    std::string v(line.substr(line.find(':') + 1));
    CutAtLastChar(v, ';');
    TrimSpace(v);
    return v;
}

}  // namespace

// Puts a counter in front of the extension: when "in/report.pdf" is taken, it tries
// "in/report0.pdf", then "in/report1.pdf". After kFreeNameTries attempts it answers an empty
// string, which ExtractPart takes as failure.
std::string FreeAttachmentName(const std::string& target) {
    if (!plat::FileExistsAt(target) && !plat::DirExistsAt(target)) return target;
    const std::size_t slash = target.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = target.rfind('.');
    // A dot in a directory name is no extension: "/v1.2/readme" continues with "/v1.2/readme0".
    if (dot == std::string::npos || dot < nameStart) dot = target.size();
    const std::string base = target.substr(0, dot);
    const std::string ext = target.substr(dot);
    for (int n = 0; n < kFreeNameTries; ++n) {
        std::string candidate = base + std::to_string(n) + ext;
        if (!plat::FileExistsAt(candidate) && !plat::DirExistsAt(candidate)) return candidate;
    }
    return {};
}

// Reduces a name from the message to one path component. Separators are removed, not split at, so
// "C:\docs\a.txt" loses its drive and ends as "docsa.txt". A quoted value is cut to the text
// between its first two quotes.
std::string PlainAttachmentName(std::string_view nameParam) {
    std::string name(nameParam);
    if (name.find('"') != std::string::npos) {
        DropThroughChar(name, '"');
        CutAtChar(name, '"');
    }
    CutAtChar(name, ';');
    DropThroughChar(name, ':');
    std::string out;
    for (char c : name)
        if (c != '\\' && c != '/' && c != ' ') out += c;
    // Either would name a directory. The empty result makes the caller treat the part as unnamed.
    if (out == "." || out == "..") out.clear();
    return out;
}

bool ExtractBase64Part(std::istream& in, std::string& target, std::string_view boundary) {
    return ExtractPart(in, target, boundary, [&](NewFile& out) {
        std::string bytes;
        ReadPartLines(in, boundary, [&](const std::string& line) {
            // Both start afresh per line, so each line must hold whole groups of four characters.
            // Bits left over at its end are dropped.
            unsigned acc = 0;
            int bits = 0;
            bytes.clear();
            for (char c : line) {
                int v = Decoder::DecodeChar(c);
                if (v < 0) break;  // padding or a stray character ends the line
                acc = (acc << 6) | static_cast<unsigned>(v);
                bits += 6;
                // Each character adds 6 bits, and a byte is taken once 8 are there. Values 19 and
                // 22 make acc 1238 with 12 bits; shifted right by 4 that is 77, the letter M, and
                // 4 bits wait for the next character. Older bits that overflow out of acc have
                // already been written.
                if (bits >= 8) {
                    bits -= 8;
                    bytes += static_cast<char>((acc >> bits) & 0xFF);
                }
            }
            out.Write(bytes);
        });
    });
}

bool ExtractTextPart(std::istream& in, std::string& target, std::string_view boundary) {
    return ExtractPart(in, target, boundary, [&](NewFile& out) {
        ReadPartLines(in, boundary, [&](const std::string& line) {
            // Every line is written with CRLF, whatever line end the message used, even a last
            // line that had none.
            out.Write(line);
            out.Write(kCrLf);
        });
    });
}

// ---- Rfc822::ExtractAttachments -----------------------------------------------

namespace {

// The defaults matter: a part without any header counts as neither text/plain nor named, so it is
// extracted as 7bit under a generated name.
struct PartHeader {
    std::string type = "unknown";
    std::string encoding = "7bit";
    std::string name;
    // Set at the first "name=" seen, even if cleaning leaves the name empty, so a later one is not
    // considered.
    bool named = false;
    std::vector<std::string> raw;  // the lines as read, for writing the part back
};

// Reads a part's header lines up to the empty line (consumed) or the end.
PartHeader ReadPartHeader(std::istream& in) {
    PartHeader h;
    std::vector<std::string> joined;
    std::string line;
    while (NextLine(in, line) && !line.empty()) {
        h.raw.push_back(line);
        // A folded header is joined to the line before it, so a "name=" on a continuation line is
        // still found. raw keeps the lines unjoined.
        if ((line.front() == ' ' || line.front() == '\t') && !joined.empty()) {
            std::size_t skip = line.find_first_not_of(" \t");
            joined.back() += ' ';
            joined.back() += line.substr(skip);
        } else {
            joined.push_back(line);
        }
    }
    for (const std::string& l : joined) {
        if (StartsWithNoCase(l, "Content-Type:")) h.type = AfterColonCutAtLastSemicolon(l);
        else if (StartsWithNoCase(l, "Content-Transfer-Encoding:")) h.encoding = AfterColonCutAtLastSemicolon(l);
        if (!h.named) {
            // Searches all headers, and "filename=" contains "name=" too, so Content-Disposition
            // can supply the name. The match is case-sensitive.
            std::size_t at = l.find("name=");
            if (at != std::string::npos) {
                h.named = true;
                h.name = PlainAttachmentName(std::string_view(l).substr(at + 5));
            }
        }
    }
    return h;
}

std::string CharsetOf(const std::string& contentType) {
    std::size_t at = FindTextNoCase(contentType, "CHARSET=");
    // The quotes belong to the value, because the caller places it directly behind "charset=".
    if (at == npos) return "\"us-ascii\"";
    std::string cs = contentType.substr(at + 8);
    CutAtLastChar(cs, ';');
    return cs;
}

// Without a boundary parameter the text after the first '=' serves instead, with its quotes
// removed. Without any '=' the result is empty.
std::string BoundaryOf(const std::string& contentType) {
    if (FindTextNoCase(contentType, "BOUNDARY=") != npos) return GetBoundaryParam(contentType);
    std::string b = contentType.substr(contentType.find('=') == std::string::npos ? contentType.size()
                                                                                  : contentType.find('=') + 1);
    if (b.find('"') != std::string::npos) {
        DropThroughChar(b, '"');
        CutAtLastChar(b, '"');
    }
    return b;
}

// Accepts "pdf" and ".pdf" alike. An empty extension stays empty, so no lone dot is added.
std::string DottedExtension(std::string_view ext) {
    if (ext.empty() || ext.front() == '.') return std::string(ext);
    return std::string(1, '.').append(ext);
}

// An empty string table entry falls back to the literal, so the log line still has its text.
template <typename... Args>
std::string Format(int id, std::string_view literal, const Args&... args) {
    std::string_view t = ResString(id);
    const FormatArg list[] = {detail::ToFormatArg(args)...};
    return FormatText(t.empty() ? literal : t, list, sizeof...(Args));
}

using Extractor = bool (*)(std::istream&, std::string&, std::string_view);

struct EncodingRule {
    std::string_view encoding;
    int logId;
    std::string_view logText;
    Extractor extract;
};

// An encoding without a row here is not extracted, so supporting another one means adding a row
// with its extractor.
const EncodingRule kEncodings[] = {
    {"base64", 8477, "[RFC822] Decoding Base64/MIME: %s", ExtractBase64Part},
    {"7bit", 8478, "[RFC822] Extracting 7bit: %s", ExtractTextPart},
};

}  // namespace

void Rfc822::ExtractAttachments(const std::string& directory, std::string_view prefixArg,
                                std::string_view extensionArg) {
    if (FindTextNoCase(contentType_, "MULTIPART") == npos) return;
    parsedBlock_.reset();   // the file is rewritten
    parsedText_.reset();
    const std::string charset = CharsetOf(contentType_);
    boundary_ = "--" + BoundaryOf(contentType_);
    const std::string closing = boundary_ + "--";
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;
    const bool toFile = ParsingToFile();

    // The new message is gathered in memory while the original is still being read through in.
    std::string out;
    auto emit = [&out](std::string_view line) {
        out += line;
        out += kCrLf;
    };
    // A part that is not extracted after all is written back in MIME form;
    // its body lines follow through the main loop.
    auto writeBack = [&](const PartHeader& h, const std::string& path, std::string_view encoding) {
        emit(boundary_);
        emit("Content-Type: " + h.type + ";");
        emit("   name=\"" + plat::BaseOf(path) + "\"");
        emit("Content-Transfer-Encoding: " + std::string(encoding));
        emit("");
    };

    // headerDone turns at the first empty line, and partSeen at the first boundary, which ends the
    // preamble. decoded only decides about the closing log line.
    bool headerDone = false, partSeen = false, decoded = false;
    std::string line;
    while (NextLine(in, line)) {
        if (!headerDone && StartsWithNoCase(line, "Content-Type: ")) {
            // The result is no longer multipart. The continuation lines dropped next would
            // otherwise still carry the old parameters, such as the boundary.
            emit("Content-Type: text/plain; charset=" + charset);
            while (in.peek() == ' ' || in.peek() == '\t') NextLine(in, line);
            continue;
        }
        if (line.empty() && !headerDone) {
            emit("");
            headerDone = true;
            continue;
        }
        if (EqualsNoCase(line, closing)) continue;
        if (!EqualsNoCase(line, boundary_)) {
            if (!headerDone || partSeen) emit(line);  // the preamble is dropped
            continue;
        }

        partSeen = true;
        PartHeader h = ReadPartHeader(in);
        if (attachments_.size() >= kMaxAttachments) {  // no room to count it: keep the part as it came
            emit(boundary_);
            for (const std::string& raw : h.raw) emit(raw);
            emit("");
            continue;
        }
        // Each part starts from the caller's prefix and extension.
        std::string prefix(prefixArg), extension(extensionArg);
        std::string path;
        const bool named = h.named && !h.name.empty();
        if (named) {
            // This value asks for the extension of the part's own name. It only matters with a
            // prefix, since without one the name is used whole.
            if (extension == kOwnExtension) {
                // The last '.': "my.report.pdf" keeps ".pdf", not ".rep".
                std::size_t dot = h.name.rfind('.');
                extension = dot == std::string::npos ? std::string() : h.name.substr(dot + 1);
            }
            // The name is appended directly, so directory has to end with a separator.
            path = prefix.empty() ? directory + h.name
                                  : MakeQueueFileName(directory, kAttachmentPriority, prefix, DottedExtension(extension));
        } else if (FindTextNoCase(h.type, "text/plain") == npos) {
            if (prefix.empty()) prefix = kDefaultAttachPrefix;
            if (extension.empty() || extension == kOwnExtension) extension = kDefaultAttachExt;
            path = MakeQueueFileName(directory, kAttachmentPriority, prefix, DottedExtension(extension));
        } else {
            continue;  // unnamed text: its body stays in the message
        }

        const EncodingRule* rule = nullptr;
        for (const EncodingRule& r : kEncodings)
            if (EqualsNoCase(h.encoding, r.encoding)) rule = &r;
        // Only Base64 and 7bit parts become files; any other encoding
        // (quoted-printable too) keeps its body in the message.
        if (rule == nullptr) continue;

        Log(Format(rule->logId, rule->logText, path), toFile);
        const std::streampos bodyAt = in.tellg();
        std::string target = path;
        // An empty path counts as a failed extraction and takes the same way back as a file that
        // could not be written.
        if (!path.empty() && rule->extract(in, target, boundary_)) {
            attachments_.push_back(target);
            // The size after push_back gives numbers from 1, and target is the name really used,
            // not the one first asked for.
            emit(": Decoded File:  (" + std::to_string(attachments_.size()) + ") " + target);
            decoded = true;
            continue;
        }
        in.clear();
        // Back to the first body line, so the main loop copies the body into the message behind
        // the header that writeBack emits.
        in.seekg(bodyAt);
        Log(Format(8479, "[RFC822] Decoding failed! Can't create file: %s", path), toFile);
        writeBack(h, path, rule->encoding);
    }
    in.close();
    if (decoded) Log("----------", toFile);
    // Attachment files are already durable; the message is replaced atomically.
    if (!plat::AtomicReplace(path_, out)) Log(Format(0, kRewriteFailedText, path_), true);
}

}  // namespace qn
