// The IMAP command reader alone: argument syntax, literals, refusals, the
// over-long line, sequence sets and LIST patterns.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/imap/imap_parser.h"

namespace qn {
namespace {

// Feeds text in one piece and answers what the session would send, with the
// parsed command when one completed.
struct Outcome {
    // Refusals and literal go-aheads share this list in the order they came, so a test that counts
    // entries also proves that nothing else was sent.
    std::vector<std::string> replies;
    // Copies taken as each command completes; a line that was refused leaves no entry here.
    std::vector<ImapCommand> commands;
    std::vector<std::string> logged;
    // The literal bytes of every APPEND in the run, joined without separators, so a test cannot
    // tell from this where one chunk ended.
    std::string appended;
};

// Plays the session's part around one parser. Pieces go into a single buffer that lives across the
// loop, so a line or literal cut between two pieces is completed by the next one. The default
// state refuses LOGIN and FETCH, so tests of those pass their own, and the default limit of 1000
// makes {1001} the first APPEND size that is too large.
Outcome Feed(const std::vector<std::string>& pieces, ImapSessionState state = ImapSessionState::kAuthenticated,
         std::uint64_t appendLimit = 1000) {
    Outcome run;
    ImapParser parser(appendLimit);
    parser.SetSessionState(state);
    // The callback gets a view, so the text is copied at once rather than kept as a view into the
    // parser's data.
    parser.SetLineLog([&](std::string_view l) { run.logged.emplace_back(l); });
    std::string input, chunk;
    for (const auto& piece : pieces) {
        input += piece;
        for (;;) {
            ImapParseEvent ev = parser.Step(input, chunk);
            // The way out of the inner loop: one piece may hold several commands, and Step is
            // called until it has nothing more to report. What is left of an unfinished line stays
            // in input for the next piece.
            if (ev == ImapParseEvent::kNeedMore) break;
            if (ev == ImapParseEvent::kReply) run.replies.push_back(parser.ReplyText());
            if (ev == ImapParseEvent::kContinue) run.replies.emplace_back(kImapContinueText);
            if (ev == ImapParseEvent::kAppendStart) {
                // Every APPEND is accepted here without looking at a folder, a decision that the
                // real session makes. The acceptance comes before the next Step, which then
                // delivers the literal.
                parser.AcceptAppend();
                run.replies.emplace_back(kImapAppendContinueText);
            }
            if (ev == ImapParseEvent::kAppendData) run.appended += chunk;
            if (ev == ImapParseEvent::kCommand) {
                // The command is copied before Reset, which makes the parser ready for the next
                // line; in the other order the parsed arguments could be gone.
                run.commands.push_back(parser.Command());
                parser.Reset();
            }
        }
    }
    return run;
}

// Checks how a line is split into arg1 and arg2. Quotes and their backslashes are removed from
// strings, but a parenthesised list stays as typed, brackets included. SEARCH has no first
// argument, so its criteria all land in arg2. UID is no command of its own: "UID fetch" gives
// kFetch with uid set. Command words match in either case, and a bare LF ends a line too.
TEST(ImapParser, ArgumentsOfEachSyntax) {
    struct Case {
        std::string line;
        ImapCommandId id;
        std::string arg1, arg2;
        bool uid;
    };
    const Case cases[] = {
        {"a1 LOGIN joe \"pass word\"\r\n", ImapCommandId::kLogin, "joe", "pass word", false},
        {"a2 select INBOX\r\n", ImapCommandId::kSelect, "INBOX", "", false},
        {"a3 LIST \"\" \"*\"\r\n", ImapCommandId::kList, "", "*", false},
        {"a4 FETCH 1:* (FLAGS BODY[HEADER.FIELDS (From To)])\r\n", ImapCommandId::kFetch, "1:*",
         "(FLAGS BODY[HEADER.FIELDS (From To)])", false},
        {"a5 UID fetch 4 FLAGS\n", ImapCommandId::kFetch, "4", "FLAGS", true},
        {"a6 COPY 1,3 \"My \\\"box\\\"\"\r\n", ImapCommandId::kCopy, "1,3", "My \"box\"", false},
        {"a7 STATUS Work (MESSAGES UIDNEXT)\r\n", ImapCommandId::kStatus, "Work", "(MESSAGES UIDNEXT)", false},
        {"a8 SEARCH OR SEEN FLAGGED\r\n", ImapCommandId::kSearch, "", "OR SEEN FLAGGED", false},
    };
    for (const auto& c : cases) {
        // LOGIN is taken before logon, while FETCH, COPY and SEARCH need a selected folder. The
        // selected state also admits SELECT, LIST and STATUS, so two states serve the whole table.
        Outcome r = Feed({c.line}, c.id == ImapCommandId::kLogin ? ImapSessionState::kNotAuthenticated
                                                                 : ImapSessionState::kSelected);
        // Stops the test before commands[0] is read from an empty vector, and prints the first
        // reply so that a refusal explains itself.
        ASSERT_EQ(r.commands.size(), 1u) << c.line << (r.replies.empty() ? "" : r.replies[0]);
        EXPECT_EQ(r.commands[0].id, c.id) << c.line;
        EXPECT_EQ(r.commands[0].arg1, c.arg1) << c.line;
        EXPECT_EQ(r.commands[0].arg2, c.arg2) << c.line;
        EXPECT_EQ(r.commands[0].uid, c.uid) << c.line;
    }
}

// Each line must yield one reply and no command. The reply carries the client's tag, or "*" when
// the line has none. The state is checked before the argument: AUTHENTICATE PLAIN is NO before
// logon but BAD after it. A well-formed literal size out of range is named in the answer, whereas
// {1x} is no size at all and counts as a parse error.
TEST(ImapParser, Refusals) {
    struct Case {
        std::string line;
        ImapSessionState state;
        std::string reply;
    };
    const Case cases[] = {
        {"t1\r\n", ImapSessionState::kAuthenticated, "t1 BAD Parse error\r\n"},
        {"\r\n", ImapSessionState::kAuthenticated, "* BAD Parse error\r\n"},
        {"t2 LOGIN joe\r\n", ImapSessionState::kNotAuthenticated, "t2 BAD LOGIN parse error\r\n"},
        {"t3 LOGIN  joe pw\r\n", ImapSessionState::kNotAuthenticated, "t3 BAD LOGIN parse error\r\n"},
        {"t4 FROB x\r\n", ImapSessionState::kAuthenticated, "t4 BAD Invalid command: FROB\r\n"},
        {"t5 FETCH 1 FLAGS\r\n", ImapSessionState::kAuthenticated, "t5 BAD Bad state for FETCH\r\n"},
        {"t6 UID EXPUNGE\r\n", ImapSessionState::kSelected, "t6 BAD EXPUNGE parse error\r\n"},
        {"t7 AUTHENTICATE PLAIN\r\n", ImapSessionState::kNotAuthenticated, "t7 NO AUTHENTICATE mechanism not supported\r\n"},
        {"t8 AUTHENTICATE PLAIN\r\n", ImapSessionState::kAuthenticated, "t8 BAD Bad state for AUTHENTICATE\r\n"},
        {"t9 SELECT {1024}\r\n", ImapSessionState::kAuthenticated, "t9 BAD SELECT invalid literal length: 1024\r\n"},
        {"t10 APPEND INBOX {0}\r\n", ImapSessionState::kAuthenticated, "t10 BAD APPEND invalid literal length: 0\r\n"},
        {"t11 APPEND INBOX {1001}\r\n", ImapSessionState::kAuthenticated, "t11 BAD APPEND invalid literal length: 1001\r\n"},
        {"t12 SELECT \"INBOX\r\n", ImapSessionState::kAuthenticated, "t12 BAD SELECT parse error\r\n"},
        {"t13 SELECT {1x}\r\n", ImapSessionState::kAuthenticated, "t13 BAD SELECT parse error\r\n"},
    };
    for (const auto& c : cases) {
        Outcome r = Feed({c.line}, c.state);
        EXPECT_TRUE(r.commands.empty()) << c.line;
        ASSERT_EQ(r.replies.size(), 1u) << c.line;
        EXPECT_EQ(r.replies[0], c.reply) << c.line;
    }
}

// The first literal takes the 4 bytes "user"; the rest of that line announces the second, which
// takes the 8 bytes of "password". The command is complete only with the CR LF after it, sent here
// as a piece of its own.
TEST(ImapParser, LoginWithTwoLiteralsRunsAfterTheLastLine) {
    Outcome r = Feed({"a LOGIN {4}\r\n", "user {8}\r\n", "password", "\r\n"}, ImapSessionState::kNotAuthenticated);
    ASSERT_EQ(r.commands.size(), 1u);
    EXPECT_EQ(r.commands[0].arg1, "user");
    EXPECT_EQ(r.commands[0].arg2, "password");
    // Comparing the whole list shows that each literal got one go-ahead and that nothing else was
    // answered.
    EXPECT_EQ(r.replies, std::vector<std::string>(2, std::string(kImapContinueText)));
    // The transcript never shows the password.
    for (const auto& l : r.logged) EXPECT_EQ(l.find("password"), std::string::npos) << l;
}

TEST(ImapParser, PasswordMaskedInTheTranscript) {
    Outcome r = Feed({"a LOGIN joe \"top secret\"\r\n"}, ImapSessionState::kNotAuthenticated);
    // The count is asserted first because the next check reads logged[0]. The password's ten
    // characters and its quotes become six asterisks, so the mask does not show their number.
    ASSERT_EQ(r.logged.size(), 1u);
    EXPECT_EQ(r.logged[0], "a LOGIN joe ******");
}

// Has its own loop instead of Feed because refusals and completed commands must be compared in one
// ordered list. Each case ends in a state where a stray credential could be mistaken for a tag or
// a command word, and then be echoed in a reply or written to the log.
TEST(ImapParser, NoSpellingEchoesOrLogsAPassword) {
    struct Case {
        std::vector<std::string> pieces;
        std::vector<std::string> replies;   // in order; the last command's too
    };
    // The sizes are exact: {13+} covers "a9 secretpw" with its CR LF, 11 + 2 bytes. If the parser
    // did not drop them, "a9" would be read as the tag of a new command.
    const Case cases[] = {
        // Tabs are no separators: the whole line would be the tag.
        {{"a1\tLOGIN\talice\tsecretpw\r\n"}, {"* BAD Parse error\r\n"}},
        // A non-synchronizing literal is not offered: its bytes are dropped with the command, in any piece.
        {{"a2 LOGIN {5+}\r\nalice {8+}\r\nsecretpw\r\na3 NOOP\r\n"},
         {"a2 BAD Non-synchronizing literals are not supported\r\n", "a3 OK"}},
        {{"a2 LOGIN alice {8+}\r\nsec", "ret", "pw\r", "\na3 NOOP\r\n"},
         {"a2 BAD Non-synchronizing literals are not supported\r\n", "a3 OK"}},
        {{"a2 APPEND INBOX {13+}\r\na9 secretpw\r\n\r\na3 NOOP\r\n"},
         {"a2 BAD Non-synchronizing literals are not supported\r\n", "a3 OK"}},
        // Every one-word line after AUTHENTICATE is a credential, until a command comes again.
        {{"a4 AUTHENTICATE LOGIN\r\nYWxpY2U=\r\nsecretpw\r\nc2VjcmV0cHc=\r\na5 NOOP\r\n"},
         {"a4 NO AUTHENTICATE mechanism not supported\r\n", "* BAD Parse error\r\n", "* BAD Parse error\r\n",
          "* BAD Parse error\r\n", "a5 OK"}},
        // ... and so is a line with a blank in it, however the command word is spaced.
        {{"a4 AUTHENTICATE LOGIN\r\nYWxpY2U=\r\nmy secretpw\r\na5 NOOP\r\n"},
         {"a4 NO AUTHENTICATE mechanism not supported\r\n", "* BAD Parse error\r\n", "* BAD Invalid command\r\n",
          "a5 OK"}},
        {{"a4  authenticate\tLOGIN\r\nYWxpY2U=\r\nmy secretpw\r\na5 NOOP\r\n"},
         {"a4 BAD Parse error\r\n", "* BAD Parse error\r\n", "* BAD Invalid command\r\n", "a5 OK"}},
        // A command word run on with tabs is echoed only up to them.
        {{"a6 LOGIN\talice\tsecretpw\r\n"}, {"a6 BAD Invalid command: LOGIN\r\n"}},
        {{"a6 UID LOGIN\talice\tsecretpw\r\n"}, {"a6 BAD Bad state for UID\r\n"}},
        // A logon literal that is refused may be sent all the same: it is no command.
        {{"a7 LOGIN alice {99999999999}\r\nsecretpw\r\na8 NOOP\r\n"},
         {"a7 BAD LOGIN invalid literal length: 99999999999\r\n", "* BAD Parse error\r\n", "a8 OK"}},
        {{"a7 LOGIN alice {99999999999999999999999}\r\nsecretpw\r\na8 NOOP\r\n"},
         {"a7 BAD LOGIN parse error\r\n", "* BAD Parse error\r\n", "a8 OK"}},
        {{"a7 LOGIN {5}\r\n", "alice {1025}\r\nmy secretpw\r\na8 NOOP\r\n"},
         {"a7 BAD LOGIN invalid literal length: 1025\r\n", "* BAD Invalid command\r\n",
          "a8 OK"}},
    };
    for (const Case& c : cases) {
        ImapParser parser(1000);
        parser.SetSessionState(ImapSessionState::kNotAuthenticated);
        std::vector<std::string> logged, replies;
        parser.SetLineLog([&](std::string_view l) { logged.emplace_back(l); });
        std::string input, chunk;
        for (const auto& piece : c.pieces) {
            input += piece;
            // Go-aheads for literals are not recorded: the case that starts with LOGIN {5} gets
            // one, yet its expected list holds the refusals and the final OK alone.
            for (ImapParseEvent ev; (ev = parser.Step(input, chunk)) != ImapParseEvent::kNeedMore;) {
                if (ev == ImapParseEvent::kReply) replies.push_back(parser.ReplyText());
                if (ev == ImapParseEvent::kCommand) {
                    // Stands in for the session's answer, which the parser does not make, and
                    // marks where the command ran among the refusals.
                    replies.push_back(parser.Command().tag + " OK");
                    parser.Reset();
                }
            }
        }
        EXPECT_EQ(replies, c.replies) << c.pieces[0];
        // Without this, a parser that logged nothing would pass the search below unnoticed.
        EXPECT_FALSE(logged.empty()) << c.pieces[0];
        for (const auto& l : logged) {
            EXPECT_EQ(l.find("secretpw"), std::string::npos) << l;
            EXPECT_EQ(l.find("c2VjcmV0cHc="), std::string::npos) << l;
        }
    }
}

// Both literals end their command: after the 5 or 4 announced bytes, the CR LF finishes the line.
// The second command also shows that nothing of the first remains in the parser after Reset.
TEST(ImapParser, SelectLiteralAndCopyLiteral) {
    Outcome r = Feed({"s SELECT {5}\r\nINBOX\r\n", "c COPY 2 {4}\r\n", "Work\r\n"}, ImapSessionState::kSelected);
    ASSERT_EQ(r.commands.size(), 2u);
    EXPECT_EQ(r.commands[0].arg1, "INBOX");
    EXPECT_EQ(r.commands[1].arg2, "Work");
}

// The 12 bytes come as two pieces of 6. The third piece begins with the CR LF that ends the APPEND
// line and goes on with another command; neither may be counted as message data.
TEST(ImapParser, AppendLiteralGoesOutInChunksAndTheLineEnds) {
    Outcome r = Feed({"p APPEND INBOX (\\Seen) {12}\r\n", "hello ", "world!", "\r\nq NOOP\r\n"});
    ASSERT_EQ(r.commands.size(), 2u);
    EXPECT_EQ(r.commands[0].id, ImapCommandId::kAppend);
    EXPECT_EQ(r.commands[0].appendSize, 12u);
    EXPECT_EQ(r.appended, "hello world!");
    EXPECT_EQ(r.commands[1].id, ImapCommandId::kNoop);
}

TEST(ImapParser, OverLongLineIsRefusedAndTheNextCommandRuns) {
    // Already over the limit with no line end in sight, so the refusal cannot wait for one. The
    // tag is taken from the start of the line, and the 5000 bytes that follow are discarded up to
    // the CR LF without a second reply.
    std::string big = "x1 LOGIN " + std::string(kImapLineMax + 10, 'a');
    Outcome r = Feed({big, std::string(5000, 'b'), "\r\nx2 NOOP\r\n"}, ImapSessionState::kNotAuthenticated);
    ASSERT_EQ(r.replies.size(), 1u);
    EXPECT_EQ(r.replies[0], "x1 BAD Command line too long\r\n");
    ASSERT_EQ(r.commands.size(), 1u);
    EXPECT_EQ(r.commands[0].tag, "x2");
}

// "tag UID FETCH 1,1,...,1 (FLAGS)\r\n" of exactly total bytes, CR LF included.
std::string UidFetchLineOf(const std::string& tag, std::size_t total) {
    // Items are added two bytes at a time, and an odd byte left over is filled by a digit. For
    // "a1" and 8001 the fixed text is 24 bytes; 3988 items bring it to 8000 and the '0' makes
    // 8001. A total below the fixed text gives a line longer than asked.
    std::string line = tag + " UID FETCH 1";
    const std::string tail = " (FLAGS)\r\n";
    while (line.size() + tail.size() + 2 <= total) line += ",1";
    if (line.size() + tail.size() < total) line += '0';   // the last item becomes 10
    return line + tail;
}

// The text in pieces of one read each, as the session window hands it on.
std::vector<std::string> InReads(const std::string& text) {
    std::vector<std::string> pieces;
    // The cuts ignore line ends, so a CR and its LF, or the end of one command and the start of
    // the next, may fall in any piece. The last piece is shorter when the text does not divide
    // evenly, and empty text gives no pieces.
    for (std::size_t at = 0; at < text.size(); at += 4096) pieces.push_back(text.substr(at, 4096));
    return pieces;
}

// The limit counts the line without its CR LF: kImapLineMax + 2 bytes in all are taken, and one
// more is refused. Whatever the length, the NOOP behind the line must still run.
TEST(ImapParser, LongLinesAreTakenAndLongerOnesGetATaggedBad) {
    struct Case {
        std::string text;   // the line (or lines) before "z NOOP"
        std::string reply;  // empty: the command is taken
    };
    const std::string tooLong = "BAD Command line too long\r\n";
    const Case cases[] = {
        {UidFetchLineOf("a1", 8001), ""},
        {UidFetchLineOf("a2", 8190), ""},
        {UidFetchLineOf("a3", 8192), ""},
        {UidFetchLineOf("a4", kImapLineMax + 2), ""},
        {UidFetchLineOf("b1", kImapLineMax + 3), "b1 " + tooLong},
        {UidFetchLineOf("b2", 3 * kImapLineMax), "b2 " + tooLong},
        // No tag to answer with: the refusal is untagged.
        {"(x " + std::string(kImapLineMax, 'x') + "\r\n", "* " + tooLong},
        {std::string(kImapLineMax + 1, 'x') + "\r\n", "* " + tooLong},
        // The line after a literal belongs to the command that announced it.
        {"b3 COPY 1 {4}\r\nWork" + std::string(kImapLineMax + 1, 'x') + "\r\n", "b3 " + tooLong},
    };
    for (const auto& c : cases) {
        Outcome r = Feed(InReads(c.text + "z NOOP\r\n"), ImapSessionState::kSelected);
        const std::string what = c.text.substr(0, 20) + "... of " + std::to_string(c.text.size());
        // Guards the call to back() on the next line, which an empty vector does not allow.
        ASSERT_FALSE(r.commands.empty()) << what;
        EXPECT_EQ(r.commands.back().tag, "z") << what;   // the connection goes on
        std::vector<std::string> refusals;
        // The COPY case is sent a go-ahead for its {4} before the rest of its line proves too
        // long; that reply is no refusal and is left out.
        for (const auto& reply : r.replies)
            if (reply != kImapContinueText) refusals.push_back(reply);
        if (c.reply.empty()) {
            ASSERT_EQ(r.commands.size(), 2u) << what;
            EXPECT_EQ(r.commands[0].id, ImapCommandId::kFetch) << what;
            // refusals[0] is safe to name here because gtest evaluates the streamed text only when
            // the check fails, that is, when there is an element.
            EXPECT_TRUE(refusals.empty()) << what << ": " << refusals[0];
        } else {
            EXPECT_EQ(r.commands.size(), 1u) << what;
            EXPECT_EQ(refusals, std::vector<std::string>{c.reply}) << what;
        }
    }
}

// '*' stands for highest, and the ends of a range may come in either order: "*:4" with highest 6
// is 4 to 6. Malformed sets such as "x" or "1:" contain nothing rather than raising an error.
TEST(ImapSequenceSet, Membership) {
    struct Case {
        const char* set;
        std::uint32_t n, highest;
        bool in;
    };
    const Case cases[] = {
        {"1", 1, 5, true},     {"1", 2, 5, false},   {"2:4", 3, 5, true},  {"2:4", 5, 5, false},
        {"5:2", 3, 9, true},   {"5:2", 6, 9, false}, {"*", 9, 9, true},    {"*", 3, 9, false},
        {"2:*", 9, 9, true},   {"2:*", 1, 9, false}, {"*:4", 6, 6, true},  {"1,3,7:8", 7, 9, true},
        {"1,3,7:8", 5, 9, false}, {"x", 1, 5, false}, {"1:", 1, 5, false}, {"0", 0, 5, false},
        {"1:*", 0, 0, false},  // a damaged record's number 0 in an empty folder
        // Items out of order, overlapping or touching: the ranges are sorted and joined.
        {"7:8,1,3", 3, 9, true}, {"7:8,1,3", 2, 9, false}, {"7:8,1,3", 9, 9, false},
        {"9:6,2:4", 5, 9, false}, {"9:6,2:4", 6, 9, true}, {"4,3,5", 4, 9, true},
        {"*,1:2", 9, 9, true},  {"*,1:2", 5, 9, false}, {"6:8,1:7", 8, 9, true},
        {"4294967295", 4294967295u, 5, true}, {"4294967295,1", 4294967294u, 5, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsInSequenceSet(c.set, c.n, c.highest), c.in) << c.set << " " << c.n;
        // SequenceRanges is compared for well-formed sets alone; for the others the answer false
        // above is the whole check.
        if (!IsValidSequenceSet(c.set)) continue;
        // The ranges a walk through the whole folder uses say the same.
        const auto ranges = SequenceRanges(c.set, c.highest);
        // A plain inclusive test on both ends, used as the yardstick for InSequenceRanges, which
        // must agree with it for the same list.
        auto holds = [&](const auto& r) { return c.n >= r.first && c.n <= r.second; };
        EXPECT_EQ(std::any_of(ranges.begin(), ranges.end(), holds), c.in) << c.set << " " << c.n;
        EXPECT_EQ(InSequenceRanges(ranges, c.n), c.in) << c.set << " " << c.n;
    }
    EXPECT_TRUE(IsValidSequenceSet("1:*,4"));
    EXPECT_FALSE(IsValidSequenceSet("1,,2"));
    EXPECT_FALSE(IsValidSequenceSet("0"));
}

// Pins the exact form of the list, where the test above would accept any ranges with the same
// members. "5:7,1,6:9,2" sorts to 1, 2, 5:7, 6:9; 1 and 2 touch and join, 5:7 and 6:9 overlap and
// join, and the gap at 3 and 4 keeps the two results apart.
TEST(ImapSequenceSet, RangesAreSortedAndApart) {
    using Ranges = ImapSequenceRanges;
    struct Case {
        const char* set;
        std::uint32_t highest;
        Ranges ranges;
    };
    const Case cases[] = {
        {"5:7,1,6:9,2", 20, {{1, 2}, {5, 9}}},
        {"3,2,1", 20, {{1, 3}}},
        {"10:*,4", 12, {{4, 4}, {10, 12}}},
        {"*:10,4", 3, {{3, 10}}},                     // '*' below the other end: the range runs up from it
        {"4294967295,1:4294967294", 9, {{1, 4294967295u}}},   // joining at the top does not wrap
        {"*", 0, {}},                                  // an empty folder: number 0 is in no range
    };
    for (const auto& c : cases) EXPECT_EQ(SequenceRanges(c.set, c.highest), c.ranges) << c.set;
}

TEST(ImapListPattern, Wildcards) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    const Case cases[] = {
        {"*", "Work/2024", true},   {"%", "Work/2024", false},  {"%", "INBOX", true},
        {"Work/%", "Work/2024", true}, {"work/*", "Work/2024/Q1", true}, {"*/%", "a/b/c", true},
        {"%/x", "a/b/x", false},    {"INBOX", "inbox", true},   {"", "INBOX", false},
    };
    for (const auto& c : cases) EXPECT_EQ(MatchListPattern(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

}  // namespace
}  // namespace qn
