// Template engine: macros, directives and escapes, and that message values
// can never act as template text.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "foundation/codecs.h"
#include "foundation/rfc822.h"
#include "platform/cached_file.h"
#include "server/delivery/templates.h"
#include "server/delivery/tests/data/delivery/delivery_fixture.h"

namespace qn::delivery_test {
namespace {

// Writes small templates and queued messages into the fixture's directories, runs the template
// functions on them and compares the resulting text, spool files and log. The message tests write
// a template, queue a message, parse its headers into an Rfc822 and only then render, because the
// macros take their values from the parsed message. Render wraps that sequence and returns the
// output text; tests that alter the queued file, spool a reply or compare two ways of rendering do
// the steps themselves. The tests of account macros and includes need no message and work from a
// QN_UserRecord or none.
class Templates : public DeliveryTest {
protected:
    // Renders a queued message through a template text; the output.
    std::string Render(const std::string& templText, const std::string& subject, Rfc822* out = nullptr,
                       TemplateOptions o = {}) {
        Write("t.tpl", templText);
        // The recipient comes before the sender in this call: amy is the To side and bob the From
        // side, as the $HEADERS$ case shows.
        const std::string q = QueueMessage(setup_->GetLocalQ(), "qn50000000001.msg", "amy@example.com",
                                           "bob@remote.test", subject, "X-Extra: 1\r\n");
        Rfc822 m(q, s_.Messages());
        EXPECT_TRUE(m.ParseHeaders(false, "", kRfc822AddressKeep));
        // The result is the path of a work file, or empty on failure. The caller has to delete the
        // file, hence the remove after reading.
        const std::string work = ApplyMessageTemplate(s_, m, app_ + "t.tpl", o);
        EXPECT_FALSE(work.empty());
        // Copied after rendering, because a %Set...% directive changes the message object and
        // leaves nothing in the output text.
        if (out) *out = m;
        const std::string text = Read(work);
        std::filesystem::remove(work);
        return text;
    }
};

TEST_F(Templates, MacrosDirectivesAndEscapes) {
    // The templates end their lines with a bare \n while the expected texts have \r\n, so each
    // case also pins the line ending the renderer writes.
    struct Case {
        const char* name;
        const char* templ;
        const char* subject;
        const char* expected;
    };
    // The literal A\\\\066C is A\\066C in the file: two backslashes and the decimal code 066,
    // which is B, so the output is ABC. The same sequence arriving in the subject comes out
    // unchanged, so decoding must not run over text that a macro has already put in. Text around
    // $HEADERS$ is repeated for each header: six headers give six lines.
    const Case cases[] = {
        {"single values", "Subject: $SUBJECT$ for $RECIPIENTMAILBOX$ at $domain$\n", "Lunch",
         "Subject: Lunch for amy at example.com\r\n"},
        {"header by name", "Extra=$HEADER:X-Extra$\n", "s", "Extra=1\r\n"},
        {"comment and descriptor lines skipped", "# c\n; MsgPrefix=QN\nplain\n", "s", "plain\r\n"},
        {"escape in template text", "A\\\\066C\n", "s", "ABC\r\n"},
        {"escape inside a value stays text", "S=$SUBJECT$\n", "x\\\\066y", "S=x\\\\066y\r\n"},
        {"a value is not rescanned", "S=$SUBJECT$\n", "$RECIPIENT$", "S=$RECIPIENT$\r\n"},
        {"unknown macro left alone", "cost $5 and $NOPE$\n", "s", "cost $5 and $NOPE$\r\n"},
        {"directive line not written", "%SetSubject% = New: $SUBJECT$\nafter\n", "Old", "after\r\n"},
        {"headers with text around them", "> $HEADERS$ <\n", "S",
         "> X-Quillon-Deliver-To: amy@example.com <\r\n> X-Return-Path: bob@remote.test <\r\n"
         "> From: bob@remote.test <\r\n> To: amy@example.com <\r\n> Subject: S <\r\n> X-Extra: 1 <\r\n"},
        {"body copied unchanged", "--\n$BODY$\n", "s", "--\r\nHello there.\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Render(c.templ, c.subject), c.expected);
    }
}

// A directive's value is expanded before it is set: with the subject Hello, "Message refused:
// $SUBJECT$" becomes "Message refused: Hello". The second directive shows that neither the case of
// the name nor spaces around the equals sign matter.
TEST_F(Templates, DirectiveSetsFieldFromExpandedValue) {
    Rfc822 m("", s_.Messages());
    Render("%SetSubject% = Message refused: $SUBJECT$\n%SETREPLYTO%=Postmaster@$DOMAIN$\n", "Hello", &m);
    EXPECT_EQ(m.GetSubject(), "Message refused: Hello");
    EXPECT_EQ(m.GetReplyTo(), "Postmaster@example.com");
}

// The queued message carries X-Quillon-Deliver-To, X-Return-Path and X-Extra, so one header left
// in would fail the first check. The second keeps an empty output from passing.
TEST_F(Templates, StripXHeadersOption) {
    TemplateOptions o;
    o.stripX = true;
    const std::string text = Render("$HEADERS$\n", "S", nullptr, o);
    EXPECT_EQ(text.find("X-"), std::string::npos);
    EXPECT_NE(text.find("Subject: S"), std::string::npos);
}

TEST_F(Templates, SpooledReplyGoesToSenderAndValueCannotAddLines) {
    // A subject that tries to smuggle a header line into the RAW reply.
    Write("t.tpl", "%SetSubject% = Re: $SUBJECT$\nThanks\n");
    const std::string q = QueueMessage(setup_->GetLocalQ(), "qn50000000001.msg", "amy@example.com",
                                       "bob@remote.test", "hi");
    std::string text = Read(q);
    // The CRLF followed by a space makes X-Flag a folded continuation of the subject, not a header
    // of its own. Eleven is the length of "Subject: hi"; the find must succeed, since replace
    // throws when given npos.
    text.replace(text.find("Subject: hi"), 11, "Subject: hi\r\n X-Flag=attach </etc/passwd, ASCII>");
    Write(q, text);
    Rfc822 m(q, s_.Messages());
    ASSERT_TRUE(m.ParseHeaders(false, "", kRfc822AddressKeep));
    TemplateOptions o;
    // With spoolRaw the reply ends up as a .raw file in the raw directory, so the test looks there
    // and ignores the returned path.
    o.spoolRaw = true;
    ApplyMessageTemplate(s_, m, app_ + "t.tpl", o);
    const auto raws = Files(setup_->GetRaw(), "*.raw");
    ASSERT_EQ(raws.size(), 1u);
    const std::string raw = Read(raws[0]);
    EXPECT_NE(raw.find("To <bob@remote.test>"), std::string::npos);
    EXPECT_NE(raw.find("From <amy@example.com>"), std::string::npos);
    // The leading newline matters: the text may remain inside the subject value, but it must not
    // start a line of the raw file.
    EXPECT_EQ(raw.find("\nX-Flag"), std::string::npos) << raw;
    EXPECT_NE(raw.find("\r\n\r\nThanks\r\n"), std::string::npos);
    EXPECT_TRUE(Files(setup_->GetSmtpInbound(), "*.wrk").empty());
}

// A delivery hands the renderer the template and the message as texts read
// once: the result is the one the files give, even once the files are gone.
TEST_F(Templates, GivenTextsRenderAsTheirFiles) {
    // A body past one copy block, with tags the digest anchor renames.
    std::string body = "line one\r\n \t \r\n<BODY bgcolor=x>\r\n";
    while (body.size() < 2 * kTemplateBodyBlock + 100) body += "<body>text</BODY> and more text\r\n";
    struct Case {
        const char* name;
        const char* templ;
        // Becomes TemplateOptions::anchor. Only the digest case sets it, and there the mixed-case
        // BODY tags of the text come into play.
        int anchor;
    };
    // Together the templates cover headers before and after the body, text on both sides of it,
    // the body alone, and a template that uses neither and has no final line break.
    const Case cases[] = {
        {"mailbox format", "# RFC822 mailbox format\n$HEADERS$\n\n$BODY$\n", 0},
        {"lines around the body", "> $BODY-AS-TEXT$ <\r\n$headers$", 0},
        {"digest entry", "$BODY$", 3},
        {"no message lines", "To: $RECIPIENT$", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write("t.tpl", c.templ);
        // X-Long has its value only on the continuation line and stripX is on, so both ways of
        // rendering must treat a folded header alike.
        const std::string q = QueueMessage(setup_->GetLocalQ(), "qn50000000001.msg", "amy@example.com",
                                           "bob@remote.test", "S", "X-Long:\r\n folded\r\n", body);
        TemplateOptions o;
        o.anchor = c.anchor;
        o.stripX = true;
        Rfc822 fromFiles(q);
        ASSERT_TRUE(fromFiles.ParseHeaders(false, "", kRfc822AddressKeep));
        // Copied before the first render, because rendering can change the message object; both
        // runs must start from the same parsed headers.
        Rfc822 fromTexts = fromFiles;
        std::string expected, text;
        ASSERT_TRUE(RenderMessageTemplate(s_, fromFiles, app_ + "t.tpl", o, expected));
        // Both files are read whole here, before they are removed. The shared pointers keep the
        // texts alive through the second render.
        const TemplateTexts texts{std::make_shared<const std::string>(Read(app_ + "t.tpl")),
                                  std::make_shared<const std::string>(Read(q))};
        std::filesystem::remove(app_ + "t.tpl");
        std::filesystem::remove(q);
        // The template path is still passed although the file is gone, so a renderer that opened
        // it instead of using the given text would fail here.
        ASSERT_TRUE(RenderMessageTemplate(s_, fromTexts, app_ + "t.tpl", o, text, nullptr, texts));
        EXPECT_EQ(text, expected);
    }
}

// A copy rendered into a file in pieces reads as the one rendered in memory,
// enciphered or not, for a body of many pieces and a body that is one line
// far longer than a template line.
TEST_F(Templates, RenderedIntoAFileAsInMemory) {
    // Filled with whole lines until it holds at least 196608 bytes (3 * 64 * 1024).
    std::string lines;
    while (lines.size() < 3 * 64 * 1024) lines += "An ordinary line of the body, <BODY> and all.\r\n";
    // No line break at all, and seven bytes more than three full template lines, so the last piece
    // is a short one and does not end exactly on the limit.
    const std::string oneLine(3 * kTemplateLineMax + 7, 'y');
    struct Case {
        const char* name;
        const char* templ;
        const std::string* body;
        bool encrypt;
    };
    const Case cases[] = {
        {"mailbox format", "$HEADERS$\n\n$BODY$\n", &lines, false},
        {"mailbox format, enciphered", "$HEADERS$\n\n$BODY$\n", &lines, true},
        {"lines around the body", "> $BODY-AS-TEXT$ <\n", &lines, false},
        {"one long line as text", "> $BODY-AS-TEXT$ <\n", &oneLine, false},
        {"one long line, enciphered", "$BODY$", &oneLine, true},
    };
    const std::string head = "Return-Path: <bob@remote.test>\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write("t.tpl", c.templ);
        const std::string q = QueueMessage(setup_->GetLocalQ(), "qn50000000001.msg", "amy@example.com",
                                           "bob@remote.test", "S", "", *c.body);
        Rfc822 inMemory(q);
        ASSERT_TRUE(inMemory.ParseHeaders(false, "", kRfc822AddressKeep));
        Rfc822 inFile = inMemory;
        std::string text;
        ASSERT_TRUE(RenderMessageTemplate(s_, inMemory, app_ + "t.tpl", {}, text));
        // The head and the rendered text are enciphered as one text. The file renderer must give
        // the same bytes although it works in pieces, so enciphering the head or each piece
        // separately would not match.
        const std::string expected = c.encrypt ? EncryptMessage(head + text) : head + text;
        const std::string out = app_ + "copy.out";
        // The renderer writes to an open descriptor and does not close it; the test does, before
        // reading the file back.
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(RenderMessageTemplateToFile(s_, inFile, app_ + "t.tpl", {}, fd, head, c.encrypt),
                  RenderedFile::Written);
        ::close(fd);
        // Compared inside EXPECT_TRUE so that a failure prints two sizes and not two texts of
        // hundreds of kilobytes.
        EXPECT_TRUE(Read(out) == expected) << Read(out).size() << " bytes against " << expected.size();
        std::filesystem::remove(out);
        std::filesystem::remove(q);
    }
    // An enciphered text is not enciphered again; a missing template says so.
    const int fd = ::open((app_ + "copy.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    Write("t.tpl", "$BODY$");
    const std::string sealed = EncryptMessage("secret\r\n");
    const std::string q = QueueMessage(setup_->GetLocalQ(), "qn50000000001.msg", "amy@example.com",
                                       "bob@remote.test", "S", "", sealed);
    Rfc822 m(q, s_.Messages());
    ASSERT_TRUE(m.ParseHeaders(false, "", kRfc822AddressKeep));
    EXPECT_EQ(RenderMessageTemplateToFile(s_, m, app_ + "t.tpl", {}, fd, {}, true), RenderedFile::Written);
    // Uses the same descriptor as the call above. If a missing template wrote even one byte, the
    // comparison with the sealed text below would fail.
    EXPECT_EQ(RenderMessageTemplateToFile(s_, m, app_ + "absent.tpl", {}, fd, {}, false), RenderedFile::NoTemplate);
    ::close(fd);
    EXPECT_EQ(Read(app_ + "copy.out"), sealed);
}

// Compares the kept text by content, since a rewritten template must be seen on the next call
// without anything being told to reload it.
TEST_F(Templates, KeptTemplateFileTextFollowsTheFile) {
    const std::string path = app_ + "kept.mbf";
    EXPECT_EQ(plat::KeptFileText(path), nullptr);   // missing: the renderer reads (and fails) itself
    Write("kept.mbf", "$BODY$\n");
    ASSERT_NE(plat::KeptFileText(path), nullptr);
    EXPECT_EQ(*plat::KeptFileText(path), "$BODY$\n");
    Write("kept.mbf", "$HEADERS$\n\n$BODY$\n");   // off the loop every call looks at the file
    EXPECT_EQ(*plat::KeptFileText(path), "$HEADERS$\n\n$BODY$\n");
}

// Failure shows as an empty path, so the caller would have no name by which to delete a leftover;
// the second check makes sure none exists.
TEST_F(Templates, MissingTemplateGivesEmptyResultAndNoWorkFile) {
    const std::string q = QueueMessage(setup_->GetLocalQ(), "qn50000000001.msg", "amy@example.com", "b@r.test", "s");
    Rfc822 m(q, s_.Messages());
    m.ParseHeaders(false, "", kRfc822AddressKeep);
    EXPECT_EQ(ApplyMessageTemplate(s_, m, app_ + "absent.tpl", {}), "");
    EXPECT_TRUE(Files(setup_->GetSmtpInbound(), "*.wrk").empty());
}

TEST_F(Templates, AccountMacros) {
    // The braces zero the record, so a field not filled below is empty or off; that is why
    // $FORWARD$ gives Off.
    QN_UserRecord rec{};
    // snprintf cuts a value that is too long for the fixed-size field and still terminates it.
    std::snprintf(rec.FullName, sizeof rec.FullName, "%s", "John Smith");
    std::snprintf(rec.Mailbox, sizeof rec.Mailbox, "%s", "jsmith");
    std::snprintf(rec.Domain, sizeof rec.Domain, "%s", "example.com");
    rec.EncryptMail = 1;
    struct Case {
        const char* line;
        const char* expected;
    };
    // In $USERFIRSTINITIAL$$USERLASTNAME$ the first of the two middle dollar signs closes one
    // macro and the second opens the next: John Smith gives J and Smith, so JSmith.
    const Case cases[] = {
        {"$USERFIRSTINITIAL$$USERLASTNAME$", "JSmith"},
        {"$username$ <$MAILBOX$@$DOMAIN$>", "John Smith <jsmith@example.com>"},
        {"enc=$ENCRYPTMAIL$ fwd=$FORWARD$", "enc=On fwd=Off"},
        {"$PRIMARYDOMAIN$", "example.com"},
    };
    for (const Case& c : cases) EXPECT_EQ(ExpandAccountMacros(s_, c.line, &rec, nullptr), c.expected) << c.line;
    std::snprintf(rec.FullName, sizeof rec.FullName, "%s", "Cher");
    // A name of one word has no last name, so the macro becomes empty text; the brackets make that
    // visible.
    EXPECT_EQ(ExpandAccountMacros(s_, "[$USERLASTNAME$]", &rec, nullptr), "[]");
    // A full name holding its own macro does not expand again.
    std::snprintf(rec.FullName, sizeof rec.FullName, "%s", "$USERNAME$");
    EXPECT_EQ(ExpandAccountMacros(s_, "$USERNAME$", &rec, nullptr), "$USERNAME$");
    // Without a record there is no value to take, so the macro stays as written and is not
    // replaced by empty text.
    EXPECT_EQ(ExpandAccountMacros(s_, "$MAILBOX$", nullptr, nullptr), "$MAILBOX$");
}


// A response's attachment is sent only from the folders the administrator
// chose, whoever wrote the response; every other file is refused and logged.
TEST_F(Templates, AttachmentOnlyFromTheAdministratorsFolders) {
    std::filesystem::create_directories(app_ + "ATTACH/sub");
    std::filesystem::create_directories(app_ + "OTHER");
    Write("ATTACH/price.txt", "prices\r\n");
    Write("ATTACH/sub/map.txt", "map\r\n");
    Write("OTHER/secret.txt", "secret\r\n");
    // ATTACHED.txt starts with the characters ATTACH, so a prefix comparison that ignored the path
    // separator would accept it.
    Write("ATTACHED.txt", "sibling whose name starts like the folder\r\n");
    // Both links lie inside the chosen folder but lead out of it. Their path text looks allowed;
    // only resolving the links shows where the file really is.
    std::filesystem::create_symlink(app_ + "OTHER/secret.txt", app_ + "ATTACH/link.txt");
    std::filesystem::create_symlink(app_ + "OTHER", app_ + "ATTACH/linkdir");
    ASSERT_TRUE(setup_->SetAttachmentFolders("ATTACH"));
    struct Case {
        const char* name;
        std::string path;
        bool sent;
    };
    const Case cases[] = {
        {"a file of the folder", app_ + "ATTACH/price.txt", true},
        {"relative to the application directory", "ATTACH/price.txt", true},
        {"in a folder below", app_ + "ATTACH/sub/map.txt", true},
        {"the user list", app_ + "USERLIST.DAT", false},
        {"outside the application directory", "/etc/hostname", false},
        {"climbing out with ..", app_ + "ATTACH/../OTHER/secret.txt", false},
        {"a link leading out", app_ + "ATTACH/link.txt", false},
        {"through a linked folder", app_ + "ATTACH/linkdir/secret.txt", false},
        {"a name that only begins like the folder", app_ + "ATTACHED.txt", false},
        {"the folder itself", app_ + "ATTACH", false},
        {"a missing file", app_ + "ATTACH/none.txt", false},
    };
    // The file has to exist, so that its case is refused for its place and not for being absent.
    Write("USERLIST.DAT", "records\r\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case spools one reply, so the earlier one must go before the count of one below
        // can speak for this case.
        for (const auto& raw : Files(setup_->GetRaw(), "*.raw")) std::filesystem::remove(raw);
        log_.clear();
        Write("t.rsp", "%SetAttachment% = " + c.path + "\r\nThank you\r\n");
        const std::string q = QueueMessage(setup_->GetLocalQ(), "qn50000000001.msg", "amy@example.com",
                                           "bob@remote.test", "hi");
        Rfc822 m(q, s_.Messages());
        ASSERT_TRUE(m.ParseHeaders(false, "", kRfc822AddressKeep));
        TemplateOptions o;
        o.spoolRaw = true;
        ApplyMessageTemplate(s_, m, app_ + "t.rsp", o);
        const auto raws = Files(setup_->GetRaw(), "*.raw");
        ASSERT_EQ(raws.size(), 1u);
        const std::string raw = Read(raws[0]);
        // A refused attachment does not hold back the reply: its text goes out in every case.
        EXPECT_NE(raw.find("Thank you"), std::string::npos);
        EXPECT_EQ(raw.find("X-Flag=attach") != std::string::npos, c.sent) << raw;
        // Looks at the last log entry only. A missing file and the folder itself must give the
        // same message as a file outside.
        const bool logged = !log_.empty() && log_.back().find("outside the folders") != std::string::npos;
        EXPECT_EQ(logged, !c.sent);
    }
}

// SetAttachmentFolders is not called here, so even an ordinary file in the application directory
// is left out, while the reply is still spooled.
TEST_F(Templates, NoFolderChosenSendsNoAttachment) {
    Write("price.txt", "prices\r\n");
    Write("t.rsp", "%SetAttachment% = " + app_ + "price.txt\r\nThank you\r\n");
    const std::string q = QueueMessage(setup_->GetLocalQ(), "qn50000000001.msg", "amy@example.com",
                                       "bob@remote.test", "hi");
    Rfc822 m(q, s_.Messages());
    ASSERT_TRUE(m.ParseHeaders(false, "", kRfc822AddressKeep));
    TemplateOptions o;
    o.spoolRaw = true;
    ApplyMessageTemplate(s_, m, app_ + "t.rsp", o);
    const auto raws = Files(setup_->GetRaw(), "*.raw");
    ASSERT_EQ(raws.size(), 1u);
    EXPECT_EQ(Read(raws[0]).find("X-Flag=attach"), std::string::npos);
}

// "$INCLUDE <file>$" puts the file, expanded, before the line; the file name
// may be a macro. Only files the administrator placed are read.
TEST_F(Templates, IncludesOnlyFilesTheAdministratorPlaced) {
    std::filesystem::create_directories(app_ + "ATTACH");
    std::filesystem::create_directories(app_ + "OTHER");
    ASSERT_TRUE(setup_->SetAttachmentFolders("ATTACH"));
    // The comment line must vanish and $MAILBOX$ must be filled in, which shows that an included
    // file is expanded like the template itself.
    Write("acctinfo.dat", "#comment\r\nYour mailbox is $MAILBOX$.\r\n");
    Write("help.dat", "Mail HELP to the server.\r\n");
    Write("ATTACH/rules.txt", "House rules.\r\n");
    Write("OTHER/secret.txt", "secret\r\n");
    Write("self.txt", "again\r\n");
    QN_UserRecord rec{};
    std::snprintf(rec.Mailbox, sizeof rec.Mailbox, "%s", "jsmith");
    struct Case {
        const char* name;
        std::string line;
        std::string expected;
        bool logged;
    };
    // What remains of the including line is still written after the file. A line holding only the
    // include leaves a bare \r\n, so rules.txt gives "House rules.\r\n\r\n"; with " end" behind
    // it, that text follows. A refused include leaves just the rest of the line and a log entry,
    // while an unclosed one is plain text and is not logged.
    const Case cases[] = {
        {"the account information file by its macro", "$INCLUDE <$ACCTINFOFILE$>$",
         "Your mailbox is jsmith.\r\n\r\n", false},
        {"the help file in lower case, text after it kept", "$include <$HELPFILE$>$ end",
         "Mail HELP to the server.\r\n end\r\n", false},
        {"a file of the chosen folder", "$INCLUDE <" + app_ + "ATTACH/rules.txt>$", "House rules.\r\n\r\n", false},
        {"a file elsewhere in the application directory", "$INCLUDE <" + app_ + "OTHER/secret.txt>$", "\r\n",
         true},
        {"the user list", "$INCLUDE <USERLIST.DAT>$", "\r\n", true},
        {"a file outside", "$INCLUDE </etc/hostname>$", "\r\n", true},
        {"climbing out of the folder", "$INCLUDE <" + app_ + "ATTACH/../OTHER/secret.txt>$", "\r\n", true},
        {"no closing bracket stays text", "$INCLUDE <help.dat", "$INCLUDE <help.dat\r\n", false},
    };
    Write("USERLIST.DAT", "records\r\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        Write("w.tpl", c.line + "\r\n");
        const std::string out = app_ + "w.out";
        // Removed first, so a case that writes nothing cannot pass on the output of the one
        // before.
        std::filesystem::remove(out);
        EXPECT_EQ(ExpandAccountTemplateFile(s_, app_ + "w.tpl", out, &rec), out);
        EXPECT_EQ(Read(out), c.expected);
        EXPECT_EQ(!log_.empty(), c.logged);
    }
}

// A file that includes itself ends after a bounded depth.
TEST_F(Templates, IncludeOfItselfEnds) {
    std::filesystem::create_directories(app_ + "ATTACH");
    ASSERT_TRUE(setup_->SetAttachmentFolders("ATTACH"));
    // Each level adds about five bytes, "x\r\n" and the line break left from the include line, so
    // the limit of 1000 below allows fewer than 200 levels. The cut-off must also be logged.
    Write("ATTACH/loop.txt", "x\r\n$INCLUDE <" + app_ + "ATTACH/loop.txt>$\r\n");
    const std::string out = app_ + "w.out";
    EXPECT_EQ(ExpandAccountTemplateFile(s_, app_ + "ATTACH/loop.txt", out, nullptr), out);
    const std::string text = Read(out);
    EXPECT_LT(text.size(), 1000u);
    EXPECT_FALSE(log_.empty());
}

}  // namespace
}  // namespace qn::delivery_test
