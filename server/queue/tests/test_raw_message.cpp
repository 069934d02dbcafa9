// RAW files: parsing the keyword lines, writing one queue file per
// recipient, returning broken files, and not writing a copy twice.
#include <filesystem>

#include "server/queue/raw_message.h"
#include "server/delivery/tests/data/delivery/delivery_fixture.h"

namespace qn::delivery_test {
namespace {

namespace fs = std::filesystem;

// The fixture for the raw-file tests. A test drops a raw file into the raw directory, runs
// RawMessage on its path with the fixture's s_, and then looks at what the queue directories hold.
class Raw : public DeliveryTest {
protected:
    // Writes the text unchanged, so a test must supply its own CRLF line ends and the empty line
    // before the body. The returned path is the one to hand to RawMessage.
    std::string Drop(const std::string& name, const std::string& text) {
        const std::string path = setup_->GetRaw() + name;
        Write(path, text);
        return path;
    }
    // Gives the value of the first line that starts with the name, or an empty string when there
    // is none. The name must include the colon and blank: for "Subject: " in a file with the line
    // "Subject: Plans" the result is "Plans". The search wants a CRLF before the name, so a header
    // on the very first line of the file is not found.
    std::string HeaderOf(const std::string& file, const std::string& name) {
        const std::string text = Read(file);
        const auto p = text.find("\r\n" + name);
        if (p == std::string::npos) return {};
        const auto start = p + 2 + name.size();
        return text.substr(start, text.find("\r\n", start) - start);
    }
};

TEST_F(Raw, ParsesKeywordLines) {
    const std::string p = Drop("qn75000000001.raw",
                               "FROM <joe>\r\nto <a@x.test>; <bob>\r\nReplyTo <[trash]>\r\n"
                               "X-Flag=Precedence 10\r\nX-Flag=Archive <keep>\r\nHeader <X-Note: yes>\r\n\r\nbody\r\n");
    RawMessage m(s_, p);
    ASSERT_EQ(m.ParseRawFile(), kRawParsed);
    EXPECT_EQ(m.Sender(), "joe@example.com");
    EXPECT_EQ(m.FromHeader(), "joe");
    EXPECT_EQ(m.Recipients(), (std::vector<std::string>{"a@x.test", "bob@example.com", "keep@example.com"}));
    EXPECT_EQ(m.ReplyTo(), "<>");
    EXPECT_EQ(m.Subject(), "None Provided");
    EXPECT_EQ(m.Priority(), 10);
    EXPECT_EQ(m.ExtraHeaders(), (std::vector<std::string>{"X-Note: yes"}));
}

// Calls ParseRawFile on its own, without the conversion, so the result code itself can be checked
// for each kind of broken file.
TEST_F(Raw, ParseFailures) {
    struct Case {
        const char* name;
        const char* text;
        int expected;
    };
    // Each text lacks just the thing its code reports. The third one has sender and recipient but
    // ends without an empty line, and the last names an attachment that was not written to the raw
    // directory.
    const Case cases[] = {
        {"no recipient", "From <a@example.com>\r\n\r\nbody\r\n", kRawNoRecipient},
        {"no sender", "To <a@example.com>\r\n\r\nbody\r\n", kRawNoSender},
        {"no empty line", "From <a@example.com>\r\nTo <b@example.com>\r\n", kRawNoBody},
        {"attachment missing", "From <a@example.com>\r\nTo <b@example.com>\r\nX-Flag=attach <gone.txt, ASCII>\r\n\r\nx\r\n",
         kRawNoAttachment},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawMessage m(s_, Drop("qn75000000002.raw", c.text));
        EXPECT_EQ(m.ParseRawFile(), c.expected);
    }
    // This path was not dropped first, so the file cannot be opened at all.
    RawMessage missing(s_, setup_->GetRaw() + "absent.raw");
    EXPECT_EQ(missing.ParseRawFile(), kRawCantOpen);
}

// One raw file with a local and a remote recipient must give one message in each queue, and the
// raw file must be gone afterwards.
TEST_F(Raw, OneCopyPerRecipientInTheRightQueue) {
    const std::string p = Drop("qn75000000003.raw",
                               "From <amy@example.com>\r\nTo <bob@example.com>, <carl@remote.test>\r\n"
                               "Subject <Plans>\r\n\r\nSee you.\r\n");
    RawMessage m(s_, p);
    ASSERT_TRUE(m.ConvertFile());
    EXPECT_FALSE(fs::exists(p));
    const auto local = Files(setup_->GetLocalQ(), "*.msg");
    const auto remote = Files(setup_->GetRemoteQ(), "*.msg");
    // The counts are asserted before the elements are used, since indexing an empty result would
    // be undefined behaviour.
    ASSERT_EQ(local.size(), 1u);
    ASSERT_EQ(remote.size(), 1u);
    // The text after the last slash is the bare file name; the queue file keeps the first four
    // characters of the raw file's name.
    EXPECT_EQ(local[0].substr(local[0].rfind('/') + 1, 4), "qn75");
    EXPECT_EQ(HeaderOf(local[0], "X-Quillon-Deliver-To: "), "bob@example.com");
    EXPECT_EQ(HeaderOf(remote[0], "X-Quillon-Deliver-To: "), "carl@remote.test");
    EXPECT_EQ(HeaderOf(local[0], "Subject: "), "Plans");
    // The copies are separate messages, so they must not share an identifier.
    EXPECT_NE(HeaderOf(local[0], "Message-ID: "), HeaderOf(remote[0], "Message-ID: "));
    EXPECT_NE(Read(local[0]).find("\r\n\r\nSee you.\r\n"), std::string::npos);
    EXPECT_TRUE(Files(setup_->GetRaw(), "*.don").empty());
}

// A raw file whose name starts with SF gives a queue file starting with "pn", where the other
// test's qn75 name keeps its own prefix.
TEST_F(Raw, FilterNotesGetFilteredPrefix) {
    const std::string p = Drop("SF75000000001.raw", "From <a@example.com>\r\nTo <b@example.com>\r\n\r\nx\r\n");
    ASSERT_TRUE(RawMessage(s_, p).ConvertFile());
    const auto local = Files(setup_->GetLocalQ(), "*.msg");
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(local[0].substr(local[0].rfind('/') + 1, 2), "pn");
}

// Three outcomes of a failed conversion. With a usable sender, the mail goes back as a new raw
// file; with a mailer daemon as sender it is dropped without an answer, which keeps two mail
// systems from returning mail to each other; without a sender it stays where it is.
TEST_F(Raw, BrokenFilesGoBackToTheirSender) {
    const std::string p = Drop("qn75000000004.raw", "From <amy@example.com>\r\nSubject <x>\r\n\r\noriginal text\r\n");
    EXPECT_FALSE(RawMessage(s_, p).ConvertFile());
    EXPECT_FALSE(fs::exists(p));
    // The original is already gone, so the one raw file found here is the returned mail. It is
    // addressed to the old sender, names the problem and carries the original text from its first
    // line on.
    const auto raws = Files(setup_->GetRaw(), "*.raw");
    ASSERT_EQ(raws.size(), 1u);
    const std::string back = Read(raws[0]);
    EXPECT_NE(back.find("To <amy@example.com>"), std::string::npos);
    EXPECT_NE(back.find("Subject <Returned Mail>"), std::string::npos);
    EXPECT_NE(back.find("Problem: [RAW] Missing \"to "), std::string::npos);
    EXPECT_NE(back.find("[Original RAW Message]\r\nFrom <amy@example.com>"), std::string::npos);

    // The returned mail has to go first, or the check for an empty raw directory below would find
    // it.
    fs::remove(raws[0]);
    const std::string daemon = Drop("qn75000000005.raw", "From <Mailer-Daemon@remote.test>\r\n\r\nx\r\n");
    EXPECT_FALSE(RawMessage(s_, daemon).ConvertFile());
    EXPECT_FALSE(fs::exists(daemon));
    EXPECT_TRUE(Files(setup_->GetRaw(), "*.raw").empty());

    // Without a sender the file stays for the administrator.
    const std::string nosender = Drop("qn75000000006.raw", "To <b@example.com>\r\n\r\nx\r\n");
    EXPECT_FALSE(RawMessage(s_, nosender).ConvertFile());
    EXPECT_TRUE(fs::exists(nosender));
}

// Both attachments ask for deletion after sending, one with -x and one with -X. Both texts must
// reach the message, but only the file inside the application directory may be deleted: the limit
// applies to the deletion, not to the attaching.
TEST_F(Raw, AttachmentDeletionStaysInsideApplicationDirectory) {
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char outside[] = "/tmp/qn-outside-XXXXXX";
    ASSERT_NE(::mkdtemp(outside), nullptr);
    const std::string outFile = std::string(outside) + "/keep.txt";
    Write(outFile, "outside text\r\n");
    Write(setup_->GetRaw() + "note.txt", "inside text\r\n");
    const std::string p = Drop("qn75000000007.raw",
                               "From <a@example.com>\r\nTo <b@example.com>\r\n"
                               "X-Flag=attach <note.txt, ASCII> -x\r\nX-Flag=attach <" + outFile + ", ASCII> -X\r\n\r\nbody\r\n");
    ASSERT_TRUE(RawMessage(s_, p).ConvertFile());
    const auto local = Files(setup_->GetLocalQ(), "*.msg");
    ASSERT_EQ(local.size(), 1u);
    const std::string text = Read(local[0]);
    EXPECT_NE(text.find("inside text"), std::string::npos);
    EXPECT_NE(text.find("outside text"), std::string::npos);
    EXPECT_FALSE(fs::exists(setup_->GetRaw() + "note.txt"));
    EXPECT_TRUE(fs::exists(outFile));
    fs::remove_all(outside);
}

// An attachment of type MIME turns the message into a multipart one, with the file's name on its
// part and a closing boundary, which ends in two hyphens.
TEST_F(Raw, MimeAttachmentMakesMultipartMessage) {
    // The length is given explicitly: three control bytes, a blank and the six letters of "binary"
    // make 10.
    Write(setup_->GetRaw() + "data.bin", std::string("\x01\x02\x03 binary", 10));
    const std::string p = Drop("qn75000000008.raw",
                               "From <a@example.com>\r\nTo <b@example.com>\r\nX-Flag=attach <data.bin, MIME>\r\n\r\nsee file\r\n");
    ASSERT_TRUE(RawMessage(s_, p).ConvertFile());
    const auto local = Files(setup_->GetLocalQ(), "*.msg");
    ASSERT_EQ(local.size(), 1u);
    const std::string text = Read(local[0]);
    EXPECT_NE(text.find("Content-Type: multipart/mixed; boundary=\""), std::string::npos);
    EXPECT_NE(text.find(": Message contains [1] file attachments"), std::string::npos);
    EXPECT_NE(text.find("name=\"data.bin\""), std::string::npos);
    EXPECT_NE(text.find("-PART-BREAK--"), std::string::npos);
    EXPECT_TRUE(fs::exists(setup_->GetRaw() + "data.bin"));  // no -x: kept
}

// The first run writes the local copy and then fails on the remote one, so the raw file stays for
// another try. The second run must add only the missing copy: one message in each queue, not two
// in the local one.
TEST_F(Raw, InterruptedConversionDoesNotWriteCopiesTwice) {
    const std::string p = Drop("qn75000000009.raw",
                               "From <amy@example.com>\r\nTo <bob@example.com>, <carl@remote.test>\r\n\r\nonce\r\n");
    // The remote queue cannot take files: the second copy fails.
    const std::string remote = setup_->GetRemoteQ();
    fs::remove_all(remote);
    // The queue path ends in a slash, which is cut off here to create a plain file under the
    // directory's name. No file can then be created below it.
    Write(remote.substr(0, remote.size() - 1), "not a directory");
    EXPECT_FALSE(RawMessage(s_, p).ConvertFile());
    EXPECT_TRUE(fs::exists(p));
    EXPECT_EQ(Files(setup_->GetLocalQ(), "*.msg").size(), 1u);

    // The plain file must go before the directory can be made again under the same name.
    fs::remove(remote.substr(0, remote.size() - 1));
    fs::create_directories(remote);
    EXPECT_TRUE(RawMessage(s_, p).ConvertFile());
    EXPECT_EQ(Files(setup_->GetLocalQ(), "*.msg").size(), 1u);
    EXPECT_EQ(Files(remote, "*.msg").size(), 1u);
    EXPECT_FALSE(fs::exists(p));
}

}  // namespace
}  // namespace qn::delivery_test

namespace qn::delivery_test {
namespace {

// Adds a stand-alone list service to the raw-file fixture, so a test sets the expansion and the
// decoration directly and needs no list files.
class RawLists : public Raw {
protected:
    void SetUp() override {
        Raw::SetUp();
        s_.lists = &lists_;
    }
    // Every list has one decoration; the expansion gives the entries set here.
    struct Lists final : ListDelivery {
        void ExpandRecipients(const std::string&, std::vector<std::string>& r, const std::string&,
                              bool) const override {
            // Replaces whatever recipients were parsed; a test that leaves entries empty would
            // have no recipients after the expansion.
            r = entries;
        }
        std::vector<std::string> ExpandMembers(const std::string&, bool) const override { return members; }
        ListDecoration Decoration(const std::string&) const override { return deco; }
        ListDecoration deco;
        std::vector<std::string> entries, members;
    };
    Lists lists_;
    // Must be declared after lists_, because members are initialised in order of declaration and
    // this one refers into it.
    ListDecoration& deco_ = lists_.deco;
};

// The subject "Re: Plans {04}" becomes "[news] Plans {05}": the reply mark is dropped, the list's
// name goes in front, and the thread number is raised by one with its two digits kept. The LIST
// mark on the entry supplies the list for the headers and is not part of the delivery address.
TEST_F(RawLists, ListCopiesCarryListHeadersAndSubjectDecorations) {
    deco_.nameInSubject = true;
    deco_.threadNumbersInSubject = true;
    lists_.entries = {"{LIST:news@example.com}bob@example.com"};
    const std::string p = Drop("qn75000000010.raw",
                               "From <amy@example.com>\r\nTo <news@example.com>\r\nSubject <Re: Plans {04}>\r\n\r\nx\r\n");
    ASSERT_TRUE(RawMessage(s_, p).ConvertFile());
    const auto local = Files(setup_->GetLocalQ(), "*.msg");
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(HeaderOf(local[0], "Subject: "), "[news] Plans {05}");
    EXPECT_EQ(HeaderOf(local[0], "Sender: "), "BadMsgQ@example.com");
    EXPECT_EQ(HeaderOf(local[0], "X-QNMailing-List: "), "news@example.com");
    EXPECT_EQ(HeaderOf(local[0], "To: "), "\"news List Member\"  <news@example.com>");
    EXPECT_EQ(HeaderOf(local[0], "X-Quillon-Deliver-To: "), "bob@example.com");
}

// A routed list does not get a copy per member. Its 25 members are split by the limit of 10 into
// three messages, each with its own route file, and all of them go to the remote queue even though
// five members are local.
TEST_F(RawLists, RoutedListSplitsMembersByRoutingLimit) {
    deco_.routingLimit = 10;
    deco_.remoteHost = "relay.test";
    // Two entries of the same list must still give a single set of routes. Here m0 has a remote
    // address, while the member list below has it as local, so the address in the route file shows
    // which of the two was used.
    lists_.entries = {"{ROUTED-LIST:big@example.com}m0@remote.test", "{ROUTED-LIST:big@example.com}m1@remote.test"};
    for (int i = 0; i < 25; ++i)
        lists_.members.push_back("{ROUTED-LIST:big@example.com}m" + std::to_string(i) +
                                 (i % 5 ? "@remote.test" : "@example.com"));
    const std::string p = Drop("qn75000000011.raw", "From <amy@example.com>\r\nTo <big@example.com>\r\n\r\nx\r\n");
    ASSERT_TRUE(RawMessage(s_, p).ConvertFile());
    const auto copies = Files(setup_->GetRemoteQ(), "*.msg");
    const auto routes = Files(setup_->GetRemoteQ(), "*.rte");
    ASSERT_EQ(copies.size(), 3u);
    ASSERT_EQ(routes.size(), 3u);
    std::vector<size_t> sizes;
    for (const auto& r : routes) {
        const std::string text = Read(r);
        EXPECT_NE(text.find("DeliverTo=relay.test"), std::string::npos);
        size_t n = 0;
        // Counts the lines starting with Rcpt. Moving one position on after a hit keeps the search
        // from finding the same line forever; the section name [LocalRcpts] does not count, as its
        // line starts with a bracket.
        for (size_t pos = 0; (pos = text.find("\nRcpt", pos)) != std::string::npos; ++pos) ++n;
        sizes.push_back(n);
    }
    // Compared in the order Files returns them, so the short batch has to come last.
    EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 5}));
    EXPECT_NE(Read(routes[0]).find("[LocalRcpts]\r\nRcpt0=m0@example.com"), std::string::npos);
    EXPECT_TRUE(Files(setup_->GetLocalQ(), "*.msg").empty());
}

}  // namespace
}  // namespace qn::delivery_test
