// Transcript lines, the partial flush, the blocks written to the log and the
// display texts of a session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/sessions/session_kind.h"
#include "server/sessions/transcript.h"

namespace {

// One call to the log writer. The initializers in the tables below follow the member order, so the
// first flag is toFile and the second stamped. The defaulted comparison lets EXPECT_EQ check a
// whole sequence at once: texts, both flags, order and count.
struct Written {
    std::string text;
    bool toFile;
    bool stamped;
    bool operator==(const Written&) const = default;
};

// Collects the writes of one block. Fn captures this, so the recorder must stay in place and alive
// for as long as the writer is used. The text is copied into a string because the view is only
// good during the call.
struct Recorder {
    std::vector<Written> lines;
    qn::LogWriter Fn() {
        return [this](std::string_view t, bool f, bool s) { lines.push_back({std::string(t), f, s}); };
    }
};

// The cut falls at whichever line end comes first. "first\r\nsecond" loses everything from the LF
// and then the CR left at its end, while "cr only\rrest" has no LF and is cut by the CR search
// alone. An empty text still gets the full prefix with its trailing space.
TEST(Transcript, LineKeepsOnlyTheFirstLineOfItsText) {
    struct Case { const char* text; const char* expected; };
    const Case cases[] = {
        {"Accepting SMTP connection from [127.0.0.1]\r\n", "S [7:3] Accepting SMTP connection from [127.0.0.1]"},
        {"first\r\nsecond", "S [7:3] first"},
        {"a\nb\rc", "S [7:3] a"},
        {"cr only\rrest", "S [7:3] cr only"},
        {"", "S [7:3] "},
    };
    for (const Case& c : cases) EXPECT_EQ(qn::ComposeTranscriptLine("S ", 7, 3, c.text), c.expected) << c.text;
}

TEST(Transcript, PartialFlushBeforeTheLineThatPassesTheLimit) {
    // With 100 lines allowed past the first, the 102nd line flushes 101 lines
    // and starts the new list.
    qn::Transcript t(100);
    // Each element is one flushed block, so the outer size counts the flushes and the inner size
    // the lines of a block.
    std::vector<std::vector<std::string>> flushed;
    // The callback has to empty the list through Take; otherwise Add would clear the lines itself
    // and they would be missing here.
    auto flush = [&] { flushed.push_back(t.Take()); };
    // The 101st call finds 100 lines in the list, which is not above the limit of 100, so it
    // appends without a flush.
    for (int i = 1; i <= 101; ++i) t.Add("line " + std::to_string(i), flush);
    EXPECT_TRUE(flushed.empty());
    t.Add("line 102", flush);
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(flushed[0].size(), 101u);
    EXPECT_EQ(flushed[0].front(), "line 1");
    EXPECT_EQ(flushed[0].back(), "line 101");
    EXPECT_EQ(t.Lines(), std::vector<std::string>{"line 102"});
}

TEST(Transcript, BlocksWrittenToTheLog) {
    // The empty middle line must not show up in any expected sequence.
    std::vector<std::string> lines = {"one", "", "two"};
    struct Case {
        bool partial;
        bool detailed;
        std::vector<Written> expected;
    };
    // The detailed flag comes back as toFile on every write, borders included. Only the borders
    // are stamped, and a final block has a closing line but no opening one.
    const Case cases[] = {
        {false, true, {{"one", true, false}, {"two", true, false}, {"----------", true, true}}},
        {false, false, {{"one", false, false}, {"two", false, false}, {"----------", false, true}}},
        {true, true,
         {{"---------- Partial transcript, remainder will follow.", true, true},
          {"one", true, false},
          {"two", true, false},
          {"---------- End partial transcript.", true, true}}},
    };
    for (const Case& c : cases) {
        Recorder r;
        qn::WriteTranscriptBlock(lines, c.partial, c.detailed, r.Fn());
        EXPECT_EQ(r.lines, c.expected) << c.partial << c.detailed;
    }
    // Without lines even a partial block writes nothing, so no header stands alone in the log.
    Recorder empty;
    qn::WriteTranscriptBlock({}, true, true, empty.Fn());
    EXPECT_TRUE(empty.lines.empty());
}

TEST(Transcript, SummaryAlwaysReachesTheFile) {
    std::vector<std::string> summary = {"Sent 1 message", ""};
    Recorder r;
    qn::WriteSummaryBlock(summary, r.Fn());
    EXPECT_EQ(r.lines, (std::vector<Written>{{"Sent 1 message", true, true}, {"----------", true, true}}));
    // The call empties the caller's list, so the second call below has nothing to write, not even
    // the closing line.
    EXPECT_TRUE(summary.empty());
    Recorder none;
    qn::WriteSummaryBlock(summary, none.Fn());
    EXPECT_TRUE(none.lines.empty());
}

TEST(Transcript, DisplayTexts) {
    // 1000 of 2000 bytes is 50.0%, worked out before five is added to the total shown. The rate
    // stays 0 because the transfer has not started.
    EXPECT_EQ(qn::TransferRateText(1000, 2000, false, 0), "1000 of 2005, 50.0%, 0.00 kb/s");
    // 3000 of 2000 would be 150% and is capped at 100. 3000 bytes in 1000 ms make 3.00 kb/s.
    EXPECT_EQ(qn::TransferRateText(3000, 2000, true, 1000), "3000 of 2005, 100.0%, 3.00 kb/s");
    // A negative count is raised to 0, and a total of 0 selects the short form without total and
    // percentage.
    EXPECT_EQ(qn::TransferRateText(-5, 0, true, 1000), "0, 0.00 kb/s");
    // Started but with no time elapsed: the rate must be 0 instead of a division by zero.
    EXPECT_EQ(qn::TransferRateText(2048, 0, true, 0), "2048, 0.00 kb/s");

    struct Case { long seconds; const char* text; };
    // 65 seconds split into 1 and 5, with the seconds padded to two digits. -65 splits into -1 and
    // -5, and each part is raised to 0 separately.
    for (Case c : {Case{600, "10 Min 00 Sec"}, Case{65, "1 Min 05 Sec"}, Case{-5, "0 Min 00 Sec"},
                   Case{-65, "0 Min 00 Sec"}, Case{59, "0 Min 59 Sec"}})
        EXPECT_EQ(qn::TimeLeftText(c.seconds), c.text) << c.seconds;

    EXPECT_EQ(qn::SessionCaption(qn::kSmtpInboundSession, "", 4), "SMTP inbound from <pending> (session 4)");
    EXPECT_EQ(qn::SessionCaption(qn::kPopServerSession, "mail.example", 2), "POP session with mail.example (session 2)");
    // This kind has no caption, whatever host is given.
    EXPECT_EQ(qn::SessionCaption(qn::kConfigSession, "host", 1), "");
    // Of the 150 characters only the first 100 may appear.
    EXPECT_EQ(qn::SessionCaption(qn::kSmtpOutboundSession, std::string(150, 'h'), 1),
              "SMTP outbound to " + std::string(100, 'h') + " (session 1)");

    EXPECT_EQ(qn::PriorityFromQueueFile("/q/REMOTEQ/QN10000123.MSG"), std::optional<std::string>("10"));
    // Six characters are the shortest name accepted, and the prefix may be in either case.
    EXPECT_EQ(qn::PriorityFromQueueFile("qn75ab"), std::optional<std::string>("75"));
    EXPECT_EQ(qn::PriorityFromQueueFile("QN50a"), std::nullopt);   // fewer than four after the prefix
    EXPECT_EQ(qn::PriorityFromQueueFile("/q/QX500000.MSG"), std::nullopt);
    EXPECT_EQ(qn::PriorityText(7), "07");
    EXPECT_EQ(qn::PriorityText(150), "99");
    EXPECT_EQ(qn::PriorityText(-3), "00");
    EXPECT_EQ(qn::RealTimeTranscriptPath("/logs/", 17), "/logs/RT17.log");
}

TEST(Transcript, CredentialsNeverShowWhateverTheSpelling) {
    struct Case {
        const char* line;
        bool tagged;
        const char* shown;
    };
    // A word with more text glued to it, as "USERalice", shows no name at all, since nobody can
    // tell where the name ends. A mail address or host that merely contains a logon word leaves
    // its line unchanged, and so does a tag such as "APOP1".
    const Case cases[] = {
        {"USER alice", false, "USER alice"},
        {"USER alice pw", false, "USER alice ******"},
        {"user\talice\tpw", false, "user\talice ******"},
        {"PASS pw", false, "PASS ******"},
        {"PASSpw", false, "PASS ******"},
        {" PASS pw", false, " PASS ******"},
        {"USERalice pw", false, "USER ******"},
        {"APOP alice 0123abcd", false, "APOP alice ******"},
        {"AUTH PLAIN AGFsaWNlAHB3", false, "AUTH PLAIN ******"},
        {"AUTH LOGIN", false, "AUTH LOGIN"},
        {"auth", false, "auth"},
        {"MAIL FROM:<user@x.test>", false, "MAIL FROM:<user@x.test>"},
        {"HELO authhost.test", false, "HELO authhost.test"},
        {"a1 LOGIN alice pw", true, "a1 LOGIN alice ******"},
        {"a1\tLOGIN\talice\tpw", true, "a1\tLOGIN\talice ******"},
        {"a1 LOGIN \"al ice\" \"p w\"", true, "a1 LOGIN \"al ice\" ******"},
        {"a1 LOGIN \"a\\\"b\" pw", true, "a1 LOGIN \"a\\\"b\" ******"},
        {"a1 LOGIN {5}", true, "a1 LOGIN {5}"},
        {"a1 UID LOGIN alice pw", true, "a1 UID LOGIN alice ******"},
        {"LOGIN alice pw", true, "LOGIN alice ******"},
        {"a1 AUTHENTICATE PLAIN AGFsaWNlAHB3", true, "a1 AUTHENTICATE PLAIN ******"},
        {"a1 LOGINalice pw", true, "a1 LOGIN ******"},
        {"a1 SELECT user", true, "a1 SELECT user"},
        {"APOP1 SELECT INBOX", true, "APOP1 SELECT INBOX"},
        {"a LOGIN\talice\tpw", true, "a LOGIN\talice ******"},
        {"a LOGIN alice {99999999999}", true, "a LOGIN alice ******"},
        {" AUTH LOGIN", false, " AUTH LOGIN"},
        {"\tAUTH PLAIN AGFsaWNlAHB3", false, "\tAUTH PLAIN ******"},
        {"a LOGIN\valice\fpw", true, "a LOGIN\valice ******"},
        {"USER alice\x1bpw", false, "USER alice ******"},
        {"USER\x01alice\x7fpw", false, "USER\x01alice ******"},
    };
    for (const Case& c : cases) EXPECT_EQ(qn::CredentialSafeLine(c.line, c.tagged), c.shown) << c.line;

    // Whatever is not a command of the protocol may be an authentication's continuation.
    const auto imapCommand = [](std::string_view w) { return w == "NOOP" || w == "LOGOUT"; };
    // Both lambdas compare with upper-case words only; "quit" and "noop" match because the word is
    // upper-cased before it is passed to them.
    const auto popCommand = [](std::string_view w) { return w == "QUIT" || w == "STAT"; };
    struct Continuation {
        const char* line;
        bool tagged;
        bool hidden;
    };
    // A single word on a tagged line counts as the tag, which leaves no command word, so the line
    // may be a continuation. "QUITTER" shows that the whole word is compared, not its beginning.
    const Continuation continuations[] = {
        {"AGFsaWNlAHB3", true, true},
        {" cHc= ", true, true},
        {"a2 NOOP", true, false},
        {"a2\tnoop", true, false},
        {"", true, false},
        {"my pass word", true, true},
        {"cGFzcyB3b3Jk  ", false, true},
        {"pass word", false, true},
        {"quit", false, false},
        {"  STAT", false, false},
        {"QUITTER now", false, true},
    };
    // The two lambdas have different types, so one branch is converted to std::function explicitly
    // to give the conditional a common type.
    for (const Continuation& c : continuations)
        EXPECT_EQ(qn::MayBeAuthContinuation(c.line, c.tagged, c.tagged ? std::function<bool(std::string_view)>(imapCommand)
                                                                         : popCommand),
                  c.hidden)
            << c.line;

    struct Opening {
        const char* line;
        bool tagged;
        bool opens;
    };
    // LOGIN and USER are logon words too, but they carry their credentials on the same line and
    // open no exchange. In "HELO auth" the word is not in command position.
    const Opening openings[] = {
        {"AUTH LOGIN", false, true},   {" AUTH LOGIN", false, true},   {"\tauth plain x", false, true},
        {"a AUTHENTICATE LOGIN", true, true}, {"a  UID\tAUTHENTICATE x", true, true},
        {"a LOGIN alice pw", true, false}, {"USER alice", false, false}, {"HELO auth", false, false},
    };
    for (const Opening& o : openings) EXPECT_EQ(qn::OpensAuthentication(o.line, o.tagged), o.opens) << o.line;

    // A user name ends where CredentialSafeLine ends it: the rest is never kept nor echoed.
    for (const auto& [args, name] : {std::pair{"alice", "alice"}, {" \talice pw", "alice"}, {"alice\vpw", "alice"},
                                     {"alice\x1b[31mpw", "alice"}, {"", ""}, {"  ", ""}})
        EXPECT_EQ(qn::LogonNameOf(args), name) << args;
}

}  // namespace

// Before a logon an unknown or out-of-place command is logged as its verb
// alone: what follows it, or an IMAP tag, may be a password.
TEST(Transcript, OutOfPlaceCommandsShowOnlyTheirVerb) {
    // A lone word on a tagged line may be the tag, so only stars are shown. Byte 0x9b is no word
    // break and stays part of its tag; its literal is split because the hex escape would otherwise
    // take in the digits 31.
    struct Case {
        const char* line;
        bool tagged;
        const char* shown;
    } cases[] = {
        {"PAS s3cret", false, "PAS"},
        {"  RETRIEVE s3cret", false, "RETR"},
        {"s3cretpassword", false, "s3cr"},
        {"", false, "******"},
        {"s3cretpassword", true, "******"},
        {"a2 SELECT s3cret", true, "SELE"},
        {"x\x9b" "31m SELECT s3cret", true, "SELE"},
        {"VERS s3cret", false, "VERS"},
        {"US\x1b[R s3cret", false, "US"},
    };
    for (const Case& c : cases) EXPECT_EQ(qn::LoggedVerbOnly(c.line, c.tagged), c.shown) << c.line;
}
