// Message-file reader: the one opening of a stored message (links and
// non-files refused, the enciphered form recognised by one rule), MIME part
// trees with exact offsets on small real messages, header unfolding and
// lookup, boundary parameters, section numbers, ranges, and enciphered
// mailbox files read transparently.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/codecs.h"
#include "foundation/message_file.h"

namespace fs = std::filesystem;
using qn::EmailHeader;
using qn::MessageFile;
using qn::StoredMessage;
using qn::message;

namespace {

// Path of a stored sample message in the source tree, independent of the directory the tests are
// started from.
std::string Fixture(const std::string& name) {
    return std::string(QN_SOURCE_DIR) + "/foundation/tests/data/message/" + name;
}

// Reads a whole file in binary mode, so that positions in the string are the file offsets the
// parser reports.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A private temporary directory that lives as long as the object. Tests declare it before the
// readers that use its files, and its destructor removes everything in it.
class ScratchDir {
public:
    ScratchDir() {
        // mkdtemp() replaces the X's in the buffer it is given, so the template has to be a
        // writable string of its own.
        std::string tmpl = (fs::temp_directory_path() / "qn-msgfile-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~ScratchDir() { fs::remove_all(path_); }
    std::string File(const std::string& name, const std::string& content) const {
        std::string p = (fs::path(path_) / name).string();
        // The temporary stream closes at the end of this statement, so the content is on disk when
        // the path is returned. An existing file of that name is overwritten.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    std::string path_;
};

// One node per line, depth-first: depth, start, header bytes/lines, body start/bytes/lines, kind.
struct Node {
    int depth;
    // In the expected trees bodyStart is start plus headerBytes, for example 212 + 48 = 260 in
    // mixed.eml. Offsets count from the start of the file, not from the enclosing part.
    std::uint32_t start, headerBytes, headerLines, bodyStart, bodyBytes, bodyLines, kind;
    bool operator==(const Node&) const = default;
};

// Lets gtest print a differing node in readable form instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const Node& n) {
    return os << "{d" << n.depth << " start " << n.start << " hdr " << n.headerBytes << "/" << n.headerLines
              << " body " << n.bodyStart << "+" << n.bodyBytes << "/" << n.bodyLines << " kind " << n.kind << "}";
}

// Records a part before its children and the children in file order, so two trees are equal
// exactly when their lists are, depth included.
void Flatten(const message& m, int depth, std::vector<Node>& out) {
    out.push_back({depth, m.start, m.headerBytes, m.headerLines, m.bodyStart, m.bodyBytes, m.bodyLines, m.kind});
    for (const message& c : m.children) Flatten(c, depth + 1, out);
}

std::vector<Node> TreeOf(const std::string& path) {
    message m;
    // EXPECT and not ASSERT, since a gtest ASSERT can return only from a function without a
    // result. After a failed parse the list still comes back and the comparison reports the rest.
    EXPECT_TRUE(m.Parse(path, 0, static_cast<std::uint32_t>(fs::file_size(path))));
    std::vector<Node> out;
    Flatten(m, 0, out);
    return out;
}

struct TreeCase {
    const char* fixture;
    std::vector<Node> nodes;
};

// The expected trees, built once. A kind 2 node has one child that starts where its body starts
// and fills it: in nested.eml the body at 156 has 212 bytes, and the message there has 100 of
// header and 112 of body. Between sections lies the delimiter: in mixed.eml the first body ends at
// 285 and the next section begins at 300.
const std::vector<TreeCase>& TreeCases() {
    static const std::vector<TreeCase> cases = {
        // LF line ends, folded Subject, single part.
        {"simple.eml", {{0, 0, 120, 6, 120, 27, 2, 0}}},
        // CR LF, multipart/mixed with a preamble, a text part, a base64 attachment and an epilogue.
        // A section ends before the line break of the next delimiter (RFC 2046 5.1.1).
        {"mixed.eml",
         {{0, 0, 151, 7, 151, 427, 17, 1}, {1, 212, 48, 2, 260, 25, 1, 0}, {1, 300, 143, 4, 443, 108, 2, 0}}},
        // message/rfc822 holding a multipart/alternative with a quoted, escaped boundary.
        {"nested.eml",
         {{0, 0, 115, 5, 115, 314, 22, 1},
          {1, 124, 32, 2, 156, 212, 13, 2},
          {2, 156, 100, 4, 256, 112, 9, 1},
          {3, 266, 28, 2, 294, 10, 0, 0},
          {3, 316, 27, 2, 343, 11, 0, 0},
          {1, 379, 28, 2, 407, 9, 0, 0}}},
        // No closing delimiter: the last section is left unparsed.
        // Lines are line ends: a section's last line, whose line break is the delimiter's, counts none.
        {"unclosed.eml", {{0, 0, 44, 2, 44, 89, 8, 1}, {1, 49, 26, 2, 75, 5, 0, 0}}},
        // A digest's sections without a Content-Type are messages (RFC 2046 5.1.5), one that names text is text.
        {"digest.eml",
         {{0, 0, 135, 6, 135, 435, 34, 1},
          {1, 144, 50, 2, 194, 318, 25, 1},
          {2, 201, 2, 1, 203, 50, 3, 2},
          {3, 203, 47, 3, 250, 3, 0, 0},
          {2, 262, 28, 2, 290, 13, 0, 0},
          {2, 312, 2, 1, 314, 189, 12, 2},
          {3, 314, 93, 4, 407, 96, 8, 1},
          {4, 414, 28, 2, 442, 5, 0, 0},
          {4, 456, 27, 2, 483, 11, 0, 0},
          {1, 523, 28, 2, 551, 6, 0, 0}}},
    };
    return cases;
}

}  // namespace

// Every mailbox reader (POP3, IMAP, MessageFile) opens through this, so a
// case that reads differently here reads differently in all of them alike.
TEST(StoredMessageTest, OpensSizesAndDeciphers) {
    ScratchDir dir;
    const std::string clear = "Subject: hi\r\n\r\nbody\r\n";
    const std::string sealed = qn::EncryptMessage(clear);
    struct Case {
        const char* what;
        // A function, so each file, link or directory is made only when its case is run.
        std::function<std::string()> make;   // the path to open
        bool opens;
        // The size as stored: for the enciphered message this is the length of the sealed form,
        // although content is the clear text.
        std::uint64_t size;
        bool enciphered;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"plain", [&] { return dir.File("plain.msg", clear); }, true, clear.size(), false, clear},
        {"enciphered", [&] { return dir.File("sealed.msg", sealed); }, true, sealed.size(), true, clear},
        {"empty", [&] { return dir.File("empty.msg", ""); }, true, 0, false, ""},
        {"missing", [&] { return dir.path_ + "/gone.msg"; }, false, 0, false, ""},
        {"link to a message",
         [&] {
             // The target is a perfectly readable message, so the refusal can only come from the
             // path being a link.
             const std::string link = dir.path_ + "/link.msg";
             fs::create_symlink(dir.File("target.msg", clear), link);
             return link;
         },
         false, 0, false, ""},
        {"directory",
         [&] {
             fs::create_directory(dir.path_ + "/sub.msg");
             return dir.path_ + "/sub.msg";
         },
         false, 0, false, ""},
        // Only the form the writers make is deciphered: mark, then LF.
        {"mark without its line end", [&] { return dir.File("short.msg", "Encrypted By Quillon"); }, true, 20, false,
         "Encrypted By Quillon"},
        {"mark ended by CR LF", [&] { return dir.File("crlf.msg", "Encrypted By Quillon\r\nAAAA"); }, true, 26, false,
         "Encrypted By Quillon\r\nAAAA"},
        {"mark in another case", [&] { return dir.File("case.msg", "encrypted by quillon\nAAAA"); }, true, 25, false,
         "encrypted by quillon\nAAAA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<StoredMessage> file = StoredMessage::Open(c.make());
        // Stops here on a mismatch, because the lines below use the file; the cases that must not
        // open end at the next line.
        ASSERT_EQ(file.has_value(), c.opens);
        if (!file) continue;
        EXPECT_EQ(file->FileSize(), c.size);
        EXPECT_EQ(file->Enciphered(), c.enciphered);
        EXPECT_EQ(file->Content(), c.content);
        // The prefix shows that AppendStored() adds to the string and does not replace it. Its 7
        // characters are the 7 in the checks below.
        std::string stored = "before:";
        ASSERT_TRUE(file->AppendStored(stored));
        EXPECT_EQ(stored.size(), 7 + c.size);
        std::string head(4, '\0');
        // ReadAt() returns how many bytes it got, so head shrinks to nothing for the empty file.
        // Like AppendStored(), it gives the stored bytes and not the deciphered ones.
        head.resize(file->ReadAt(0, head.data(), head.size()));
        EXPECT_EQ(head, stored.substr(7, 4));
    }
}

// The IMAP literal is answered from what was read: a file that grew after
// it was opened is read to its new end, not cut at the size it had.
TEST(StoredMessageTest, AppendStoredReadsOnPastTheSizeAtOpening) {
    ScratchDir dir;
    const std::string first(qn::kEncryptedReadBlock + 100, 'a');
    const std::string path = dir.File("grow.msg", first);
    std::optional<StoredMessage> file = StoredMessage::Open(path);
    ASSERT_TRUE(file);
    // With the 100 extra bytes above, the file ends at three blocks and 107 bytes. Neither the old
    // end nor the new one falls on a block boundary.
    const std::string more(2 * qn::kEncryptedReadBlock + 7, 'b');
    std::ofstream(path, std::ios::binary | std::ios::app) << more;
    // The reported size stays the one taken at opening, even though AppendStored() returns more.
    // Code that announces a length must use what was read.
    EXPECT_EQ(file->FileSize(), first.size());
    std::string out;
    ASSERT_TRUE(file->AppendStored(out));
    EXPECT_EQ(out, first + more);
}

TEST(MessageTree, FixturesGiveExactOffsets) {
    for (const TreeCase& c : TreeCases()) {
        SCOPED_TRACE(c.fixture);
        EXPECT_EQ(TreeOf(Fixture(c.fixture)), c.nodes);
    }
}

// Checks the numbers against the text itself, so a wrong offset copied into the tree table would
// still be noticed here.
TEST(MessageTree, OffsetsAddressTheRightBytes) {
    const std::string path = Fixture("mixed.eml");
    const std::string content = Slurp(path);
    message m;
    ASSERT_TRUE(m.Parse(path, 0, static_cast<std::uint32_t>(content.size())));
    ASSERT_EQ(m.children.size(), 2u);
    const message& pdf = m.children[1];
    EXPECT_EQ(content.substr(pdf.start, pdf.headerBytes).rfind("Content-Type: application/pdf", 0), 0u);
    // The 108 bytes are 64 + 2 and 40 + 2. The CR LF of the last text line belongs to the body;
    // the line break that leads into the delimiter does not.
    EXPECT_EQ(content.substr(pdf.bodyStart, pdf.bodyBytes),
              "JVBERi0xLjQKJcfsj6IKMSAwIG9iago8PC9UeXBlL0NhdGFsb2c+PgplbmRvYmoK\r\n"
              "dHJhaWxlcgo8PC9Sb290IDEgMCBSPj4KJSVFT0YK\r\n");
    // The constructor takes a start and an end offset, not a length, hence the sum.
    MessageFile body(path, pdf.bodyStart, pdf.bodyStart + pdf.bodyBytes);
    EXPECT_EQ(body.Remaining(), pdf.bodyBytes);
}

TEST(MessageTree, CrLfHeaderCountsTwoMoreBytesPerLineThanGetLineText) {
    ScratchDir dir;
    const std::string lf = dir.File("lf.eml", "Subject: x\nTo: a@b\n\nbody\n");
    const std::string crlf = dir.File("crlf.eml", "Subject: x\r\nTo: a@b\r\n\r\nbody\r\n");
    message a, b;
    // An end of 100 lies past both files; a range that is too long stops at the end of the file.
    ASSERT_TRUE(a.Parse(lf, 0, 100));
    ASSERT_TRUE(b.Parse(crlf, 0, 100));
    EXPECT_EQ(a.headerLines, 3u);
    EXPECT_EQ(b.headerLines, 3u);
    const std::size_t textBytes = std::string("Subject: x").size() + std::string("To: a@b").size();
    // The text is 10 + 7 bytes and the empty line counts as the third header line, so the header
    // takes 17 + 3 = 20 bytes with LF and 17 + 6 = 23 with CR LF.
    EXPECT_EQ(a.headerBytes, textBytes + 1 * 3);
    EXPECT_EQ(b.headerBytes, textBytes + 2 * 3);

    MessageFile f(crlf, 0, 100);
    std::string line;
    ASSERT_TRUE(f.GetLine(line, 100));
    EXPECT_EQ(line, "Subject: x");
    // GetLine() drops the line end from the text, but Total() counts the bytes consumed: 10 + 2.
    EXPECT_EQ(f.Total(), line.size() + 2);
}

TEST(MessageTree, MissingFileFailsEverywhere) {
    message m;
    EXPECT_FALSE(m.Parse("/nonexistent/qn/none.msg", 0, 10));
    MessageFile f("/nonexistent/qn/none.msg", 0, 10);
    // The constructor cannot return an error, so Failed() tells. Later reads then deliver nothing,
    // just as at the end of a range.
    EXPECT_TRUE(f.Failed());
    std::string line;
    EXPECT_FALSE(f.ReadLine(line, 10));
    char buf[4];
    EXPECT_EQ(f.Read(buf, sizeof buf), 0u);
    EXPECT_EQ(f.Remaining(), 0u);
    EmailHeader h("/nonexistent/qn/none.msg", m);
    EXPECT_TRUE(h.Lines().empty());
}

TEST(MessageTree, DeepNestingStopsAtTheDepthLimit) {
    ScratchDir dir;
    std::string text;
    // The 500 levels must stay above kMaxPartDepth, or the limit would not be reached.
    for (int i = 0; i < 500; ++i) text += "Content-Type: message/rfc822\n\n";
    text += "Subject: bottom\n\nhello\n";
    const std::string path = dir.File("deep.eml", text);
    message m;
    ASSERT_TRUE(m.Parse(path, 0, static_cast<std::uint32_t>(text.size())));
    int depth = 0;
    const message* p = &m;
    while (!p->children.empty()) {
        p = &p->children.front();
        ++depth;
    }
    EXPECT_EQ(depth, qn::kMaxPartDepth);
    // The message at the limit is kept as a simple part with the rest as its body, and Parse()
    // still succeeds. Nothing is reported as an error.
    EXPECT_EQ(p->kind, message::kSimple);
}

TEST(FindPart, SectionNumbers) {
    struct Case {
        const char* fixture;
        const char* section;
        long start;  // -1: no such part
    };
    // Numbers step through a message/rfc822 part into the multipart inside it. In nested.eml part
    // 1 is the message at 124, and 1.1 is the first section at 266, not the inner message at 156.
    // Section 0 finds the whole message.
    const Case cases[] = {
        {"simple.eml", "1", 0},    {"simple.eml", "0", 0},   {"simple.eml", "2", -1},
        {"nested.eml", "1", 124},  {"nested.eml", "2", 379}, {"nested.eml", "3", -1},
        {"nested.eml", "1.1", 266}, {"nested.eml", "1.2", 316}, {"nested.eml", "1.3", -1},
        {"nested.eml", "0", 0},  {"mixed.eml", "2", 300},
        // RFC 3501 6.4.5: only a multipart or a message/rfc822 part has parts below it.
        {"nested.eml", "2.1", -1}, {"simple.eml", "1.1", -1}, {"simple.eml", "1.2", -1},
        // A message/rfc822 message's part 1 is its body, part 1.1 the body of the one inside.
        {"forward.eml", "1", 0},    {"forward.eml", "1.1", 43}, {"forward.eml", "2", -1},
        {"forward.eml", "1.1.1", -1},
        // One inside another: 1.1 is the middle message's body, which is the innermost message whole.
        {"forward2.eml", "1", 0}, {"forward2.eml", "1.1", 45}, {"forward2.eml", "1.1.1", 91},
        {"forward2.eml", "1.2", -1}, {"forward2.eml", "1.1.1.1", -1},
        {"digest.eml", "1", 144}, {"digest.eml", "1.1", 201}, {"digest.eml", "1.1.1", 203},
        {"digest.eml", "1.1.2", -1}, {"digest.eml", "1.2", 262}, {"digest.eml", "1.2.1", -1},
        {"digest.eml", "1.3", 312}, {"digest.eml", "1.3.1", 414}, {"digest.eml", "1.3.2", 456},
        {"digest.eml", "1.3.3", -1}, {"digest.eml", "1.4", -1}, {"digest.eml", "2", 523},
        // A multipart without a single delimiter is one piece of text.
        {"nodelimiter.eml", "1", 0}, {"nodelimiter.eml", "1.1", -1},
    };
    ScratchDir dir;
    // Small messages whose offsets can be counted here. In forward.eml the header takes 13 + 29 +
    // 1 = 43 bytes, where the inner message starts. In forward2.eml the first header takes 15 + 29
    // + 1 = 45 and the second 46, which gives 91.
    const std::map<std::string, std::string> inline_ = {
        {"forward.eml", dir.File("forward.eml", "Subject: fwd\nContent-Type: message/rfc822\n\n"
                                                "Subject: in\n\ninner\n")},
        {"forward2.eml", dir.File("forward2.eml", "Subject: outer\nContent-Type: message/rfc822\n\n"
                                                  "Subject: middle\nContent-Type: message/rfc822\n\n"
                                                  "Subject: inner\n\ndeep\n")},
        {"nodelimiter.eml", dir.File("nodelimiter.eml", "Content-Type: multipart/mixed; boundary=zz\n\nno parts\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + c.section);
        // A name made above is taken from the scratch directory, any other from the stored
        // samples.
        const auto made = inline_.find(c.fixture);
        const std::string path = made != inline_.end() ? made->second : Fixture(c.fixture);
        message m;
        ASSERT_TRUE(m.Parse(path, 0, static_cast<std::uint32_t>(fs::file_size(path))));
        const message* p = m.FindPart(c.section);
        if (c.start < 0) {
            EXPECT_EQ(p, nullptr);
        } else {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->start, static_cast<std::uint32_t>(c.start));
        }
    }
    message none;
    ASSERT_TRUE(none.Parse(inline_.at("nodelimiter.eml"), 0, 1000));
    // The declared multipart type does not decide the kind: without a delimiter in the body there
    // are no sections, and the part is treated as simple.
    EXPECT_EQ(none.kind, message::kSimple);
    EXPECT_TRUE(none.children.empty());
}

TEST(EmailHeaderTest, ReadsAndUnfoldsAPartHeader) {
    const std::string path = Fixture("simple.eml");
    message m;
    ASSERT_TRUE(m.Parse(path, 0, 1000));
    EmailHeader h(path, m);
    // The header has six lines: four fields, one continuation of the Subject and the empty line.
    // Unfolding joins the continuation to its field, and the empty line is not stored.
    ASSERT_EQ(h.Lines().size(), 4u);
    EXPECT_EQ(h.Get("subject"), "Lunch on Friday");
    EXPECT_EQ(h.Get("Date"), "Mon, 4 Mar 2024 09:05:07 +0100");
    EXPECT_FALSE(h.Find("X-Mailer").has_value());
    // Get() gives an empty string for a missing field, so code that must tell missing from empty
    // needs Find().
    EXPECT_EQ(h.Get("X-Mailer"), "");
}

TEST(EmailHeaderTest, FindMatchesWholeNamesInAnyCase) {
    EmailHeader h;
    // A continuation with no field before it is dropped, which is why five added lines leave
    // three.
    h.AddLine("  orphan continuation");
    h.AddLine("To-Do: nothing");
    h.AddLine("TO:\t \tbob@example.org");
    h.AddLine("X-Long: one");
    h.AddLine(" \t two");
    EXPECT_EQ(h.Lines().size(), 3u);
    // To-Do was added first, so a search by prefix would return "nothing" here.
    EXPECT_EQ(h.Get("To"), "bob@example.org");
    EXPECT_EQ(h.Get("To-Do"), "nothing");
    EXPECT_EQ(h.Get("X-Long"), "one two");
    EXPECT_FALSE(h.Find("T").has_value());
}

TEST(BoundaryParam, Forms) {
    struct Case {
        const char* contentType;
        const char* boundary;
    };
    // A backslash in a quoted value makes the next character literal, and a missing closing quote
    // ends the value at the end of the text. An unquoted value stops at a space, a semicolon or a
    // slash. A missing and an empty parameter both give an empty string.
    const Case cases[] = {
        {"multipart/mixed; boundary=simple", "simple"},
        {"multipart/mixed; BOUNDARY=\"quoted value\"", "quoted value"},
        {"multipart/mixed; boundary=\"a\\\"b\\\\c\"", "a\"b\\c"},
        {"multipart/mixed; boundary=\"unterminated", "unterminated"},
        {"multipart/mixed; boundary=abc; charset=x", "abc"},
        {"multipart/mixed; boundary=abc def", "abc"},
        {"multipart/mixed; boundary=a/b", "a"},
        {"multipart/mixed; charset=x", ""},
        {"multipart/mixed; boundary=", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(qn::GetBoundaryParam(c.contentType), c.boundary) << c.contentType;
}

TEST(MimeValueTest, ValueAndParameters) {
    using Params = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* field;
        const char* value;
        Params params;
    };
    // Value and parameter names keep their case. A semicolon inside quotes or a comment does not
    // separate, blanks inside quotes stay, and pieces with no '=' or no name before it are
    // skipped.
    const Case cases[] = {
        {"text/plain", "text/plain", {}},
        {" TEXT/Plain ; Charset=UTF-8", "TEXT/Plain", {{"Charset", "UTF-8"}}},
        {"attachment; filename=\"report; 2024.pdf\"; size=120", "attachment",
         {{"filename", "report; 2024.pdf"}, {"size", "120"}}},
        {"inline; filename=\" spaced \\\"name\\\" \"", "inline", {{"filename", " spaced \"name\" "}}},
        {"text/plain (a comment; with a semicolon); charset=us-ascii (Plain)", "text/plain", {{"charset", "us-ascii"}}},
        {"multipart/mixed; boundary=\"=_a=b\"", "multipart/mixed", {{"boundary", "=_a=b"}}},
        {"text/plain; ; novalue; =empty; format = flowed;", "text/plain", {{"format", "flowed"}}},
        {"attachment; filename=\"unterminated", "attachment", {{"filename", "unterminated"}}},
        {"", "", {}},
    };
    for (const Case& c : cases) {
        const qn::MimeValue v = qn::ParseMimeValue(c.field);
        EXPECT_EQ(v.value, c.value) << c.field;
        EXPECT_EQ(v.params, c.params) << c.field;
    }
}

// Lines are line ends: the pieces of a line longer than one read are one
// line, and a last line without its line end is none.
TEST(MessageTree, BodyLinesCountLineEnds) {
    ScratchDir dir;
    // Longer than one read of the parser, so a count of reads instead of line ends would give more
    // than 2 in the last case.
    const std::string longLine(3 * qn::kPartLineLimit, 'x');
    struct Case {
        std::string body;
        std::uint32_t lines;
    };
    const Case cases[] = {
        {"a\r\nb\r\n", 2},
        {"a\r\nb\r\nc", 2},
        {"a\nb", 1},
        {"", 0},
        {longLine + "\r\n" + longLine + "\r\n", 2},
    };
    for (const Case& c : cases) {
        const std::string path = dir.File("m.eml", "Subject: x\r\n\r\n" + c.body);
        message m;
        // The largest possible end offset means up to the end of the file. The two header lines
        // are not part of bodyLines.
        ASSERT_TRUE(m.Parse(path, 0, 0xFFFFFFFFu));
        EXPECT_EQ(m.bodyLines, c.lines) << c.body.substr(0, 20);
    }
}

TEST(MessageFileTest, RangesLinesAndPieces) {
    ScratchDir dir;
    const std::string path = dir.File("r.txt", "0123456789\nabcdefghij\nlast");
    {
        // Seven digits, the LF and four letters make 12 bytes. After the first line of 8 bytes, 4
        // are left, and the second line ends at the range without a line end.
        MessageFile f(path, 3, 15);  // "3456789\nabcd"
        EXPECT_EQ(f.Remaining(), 12u);
        std::string line;
        ASSERT_TRUE(f.ReadLine(line, 100));
        EXPECT_EQ(line, "3456789\n");
        EXPECT_EQ(f.Remaining(), 4u);
        ASSERT_TRUE(f.ReadLine(line, 100));
        EXPECT_EQ(line, "abcd");
        EXPECT_FALSE(f.ReadLine(line, 100));
    }
    {
        MessageFile f(path, 0, 1000);  // range past the end stops at the end
        EXPECT_EQ(f.Remaining(), 26u);
        std::string line;
        // The limit includes room for a terminator, so 5 gives four bytes. The rest of the line is
        // left for the next read.
        ASSERT_TRUE(f.ReadLine(line, 5));  // four bytes a piece
        EXPECT_EQ(line, "0123");
        EXPECT_EQ(f.Total(), 4u);
        // With a limit of 1 there is no room for a byte. The call fails without consuming
        // anything, and the next read goes on at '4'.
        EXPECT_FALSE(f.ReadLine(line, 1));
        char buf[64];
        std::size_t n = f.Read(buf, sizeof buf);
        EXPECT_EQ(std::string(buf, n), "456789\nabcdefghij\nlast");
        EXPECT_EQ(f.Read(buf, sizeof buf), 0u);
    }
}

TEST(MessageFileTest, LinesLongerThanTheBufferArriveWhole) {
    ScratchDir dir;
    // More than two full buffers, so the line has to be put together from at least three fills.
    std::string longLine(qn::kMessageFileBufferSize * 2 + 17, 'x');
    const std::string path = dir.File("long.txt", longLine + "\nend\n");
    // The 5 bytes after the long line are its LF and "end" with its own LF.
    MessageFile f(path, 0, static_cast<std::uint32_t>(longLine.size() + 5));
    std::string line;
    ASSERT_TRUE(f.ReadLine(line, longLine.size() + 10));
    EXPECT_EQ(line, longLine + "\n");
    ASSERT_TRUE(f.GetLine(line, 100));
    EXPECT_EQ(line, "end");
}

TEST(EncryptedMessage, ReadsAsTheClearTextWithTheSameOffsets) {
    ScratchDir dir;
    for (const char* name : {"simple.eml", "mixed.eml", "nested.eml"}) {
        SCOPED_TRACE(name);
        const std::string clear = Slurp(Fixture(name));
        const std::string enc = qn::EncryptMessage(clear);
        ASSERT_EQ(enc.rfind("Encrypted By Quillon\n", 0), 0u);
        const std::string path = dir.File(std::string("enc-") + name, enc);

        std::vector<Node> clearTree = TreeOf(Fixture(name));
        message m;
        // The range is given in clear-text offsets. The enciphered file has another size, which
        // must not be used here.
        ASSERT_TRUE(m.Parse(path, 0, static_cast<std::uint32_t>(clear.size())));
        std::vector<Node> encTree;
        Flatten(m, 0, encTree);
        EXPECT_EQ(encTree, clearTree);

        MessageFile whole(path, 0, 1u << 20);
        EXPECT_EQ(whole.Remaining(), clear.size());
        // Ten bytes more than expected are offered, so a reader that ran past the clear text would
        // be caught.
        std::string back(clear.size() + 10, '\0');
        back.resize(whole.Read(back.data(), back.size()));
        EXPECT_EQ(back, clear);

        // The range from 5 to 12 starts inside the enciphered data and must still give exactly the
        // 7 clear bytes found there.
        MessageFile mid(path, 5, 12);
        std::string piece(20, '\0');
        piece.resize(mid.Read(piece.data(), piece.size()));
        EXPECT_EQ(piece, clear.substr(5, 7));
    }
}

TEST(EncryptedMessage, LargerThanOneReadBlockIsReadWhole) {
    ScratchDir dir;
    std::string clear = "Subject: big\r\nContent-Type: multipart/mixed; boundary=zz\r\n\r\n";
    for (int part = 0; part < 3; ++part) {
        clear += "--zz\r\nContent-Type: text/plain\r\n\r\n";
        for (int i = 0; i < 1500; ++i) clear += "line " + std::to_string(part) + "-" + std::to_string(i) + "\r\n";
    }
    clear += "--zz--\r\n";
    const std::string plainPath = dir.File("big.eml", clear);
    const std::string encPath = dir.File("big.enc", qn::EncryptMessage(clear));
    // These two conditions keep the test meaningful: if a block or buffer grows beyond the
    // message, it fails here and the message has to be made longer.
    ASSERT_GT(fs::file_size(encPath), qn::kEncryptedReadBlock);
    ASSERT_GT(clear.size(), qn::kMessageFileBufferSize);

    std::vector<Node> clearTree = TreeOf(plainPath);
    // The multipart and its three sections.
    ASSERT_EQ(clearTree.size(), 4u);
    message m;
    ASSERT_TRUE(m.Parse(encPath, 0, static_cast<std::uint32_t>(clear.size())));
    std::vector<Node> encTree;
    Flatten(m, 0, encTree);
    EXPECT_EQ(encTree, clearTree);

    // The last section starts after about two thirds of the text, so the reader has to find its
    // place well inside the enciphered data.
    const message& last = m.children[2];
    MessageFile tail(encPath, last.bodyStart, last.bodyStart + last.bodyBytes);
    // One byte of spare room shows whether the read stops at the end of the section.
    std::string body(last.bodyBytes + 1, '\0');
    body.resize(tail.Read(body.data(), body.size()));
    EXPECT_EQ(body, clear.substr(last.bodyStart, last.bodyBytes));
}
