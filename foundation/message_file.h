// Owns byte-exact reading of stored message files: StoredMessage is the one
// way a mailbox file is opened, sized and deciphered (never through a link,
// nothing deciphered ever written to disk); MessageFile reads a byte range
// line by line or in blocks (an enciphered mailbox file is deciphered
// transparently, and every offset then counts in the clear text); EmailHeader
// holds a part's unfolded header lines; message is one node of the MIME part
// tree with the offsets, byte and line counts that BODYSTRUCTURE,
// RFC822.SIZE and BODY[section] need. Used by the IMAP store, the POP3
// retrieval and the content filter. Never writes or locks a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qn {

constexpr std::size_t kMessageFileBufferSize = 6144;               // one read block
constexpr std::size_t kEncryptedReadBlock = 65536;                 // Base64 bytes read at a time when deciphering
constexpr std::size_t kPartLineLimit = 4095;                       // bytes of one line in the part parser
constexpr std::size_t kEncryptedMarkSize = 21;                     // "Encrypted By Quillon" + LF
constexpr int kMaxPartDepth = 32;  // nesting deeper than this is read as a simple part
constexpr std::uint32_t kMaxParts = 2000;  // parts of one message; the rest is read as body text

// One stored message file open for reading. Mail folders are written by
// others too: a link is never followed and only a regular file opens. The
// file is enciphered when its first kEncryptedMarkSize bytes are the mark
// and LF, the form every writer makes. Reads never move a shared position.
class StoredMessage {
public:
    // Nullopt when path is missing, a link or not a regular file.
    static std::optional<StoredMessage> Open(const std::string& path);
    StoredMessage(StoredMessage&& other) noexcept;
    StoredMessage& operator=(StoredMessage&& other) noexcept;
    ~StoredMessage();

    // The size on disk when the file was opened.
    std::uint64_t FileSize() const { return fileSize_; }
    bool Enciphered() const { return enciphered_; }
    // Up to n bytes of the file as stored, from offset; fewer only at the
    // end of the file or on a read error.
    std::size_t ReadAt(std::uint64_t offset, char* out, std::size_t n) const;
    // Appends the file as stored to out, on to its end when it grew since it
    // was opened. False on a read error, and out is left as it was.
    bool AppendStored(std::string& out) const;
    // The message as clients see it: an enciphered file's clear text, else
    // the stored bytes. At least its first atLeast bytes (all of a shorter
    // message); an enciphered file is deciphered from its start only as far
    // as that needs. Nullopt on a read error.
    std::optional<std::string> Content(std::size_t atLeast = SIZE_MAX) const;

private:
    StoredMessage() = default;
    int fd_ = -1;
    std::uint64_t fileSize_ = 0;
    bool enciphered_ = false;
};

class MessageFile {
public:
    // Opens [start, end) of path. A range past the end of the file stops at the end.
    // An enciphered file is deciphered from its start as far as end, whatever its size.
    MessageFile(const std::string& path, std::uint32_t start, std::uint32_t end);
    MessageFile(const MessageFile&) = delete;
    MessageFile& operator=(const MessageFile&) = delete;
    ~MessageFile();

    bool Failed() const { return failed_; }
    // Copies up to n bytes of the range into out; the count (0 at the end).
    std::size_t Read(char* out, std::size_t n);
    // One line including its LF, at most n - 1 bytes (a longer line comes in
    // pieces). False when nothing was left or n < 2. out is replaced.
    bool ReadLine(std::string& out, std::size_t n);
    // ReadLine without the trailing CR LF or LF; Total() still counts them.
    bool GetLine(std::string& out, std::size_t n);
    // Bytes delivered by the last Read, ReadLine or GetLine.
    std::size_t Total() const { return total_; }
    // Bytes of the range not yet delivered.
    std::uint32_t Remaining() const;
    void Close();

private:
    void Open(const std::string& path, std::uint32_t start, std::uint32_t end);
    bool Fill();
    std::size_t Buffered() const { return end_ - cursor_; }

    std::size_t total_ = 0;
    std::vector<char> buffer_;  // a read block; for an enciphered file the clear text of the range
    std::size_t cursor_ = 0;
    std::size_t end_ = 0;
    std::uint32_t remaining_ = 0;
    std::uint64_t filePos_ = 0;
    std::uint64_t fileSize_ = 0;
    bool failed_ = true;
    bool enciphered_ = false;
    std::optional<StoredMessage> file_;
};

// A MIME part: offsets are into the content as MessageFile presents it.
struct message {
    static constexpr std::uint32_t kSimple = 0;
    static constexpr std::uint32_t kMultipart = 1;
    static constexpr std::uint32_t kEmbeddedMessage = 2;  // message/rfc822

    std::uint32_t start = 0;        // first header line
    std::uint32_t headerBytes = 0;  // header block with the empty line that ends it
    std::uint32_t headerLines = 0;
    std::uint32_t bodyStart = 0;    // start + headerBytes
    std::uint32_t bodyBytes = 0;
    std::uint32_t bodyLines = 0;
    std::vector<message> children;  // sections of a multipart, or the one embedded message
    std::uint32_t kind = kSimple;

    // Fills this part from [start, end) of path. False when the file cannot be opened.
    // A multipart whose closing delimiter is missing leaves its last section unparsed.
    bool Parse(const std::string& path, std::uint32_t start, std::uint32_t end);
    // The part named by an IMAP section number ("2.1"), or null. A message
    // (this one, or one a message/rfc822 part holds) numbers the parts of its
    // multipart body, or has the one part 1, its body, whose content is its
    // body as a whole. A part that is neither multipart nor message/rfc822
    // has no parts below it. "0" names the part reached so far.
    const message* FindPart(std::string_view section) const;

private:
    // inDigest: the part is a section of a multipart/digest, a message/rfc822
    // when its header names no type.
    bool ParseAt(const std::string& path, std::uint32_t start, std::uint32_t end, int depth, std::uint32_t& budget,
                 bool inDigest);
};

// The header lines of one part, continuation lines joined with one blank.
class EmailHeader {
public:
    EmailHeader() = default;
    // Reads the header block of part from path (empty when the file cannot be opened).
    EmailHeader(const std::string& path, const message& part);

    // A line starting with a blank or tab continues the previous one (dropped when there is none).
    void AddLine(std::string_view line);
    // The value of the first line that starts with name (any case) directly
    // followed by ':', leading blanks and tabs skipped; nullopt when none.
    // The view lives as long as this header is not changed.
    std::optional<std::string_view> Find(std::string_view name) const;
    // Find, or an empty text.
    std::string_view Get(std::string_view name) const;
    const std::vector<std::string>& Lines() const { return lines_; }

private:
    std::vector<std::string> lines_;
};

// A MIME header value (Content-Type, Content-Disposition) split: the value
// before the first ';' and its name=value parameters in order. Quoted values
// are unescaped, comments in parentheses dropped, pieces without '=' skipped;
// names and values keep their case.
struct MimeValue {
    std::string value;
    std::vector<std::pair<std::string, std::string>> params;
};
MimeValue ParseMimeValue(std::string_view field);

// The boundary parameter of a Content-Type value (quoted form unescaped);
// empty when there is none.
std::string GetBoundaryParam(std::string_view contentType);

}  // namespace qn
