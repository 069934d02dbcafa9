/*
 * Checks the codecs from the Base64 letters up to whole encrypted messages, MIME part files and
 * decoded body text, mostly by round trips and exact output lengths. Several objects keep state
 * between calls: the decoder holds unfinished bits, the cipher its position in the key, and the
 * encoder's caller carries the column of the current line. Tests therefore take a new object, or
 * call Reset, where a fresh start matters. The scramble key is shared by the whole process, so the
 * test that replaces it has to put it back.
 */
#include "foundation/codecs.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Encodes the text as one complete run: a new encoder, starting at column 0, with padding at the
// end.
std::string Encode(std::string_view text) {
    qn::Encoder enc;
    int column = 0;
    return enc.EncodeString(text, column);
}

TEST(Base64, Rfc4648Vectors) {
    // For "f", 0x66, the first six bits are 25, 'Z'; the other two are filled up to 32, 'g', and
    // two '=' complete the group.
    struct Case { const char* plain; const char* coded; } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Encode(c.plain), c.coded) << c.plain;
        // A new decoder for each case, because a padded text can leave unused bits behind that
        // would shift the next one.
        qn::Decoder dec;
        EXPECT_EQ(dec.DecodeLine(c.coded), c.plain) << c.coded;
    }
}

TEST(Base64, AllByteValuesRoundTripThroughEncoder) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    std::string coded = Encode(all);
    std::string back;
    qn::Decoder dec;
    // DecodeLine would not do here: it drops zero bytes and stops at the first line feed, while
    // this input contains byte 0 and its 344 letters run over several lines.
    dec.DecodeKeepingZeros(coded, back);
    EXPECT_EQ(back, all);
}

TEST(Base64, LineLayoutBreaksAfterSixtyLettersAndContinuesAcrossCalls) {
    // 45 bytes are 15 groups of 3 and give 60 letters, exactly one line; with CR LF that makes 62.
    std::string coded45 = Encode(std::string(45, 'a'));
    ASSERT_EQ(coded45.size(), 62u);
    EXPECT_EQ(coded45.substr(60), "\r\n");
    std::string coded46 = Encode(std::string(46, 'a'));
    EXPECT_EQ(coded46.substr(0, 62), coded45);
    EXPECT_EQ(coded46.substr(62), "YQ==");

    // 44 bytes end with 59 letters + '='; the padding itself completes the line.
    std::string coded44 = Encode(std::string(44, 'a'));
    EXPECT_EQ(coded44.size(), 62u);
    EXPECT_EQ(coded44.substr(58), "E=\r\n");

    qn::Encoder enc;
    int column = 0;
    std::string first = enc.EncodeString("abcabcabc", column);  // 12 letters
    // The column is both input and output: 9 bytes leave it at 12, and the next 36 bytes add 48
    // letters, reach 60, break the line and set it back to 0.
    EXPECT_EQ(column, 12);
    std::string rest = enc.EncodeString(std::string(36, 'x'), column);  // 48 more: line full
    EXPECT_EQ(column, 0);
    EXPECT_EQ(rest.substr(rest.size() - 2), "\r\n");
}

TEST(Base64, DecodeCharClasses) {
    // Padding has its own answer, -2, apart from the -1 for characters outside the alphabet. '-'
    // and '_' of the URL variant count as outside.
    struct Case { char c; int v; } cases[] = {
        {'A', 0}, {'Z', 25}, {'a', 26}, {'z', 51}, {'0', 52}, {'9', 61},
        {'+', 62}, {'/', 63}, {'=', -2}, {' ', -1}, {'\r', -1}, {'-', -1}, {'_', -1},
    };
    for (const Case& c : cases) EXPECT_EQ(qn::Decoder::DecodeChar(c.c), c.v) << c.c;
}

TEST(Base64, DecodeLineSkipsJunkStopsAtLineFeedDropsZeros) {
    qn::Decoder dec;
    // The blank and the stray '=' are skipped without losing pending bits, so Zm9vYmFy still gives
    // "foobar". The group after the line feed is not decoded.
    EXPECT_EQ(dec.DecodeLine("Zm9v Ym=Fy\r\nZm9v"), "foobar");
    dec.Reset();
    EXPECT_EQ(dec.DecodeLine("AGEA"), "a");  // 0x00 'a' 0x00
    dec.Reset();
    std::string longText = Encode(std::string(600, 'q'));
    std::string flat;
    // Line breaks are taken out because DecodeLine would stop at the first one and never reach its
    // output limit.
    for (char c : longText) if (c != '\r' && c != '\n') flat.push_back(c);
    EXPECT_EQ(dec.DecodeLine(flat).size(), qn::kDecodeLineMax);
}

TEST(Base64, DecoderBitStateCarriesAcrossCallsUntilReset) {
    qn::Decoder dec;
    // Two letters carry 12 bits: 8 make the 'f' and 4 wait. The next two letters bring the total
    // to 16 bits, which are the two 'o'.
    EXPECT_EQ(dec.DecodeLine("Zm"), "f");
    EXPECT_EQ(dec.DecodeLine("9v"), "oo");
    dec.Reset();
    EXPECT_EQ(dec.DecodeLine("Zm9v"), "foo");
}

TEST(Base64, DecodeStringInPlace) {
    std::string text = "Zm9v\r\nYmFy\r\n";
    qn::Decoder dec;
    // Unlike DecodeLine this goes on past line feeds, and the result replaces the text.
    dec.DecodeString(text);
    EXPECT_EQ(text, "foobar");
}

TEST(Cipher, PositionContinuesOnOneObjectAndRestartsOnANewOne) {
    const std::string key = "abc";
    std::string whole = "hello world";
    qn::Cipher once;
    once.Encrypt(key, whole);

    std::string a = "hello", b = " world";
    qn::Cipher twice;
    twice.Encrypt(key, a);
    // The object stands at position 5 after "hello", so " world" is enciphered just as it is
    // inside the whole text.
    twice.Encrypt(key, b);
    EXPECT_EQ(a + b, whole);

    std::string fresh = " world";
    qn::Cipher other;
    // A new object starts at the beginning of the key, so the same text gives different bytes.
    // Both sides must therefore split the data over objects in the same way.
    other.Encrypt(key, fresh);
    EXPECT_NE(fresh, b);

    qn::Cipher back;
    back.Decrypt(key, whole);
    EXPECT_EQ(whole, "hello world");
}

TEST(Cipher, AddsKeyBytesModulo256) {
    std::string text = "\xff\x01";
    qn::Cipher c;
    c.Encrypt("\x02\x03", text);
    // 0xFF + 0x02 is 0x101, of which 0x01 stays; 0x01 + 0x03 is 0x04 without a carry.
    EXPECT_EQ(text, std::string("\x01\x04"));
}

TEST(ScrambledValue, ShapeAndRoundTrip) {
    std::string five = qn::ScrambleValue("abcde");
    // 5 bytes need two groups of 4 letters, the second with one '='.
    EXPECT_EQ(five.size(), 8u);
    EXPECT_EQ(five.back(), '=');
    EXPECT_EQ(qn::UnscrambleValue(five), "abcde");

    std::string printable;
    for (int c = 32; c < 127; ++c) printable.push_back(static_cast<char>(c));
    // Three runs of the 95 printable characters make 285, cut to the longest value to be tested.
    std::string long255 = (printable + printable + printable).substr(0, qn::kScrambledValueMax);
    const std::string values[] = {"", "a", "secret", "pass word", printable, long255};
    for (const std::string& v : values) {
        std::string s = qn::ScrambleValue(v);
        // Unlike the encoder's output a scrambled value stays on one line, even when it is far
        // longer than 60 letters.
        EXPECT_EQ(s.find_first_of("\r\n"), std::string::npos) << v;
        EXPECT_EQ(qn::UnscrambleValue(s), v) << v;
    }
}

TEST(ScrambledValue, BytesThatEncipherToZeroSurvive) {
    // Each byte 256 - key[i] enciphers to zero at its key position.
    std::string key = qn::ScrambleKey();
    std::string value;
    for (std::size_t i = 0; i < 40; ++i)
        value.push_back(static_cast<char>(256 - static_cast<unsigned char>(key[i])));
    EXPECT_EQ(qn::UnscrambleValue(qn::ScrambleValue(value)), value);
}

TEST(ScrambledValue, KeyCanBeReplacedFromAFile) {
    std::string before = qn::ScrambleValue("secret");
    std::string dir = ::testing::TempDir();
    std::string path = dir + "/qn_key.txt";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The line end must not make the key unusable, although a control character inside a key, like
    // the tab below, is refused.
    std::fputs("another key of this installation\r\n", f);
    std::fclose(f);
    ASSERT_TRUE(qn::LoadScrambleKeyFile(path));
    std::string after = qn::ScrambleValue("secret");
    EXPECT_NE(after, before);
    EXPECT_EQ(qn::UnscrambleValue(after), "secret");
    // The key holds for the whole process; left in place, it would also apply to the tests that
    // run after this one.
    qn::ResetScrambleKey();
    EXPECT_EQ(qn::ScrambleValue("secret"), before);

    EXPECT_FALSE(qn::LoadScrambleKeyFile(dir + "/qn_no_such_key"));
    EXPECT_FALSE(qn::SetScrambleKey(""));
    EXPECT_FALSE(qn::SetScrambleKey("tab\tinside"));
    EXPECT_EQ(qn::ScrambleKey().size(), qn::kScrambleKeyLength);
}

TEST(EncryptedMessage, RoundTripAndLayout) {
    std::string message = "From: a@b\r\nSubject: hi\r\n\r\nbody\r\n";
    std::string stored = qn::EncryptMessage(message);
    EXPECT_EQ(stored.rfind("Encrypted By Quillon\n", 0), 0u);
    EXPECT_TRUE(qn::IsEncryptedMessage(stored));
    EXPECT_EQ(stored.find(message), std::string::npos);
    EXPECT_EQ(qn::DecryptMessage(stored), message);

    // Lines of 60 letters with CR LF; a body of exactly 45 bytes ends in CR LF.
    std::string body45 = qn::EncryptMessage(std::string(45, 'z')).substr(21);
    EXPECT_EQ(body45.size(), 62u);
    EXPECT_EQ(body45.substr(60), "\r\n");
    std::string body46 = qn::EncryptMessage(std::string(46, 'z')).substr(21);
    // The 46th byte starts a second line, which is left without a line end because it isn't full.
    EXPECT_EQ(body46.substr(62).find('\n'), std::string::npos);
}

TEST(EncryptedMessage, LargeAndBinaryMessagesRoundTrip) {
    std::string big;
    // 7919 is odd, so every 256 steps run through all byte values, zero included. The largest
    // product, 199999 * 7919, still fits a 32-bit int.
    for (int i = 0; i < 200000; ++i) big.push_back(static_cast<char>((i * 7919) & 0xFF));
    EXPECT_EQ(qn::DecryptMessage(qn::EncryptMessage(big)), big);
    EXPECT_EQ(qn::DecryptMessage(qn::EncryptMessage("")), "");

    // Block-wise writing gives the same file as one call.
    qn::MessageEncryptor enc;
    std::string stored = "Encrypted By Quillon\n";
    // 5000 is a multiple of neither 3 nor 45, so blocks end inside a letter group and inside a
    // line. Leftover bytes, column and key position must all carry over to the next Feed.
    for (std::size_t at = 0; at < big.size(); at += 5000) stored += enc.Feed(std::string_view(big).substr(at, 5000));
    // 200000 bytes leave 2 after the last full group; these come out, padded, with Finish. The
    // mark line isn't part of what the encryptor returns, so it is put in front by hand.
    stored += enc.Finish();
    EXPECT_EQ(stored, qn::EncryptMessage(big));
}

TEST(EncryptedMessage, MarkMustBeTheWholeFirstLine) {
    // The mark may end in LF, CR LF or the end of the content, but must match in case and stand at
    // the very start.
    struct Case { const char* content; bool encrypted; } cases[] = {
        {"Encrypted By Quillon\nAAAA", true},
        {"Encrypted By Quillon\r\nAAAA", true},
        {"Encrypted By Quillon", true},
        {"Encrypted By Quillon!\nAAAA", false},
        {"encrypted by quillon\nAAAA", false},
        {"From: x\r\n\r\nEncrypted By Quillon\n", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qn::IsEncryptedMessage(c.content), c.encrypted) << c.content;
        // No value means the text isn't marked as encrypted, which differs from an encrypted
        // message that is empty.
        EXPECT_EQ(qn::DecryptMessage(c.content).has_value(), c.encrypted) << c.content;
    }
}

}  // namespace

namespace {

// Keeps one source and one target file per test, named with the process id so that test processes
// running side by side don't share them.
class MimeParts : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = ::testing::TempDir() + "/qn_mime_" + std::to_string(::getpid()) + "_";
        std::remove((base_ + "target").c_str());
    }
    void TearDown() override {
        std::remove((base_ + "source").c_str());
        std::remove((base_ + "target").c_str());
    }
    void WriteSource(const std::string& content) {
        FILE* f = std::fopen((base_ + "source").c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    // An absent target reads as an empty string, so comparing with "" also passes when no file was
    // created.
    std::string Target() {
        std::string out;
        FILE* f = std::fopen((base_ + "target").c_str(), "rb");
        if (!f) return out;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
        return out;
    }
    std::string base_;
};

TEST_F(MimeParts, EncodeFileWritesHeadersAndEndsEveryLine) {
    WriteSource(std::string(46, 'a'));
    qn::Encoder enc(base_ + "source", base_ + "target");
    ASSERT_TRUE(enc.EncodeFile("<part1>", "report.bin"));
    std::string coded = Encode(std::string(46, 'a'));
    // The encoder leaves the unfinished last line "YQ==" open; EncodeFile adds the CR LF that
    // closes it.
    EXPECT_EQ(Target(), "Content-Transfer-Encoding: BASE64\r\nContent-ID: <part1>\r\n"
                        "Content-Description: report.bin\r\n\r\n" + coded + "\r\n");
}

TEST_F(MimeParts, EncodeOnlySkipsHeadersAndFullLastLineGetsOneLineEnd) {
    WriteSource(std::string(45, 'b'));
    qn::Encoder enc(base_ + "source", base_ + "target");
    // The text "encode only" in place of a content id is a switch that leaves out the part
    // headers.
    ASSERT_TRUE(enc.EncodeFile("encode only", ""));
    std::string t = Target();
    // The encoder has already ended the full line, so a second CR LF, giving 64, would be wrong.
    EXPECT_EQ(t.size(), 62u);
    EXPECT_EQ(t.substr(60), "\r\n");
}

TEST_F(MimeParts, MissingSourceWritesNothingButPlainPartHeadersStay) {
    qn::Encoder enc(base_ + "nosuch", base_ + "target");
    EXPECT_FALSE(enc.EncodeFile("<x>", "d"));
    EXPECT_EQ(Target(), "");
    // Success is reported even though the source is missing: the headers and the blank line are
    // written, with no body.
    EXPECT_TRUE(enc.AppendPlainPart("<x>", "d"));
    EXPECT_EQ(Target(), "Content-Transfer-Encoding: 7bit\r\nContent-ID: <x>\r\nContent-Description: d\r\n\r\n");
}

TEST_F(MimeParts, PlainPartAppendsTheSourceUnchanged) {
    WriteSource("line one\r\nline two\r\n");
    qn::Encoder enc(base_ + "source", base_ + "target");
    ASSERT_TRUE(enc.AppendPlainPart("<y>", "notes"));
    EXPECT_EQ(Target(), "Content-Transfer-Encoding: 7bit\r\nContent-ID: <y>\r\nContent-Description: notes\r\n\r\n"
                        "line one\r\nline two\r\n");
}

// The body text SEARCH compares: one text in its transfer encodings and
// charsets decodes to the same UTF-8.
TEST(BodyText, TransferEncodingsAndCharsetsDecodeToUtf8) {
    struct Case {
        std::string body;
        const char* encoding;
        const char* charset;
        std::string text;
    };
    const std::string koeln = "K\xC3\xB6ln";
    // Covers upper and lower case in escapes, encodings and charset names. Soft breaks vanish with
    // LF, CR LF or blanks before the line end; an invalid escape such as =ZZ stays, and a lone '='
    // at the very end is dropped. S/Zsbg== holds the bytes 4B F6 6C 6E, whose F6 becomes C3 B6 in
    // UTF-8. The literal after \x9F is split because the following 'e' would be read as another
    // hex digit.
    const Case cases[] = {
        {"K=C3=B6ln", "quoted-printable", "utf-8", koeln},
        {"K=F6ln", "Quoted-Printable", "ISO-8859-1", koeln},
        {"K=c3=b6ln", "quoted-printable", "UTF-8", koeln},
        {"Gr=C3=BC=\r\n=C3=9Fe aus K=\nK=C3=B6ln", "quoted-printable", "utf-8",
         "Gr\xC3\xBC\xC3\x9F" "e aus KK\xC3\xB6ln"},
        {"soft break with blanks = \t\r\nafter", "quoted-printable", "us-ascii", "soft break with blanks after"},
        {"=ZZ stays, = alone stays, ends with =", "quoted-printable", "", "=ZZ stays, = alone stays, ends with "},
        {"S8O2bG4=", "base64", "utf-8", koeln},
        {"S/Zsbg==\r\n", "BASE64", "iso-8859-1", koeln},
        {"S8O2\r\nbG4=\r\n", "base64", "", koeln},
        {koeln, "8bit", "utf-8", koeln},
        {"K\xF6ln", "8bit", "windows-1252", koeln},
        {"K\xF6ln", "", "koi8-r", "K\xF6ln"},   // a charset not mapped: its bytes as they are
        {"K=C3=B6ln", "7bit", "utf-8", "K=C3=B6ln"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qn::DecodeBodyText(c.body, c.encoding, c.charset), c.text) << c.body << " " << c.encoding;
}

}  // namespace

