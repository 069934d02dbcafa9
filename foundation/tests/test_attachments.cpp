// Attachment extraction: Base64 and 7bit parts saved to
// files with the right bytes, the rewritten plain-text message, names made
// safe, free names on collision, per-attachment prefixes and extensions, and
// the part kept in MIME form when its file cannot be created.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/attachments.h"
#include "foundation/rfc822.h"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps CR LF pairs intact for the exact comparisons below. A file that can't be
// opened gives an empty string, so a missing file and an empty one look alike.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Gives each test its own temporary tree: queue copies of messages lie directly in root_,
// extracted files go to FILES/ below it, and what the message code logs is collected in log_.
class Attachments : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qn-attach-XXXXXX").string();
        // mkdtemp replaces the X letters in the buffer it is given, which is why tmpl is a
        // writable string.
        root_ = ::mkdtemp(tmpl.data());
        // The closing slash belongs to the value: the tests build expected paths by plain
        // concatenation, as in files_ + "report.pdf".
        files_ = root_ + "/FILES/";
        fs::create_directory(files_);
    }
    void TearDown() override {
        fs::remove_all(root_);
    }
    // A queue copy of a fixture, parsed.
    qn::Rfc822 Queued(const std::string& fixture, const std::string& name = "qn50000000001.msg") {
        const std::string path = root_ + "/" + name;
        // Extraction rewrites the message file itself, so the tests work on a copy and the fixture
        // in the source tree stays as it is.
        fs::copy_file(std::string(QN_SOURCE_DIR) + "/foundation/tests/data/message/" + fixture, path,
                      fs::copy_options::overwrite_existing);
        qn::Rfc822 msg(path, ctx_);
        EXPECT_TRUE(msg.ParseHeaders(false, "", 255));
        return msg;
    }
    // Compares the start of each line, since rfind with position 0 can match nowhere else. Text
    // after the given start is ignored.
    bool Logged(const std::string& start) const {
        for (const std::string& l : log_)
            if (l.rfind(start, 0) == 0) return true;
        return false;
    }
    // Log sink that copies each text into the fixture's vector; the copy is needed because a
    // string_view doesn't own its characters. The flag passed with the text is ignored.
    struct Noted : qn::Rfc822Log {
        explicit Noted(std::vector<std::string>& to) : log(to) {}
        void Write(std::string_view text, bool) override { log.emplace_back(text); }
        std::vector<std::string>& log;
    };
    std::string root_, files_;
    std::vector<std::string> log_;
    // The order of these members matters: noted_ refers to log_ and ctx_ points to noted_, so each
    // must be built after the one it uses and destroyed before it.
    Noted noted_{log_};
    qn::Rfc822Context ctx_{nullptr, &noted_};
};

}  // namespace

TEST_F(Attachments, Base64AttachmentSavedAndMessageRewritten) {
    qn::Rfc822 msg = Queued("mixed.eml");
    msg.ExtractAttachments(files_, "", "");
    ASSERT_EQ(msg.GetAttachmentCount(), 1u);
    EXPECT_EQ(msg.GetAttachment(1), files_ + "report.pdf");
    // Attachment numbers start at 1; a number past the count gives an empty string.
    EXPECT_EQ(msg.GetAttachment(2), "");
    EXPECT_EQ(msg.GetBoundary(), "--=_outer_1");
    EXPECT_EQ(Slurp(files_ + "report.pdf"),
              std::string("%PDF-1.4\n%\xc7\xec\x8f\xa2\n1 0 obj\n<</Type/Catalog>>\nendobj\ntrailer\n<</Root 1 0 R>>\n%%EOF\n"));
    // The headers now describe the plain text part, and a single line with the number and path of
    // the saved file stands where the PDF part was. The number is the one GetAttachment takes.
    EXPECT_EQ(Slurp(msg.GetFilePath()),
              "From: Ann Example <ann@example.com>\r\n"
              "To: bob@example.org\r\n"
              "Subject: Report\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=\"us-ascii\"\r\n"
              "\r\n"
              "The report is attached.\r\n"
              "\r\n"
              ": Decoded File:  (1) " + files_ + "report.pdf\r\n"
              "epilogue\r\n");
    EXPECT_TRUE(Logged("[RFC822] Decoding Base64/MIME: " + files_ + "report.pdf"));
    EXPECT_TRUE(Logged("----------"));

    // The same attachment again finds report.pdf taken.
    qn::Rfc822 again = Queued("mixed.eml", "qn50000000002.msg");
    again.ExtractAttachments(files_, "", "");
    // The counter goes before the extension, and the first file isn't overwritten.
    EXPECT_EQ(again.GetAttachment(1), files_ + "report0.pdf");
    EXPECT_EQ(Slurp(files_ + "report0.pdf"), Slurp(files_ + "report.pdf"));
}

TEST_F(Attachments, EveryKindOfPart) {
    qn::Rfc822 msg = Queued("attach_many.eml");
    msg.ExtractAttachments(files_, "", "");
    ASSERT_EQ(msg.GetAttachmentCount(), 2u);
    // Unnamed image: a generated name with the default prefix and extension.
    EXPECT_TRUE(std::regex_match(msg.GetAttachment(1), std::regex(files_ + R"(qnf50\d{9}\.att)")))
        << msg.GetAttachment(1);
    // The explicit length is needed because the bytes contain zeros: 6 for "GIF89a", 7 binary ones
    // and the comma make 14. Without it the expected string would end at the first zero.
    EXPECT_EQ(Slurp(msg.GetAttachment(1)), std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00,", 14));
    // Directory parts, drive letter and slashes are gone: the file stays in FILES/.
    EXPECT_EQ(msg.GetAttachment(2), files_ + "temp..evil..x.bin");
    EXPECT_EQ(Slurp(msg.GetAttachment(2)), std::string("\x00\x01\x02\xff", 4));
    // Neither the quoted-printable nor the uuencoded part becomes a file:
    // their bodies stay in the message as they came.
    EXPECT_FALSE(fs::exists(files_ + "notes.txt"));
    EXPECT_FALSE(fs::exists(files_ + "weird.dat"));
    EXPECT_FALSE(Logged("[RFC822] Decoding Quoted"));

    // Numbers count saved files, not parts, so the quoted-printable text between (1) and (2) takes
    // none. Its =E9 and the soft break at the line end are still coded.
    EXPECT_EQ(Slurp(msg.GetFilePath()),
              "From: Ann <ann@example.com>\r\n"
              "To: bob@quillon.test\r\n"
              "Subject: files\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=\"iso-8859-1\"\r\n"
              "\r\n"
              "Hello Bob,\r\n"
              "three files attached.\r\n"
              "\r\n"
              ": Decoded File:  (1) " + msg.GetAttachment(1) + "\r\n"
              "caf=E9 au lait=\r\n"
              " soft\r\n"
              "line two\r\n"
              ": Decoded File:  (2) " + files_ + "temp..evil..x.bin\r\n"
              "begin 644 weird.dat\r\n"
              "end\r\n"
              "epilogue line\r\n");
}

TEST_F(Attachments, EachAttachmentGetsItsOwnPrefixAndExtension) {
    qn::Rfc822 msg = Queued("attach_many.eml");
    msg.ExtractAttachments(files_, "ATT", "???");
    ASSERT_EQ(msg.GetAttachmentCount(), 2u);
    EXPECT_TRUE(std::regex_match(msg.GetAttachment(1), std::regex(files_ + R"(att50\d{9}\.att)")));
    EXPECT_TRUE(std::regex_match(msg.GetAttachment(2), std::regex(files_ + R"(att50\d{9}\.bin)")));
    EXPECT_NE(msg.GetAttachment(1), msg.GetAttachment(2));
}

TEST_F(Attachments, PartKeptInMimeFormWhenItsFileCannotBeCreated) {
    qn::Rfc822 msg = Queued("mixed.eml");
    // The directory doesn't exist, so creating the file must fail.
    msg.ExtractAttachments(root_ + "/missing-dir/", "", "");
    EXPECT_EQ(msg.GetAttachmentCount(), 0u);
    const std::string text = Slurp(msg.GetFilePath());
    // Boundary, part headers and coded lines must all still be there, otherwise the attachment
    // would be lost with neither a file nor its MIME form left.
    EXPECT_NE(text.find("--=_outer_1\r\n"
                        "Content-Type: application/pdf;\r\n"
                        "   name=\"report.pdf\"\r\n"
                        "Content-Transfer-Encoding: base64\r\n"
                        "\r\n"
                        "JVBERi0xLjQKJcfsj6IKMSAwIG9iago8PC9UeXBlL0NhdGFsb2c+PgplbmRvYmoK\r\n"
                        "dHJhaWxlcgo8PC9Sb290IDEgMCBSPj4KJSVFT0YK\r\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(Logged("[RFC822] Decoding failed! Can't create file: " + root_ + "/missing-dir/report.pdf"));
}

TEST_F(Attachments, SinglePartMessageIsLeftAlone) {
    qn::Rfc822 msg = Queued("simple.eml");
    const std::string before = Slurp(msg.GetFilePath());
    msg.ExtractAttachments(files_, "", "");
    EXPECT_EQ(Slurp(msg.GetFilePath()), before);
    // Neither parsing the headers nor the extraction that found nothing to do may log a line.
    EXPECT_TRUE(log_.empty());
}

TEST(AttachmentNames, PlainFileNames) {
    struct Case {
        const char* param;
        const char* name;
    };
    // Separators, blanks and the drive prefix go, dots stay: "../../etc/passwd" turns into
    // "....etcpasswd", which can't leave its directory. A name of just "." or ".." would denote a
    // directory, so it becomes empty. An unquoted value ends at the semicolon, a quoted one at its
    // closing quote.
    const Case cases[] = {
        {"\"report.pdf\"", "report.pdf"},
        {"report.pdf; size=10", "report.pdf"},
        {"\"C:\\Users\\ann\\My File.doc\"", "UsersannMyFile.doc"},
        {"\"../../etc/passwd\"", "....etcpasswd"},
        {"\"..\"", ""},
        {"\".\"", ""},
        {"\"\"", ""},
        {"\"a\\\\b\"; x", "ab"},
    };
    for (const Case& c : cases) EXPECT_EQ(qn::PlainAttachmentName(c.param), c.name) << c.param;
}

TEST(AttachmentNames, FreeNameCountsFromZero) {
    std::string tmpl = (fs::temp_directory_path() / "qn-free-XXXXXX").string();
    const std::string dir = std::string(::mkdtemp(tmpl.data())) + "/";
    EXPECT_EQ(qn::FreeAttachmentName(dir + "notes.txt"), dir + "notes.txt");
    // The temporary stream is closed at the end of the statement, so the file is on disk before
    // the next call looks for it.
    std::ofstream(dir + "notes.txt") << "x";
    EXPECT_EQ(qn::FreeAttachmentName(dir + "notes.txt"), dir + "notes0.txt");
    std::ofstream(dir + "notes0.txt") << "x";
    EXPECT_EQ(qn::FreeAttachmentName(dir + "notes.txt"), dir + "notes1.txt");
    std::ofstream(dir + "README") << "x";
    // With no extension to put it before, the counter goes at the end.
    EXPECT_EQ(qn::FreeAttachmentName(dir + "README"), dir + "README0");
    fs::remove_all(dir);
}

TEST(AttachmentStreams, Base64StopsAtTheBoundaryAndLeavesIt) {
    std::string tmpl = (fs::temp_directory_path() / "qn-b64-XXXXXX").string();
    const std::string dir = std::string(::mkdtemp(tmpl.data())) + "/";
    // "Hi!" then a line whose pending bits are dropped at '=', then a line with a blank inside.
    std::istringstream in("SGkh\r\nQQ==\r\nQUJD REVG\r\n--XYZ--\r\nafter\r\n");
    std::string target = dir + "out.bin";
    // The boundary is given in lower case and without the closing dashes, yet must match the line
    // "--XYZ--".
    ASSERT_TRUE(qn::ExtractBase64Part(in, target, "--xyz"));
    // SGkh gives "Hi!" and QQ== gives "A". QUJD gives "ABC", and the blank ends that line, so REVG
    // adds nothing.
    EXPECT_EQ(Slurp(target), "Hi!AABC");
    std::string next;
    // The boundary line must still be unread, for the caller to see where the part ended. getline
    // cuts at the line feed and leaves the CR.
    std::getline(in, next);
    EXPECT_EQ(next, "--XYZ--\r");

    std::istringstream text("line one\nline two\n--XYZ\n");
    std::string t2 = dir + "out.txt";
    ASSERT_TRUE(qn::ExtractTextPart(text, t2, "--XYZ"));
    // Bare line feeds in the input are written as CR LF.
    EXPECT_EQ(Slurp(t2), "line one\r\nline two\r\n");

    std::string bad = dir;  // a directory, not a file name
    std::istringstream any("QQ==\n");
    EXPECT_FALSE(qn::ExtractBase64Part(any, bad, "--XYZ"));
    fs::remove_all(dir);
}
