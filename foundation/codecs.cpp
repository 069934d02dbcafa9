/*
 * Turns bytes into storable text and back. The Base64 encoder and decoder carry leftover bits
 * between calls, and the cipher carries its key position, so data may arrive in blocks of varying
 * size. Scrambled values and encrypted messages are enciphered first and Base64 encoded second;
 * reading undoes this in reverse, with a decoder that keeps zero bytes. The key text is shared by
 * the whole process behind a mutex, and text read with another key than it was written with comes
 * out as wrong bytes without an error. The MIME helpers undo a part's transfer encoding before
 * they look at its charset.
 */
#include "foundation/codecs.h"

#include <fstream>
#include <mutex>

#include "foundation/dates.h"
#include "foundation/helpers.h"

namespace qn {
namespace {

// The installation-wide key text (242 printable characters). Stored values
// can be read only with the key that wrote them: never change it.
constexpr std::string_view kBuiltInKey =
    "]AbEJbs#&088*T4E14^+JCf^NEhWunYao9dB%l2cq-XOdY;i.*8(d*$bvwo45xB/WEy$xOts(!Y!t"
    "v@3opppX*m[1J{%>g+U~l@dlFr[6*1p'${qaP(K9oC9soHq W:`B-GD/-nR`{^l/9%o3v&&V[`A7gK"
    "/T-/AE*C/2$>{ /Y0~zJKv2RL(8x.#T 5k+]{^a8xhV.{lc~|O?4,Sfz)u&N[ThHh9V@Rhn q4#i:jg"
    "j|3'?UU5";
// Stops the build when an edit drops or adds a character; a change that keeps the length goes
// unnoticed.
static_assert(kBuiltInKey.size() == kScrambleKeyLength);

// Hold this for every access to g_key. ScrambleKey hands out a copy, so no caller is left with a
// view into a string that SetScrambleKey may replace.
std::mutex g_keyMutex;
std::string g_key(kBuiltInKey);

constexpr std::string_view kEncodeOnly = "ENCODE ONLY";


// Without an LF, find gives npos and the whole content counts as the line, so a mark with no line
// end is still recognised.
std::string_view FirstLine(std::string_view content) {
    std::size_t lf = content.find('\n');
    std::string_view line = content.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

std::string ScrambleKey() {
    std::lock_guard<std::mutex> lock(g_keyMutex);
    return g_key;
}

bool SetScrambleKey(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key)
        if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) return false;
    std::lock_guard<std::mutex> lock(g_keyMutex);
    g_key.assign(key);
    return true;
}

bool LoadScrambleKeyFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    // An empty file leaves line empty, which SetScrambleKey refuses, so the key in force stays.
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return SetScrambleKey(line);
}

void ResetScrambleKey() {
    std::lock_guard<std::mutex> lock(g_keyMutex);
    g_key.assign(kBuiltInKey);
}

// ---- Cipher ----

void Cipher::Encrypt(std::string_view key, char* data, std::size_t size) {
    // An empty key leaves the data as it is; without this test the loop would read key[0] of an
    // empty view.
    if (key.empty()) return;
    for (std::size_t i = 0; i < size; ++i) {
        if (pos_ >= key.size()) pos_ = 0;
        // The sum wraps at 256: byte 200 with key byte 93 makes 293 and is stored as 37. Decrypt
        // takes 37 - 93 = -56, which as a byte is 200 again.
        data[i] = static_cast<char>(static_cast<unsigned char>(data[i]) +
                                    static_cast<unsigned char>(key[pos_++]));
    }
}

void Cipher::Decrypt(std::string_view key, char* data, std::size_t size) {
    if (key.empty()) return;
    for (std::size_t i = 0; i < size; ++i) {
        if (pos_ >= key.size()) pos_ = 0;
        data[i] = static_cast<char>(static_cast<unsigned char>(data[i]) -
                                    static_cast<unsigned char>(key[pos_++]));
    }
}

void Cipher::Encrypt(std::string_view key, std::string& text) { Encrypt(key, text.data(), text.size()); }
void Cipher::Decrypt(std::string_view key, std::string& text) { Decrypt(key, text.data(), text.size()); }

// ---- Encoder ----

Encoder::Encoder(std::string sourcePath, std::string targetPath)
    : source_(std::move(sourcePath)), target_(std::move(targetPath)) {}

void Encoder::Put(char letter, int& column, std::string& out) {
    out.push_back(letter);
    // The CR LF follows the 60th letter at once instead of waiting for a 61st, so column 0 means
    // that no line is open. EncodeFile relies on this.
    if (++column >= static_cast<int>(kBase64LineLength)) {
        out += "\r\n";
        column = 0;
    }
}

void Encoder::Feed(std::string_view data, int& column, std::string& out) {
    for (unsigned char byte : data) {
        // At most 4 bits are pending when a byte arrives, so 12 bits are in use and the 16-bit
        // mask only drops letters already written.
        acc_ = ((acc_ << 8) | byte) & 0xFFFFu;
        bits_ += 8;
        while (bits_ >= 6) {
            bits_ -= 6;
            Put(kBase64Alphabet[(acc_ >> bits_) & 0x3F], column, out);
        }
    }
}

// Whole bytes leave 0, 2 or 4 bits pending, and zeros fill the last letter. "M" (77) gave 'T' and
// left the bits 01; shifted by 4 they make 16, 'Q', so the text is "TQ==". "Ma" leaves 4 bits and
// ends as "TWE=".
void Encoder::Finish(int& column, std::string& out) {
    if (bits_ == 2) {
        Put(kBase64Alphabet[(acc_ << 4) & 0x3F], column, out);
        Put('=', column, out);
        Put('=', column, out);
    } else if (bits_ == 4) {
        Put(kBase64Alphabet[(acc_ << 2) & 0x3F], column, out);
        Put('=', column, out);
    }
    Reset();
}

std::string Encoder::EncodeString(std::string_view text, int& column) {
    std::string out;
    out.reserve(text.size() * 4 / 3 + text.size() / 30 + 8);
    Feed(text, column, out);
    Finish(column, out);
    return out;
}

bool Encoder::EncodeFile(std::string_view contentId, std::string_view description) {
    std::ifstream in(source_, std::ios::binary);
    if (!in) return false;
    // Opened after the source, because opening for append creates the file and a missing source
    // must not leave an empty target.
    std::ofstream out(target_, std::ios::binary | std::ios::app);
    if (!out) return false;
    if (!EqualsNoCase(contentId, kEncodeOnly)) {
        out << "Content-Transfer-Encoding: BASE64\r\n"
            << "Content-ID: " << contentId << "\r\n"
            << "Content-Description: " << description << "\r\n\r\n";
    }
    Reset();
    int column = 0;
    std::string letters;
    char block[6000];
    // The last short read fails but still reports its bytes in gcount, so the tail is encoded
    // before the loop ends.
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        letters.clear();
        Feed(std::string_view(block, static_cast<std::size_t>(in.gcount())), column, letters);
        out << letters;
    }
    letters.clear();
    Finish(column, letters);
    // Closes an open last line. At column 0 the line end is already written, or the source was
    // empty, and another would add a blank line.
    if (column != 0) letters += "\r\n";
    out << letters;
    out.flush();
    return static_cast<bool>(out);
}

bool Encoder::AppendPlainPart(std::string_view contentId, std::string_view description) {
    {
        // The inner block closes this stream before CopyQueueFile runs: that call reads the
        // target's content back and replaces the file, so the headers must already be in it.
        std::ofstream out(target_, std::ios::binary | std::ios::app);
        if (!out) return false;
        out << "Content-Transfer-Encoding: 7bit\r\n"
            << "Content-ID: " << contentId << "\r\n"
            << "Content-Description: " << description << "\r\n\r\n";
        out.flush();
        if (!out) return false;
    }
    CopyQueueFile(source_, target_, kCopyAppend);
    return true;
}

// ---- Decoder ----

int Decoder::DecodeChar(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return -2;
    return -1;
}

void Decoder::DecodeKeepingZeros(std::string_view data, std::string& out) {
    for (char c : data) {
        int v = DecodeChar(c);
        if (v < 0) continue;
        // "TQ==" gives 19 * 64 + 16 = 1232 in 12 bits; shifted right by 4 that is 77, "M". The 4
        // spare bits stay pending, since '=' is skipped and clears nothing, so an unrelated text
        // needs Reset or a new Decoder.
        acc_ = ((acc_ << 6) | static_cast<unsigned>(v)) & 0xFFFFu;
        bits_ += 6;
        if (bits_ >= 8) {
            bits_ -= 8;
            out.push_back(static_cast<char>((acc_ >> bits_) & 0xFF));
        }
    }
}

std::string Decoder::DecodeLine(std::string_view text) {
    // The length 2 is needed to make the NUL part of the search set; a plain literal would end
    // before it.
    std::size_t end = text.find_first_of(std::string_view("\n\0", 2));
    std::string bytes;
    DecodeKeepingZeros(text.substr(0, end), bytes);
    std::string out;
    for (char b : bytes) {
        // Zero bytes are dropped before the limit is tested, so they do not use up room.
        if (b == '\0') continue;
        if (out.size() >= kDecodeLineMax) break;
        out.push_back(b);
    }
    return out;
}

void Decoder::DecodeString(std::string& text) {
    std::size_t end = text.find('\0');
    std::string bytes;
    DecodeKeepingZeros(std::string_view(text).substr(0, end), bytes);
    std::string out;
    for (char b : bytes) {
        if (b == '\0') continue;
        if (out.size() >= kDecodeStringWorkSize - 1) break;
        out.push_back(b);
    }
    text = std::move(out);
}

// ---- Stored forms ----

std::string ScrambleValue(std::string_view value) {
    std::string bytes(value);
    Cipher cipher;
    cipher.Encrypt(ScrambleKey(), bytes);
    Encoder encoder;
    int column = 0;
    std::string lines = encoder.EncodeString(bytes, column);
    std::string out;
    out.reserve(lines.size());
    // UnscrambleValue stops at the first LF, so a line end left in here would cut a value after 60
    // letters, that is 45 bytes.
    for (char c : lines)
        if (c != '\r' && c != '\n') out.push_back(c);
    return out;
}

std::string UnscrambleValue(std::string_view text) {
    // Enciphered bytes may be zero (value bytes 130..224 meet a key byte that
    // sums to 256), so the decode keeps them; a clear value holds no NUL.
    std::size_t end = text.find_first_of(std::string_view("\n\0", 2));
    Decoder decoder;
    std::string bytes;
    decoder.DecodeKeepingZeros(text.substr(0, end), bytes);
    // Cutting before deciphering is harmless to the rest, because each byte depends only on its
    // own key position.
    if (bytes.size() > kDecodeLineMax) bytes.resize(kDecodeLineMax);
    Cipher cipher;
    cipher.Decrypt(ScrambleKey(), bytes);
    return bytes;
}

bool IsEncryptedMessage(std::string_view content) {
    // 33 bytes are enough: the mark has 20 characters, so a first line that runs past the cut
    // cannot equal it.
    return FirstLine(content.substr(0, kEncryptedMarkReadMax + 2)) == kEncryptedMessageMark;
}

// The key is copied once, so a key change while blocks are being fed cannot split a message
// between two keys.
MessageEncryptor::MessageEncryptor() : key_(ScrambleKey()) {}

std::string MessageEncryptor::Feed(std::string_view block) {
    std::string bytes(block);
    cipher_.Encrypt(key_, bytes);
    std::string out;
    encoder_.Feed(bytes, column_, out);
    return out;
}

std::string MessageEncryptor::Finish() {
    std::string out;
    encoder_.Finish(column_, out);
    return out;
}

std::string EncryptMessage(std::string_view message) {
    std::string out(kEncryptedMessageMark);
    out.push_back('\n');
    MessageEncryptor enc;
    out += enc.Feed(message);
    out += enc.Finish();
    return out;
}

std::optional<std::string> DecryptMessage(std::string_view content) {
    if (!IsEncryptedMessage(content)) return std::nullopt;
    std::string bytes;
    Decoder decoder;
    std::size_t lf = content.find('\n');
    // The decoder skips the CR LF between the encoded lines. A file with only the mark gives an
    // empty message, not nullopt.
    if (lf != std::string_view::npos) decoder.DecodeKeepingZeros(content.substr(lf + 1), bytes);
    Cipher cipher;
    cipher.Decrypt(ScrambleKey(), bytes);
    return bytes;
}

// ---- MIME body text ----

std::string Latin1ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
            continue;
        }
        // Bytes from 0x80 up become two: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string DecodeQuotedPrintable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '=') {
            out += c;
            continue;
        }
        // Both digits are checked before they are used, as HexDigit answers -1 for others. "=E9"
        // gives 14 * 16 + 9 = 233.
        if (i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
            out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
            i += 2;
            continue;
        }
        // A soft line break: "=", blanks a sender may have left, then the line end.
        std::size_t j = i + 1;
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
        if (j < text.size() && text[j] == '\r' && j + 1 < text.size() && text[j + 1] == '\n') ++j;
        if (j < text.size() && text[j] == '\n') {
            // Continuing from the LF drops the "=", the blanks and the line end together; a bare
            // LF counts as a line end too.
            i = j;
            continue;
        }
        if (j == text.size()) break;   // "=" at the very end: a soft break without its line end
        // Only the "=" is written here and the characters after it take their normal turn, so
        // "=ZZ" comes out unchanged.
        out += c;
    }
    return out;
}

std::string DecodeBodyText(std::string_view body, std::string_view transferEncoding, std::string_view charset) {
    std::string bytes;
    if (EqualsNoCase(transferEncoding, "quoted-printable")) {
        bytes = DecodeQuotedPrintable(body);
    } else if (EqualsNoCase(transferEncoding, "base64")) {
        Decoder().DecodeKeepingZeros(body, bytes);
    } else {
        bytes.assign(body);
    }
    if (EqualsNoCase(charset, "ISO-8859-1") || EqualsNoCase(charset, "ISO_8859-1") || EqualsNoCase(charset, "LATIN1") ||
        EqualsNoCase(charset, "ISO-8859-15") || EqualsNoCase(charset, "WINDOWS-1252"))
        return Latin1ToUtf8(bytes);
    return bytes;
}

}  // namespace qn
