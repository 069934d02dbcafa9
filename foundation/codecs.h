// Owns the byte codecs every program shares: Base64 (RFC 2045 alphabet and
// padding), the additive key cipher, the stored credential form
// (ScrambledValue) and the enciphered mailbox file form (EncryptedMessage),
// and the one key text they use. Used by the configuration store, the user
// database library, the message reader, the mailbox writer and the attachment
// code. Never logs or shows the key or a clear value; never throws.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qn {

constexpr std::size_t kScrambleKeyLength = 242;        // built-in key text
constexpr std::size_t kBase64LineLength = 60;          // letters per encoded line
constexpr std::size_t kDecodeLineMax = 500;            // bytes one DecodeLine call keeps
constexpr std::size_t kDecodeStringWorkSize = 8192;    // DecodeString keeps at most this - 1 bytes
constexpr std::size_t kScrambledValueMax = 255;        // longest value callers store scrambled
constexpr std::size_t kEncryptedMarkReadMax = 31;      // first-line read when testing the mark
inline constexpr std::string_view kEncryptedMessageMark = "Encrypted By Quillon";
inline constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The key text in force: the built-in text unless SetScrambleKey or
// LoadScrambleKeyFile replaced it. Every program of an installation must use
// the same key, so this is set once at start-up before any value is read.
std::string ScrambleKey();
// False (and nothing changes) for an empty key or one holding a byte outside 32..126.
bool SetScrambleKey(std::string_view key);
// Reads the key from the first line of a file (CR/LF stripped); false when the
// file is missing or its first line is not a valid key.
bool LoadScrambleKeyFile(const std::string& path);
// Back to the built-in text.
void ResetScrambleKey();

// Additive byte cipher with the key used cyclically. The position carries
// over between calls on one object; a new object or Reset starts at 0.
class Cipher {
public:
    void Encrypt(std::string_view key, std::string& text);
    void Decrypt(std::string_view key, std::string& text);
    void Encrypt(std::string_view key, char* data, std::size_t size);
    void Decrypt(std::string_view key, char* data, std::size_t size);
    void Reset() { pos_ = 0; }

private:
    std::size_t pos_ = 0;
};

// Base64 encoder. The bit state and the caller's column carry one line
// layout across calls; EncodeString pads and clears the bits at its end.
class Encoder {
public:
    Encoder() = default;
    Encoder(std::string sourcePath, std::string targetPath);

    // The text in Base64 with '=' padding; after every 60th letter on a line
    // (padding counts) a CR LF is inserted. column is read and written back.
    std::string EncodeString(std::string_view text, int& column);
    // Appends the source file to the target as a Base64 MIME part with CR LF
    // lines. Unless contentId is "ENCODE ONLY" (any case) the part headers come
    // first. False and nothing written when the source cannot be opened.
    bool EncodeFile(std::string_view contentId, std::string_view description);
    // Appends the 7bit part headers, then the source unchanged (headers are
    // written even when the source cannot be opened). False when the target
    // cannot be written.
    bool AppendPlainPart(std::string_view contentId, std::string_view description);
    void Reset() { bits_ = 0; acc_ = 0; }

    // Streaming form used by file writers: letters for data, continuing the
    // bit state and column; Finish adds the padding and clears the bits.
    void Feed(std::string_view data, int& column, std::string& out);
    void Finish(int& column, std::string& out);

private:
    void Put(char letter, int& column, std::string& out);
    std::string source_;
    std::string target_;
    int bits_ = 0;
    unsigned acc_ = 0;
};

// Base64 decoder. Characters outside the alphabet (padding, CR, blanks) are
// skipped; the bit state carries over between calls until Reset.
class Decoder {
public:
    // 0..63 for alphabet letters, -2 for '=', -1 for anything else.
    static int DecodeChar(char c);
    // Decodes up to the first LF or NUL; decoded zero bytes are dropped; at
    // most kDecodeLineMax bytes are kept.
    std::string DecodeLine(std::string_view text);
    // Decodes the whole text in place (up to a NUL), dropping zero bytes,
    // keeping at most kDecodeStringWorkSize - 1 bytes.
    void DecodeString(std::string& text);
    // Decodes every alphabet letter of data and appends the bytes, zero bytes
    // included (the enciphered forms need them).
    void DecodeKeepingZeros(std::string_view data, std::string& out);
    void Reset() { bits_ = 0; acc_ = 0; }

private:
    int bits_ = 0;
    unsigned acc_ = 0;
};

// The stored form of a credential: enciphered from key position 0, then
// Base64 on one line. Values are at most kScrambledValueMax characters.
std::string ScrambleValue(std::string_view value);
// The clear value of a stored form; text that is not Base64 gives whatever
// the skipped characters leave (no error).
std::string UnscrambleValue(std::string_view text);

// True when content's first line is exactly the encrypted-message mark.
bool IsEncryptedMessage(std::string_view content);
// The whole EncryptedMessage file for a message: mark + LF, then the
// enciphered message in Base64 with CR LF after every 60 letters.
std::string EncryptMessage(std::string_view message);
// The clear message of an EncryptedMessage file; nullopt when content does
// not start with the mark line.
std::optional<std::string> DecryptMessage(std::string_view content);

// The value of a hexadecimal digit (either case), -1 for any other character.
int HexDigit(char c);
// ISO-8859-1 bytes as UTF-8.
std::string Latin1ToUtf8(std::string_view bytes);
// Quoted-printable text decoded (RFC 2045 6.7): "=XX" becomes its byte, a
// soft line break ("=" at a line's end) goes, anything malformed stays as written.
std::string DecodeQuotedPrintable(std::string_view text);
// The body of a MIME part as text: its transfer encoding undone
// (quoted-printable, base64; any other as it is) and its charset turned into
// UTF-8 (ISO-8859-1 and its kin mapped; US-ASCII, UTF-8 and others as they are).
std::string DecodeBodyText(std::string_view body, std::string_view transferEncoding, std::string_view charset);

// Streaming writer of an EncryptedMessage body (the mark line excluded), for
// files copied block by block. Give blocks in order, then Finish once.
class MessageEncryptor {
public:
    MessageEncryptor();
    std::string Feed(std::string_view block);
    std::string Finish();

private:
    std::string key_;
    Cipher cipher_;
    Encoder encoder_;
    int column_ = 0;
};

}  // namespace qn
