// The text half of remote configuration: command lines, the end of an
// upload, the package's writer and reader, the names an upload may replace
// and the allowed-address patterns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/config/config_package.h"
#include "server/config/config_protocol.h"
#include "server/config/config_settings.h"

namespace qn {
namespace {

// The verb is found without regard to case, but only as a whole word: "GET" stays unknown although
// GETF exists. Text from a CR on is dropped before parsing. For the value, "a b c" loses "a " and
// then " c", which leaves "b"; "one two" loses "one " and has no blank left to cut at, so "two"
// stands; "admin" has no blank and stands whole.
TEST(ConfigLine, CommandArgumentAndValue) {
    struct Case {
        const char* line;
        ConfigVerb verb;
        const char* argument;
        const char* value;
    };
    const Case cases[] = {
        {"VERS 3.0.1", ConfigVerb::kVers, "3.0.1", "3.0.1"},
        {"vers 3.0.1", ConfigVerb::kVers, "3.0.1", "3.0.1"},
        {"USER admin", ConfigVerb::kUser, "admin", "admin"},
        // The value is the argument's middle: through its first blank and
        // from its last blank are dropped.
        {"USER a b c", ConfigVerb::kUser, "a b c", "b"},
        {"PASS one two", ConfigVerb::kPass, "one two", "two"},
        {"SIZE 1234", ConfigVerb::kSize, "1234", "1234"},
        {"QUIT", ConfigVerb::kQuit, "", ""},
        {"GETF", ConfigVerb::kGetf, "", ""},
        {"setf", ConfigVerb::kSetf, "", ""},
        {"GET", ConfigVerb::kUnknown, "", ""},
        {"NOOP x", ConfigVerb::kUnknown, "x", "x"},
        {"USE- whatever", ConfigVerb::kContinuation, "whatever", "whatever"},
        {"USER admin\rtrailing", ConfigVerb::kUser, "admin", "admin"},
    };
    for (const Case& c : cases) {
        // Every row fails at the same source lines, so the trace has to name the row.
        SCOPED_TRACE(c.line);
        ConfigCommand cmd = ParseConfigLine(c.line);
        EXPECT_EQ(cmd.verb, c.verb);
        EXPECT_EQ(cmd.argument, c.argument);
        EXPECT_EQ(cmd.value, c.value);
    }
}

TEST(ConfigLine, LongLinesAreCutAndPasswordsNeverLogged) {
    // The line is 405 characters long. It shows the cut only while kConfigLineMax is below that,
    // so lengthen it if the limit is raised.
    const std::string longLine = "USER " + std::string(400, 'x');
    EXPECT_EQ(ParseConfigLine(longLine).text.size(), kConfigLineMax);
    // The mask is six stars whatever was typed: "hunter2" has seven characters, so the log does
    // not give the length away either. The lower-case command below must be masked too, and is
    // logged in capitals.
    EXPECT_EQ(ConfigLogLine(ParseConfigLine("PASS hunter2")), "PASS ******");
    EXPECT_EQ(ConfigLogLine(ParseConfigLine("pass hunter2")), "PASS ******");
    EXPECT_EQ(ConfigLogLine(ParseConfigLine("USER admin")), "USER admin");
}

TEST(ConfigLine, TakesOnlyCompleteLines) {
    std::string pending = "VERS 3.0.1\r\nUSER ad";
    std::string line;
    ASSERT_TRUE(TakeConfigLine(pending, line));
    EXPECT_EQ(line, "VERS 3.0.1");
    // A false return must leave the half line in pending, since the next read is appended to it.
    // Losing "USER ad" here would turn the command into "min".
    EXPECT_FALSE(TakeConfigLine(pending, line));
    EXPECT_EQ(pending, "USER ad");
    // This read completes the held line with a bare LF and brings a second one ended by CR LF.
    // Both line ends count, and each call takes just one line from the front.
    pending += "min\nQUIT\r\n";
    ASSERT_TRUE(TakeConfigLine(pending, line));
    EXPECT_EQ(line, "USER admin");
    ASSERT_TRUE(TakeConfigLine(pending, line));
    EXPECT_EQ(line, "QUIT");
    EXPECT_TRUE(pending.empty());
}

TEST(ConfigText, FormatsWithArguments) {
    EXPECT_EQ(ConfigText(kCfgGreeting, "d.test"), "+OK d.test QNCONFIG interface ready");
    EXPECT_EQ(ConfigText(kCfgSizeMismatch, 10LL, 12LL), "-ERR expected 10 bytes, received 12 bytes");
    // A name of 400 characters makes the reply longer than the limit; the reply is cut to
    // kConfigReplyMax, not refused.
    EXPECT_EQ(ConfigText(kCfgUserOk, std::string(400, 'n')).size(), kConfigReplyMax);
}

// Feeds the stream in pieces cut at every position: the data and the rest
// must not depend on how the bytes arrive.
struct Fed {
    // What the reader passed on as upload data, without the end mark.
    std::string data;
    bool ended = false;
    // The bytes behind the end mark, which belong to the client's next command. It stays empty
    // while no end was seen.
    std::string rest;
};
// Plays two network reads into one reader. A cut of 0 or of the stream's full size makes one of
// the reads empty; a larger cut would make substr throw.
Fed FeedSplit(const std::string& stream, std::size_t cut, bool bareLf) {
    UploadReader reader(bareLf);
    Fed f;
    for (std::string_view piece : {std::string_view(stream).substr(0, cut), std::string_view(stream).substr(cut)}) {
        if (f.ended) {
            f.rest.append(piece);   // a later read: the client's next command
            continue;
        }
        // Feed appends to the data and returns how much of this piece it used. When the end mark
        // lies inside the piece, the count stops behind the mark, and the rest is taken from
        // there.
        std::size_t used = reader.Feed(piece, f.data);
        if (reader.Ended()) {
            f.ended = true;
            f.rest = std::string(piece.substr(used));
        }
    }
    // The reader's own count covers only the data handed out: "line\r\n.\r\nQUIT\r\n" counts 4.
    EXPECT_EQ(reader.Count(), f.data.size());
    return f;
}

TEST(UploadEnd, FoundWhereverThePiecesAreCut) {
    struct Case {
        std::string stream;
        bool bareLf;
        bool ended;
        std::string data;
        std::string rest;
    };
    // The line end before the lone dot belongs to the end mark, so "line\r\n.\r\n" gives "line",
    // and an upload that ends in CR LF needs a further one before the dot. At the very start a dot
    // line needs nothing before it. With bareLf the mark is LF, dot, LF, which leaves the CR of
    // "a\r\n.\n" in the data. In "no end yet\r\n." the last three bytes are held back, as they may
    // still become the mark.
    const Case cases[] = {
        {"+FILE a 3\r\nabc\r\n+CUT HERE\r\n\r\n.\r\n", false, true, "+FILE a 3\r\nabc\r\n+CUT HERE\r\n", ""},
        {"line\r\n.\r\nQUIT\r\n", false, true, "line", "QUIT\r\n"},
        {".\r\n", false, true, "", ""},
        {"\r\n.\r\n", false, true, "", ""},
        {"a\r\n..\r\nb\r\n.\r\n", false, true, "a\r\n..\r\nb", ""},
        {"a\n.\nb", false, false, "a\n.\nb", ""},
        {"a\n.\nb", true, true, "a", "b"},
        {".\n", true, true, "", ""},
        {"a\r\n.\n", true, true, "a\r", ""},
        {"no end yet\r\n.", false, false, "no end yet", ""},
        {"x.\r\ny", false, false, "x.\r\ny", ""},
    };
    for (const Case& c : cases) {
        // The upper bound is inclusive so that the whole stream in one read is tried as well:
        // ".\r\n" is fed four times, with cuts 0 to 3.
        for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
            // PrintToString writes CR and LF as escapes, which keeps the message on one line and
            // shows the very bytes.
            SCOPED_TRACE(testing::Message() << "stream " << testing::PrintToString(c.stream) << " cut " << cut);
            Fed f = FeedSplit(c.stream, cut, c.bareLf);
            EXPECT_EQ(f.ended, c.ended);
            EXPECT_EQ(f.data, c.data);
            if (c.ended) {
                EXPECT_EQ(f.rest, c.rest);
            }
        }
    }
}

TEST(PackageWriter, LinesInPiecesWithCrLf) {
    struct Case {
        std::string text;
        std::string out;
    };
    // Two and a half pieces: the writer has to cut it into 1,000, 1,000 and 500 characters, each
    // ended by CR LF.
    const std::string longLine(2500, 'q');
    // A lone dot is doubled because it would otherwise read as the end of the transfer. The test
    // for it comes after the cutting: 1,000 letters and a dot make a second piece that is just the
    // dot, and that piece is doubled as well.
    const Case cases[] = {
        {"", ""},
        {"a\r\nb\r\n", "a\r\nb\r\n"},
        {"a\nb", "a\r\nb\r\n"},
        {"\r\n\r\n", "\r\n\r\n"},
        {".\r\n", "..\r\n"},                 // the lone dot is the one line stuffed
        {"..\r\n.x\r\n", "..\r\n.x\r\n"},
        {std::string(1000, 'q') + ".", std::string(1000, 'q') + "\r\n..\r\n"},   // a piece too
        {longLine + "\n", std::string(1000, 'q') + "\r\n" + std::string(1000, 'q') + "\r\n" + std::string(500, 'q') + "\r\n"},
    };
    for (const Case& c : cases) {
        std::string out;
        AppendPackageLines(c.text, out);
        EXPECT_EQ(out, c.out);
    }
    std::string file;
    AppendPackageFile("alias.dat", "x=y\r\n", file);
    // The number is the size of the text as given, here 5 for "x=y" and CR LF. It counts neither
    // the cuts nor the doubled dots, which is what makes it useful for restoring.
    EXPECT_EQ(file, "+FILE alias.dat 5\r\nx=y\r\n+CUT HERE\r\n");
}

// A file written into a download and read back from its pieces and size.
TEST(PackageRestore, TheSizeGivesTheFileBackByteForByte) {
    // Exactly one piece long, so the writer leaves it whole; by its length alone it looks like the
    // first part of a cut line.
    const std::string q1000(1000, 'q');
    const std::string q3000(3000, 'q');
    const std::string texts[] = {
        "",
        "a\r\nb\r\n",
        "a\nb\n",                       // LF only
        "a\r\nb\r\nc",                    // no line end at the end
        "a\nb",
        "\r\n\r\n",
        "x\r\n" + q3000 + "\r\ny\r\n",   // a long line cut into three pieces
        q3000,
        "x\n" + q3000 + "\n",
        "..\r\nx\r\n",                    // a line that looks stuffed
        q1000 + "\r\n" + q1000 + "\r\n",   // lines as long as a piece
        "a\r\n.\r\nb\r\n",              // a lone dot is restored
        q1000 + ".\r\n",                // its last piece a lone dot
    };
    for (const std::string& text : texts) {
        std::string package;
        AppendPackageFile("f.dat", text, package);
        ConfigPackageReader download(package);
        std::optional<PackageItem> item = download.Next();
        // An assertion, not an expectation, because the following lines read through both
        // optionals.
        ASSERT_TRUE(item && item->size);
        EXPECT_EQ(*item->size, text.size());
        // A download's pieces are at most kPackageLinePiece long; "+JOINED" lines name the cuts.
        std::vector<PackageJoinRange> joins;
        std::size_t at = 0;
        // Steps over the "+JOINED" lines in front of the block and collects their ranges.
        // Afterwards `at` stands on the "+FILE" line, which the next loop skips first.
        for (; package.compare(at, 7, "+JOINED") == 0; at = package.find("\r\n", at) + 2)
            ASSERT_TRUE(ReadPackageJoins(package.substr(at, package.find("\r\n", at) - at), joins));
        std::vector<std::string> lines;
        for (at = package.find("\r\n", at) + 2; at < package.rfind("+CUT HERE"); at = package.find("\r\n", at) + 2)
            lines.push_back(package.substr(at, package.find("\r\n", at) - at));
        // The lines no longer show their line ends, so the size has to choose them. For "a\nb" the
        // lines hold 2 bytes and the size is 3, which leaves room for one LF and no end after the
        // last line.
        const std::string back = RestorePackageFile(lines, text.size(), kPackageLinePiece, &joins);
        // Compared as a bool so that a failure prints twelve characters of each text and not
        // thousands.
        EXPECT_TRUE(back == text) << "lines " << lines.size() << ": " << text.substr(0, 12) << " came back as "
                                  << back.substr(0, 12) << " (" << back.size() << " bytes)";
    }
    // An upload's lines come whole; without a size or when no reading fits
    // (mixed line ends), every line ends in CR LF.
    ConfigPackageReader upload("+FILE f.dat 9\r\na\r\n..\r\nb\r\n+CUT HERE\r\n");
    // The doubled dot comes back as one. The declared 9 bytes are those of the restored text,
    // three lines of 3 bytes; the lines as sent take 10.
    EXPECT_EQ(upload.Next()->content, "a\r\n.\r\nb\r\n");
    EXPECT_EQ(RestorePackageFile({"a", "b"}, std::nullopt), "a\r\nb\r\n");
    // With one style of line end throughout, three letters make 9 or 7 bytes with CR LF and 6 or 5
    // with LF. None is 8, so the fallback to CR LF applies and the result is a byte longer than
    // the size.
    EXPECT_EQ(RestorePackageFile({"a", "b", "c"}, 8), "a\r\nb\r\nc\r\n");   // was "a\r\nb\nc\r\n"
    EXPECT_EQ(RestorePackageFile({}, 0), "");
}

// Lines as long as a piece (or a multiple) beside longer ones: the pieces
// alone fit more than one file of the same size. The "+JOINED" lines tell;
// without them (an older server) the plan says which line is in doubt.
TEST(PackageRestore, JoinedLinesTellCutsFromWholeLines) {
    const std::string a(1000, 'a'), b(1500, 'b'), c(2000, 'c'), d(999, 'd');
    struct Case {
        std::string text;
        std::string joined;            // the "+JOINED" lines written
        // Lines are counted from 1 here, while the "+JOINED" numbers count pieces from 0.
        std::uint64_t doubtLine;       // without them: 0 when still sure
    };
    const Case cases[] = {
        {a + "\r\n" + b + "\r\n", "+JOINED 1\r\n", 1},
        {a + "\r\nb\r\n" + b + "\r\n", "+JOINED 2\r\n", 1},
        {c + "\r\n" + b + "\r\n", "+JOINED 0 2\r\n", 1},
        {d + "\n" + a + "\n" + c, "+JOINED 2\r\n", 2},
        {b + "\r\n" + a + "\r\n", "+JOINED 0\r\n", 1},   // or 1,000 + 500 + 1,000 without a last line end
        {a + "\r\n" + a + "\r\n", "", 0},
    };
    for (const Case& c : cases) {
        std::string package;
        AppendPackageFile("f.dat", c.text, package);
        EXPECT_EQ(package.substr(0, c.joined.size()), c.joined);
        std::vector<PackageJoinRange> joins;
        std::vector<std::string> lines;
        std::size_t at = 0;
        for (; package.compare(at, 7, "+JOINED") == 0; at = package.find("\r\n", at) + 2)
            ASSERT_TRUE(ReadPackageJoins(package.substr(at, package.find("\r\n", at) - at), joins));
        for (at = package.find("\r\n", at) + 2; at < package.rfind("+CUT HERE"); at = package.find("\r\n", at) + 2)
            lines.push_back(package.substr(at, package.find("\r\n", at) - at));
        EXPECT_TRUE(RestorePackageFile(lines, c.text.size(), kPackageLinePiece, &joins) == c.text);
        // The plan is made from line lengths alone, so a caller can learn whether a restore will
        // be exact without holding the text.
        PackageLineTally tally;
        for (const std::string& line : lines) tally.Add(line.size(), false);
        const PackageRestorePlan with = tally.Plan(c.text.size(), &joins);
        EXPECT_TRUE(with.sure && with.fits);
        const PackageRestorePlan without = tally.Plan(c.text.size());
        EXPECT_EQ(without.sure, c.doubtLine == 0) << c.joined;
        EXPECT_EQ(without.doubtLine, c.doubtLine) << c.joined;
    }
    // Ranges must rise, hold digits and fit the block.
    std::vector<PackageJoinRange> joins;
    EXPECT_TRUE(ReadPackageJoins("+JOINED 3-5 9", joins));
    // The vector carries over from call to call, so a further line must go on above the last
    // range. 9 is already taken by the call before.
    EXPECT_FALSE(ReadPackageJoins("+JOINED 9", joins));
    EXPECT_FALSE(ReadPackageJoins("+JOINED 12-11", joins));
    EXPECT_FALSE(ReadPackageJoins("+JOINED x", joins));
    EXPECT_FALSE(ReadPackageJoins("+JOINEDX 12", joins));
    // The two ranges are 3-5 and 9; the refused lines have added nothing.
    EXPECT_EQ(joins.size(), 2u);
    PackageLineTally tally;
    for (int i = 0; i < 3; ++i) tally.Add(1000, false);
    const std::vector<PackageJoinRange> wrong = {{0, 5}};   // names pieces the block has not
    // 3,002 bytes would fit three pieces joined into one line with CR LF. The range 0 to 5 reaches
    // past piece 2, the last one, so the plan must not call itself sure.
    EXPECT_FALSE(tally.Plan(3002, &wrong).sure);
}

TEST(PackageReader, DirectivesAndFilesInOrder) {
    const std::string longLine(3000, 'z');
    const std::string text =
        "+ACCESS ADMINISTRATOR\r\n"
        "+FILE alias.dat 20\r\n"
        "a@d.test=b@d.test\r\n" + longLine + "\r\n"
        "+cut here\r\n"
        "stray line\r\n"
        "+DELETE GRPS\r\n"
        "+DELETE USER  gone@d.test \r\n"
        "+APPLY\r\n"
        "+ADD USER new@d.test 17\r\n"
        "+CHANGE USER old@d.test|pw| d.test |Old Name|new@d.test\r\n"
        "+TOGGLE_ROUNDFETCHSERVER\r\n"
        "+TOGGLE_NOTHING\r\n"
        "+FILE my list.GRP 4\n"
        "x\n";
    ConfigPackageReader reader(text);
    using K = PackageItem::Kind;
    std::vector<PackageItem> items;
    while (auto item = reader.Next()) items.push_back(*item);
    // "+ACCESS", the line between the blocks and the unknown toggle give no item, and reading goes
    // on behind them.
    ASSERT_EQ(items.size(), 8u);
    EXPECT_EQ(items[0].kind, K::kFile);
    EXPECT_EQ(items[0].name, "alias.dat");
    EXPECT_TRUE(items[0].complete);
    // The declared size of 20 does not limit the reading: the content is 19 + 3,002 bytes and ends
    // at the "+cut here" line, whose case does not matter.
    EXPECT_EQ(items[0].content, "a@d.test=b@d.test\r\n" + longLine + "\r\n");
    EXPECT_EQ(items[1].kind, K::kDeleteGroups);
    EXPECT_EQ(items[2].kind, K::kDeleteUser);
    EXPECT_EQ(items[2].name, "gone@d.test");
    EXPECT_EQ(items[3].kind, K::kApply);
    EXPECT_EQ(items[4].kind, K::kAddUser);
    EXPECT_EQ(items[4].name, "new@d.test");
    EXPECT_EQ(items[5].kind, K::kChangeUser);
    // Fields are split at the bars and trimmed at both ends; the blank inside "Old Name" stays.
    EXPECT_EQ(items[5].fields, (std::vector<std::string>{"old@d.test", "pw", "d.test", "Old Name", "new@d.test"}));
    EXPECT_EQ(items[6].kind, K::kToggle);
    EXPECT_EQ(items[6].toggle, ConfigToggle::kRoundfetch);
    EXPECT_EQ(items[7].kind, K::kFile);
    // Only the last word of the line is the size, so a file name may hold blanks.
    EXPECT_EQ(items[7].name, "my list.GRP");
    // The text ends before a "+CUT HERE". The file is still handed out, and the flag is how a
    // caller tells a broken-off one.
    EXPECT_FALSE(items[7].complete);
    EXPECT_EQ(items[7].content, "x\r\n");
}

TEST(UploadNamesRule, PerLevelAndNeverAPath) {
    UploadNames names;
    names.administrator = {"QUILLON.INI", "SCHEDULE.DAT", "alias.dat"};
    names.supervisor = {"QUILLON.INI", "alias.dat"};
    struct Case {
        const char* name;
        bool administrator;
        bool supervisor;
    };
    // A name passes by being in the level's list, in any case, or by its kind: .SEM, .MBF and .RSP
    // for both levels, .GRP, .CAT and .SUP for administrators only. A slash, backslash, colon, tab
    // or ".." refuses the name first, so "../x.GRP" fails although x.GRP would pass.
    const Case cases[] = {
        {"PROCNOW.SEM", true, true},  {"procbad.sem", true, true},   {"ALIAS.DAT", true, true},
        {"SCHEDULE.DAT", true, false}, {"lists.grp", true, false},    {"x.CAT", true, false},
        {"y.sup", true, false},        {"note.MBF", true, true},      {"refuse.rsp", true, true},
        {"../alias.dat", false, false}, {"../x.GRP", false, false},   {"sub/x.GRP", false, false},
        {"..\\x.GRP", false, false},   {"c:x.GRP", false, false},     {"..", false, false},
        {"", false, false},            {"other.dat", false, false},   {"bad\tname.GRP", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReceiveFileAllowed(c.name, kAccessAdministrator, names), c.administrator);
        EXPECT_EQ(ReceiveFileAllowed(c.name, kAccessSupervisor, names), c.supervisor);
        // Without a level even the names open to both others are refused.
        EXPECT_FALSE(ReceiveFileAllowed(c.name, kAccessNone, names));
    }
}

TEST(ConfigAddress, PatternsMatchAsText) {
    struct Case {
        const char* pattern;
        const char* address;
        bool match;
    };
    const Case cases[] = {
        {"192.168.*.*", "192.168.7.20", true},
        {"192.168.*.*", "10.0.0.1", false},
        {"*", "10.0.0.1", true},
        {"*.*.*.*", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.01", "127.0.0.1", false},   // a leading zero is another text
        {"192.168", "192.168.168.168", true}, // missing parts repeat the last one
        {"192.168", "192.168.1.168", false},
        {"10.*", "10.1.2.3", true},
        {"", "10.1.2.3", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.address);
        EXPECT_EQ(ConfigPatternMatches(c.pattern, c.address), c.match);
    }
}

}  // namespace
}  // namespace qn
