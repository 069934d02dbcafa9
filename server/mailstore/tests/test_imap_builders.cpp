// The response builders on small message files: which bytes each
// BODY[section] answers, the BODYSTRUCTURE that describes the same parts,
// and the ENVELOPE of a header.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/helpers.h"
#include "server/mailstore/imap_store.h"

namespace qn {
namespace {

namespace fs = std::filesystem;

// Reads the file in binary mode so that CR LF pairs and byte counts reach the tests unchanged. A
// file that can't be opened gives an empty string, not an error, so a missing fixture shows up
// later as a failed comparison.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A message/rfc822 holding a message/rfc822.
const std::string kForwardTwice =
    "Subject: outer\r\nContent-Type: message/rfc822\r\n\r\n"
    "Subject: middle\r\nContent-Type: message/rfc822\r\n\r\n"
    "Subject: inner\r\n\r\ndeep\r\n";
// No Content-Type here, so the structure falls back to text/plain: the body "body\r\n" is 6 bytes
// and 1 line, the "6 1" expected below.
const std::string kSingle = "Subject: one\r\n\r\nbody\r\n";
// The header promises parts split by "--zz", but the body holds no such line. Its 10 bytes and 1
// line have to come back as one plain text part.
const std::string kNoDelimiter = "Subject: cut\r\nContent-Type: multipart/mixed; boundary=zz\r\n\r\nno parts\r\n";

// Gives each test its own temporary folder with four message files, an index over that folder and
// one ImapMessage per file. Tests reach the messages by file name and may add more with Add.
class ImapBuilders : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X's in place, so the template has to be a writable string;
        // afterwards it holds the name of the folder made.
        std::string tmpl = (fs::temp_directory_path() / "qn-imapbuild-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        // File names are appended directly to dir_, so it has to end with a slash.
        dir_ = tmpl + "/";
        // Must come before the first Add, which hands this index's pointer to the message it
        // makes.
        index_ = std::make_unique<ImapFolderIndex>(dir_);
        Add("digest.msg", Slurp(std::string(QN_SOURCE_DIR) + "/foundation/tests/data/message/digest.eml"));
        Add("forward.msg", kForwardTwice);
        Add("single.msg", kSingle);
        Add("cut.msg", kNoDelimiter);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Writes the file and registers a message for it. The name has to be new: emplace keeps an
    // existing entry, so a second Add under the same name would change the file on disk while the
    // old ImapMessage, with its old size, stayed in the map.
    void Add(const std::string& name, const std::string& content) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the whole file is on disk before a message refers to it.
        std::ofstream(dir_ + name, std::ios::binary) << content;
        ImapRecord r;
        r.name = name;
        r.size = static_cast<std::uint32_t>(content.size());
        messages_.emplace(name, ImapMessage(r, index_.get()));
    }
    // at() throws for a name that was not added, so a misspelt name in a case fails the test
    // instead of making an empty message.
    ImapMessage& Message(const std::string& name) { return messages_.at(name); }
    // Returns the answer as the builder writes it: a literal with its {size} prefix, or a bare NIL
    // when the message has no such part.
    std::string Section(const std::string& name, const std::string& section) {
        std::string out;
        Message(name).WriteBodySection(section, 0, kImapWholeCount, out);
        return out;
    }

private:
    // Members are destroyed in reverse order, so the messages go before the index whose pointer
    // they were given. Keep index_ declared ahead of messages_.
    std::string dir_;
    std::unique_ptr<ImapFolderIndex> index_;
    std::map<std::string, ImapMessage> messages_;
};

// The IMAP literal form of a text: "one" becomes "{3}", CR LF, "one". The number counts bytes,
// line ends included.
std::string Literal(const std::string& text) { return "{" + std::to_string(text.size()) + "}\r\n" + text; }

TEST_F(ImapBuilders, SectionsOfDigestsNestedAndSinglePartMessages) {
    // With its text "one" this message is 47 + 3 = 50 bytes, the size the BODYSTRUCTURE test
    // expects for the same part.
    const std::string ann = "From: Ann <ann@example.org>\r\nSubject: first\r\n\r\n";
    // In forward.msg this header and the inner message form the body of the outer one: 49 + 24 =
    // 73 bytes over 6 lines, again the numbers in the BODYSTRUCTURE test.
    const std::string middle = "Subject: middle\r\nContent-Type: message/rfc822\r\n\r\n";
    const std::string inner = "Subject: inner\r\n\r\ndeep\r\n";
    struct Case {
        const char* message;
        const char* section;
        std::string text;   // "NIL": no such part
    };
    // A number that lands on a message/rfc822 part gives the whole enclosed message; HEADER, TEXT
    // or a further number after it looks inside that message. So in forward.msg 1 is middle plus
    // inner, 1.1 is the body of middle, which is inner whole, and 1.1.1 is the text "deep". A
    // number below a plain text part finds nothing.
    const Case cases[] = {
        // A digest's section without a Content-Type is a message: its header, text and body part.
        {"digest.msg", "1.1", ann + "one"},
        {"digest.msg", "1.1.HEADER", ann},
        {"digest.msg", "1.1.TEXT", "one"},
        {"digest.msg", "1.1.1", "one"},
        {"digest.msg", "1.1.MIME", "\r\n"},
        {"digest.msg", "1.1.HEADER.FIELDS (Subject)", "Subject: first\r\n\r\n"},
        {"digest.msg", "1.1.2", "NIL"},
        {"digest.msg", "1.2", "not a message"},   // names its type: text
        {"digest.msg", "1.2.1", "NIL"},
        {"digest.msg", "1.3.HEADER",
         "From: cy@example.org\r\nSubject: third\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"},
        {"digest.msg", "1.3.2", "<p>html</p>"},
        {"digest.msg", "1.3.2.1", "NIL"},
        {"digest.msg", "2", "Footer"},
        // A message/rfc822 inside a message/rfc822: 1.1 is the innermost message whole.
        {"forward.msg", "1", middle + inner},
        {"forward.msg", "TEXT", middle + inner},
        {"forward.msg", "1.HEADER", middle},
        {"forward.msg", "1.TEXT", inner},
        {"forward.msg", "1.1", inner},
        {"forward.msg", "1.1.HEADER", "Subject: inner\r\n\r\n"},
        {"forward.msg", "1.1.TEXT", "deep\r\n"},
        {"forward.msg", "1.1.1", "deep\r\n"},
        {"forward.msg", "1.2", "NIL"},
        {"forward.msg", "1.1.2", "NIL"},
        {"forward.msg", "2", "NIL"},
        // A single part has part 1 and nothing below it.
        {"single.msg", "1", "body\r\n"},
        {"single.msg", "TEXT", "body\r\n"},
        {"single.msg", "1.1", "NIL"},
        {"single.msg", "1.2", "NIL"},
        {"single.msg", "2", "NIL"},
        // A multipart without a delimiter is one piece.
        {"cut.msg", "1", "no parts\r\n"},
        {"cut.msg", "1.1", "NIL"},
    };
    for (const Case& c : cases) {
        // NIL is compared bare because a missing part is answered without a literal; every other
        // expected text is wrapped with its byte count first.
        EXPECT_EQ(Section(c.message, c.section), c.text == "NIL" ? c.text : Literal(c.text))
            << c.message << " BODY[" << c.section << "]";
    }
}

// Every part BODYSTRUCTURE describes is the part of the same number above,
// with the sizes and line ends of its bytes (a section's last line, whose
// line break belongs to the delimiter, ends no line).
TEST_F(ImapBuilders, BodyStructureDescribesThoseSections) {
    // The address list appears three times because From also fills the sender and reply-to fields
    // when the header has neither. The date before the subject and the five fields after the
    // addresses are NIL for lack of header lines.
    const char* const annEnvelope =
        "(NIL \"first\" ((\"Ann\" NIL \"ann\" \"example.org\")) ((\"Ann\" NIL \"ann\" \"example.org\")) "
        "((\"Ann\" NIL \"ann\" \"example.org\")) NIL NIL NIL NIL NIL)";
    const char* const cyEnvelope =
        "(NIL \"third\" ((NIL NIL \"cy\" \"example.org\")) ((NIL NIL \"cy\" \"example.org\")) "
        "((NIL NIL \"cy\" \"example.org\")) NIL NIL NIL NIL NIL)";
    struct Case {
        const char* message;
        std::string structure;
    };
    // Capitals mark a type filled in by default, lower case one copied from the part's header, so
    // the letter case is part of what is tested. The two numbers closing a text part are bytes and
    // lines: "one" is 3 and 0, since no line break of its own follows it. An enclosed message has
    // its envelope and body structure between its size and its line count.
    const Case cases[] = {
        {"digest.msg",
         std::string("(((\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 50 ") + annEnvelope +
             " (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 3 0) 3)"
             "(\"text\" \"plain\" NIL NIL NIL \"7BIT\" 13 0)"
             "(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 189 " + cyEnvelope +
             " ((\"text\" \"plain\" NIL NIL NIL \"7BIT\" 5 0)(\"text\" \"html\" NIL NIL NIL \"7BIT\" 11 0) \"alternative\")"
             " 12) \"digest\")(\"text\" \"plain\" NIL NIL NIL \"7BIT\" 6 0) \"mixed\")"},
        {"forward.msg",
         "(\"message\" \"rfc822\" NIL NIL NIL \"7BIT\" 73 (NIL \"middle\" NIL NIL NIL NIL NIL NIL NIL NIL) "
         "(\"message\" \"rfc822\" NIL NIL NIL \"7BIT\" 24 (NIL \"inner\" NIL NIL NIL NIL NIL NIL NIL NIL) "
         "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 6 1) 3) 6)"},
        {"single.msg", "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 6 1)"},
        // No part was found: plain text, as the sections give it, not a multipart without parts.
        {"cut.msg", "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 10 1)"},
    };
    for (const Case& c : cases) {
        std::string out;
        Message(c.message).WriteBodyStructure(out);
        EXPECT_EQ(out, c.structure) << c.message;
    }
}

// One S-expression of an IMAP answer: an atom (quoted string, literal,
// number, NIL) or a parenthesised list.
struct Sexp {
    // Tells an empty list from an empty atom. How an atom was written is not kept: a quoted string
    // and a literal of the same text compare equal here.
    bool list = false;
    std::string atom;
    std::vector<Sexp> items;
};

// Parses one expression and moves s past it, so a caller goes on with what follows. The recursion
// for list items depends on this. Empty input gives an empty atom.
Sexp ParseSexp(std::string_view& s) {
    Sexp out;
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    if (s.empty()) return out;
    if (s.front() == '(') {
        out.list = true;
        s.remove_prefix(1);
        // Also stops at the end of the input, so a list cut short returns the items read so far
        // instead of looping.
        while (!s.empty() && s.front() != ')') {
            out.items.push_back(ParseSexp(s));
            while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
        }
        if (!s.empty()) s.remove_prefix(1);
    } else if (s.front() == '"') {
        std::size_t i = 1;
        // A backslash is dropped and the character after it taken as it stands, so an escaped
        // quote does not end the string.
        for (; i < s.size() && s[i] != '"'; ++i) out.atom += s[i] == '\\' && i + 1 < s.size() ? s[++i] : s[i];
        s.remove_prefix(std::min(i + 1, s.size()));
    } else if (s.front() == '{') {
        // For "{3}", CR LF, "one": close is 2, n is 3, the text starts at 5 and 8 characters are
        // removed. Counting instead of searching lets a literal hold quotes, blanks and
        // parentheses.
        const std::size_t close = s.find("}\r\n");
        const std::size_t n = std::stoul(std::string(s.substr(1, close - 1)));
        out.atom = std::string(s.substr(close + 3, n));
        s.remove_prefix(close + 3 + n);
    } else {
        const std::size_t end = s.find_first_of(" ()");
        out.atom = std::string(s.substr(0, end));
        // An atom that runs to the end of the text has no delimiter; npos would be past what
        // remove_prefix allows, so the remaining length is used.
        s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    }
    return out;
}

// The name of field i of a body part, for the report of a difference.
std::string FieldName(const Sexp& part, std::size_t i) {
    // A multipart begins with its parts, which are lists, while a single part begins with its
    // type, an atom. With two parts, fields 0 and 1 are "part 1" and "part 2", field 2 is the
    // subtype and field 3 the parameters.
    if (!part.items.empty() && part.items.front().list) {
        std::size_t parts = 0;
        while (parts < part.items.size() && part.items[parts].list) ++parts;
        if (i < parts) return "part " + std::to_string(i + 1);
        static const char* const kMulti[] = {"subtype", "parameters", "disposition", "language", "location"};
        return i - parts < std::size(kMulti) ? kMulti[i - parts] : "extension";
    }
    // Text parts carry a line count after the size, which moves the later fields along by one: md5
    // is field 8 here and field 7 in kOther.
    static const char* const kText[] = {"type", "subtype", "parameters", "id", "description", "encoding",
                                        "size", "lines", "md5", "disposition", "language", "location"};
    static const char* const kOther[] = {"type", "subtype", "parameters", "id", "description", "encoding",
                                         "size", "md5", "disposition", "language", "location"};
    const bool text = !part.items.empty() && EqualsNoCase(part.items.front().atom, "TEXT");
    if (text) return i < std::size(kText) ? kText[i] : "extension";
    return i < std::size(kOther) ? kOther[i] : "extension";
}

// Walks both trees together and extends where on the way down, giving for example "BODYSTRUCTURE /
// part 2 / disposition". The labels serve only the failure text; the comparison goes by position.
void ExpectSameFields(const Sexp& want, const Sexp& got, const std::string& where) {
    // A list against an atom, such as parameters against NIL, has nothing more to compare. The
    // assertion returns from this call only, so the caller goes on with the neighbouring fields.
    ASSERT_EQ(got.list, want.list) << where;
    if (!want.list) {
        EXPECT_EQ(got.atom, want.atom) << where;
        return;
    }
    EXPECT_EQ(got.items.size(), want.items.size()) << where;
    // Stops at the shorter list, so after a difference in length the fields both sides have are
    // still compared.
    for (std::size_t i = 0; i < std::min(want.items.size(), got.items.size()); ++i)
        ExpectSameFields(want.items[i], got.items[i], where + " / " + FieldName(want, i));
}

// A mailer's message with a named attachment: BODYSTRUCTURE gives what
// common servers give, field by field (the fixture's answer was theirs):
// body parameters with the boundary, disposition with its parameters,
// language and location; BODY leaves the extensions out.
TEST_F(ImapBuilders, BodyStructureOfANamedAttachment) {
    const std::string data = std::string(QN_SOURCE_DIR) + "/server/mailstore/tests/data/named_attachment";
    Add("attachment.msg", Slurp(data + ".eml"));
    for (const bool extensions : {true, false}) {
        const std::string fixture = Slurp(data + (extensions ? ".bodystructure" : ".body"));
        std::string out;
        Message("attachment.msg").WriteBodyStructure(out, extensions);
        // ParseSexp uses up the views it is given; fixture and out themselves stay whole for the
        // comparison below.
        std::string_view wantText = fixture, gotText = out;
        ExpectSameFields(ParseSexp(wantText), ParseSexp(gotText), extensions ? "BODYSTRUCTURE" : "BODY");
        // The field walk says where a difference lies; this demands the same bytes, including
        // quoting and spacing that parsing drops. A line break at the end of a fixture file would
        // count as a difference too.
        EXPECT_EQ(out, fixture);
    }
}

// Messages nested past the parser's limit: the last one it reads is text,
// never a message without its envelope and body.
TEST_F(ImapBuilders, BodyStructurePastTheNestingLimit) {
    std::string text;
    // Each round adds a header whose body is everything after it, so the messages nest one inside
    // the other, eight levels deeper than the limit.
    for (int i = 0; i < kMaxPartDepth + 8; ++i) text += "Content-Type: message/rfc822\r\n\r\n";
    Add("deep.msg", text + "Subject: bottom\r\n\r\nhello\r\n");
    std::string out;
    Message("deep.msg").WriteBodyStructure(out);
    std::size_t messages = 0;
    for (std::size_t at = out.find("\"message\" \"rfc822\""); at != std::string::npos;
         at = out.find("\"message\" \"rfc822\"", at + 1))
        ++messages;
    // The search matches the lower case spelling copied from the headers, so it counts the levels
    // described as messages: exactly the limit, with the level after them given as text.
    EXPECT_EQ(messages, static_cast<std::size_t>(kMaxPartDepth));
    EXPECT_NE(out.find("(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" "), std::string::npos) << out;
    // No header or text in this message holds a parenthesis, so equal counts mean every list
    // opened on the way down was closed.
    EXPECT_EQ(std::count(out.begin(), out.end(), '('), std::count(out.begin(), out.end(), ')'));
}

TEST(ImapEnvelope, SenderReplyToAndSourceRoutes) {
    const char* const from = "((NIL NIL \"ann\" \"example.org\"))";
    // Places the three address fields after a NIL date and subject; the five fields that follow
    // stay NIL because no case sets them.
    auto envelope = [](const std::string& from, const std::string& sender, const std::string& replyTo) {
        return "(NIL NIL " + from + " " + sender + " " + replyTo + " NIL NIL NIL NIL NIL)";
    };
    const std::string fromThrice = envelope(from, from, from);
    const struct {
        const char* name;
        // Header lines without their line ends, added in this order.
        std::vector<const char*> header;
        std::string envelope;
    } cases[] = {
        {"absent", {"From: ann@example.org"}, fromThrice},
        // RFC 3501 7.4.2: present but empty counts as absent.
        {"empty", {"From: ann@example.org", "Sender:", "Reply-To: "}, fromThrice},
        {"blanks", {"From: ann@example.org", "Sender: \t ", "Reply-To:   "}, fromThrice},
        {"comment only", {"From: ann@example.org", "Sender: (nobody)", "Reply-To: (none)"}, fromThrice},
        {"own", {"From: ann@example.org", "Sender: bot@example.org", "Reply-To: list@example.org"},
         envelope(from, "((NIL NIL \"bot\" \"example.org\"))", "((NIL NIL \"list\" \"example.org\"))")},
        {"no From either", {"Sender:", "Reply-To:"}, envelope("NIL", "NIL", "NIL")},
        {"empty group", {"From: ann@example.org", "Reply-To: nobody:;"},
         envelope(from, from, "((NIL NIL \"nobody\" NIL)(NIL NIL NIL NIL))")},
        // The source route is the address's second member.
        {"route", {"From: Ann <@relay.example.net:ann@example.org>"},
         envelope("((\"Ann\" \"@relay.example.net\" \"ann\" \"example.org\"))",
                  "((\"Ann\" \"@relay.example.net\" \"ann\" \"example.org\"))",
                  "((\"Ann\" \"@relay.example.net\" \"ann\" \"example.org\"))")},
        {"route of two hops", {"From: ann@example.org", "Reply-To: <@a.example, @b.example:bo@example.net>"},
         envelope(from, from, "((NIL \"@a.example,@b.example\" \"bo\" \"example.net\"))")},
    };
    for (const auto& c : cases) {
        // A new header for each case, so that no Sender or Reply-To is carried over from the case
        // before.
        EmailHeader h;
        for (const char* line : c.header) h.AddLine(line);
        std::string out;
        WriteEnvelopeFrom(h, out);
        EXPECT_EQ(out, c.envelope) << c.name;
    }
}

}  // namespace
}  // namespace qn
