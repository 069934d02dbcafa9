// QNStats' file work without windows: options and remapping, the command
// line, header reading, copying, moving and deleting queue files under the
// server's lock convention, enciphered messages, the log parser, the user
// figures and the configuration report.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "admintools/qnstats_core/config_report.h"
#include "admintools/qnstats_core/log_parser.h"
#include "admintools/qnstats_core/qnstats_app.h"
#include "admintools/qnstats_core/queue_store.h"
#include "admintools/qnstats_core/user_report.h"
#include "foundation/codecs.h"
#include "foundation/queue_names.h"
#include "platform/files.h"
#include "platform/ini.h"

namespace {

using namespace qn::stats;

// Gives each test a directory of its own, whose path ends with '/' so that names can simply be
// appended. The helpers take names relative to it.
class StatsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qn_stats_XXXXXX").string();
        // mkdtemp replaces the X characters in the string itself, so tmpl is the real path
        // afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl + "/";
        // The queue name counters and the INI cache live in the process, not in the directory, so
        // they are reset for each test. Otherwise one test could depend on which others ran before
        // it.
        qn::ForgetQueueNameCounters();
        plat::IniClearCache();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void Write(const std::string& name, const std::string& text) const {
        // Creates the folders on the way, so "F/Sub/x.msg" needs no preparation. A test that
        // writes nothing into a destination has to create that folder itself.
        std::filesystem::create_directories(std::filesystem::path(dir_ + name).parent_path());
        std::ofstream(dir_ + name, std::ios::binary | std::ios::trunc) << text;
    }
    // A missing file reads as "<missing>", so a comparison fails with a clear text instead of an
    // exception.
    std::string Read(const std::string& name) const { return plat::ReadFile(dir_ + name).value_or("<missing>"); }
    bool Exists(const std::string& name) const { return std::filesystem::exists(dir_ + name); }
    StatsPaths Paths() const { return PathsFor(dir_, dir_ + "QNSTATS.INI"); }
    std::string dir_;
};

TEST_F(StatsFiles, RemapTakesTheFirstMatchingPrefixInAnyCase) {
    Write("QNSTATS.INI", "[Remap]\r\n/srv/Quillon/=/mnt/q/\r\n/srv/=/data/\r\n");
    const std::string o = dir_ + "QNSTATS.INI";
    // Both rules fit this path, and the one written first decides. The second would give
    // "/data/quillon/queues/remote/". What follows the prefix is kept as it is.
    EXPECT_EQ(ApplyRemap(o, "/SRV/quillon/queues/remote/"), "/mnt/q/queues/remote/");
    EXPECT_EQ(ApplyRemap(o, "/srv/logs/"), "/data/logs/");
    // A path that no rule fits comes back unchanged.
    EXPECT_EQ(ApplyRemap(o, "/var/mail/"), "/var/mail/");
}

TEST_F(StatsFiles, OptionsAreWrittenBackAndYesIsAnyCase) {
    Write("QNSTATS.INI", "[QueueOptions]\r\nLockOnEdit=yes\r\n");
    const std::string o = dir_ + "QNSTATS.INI";
    WriteBackOptions(o);
    // The default passed here is No, so the true result can only come from the lower-case "yes" in
    // the file.
    EXPECT_TRUE(OptionYes(o, "QueueOptions", "LockOnEdit", "No"));
    // The file above lacks this key, and "?" is what a missing key would return. Getting "Yes"
    // shows that WriteBackOptions has stored the default.
    EXPECT_EQ(Option(o, "LogOptions", "ShowImap", "?"), "Yes");
    EXPECT_EQ(Option(o, "Special", "OnlyOneInstance", "?"), "No");
}

TEST(StatsCommandLine, ArgumentsAsThePartsSayTheyAre) {
    // Each case lists the arguments and the complete expected result. "9" is accepted as a number
    // although the queue table has eight entries, "0" is taken as a log file name, and of two
    // numbers the last wins.
    struct Case {
        std::vector<std::string> args;
        int queue, mode;
        bool append;
        std::string log, out;
    } cases[] = {
        {{"3"}, 3, 0, false, "", ""},
        {{"9"}, 9, 0, false, "", ""},
        {{"0"}, 0, 0, false, "0", ""},
        {{"/LN", "/var/log/q.log", "/tmp/out.txt", "/A"}, 0, 2, true, "/var/log/q.log", "/tmp/out.txt"},
        {{"-l", "q.log"}, 0, 1, false, "q.log", ""},
        {{"2", "5"}, 5, 0, false, "", ""},
    };
    for (const Case& c : cases) {
        StatsCommandLine l = ParseStatsCommandLine(c.args);
        EXPECT_EQ(l.queue, c.queue) << c.args[0];
        EXPECT_EQ(l.logMode, c.mode) << c.args[0];
        EXPECT_EQ(l.append, c.append) << c.args[0];
        EXPECT_EQ(l.logFile, c.log) << c.args[0];
        EXPECT_EQ(l.outputFile, c.out) << c.args[0];
    }
}

TEST(StatsHeaderText, FieldsInPlainAndAddressMode) {
    // Covers a comma inside a quoted name, a folded Subject, a delivery field without a colon, and
    // a Subject line in the body that must not be found.
    const std::string text =
        "From: \"Ann\" <ann@d.test>\r\nTo: \"Far, Away\" <far@x.test>, two@y.test\r\nSubject:  Hello\r\n"
        " again\r\nX-Quillon-Deliver-To <dt@d.test>\r\n\r\nSubject: body\r\n";
    struct Case {
        const char* name;
        bool address;
        bool found;
        const char* value;
    } cases[] = {
        {"From", true, true, "ann@d.test"},
        {"to", true, true, "far@x.test; two@y.test"},
        {"Subject", false, true, "Hello again"},
        {"X-Quillon-Deliver-To", true, true, "dt@d.test"},
        {"Cc", true, false, ""},
    };
    // One object answers all the cases, which works because ReadHeader starts from the top each
    // time.
    HeaderText h(text);
    for (const Case& c : cases) {
        // v must come back empty for the missing Cc field too, as ReadHeader clears its target
        // before it searches.
        std::string v;
        EXPECT_EQ(h.ReadHeader(c.name, v, c.address), c.found) << c.name;
        EXPECT_EQ(v, c.value) << c.name;
    }
}

TEST(StatsQueue, PriorityFromTheName) {
    EXPECT_EQ(PriorityOfName("qn50000000123.msg"), 50);
    // The last 11 characters of the stem are "07000000001", so the digits 0 and 7 give 7, not 70.
    EXPECT_EQ(PriorityOfName("QN07000000001.MSG"), 7);
    EXPECT_EQ(PriorityOfName("note.txt"), 50);
    // The letters before the digits are not checked, so another prefix does not change the
    // priority.
    EXPECT_EQ(PriorityOfName("xx99000000001.msg"), 99);
}

TEST_F(StatsFiles, MoveTakesTheNextNumberAndTheRouteFileAndLeavesNoLock) {
    Write("REMOTEQ/qn50000000123.msg", "From: a@b\r\n\r\nbody\r\n");
    Write("REMOTEQ/qn50000000123.rte", "[RemoteRcpts]\r\nRcpt0=x@y\r\n");
    // The marker holds the last number used, so the copy must get 42. The source's own number,
    // 123, plays no part.
    Write("LOCALQ/HIWATER.MRK", "[Highest]\r\nCount=41\r\n");
    std::string made;
    ASSERT_EQ(CopyMessage(dir_ + "REMOTEQ/", "qn50000000123.msg", dir_ + "LOCALQ/", "QN", "MSG", true, &made),
              CopyResult::Done);
    // The name is the prefix, two digits of priority and nine of number: 50 and 000000042. It
    // comes out in lower case although "QN" and "MSG" were passed, and made holds the whole path,
    // hence BaseOf.
    EXPECT_EQ(plat::BaseOf(made), "qn50000000042.msg");
    EXPECT_EQ(Read("LOCALQ/qn50000000042.msg"), "From: a@b\r\n\r\nbody\r\n");
    EXPECT_EQ(Read("LOCALQ/qn50000000042.rte"), "[RemoteRcpts]\r\nRcpt0=x@y\r\n");
    EXPECT_NE(Read("LOCALQ/HIWATER.MRK").find("Count=42"), std::string::npos);
    // A move must take the route file along with the message. One left behind would have no
    // message to belong to.
    EXPECT_FALSE(Exists("REMOTEQ/qn50000000123.msg"));
    EXPECT_FALSE(Exists("REMOTEQ/qn50000000123.rte"));
    // Checks the whole directory, since the companion of the new file has a name that the test
    // does not know beforehand.
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "LOCALQ"))
        EXPECT_NE(e.path().extension(), ".lck") << e.path();
    EXPECT_FALSE(Exists("REMOTEQ/qn50000000123.lck"));
}

TEST_F(StatsFiles, CopyKeepsTheSourceAndNamesAsTheDestinationWants) {
    Write("Q/note.txt", "plain");
    // The highest number of nine digits is already used, so the next one wraps to 000000000.
    Write("RAW/HIWATER.MRK", "[Highest]\r\nCount=999999999\r\n");
    std::string made;
    ASSERT_EQ(CopyMessage(dir_ + "Q/", "note.txt", dir_ + "RAW/", "QN", "RAW", false, &made), CopyResult::Done);
    // "note" is too short to carry a priority, so the default 50 is used. The extension is the one
    // the caller asked for, not the source's ".txt".
    EXPECT_EQ(plat::BaseOf(made), "qn50000000000.raw");
    EXPECT_TRUE(Exists("Q/note.txt"));
}

TEST_F(StatsFiles, ALockedMessageOrAHeldQueueIsNeitherMovedNorDeleted) {
    Write("Q/qn50000000001.msg", "x");
    // The lock is in upper case and the message in lower case, so this passes only when companions
    // are looked up in any case.
    Write("Q/QN50000000001.LCK", "Lockcount=1\r\n");
    bool route = false;
    EXPECT_EQ(DeleteMessage(dir_ + "Q/", "qn50000000001.msg", route), DeleteResult::Locked);
    // The folder D does not exist. The result is still Locked, because the lock is checked before
    // anything is done in the destination.
    EXPECT_EQ(CopyMessage(dir_ + "Q/", "qn50000000001.msg", dir_ + "D/", "QN", "MSG", true), CopyResult::Locked);
    EXPECT_TRUE(Exists("Q/qn50000000001.msg"));
    // A lock held by someone else must survive the refused calls.
    EXPECT_TRUE(Exists("Q/QN50000000001.LCK"));
    // A server pass over the whole queue.
    Write("L/qn50000000002.msg", "x");
    Write("L/QLOCK.LCK", "Locked");
    EXPECT_EQ(DeleteMessage(dir_ + "L/", "qn50000000002.msg", route), DeleteResult::Locked);
    EXPECT_TRUE(Exists("L/qn50000000002.msg"));
    // The companion is made before the directory lock is noticed, so this checks that the refused
    // call took it away again.
    EXPECT_FALSE(Exists("L/qn50000000002.lck"));
}

TEST_F(StatsFiles, ListingSkipsLockedMarkerAndWorkFilesAndShowsDirectoriesOnRequest) {
    Write("F/qn50000000001.msg", "From: a@b\r\nTo: c@d\r\nSubject: One\r\n\r\n");
    Write("F/qn50000000002.msg", "x");
    Write("F/qn50000000002.lck", "Locked");
    Write("F/HIWATER.MRK", "[Highest]\r\nCount=2\r\n");
    Write("F/Sub/qn50000000001.msg", "x");
    Write("F/.qn-delivery/.qn-delivery.L.qn50000000009.msg.dlv", "x");   // the server's own work
    Listing top = ListDirectory(dir_ + "F/", dir_ + "F/", true);
    // Two rows remain out of six entries: the second message has a companion, the ".lck" and
    // ".MRK" files are not messages, and ".qn-delivery" is a dot folder.
    ASSERT_EQ(top.rows.size(), 2u);
    EXPECT_EQ(top.rows[0].name, "<Sub>");
    EXPECT_EQ(top.rows[1].name, "qn50000000001.msg");
    // The message has no delivery header, so the To address stands in.
    EXPECT_EQ(top.rows[1].deliverTo, "c@d");
    EXPECT_EQ(top.files, 1);
    // Below the base directory the way up is offered as the first row. In the listing above, dir
    // equals base and ".." is left out.
    Listing sub = ListDirectory(dir_ + "F/Sub/", dir_ + "F/", true);
    ASSERT_EQ(sub.rows.size(), 2u);
    EXPECT_EQ(sub.rows[0].name, "<..>");
}

TEST_F(StatsFiles, EncipheredMessagesReadAndCopyAsPlainText) {
    std::string message = "From: a@b\r\nTo: c@d\r\nSubject: Secret\r\n\r\n";
    // The 500 lines make the message 16429 bytes long, more than the list and the viewer read, and
    // several blocks of 4096 for the copy. A decipherer that lost its state between blocks would
    // spoil the text after the first one.
    for (int i = 0; i < 500; ++i) message += "line " + std::to_string(i) + " of the enciphered body\r\n";
    Write("U/qn50000000001.msg", qn::EncryptMessage(message));
    std::filesystem::create_directories(dir_ + "Q");
    MessageRow row = ReadMessageRow(dir_ + "U/", "qn50000000001.msg");
    EXPECT_EQ(row.subject, "Secret");
    const std::string view = DecipherForView(dir_ + "U/qn50000000001.msg");
    // The view must be the exact beginning of the message: rfind with position 0 matches only at
    // the start.
    EXPECT_EQ(message.rfind(view, 0), 0u);
    EXPECT_LT(view.size(), message.size());
    std::string made;
    ASSERT_EQ(CopyMessage(dir_ + "U/", "qn50000000001.msg", dir_ + "Q/", "QN", "MSG", false, &made), CopyResult::Done);
    // The copy is compared byte for byte, so neither the signature line nor any remains of the
    // Base64 padding may be in it.
    EXPECT_EQ(*plat::ReadFile(made), message);
    // The source stays enciphered, as deciphering happens on the way to the copy only.
    EXPECT_EQ(Read("U/qn50000000001.msg").rfind("Encrypted By Quillon\n", 0), 0u);
}

TEST_F(StatsFiles, FolderNamingFromTheMailboxFormat) {
    Write("FORMATS.DAT", "[MailboxFormat]\r\nann@d.test=TAGGED\r\n");
    // The settings stand in lines starting with ';', with blanks around key and value that have to
    // be trimmed. The "$BODY$" line has no ';' and is passed over.
    Write("TAGGED.MBF", "; msg-prefix = ABCD\r\n; msg-ext = eml\r\n$BODY$\r\n");
    std::string prefix, ext;
    FolderNaming(Paths(), "ann@d.test", prefix, ext);
    // Four characters are given and three are kept.
    EXPECT_EQ(prefix, "ABC");
    EXPECT_EQ(ext, "eml");
    // The same strings are passed again, still holding "ABC" and "eml". They must return to the
    // defaults, because bob has no entry and RFC822.MBF does not exist here.
    FolderNaming(Paths(), "bob@d.test", prefix, ext);
    EXPECT_EQ(prefix, "QN");
    EXPECT_EQ(ext, "MSG");
}

// ---------------------------------------------------------------- log

struct Parsed {
    std::vector<LogRow> rows;
    LogSummary summary;
};

class StatsLog : public StatsFiles {
protected:
    // Writes the text as q.log, replacing the one from an earlier call, and collects the rows in
    // the order in which ParseLog delivers them.
    Parsed Parse(const std::string& text, LogOptions o = {}) {
        Write("q.log", text);
        Parsed p;
        EXPECT_TRUE(ParseLog(dir_ + "q.log", 0, o, p.summary, [&](LogRow&& r) { p.rows.push_back(std::move(r)); }));
        return p;
    }
};

// Builds one log line. The stamp, from the weekday to the blank after the colon, is 25 characters
// long, which the test of long lines counts on.
std::string L(const std::string& time, const std::string& text) { return "Wed 2026-12-16 " + time + ": " + text + "\r\n"; }
// The separator closes a transcript. Its time, 10:00:09, is later than that of the session lines,
// so an expected 10:00:09 shows that the time came from the separator.
const std::string kSep = L("10:00:09", "----------");

TEST_F(StatsLog, SessionsBecomeRows) {
    const std::string pop = L("10:00:00", "[1:1] Accepting POP connection from [10.0.0.1]") +
                            L("10:00:01", "[1:1] USER ann") + L("10:00:02", "[1:1] +OK") + L("10:00:03", "[1:1] QUIT") +
                            L("10:00:04", "[1:1] POP session complete, %BYTES% bytes transferred!") + kSep;
    // Puts the byte count in place of the 7 characters of "%BYTES%", so that the same session can
    // be tested with different amounts.
    auto popWith = [&](const std::string& bytes) {
        std::string s = pop;
        s.replace(s.find("%BYTES%"), 7, bytes);
        return s;
    };
    // With the default options a POP session of 0 bytes gives no row, and with this one it does.
    // The first two cases differ in nothing else.
    LogOptions keepEmpty;
    keepEmpty.ignoreEmptyPop = false;
    struct Case {
        std::string log;
        LogOptions options;
        std::vector<std::array<std::string, 8>> rows;
    } cases[] = {
        {popWith("0"), {}, {}},
        {popWith("0"), keepEmpty, {{"POP Inbound", "10.0.0.1", "ann", "(n/a)", "(n/a)", "0", "2026-12-16 10:00:04", "Yes"}}},
        // No QUIT: failed even though the end line says complete.
        {L("10:00:00", "[1:1] Accepting POP connection from [10.0.0.1]") + L("10:00:04", "[1:1] POP session complete, 5 bytes transferred!") + kSep,
         {}, {{"POP Inbound", "10.0.0.1", "(n/a)", "(n/a)", "(n/a)", "5", "2026-12-16 10:00:04", "No"}}},
        {L("10:00:00", "[2:1] Accepting SMTP connection from [127.0.0.1]") + L("10:00:00", "[2:1] EHLO client.test") +
             L("10:00:01", "[2:1] MAIL FROM:<s@r.test> size=9") + L("10:00:01", "[2:1] RCPT TO:<t@d.test>") +
             L("10:00:02", "[2:1] SMTP session successful, 107 bytes transferred.") + kSep,
         {}, {{"SMTP Inbound", "client.test [127.0.0.1]", "s@r.test", "t@d.test", "(n/a)", "107", "2026-12-16 10:00:02", "Yes"}}},
        {L("10:00:01", "[RFC822] Parsing Message </q/qn1.msg>") + L("10:00:01", "[RFC822] Subject: Hi") + kSep,
         {}, {{"RFC822", "(n/a)", "(n/a)", "(n/a)", "Hi", "(n/a)", "2026-12-16 10:00:09", "Yes"}}},
        {"Fri 99-03-12 10:11:12: [RFC822] Parsing Message <x>\r\n", {}, {}},
    };
    for (const Case& c : cases) {
        Parsed p = Parse(c.log, c.options);
        // The row counts must agree before the loop indexes into both lists, so a difference ends
        // the test here.
        ASSERT_EQ(p.rows.size(), c.rows.size()) << c.log;
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            auto got = p.rows[i].Columns();
            for (int k = 0; k < 8; ++k) EXPECT_EQ(got[k], c.rows[i][k]) << c.log << " column " << k;
        }
    }
    // Entry 5 is the line with the two-digit year, which must be read as 1999. It gives no row, as
    // nothing follows that would close it, but it still sets the start of the summary. New cases
    // belong after it, or this index has to change.
    EXPECT_EQ(Parse(cases[5].log).summary.start, "1999-03-12 10:11:12");
}

// A line with a NUL byte or a control byte in its time stamp is skipped; the
// sessions around it still count and the summary stays whole.
TEST_F(StatsLog, DamagedLinesAreSkippedAndTheRestCounted) {
    // An intact session that must come out the same whichever damaged line surrounds it.
    const std::string session = L("10:00:00", "[2:1] Accepting SMTP connection from [127.0.0.1]") +
                                L("10:00:02", "[2:1] SMTP session successful, 1 bytes transferred.") + kSep;
    // The NUL is added as a character of its own, since a string made from a literal would end at
    // it.
    const std::string damaged[] = {
        std::string("Wed 2026-12-16 ") + '\0' + "0:00:05: [2:1] EHLO x\r\n",
        std::string("Wed 2026-12-16 10:00:05: [2:1] RCPT TO:<a") + '\0' + "b@d.test>\r\n",
        "Wed 2026-12-\x01\x02 10:00:05: [2:1] NOOP\r\n",
    };
    for (const std::string& bad : damaged) {
        // The bad line is put first and last, where it could spoil the start and end times. Taken
        // as valid, its 10:00:05 would replace the expected start of 10:00:00.
        Parsed p = Parse(bad + session + bad);
        EXPECT_EQ(p.summary.counts[kKindSmtpInbound], 1);
        ASSERT_EQ(p.rows.size(), 1u);
        EXPECT_EQ(p.rows[0].to, "(n/a)");
        EXPECT_EQ(p.summary.start, "2026-12-16 10:00:00");
        // The end comes from the separator, the last intact line.
        EXPECT_EQ(p.summary.end, "2026-12-16 10:00:09");
        const std::string s = FormatLogSummary(p.summary);
        EXPECT_EQ(s.find('\0'), std::string::npos);
        EXPECT_NE(s.find("End Date : 2026-12-16 10:00:09\r\n"), std::string::npos) << s;
    }
}

// What cannot be written is said: a full disk (/dev/full), a missing folder.
TEST_F(StatsLog, OutputThatCannotBeWrittenIsAFailure) {
    // The log itself is good, so a failure below can only come from the output.
    Write("q.log", L("10:00:00", "[2:1] Accepting SMTP connection from [127.0.0.1]") +
                       L("10:00:02", "[2:1] SMTP session successful, 1 bytes transferred.") + kSep);
    for (bool comma : {false, true}) {
        // /dev/full can be opened, but writing to it fails for lack of space. The error may show
        // only when buffered data is flushed, so a check of the opening alone would miss it.
        EXPECT_EQ(WriteLogReport(dir_ + "q.log", "/dev/full", comma, false, {}), LogReport::NotWritten) << comma;
        EXPECT_EQ(WriteLogReport(dir_ + "q.log", dir_ + "no/out.txt", comma, false, {}), LogReport::NotWritten);
        // A missing log has a result of its own, even where the output could be written.
        EXPECT_EQ(WriteLogReport(dir_ + "none.log", dir_ + "out.txt", comma, false, {}), LogReport::NoLog);
        EXPECT_EQ(WriteLogReport(dir_ + "q.log", dir_ + "out.txt", comma, false, {}), LogReport::Written);
    }
    EXPECT_FALSE(WriteOutputFile("/dev/full", "rows\r\n", false));
    EXPECT_FALSE(WriteOutputFile(dir_ + "no/out.txt", "rows\r\n", false));
    // Without append the report left by the loop is replaced, and with it the second text follows
    // the first. That is why the file holds exactly these two lines.
    ASSERT_TRUE(WriteOutputFile(dir_ + "out.txt", "a\r\n", false));
    ASSERT_TRUE(WriteOutputFile(dir_ + "out.txt", "b\r\n", true));
    EXPECT_EQ(Read("out.txt"), "a\r\nb\r\n");
}

TEST_F(StatsLog, SwitchedOffKindsAreNeitherListedNorCounted) {
    LogOptions o;
    o.showSmtpInbound = false;
    o.showSmtpHelo = false;
    const std::string log = L("10:00:00", "[2:1] Accepting SMTP connection from [127.0.0.1]") +
                            L("10:00:02", "[2:1] SMTP session successful, 1 bytes transferred.") + kSep;
    // The same log is parsed with and without the switches, so the zero here comes from the
    // options and not from the log.
    Parsed off = Parse(log, o);
    EXPECT_TRUE(off.rows.empty());
    EXPECT_EQ(off.summary.counts[kKindSmtpInbound], 0);
    EXPECT_EQ(Parse(log).summary.counts[kKindSmtpInbound], 1);
}

TEST_F(StatsLog, RasTimeAndTheWarningWhenTheLogEndsOnline) {
    // The first connection lasts from 10:00:00 to 10:02:05, which is 2 * 60 + 5 = 125 seconds. The
    // second has no end line, so it adds nothing to the time but sets the flag that brings the
    // warning.
    Parsed p = Parse(L("10:00:00", "[RAS] Session established") + L("10:02:05", "[RAS] Shutting down connection") +
                     L("11:00:00", "[RAS] Session established"));
    EXPECT_EQ(p.summary.onlineSeconds, 125);
    EXPECT_TRUE(p.summary.rasOpenAtEnd);
    const std::string s = FormatLogSummary(p.summary);
    EXPECT_NE(s.find("Total Time Spent Online : 2 minutes, 5 seconds\r\n"), std::string::npos);
    EXPECT_NE(s.find("WARNING: The Total Time Spent Online may be incorrect.\r\n"), std::string::npos);
    // 3725 is 3600 + 2 * 60 + 5. Exactly 60 seconds, below, is still given in seconds and not as
    // one minute.
    EXPECT_EQ(OnlineTime(3725), "1 hours, 2 minutes, 5 seconds");
    EXPECT_EQ(OnlineTime(60), "60 seconds");
}

TEST_F(StatsLog, APartialTranscriptContinuesWhereItsKeyLineComesBack) {
    // This line ends the first part of the transcript and is repeated at the start of the next,
    // which is how the parser finds the place to go on.
    const std::string key = L("10:00:01", "[3:1] rcpt TO:<t@d.test>");
    const std::string log = L("10:00:00", "[3:1] Accepting SMTP connection from [1.2.3.4]") + key +
                            L("10:00:01", "---------- End partial transcript") + L("10:00:01", "[4:1] other") + kSep + key +
                            L("10:00:05", "[3:1] SMTP session successful, 9 bytes transferred.") + kSep;
    Parsed p = Parse(log);
    // Both parts must become a single row: the host is known from the first part only, and the
    // successful end stands in the second. The "[4:1]" line between them belongs to another
    // session.
    ASSERT_EQ(p.rows.size(), 1u);
    EXPECT_EQ(p.rows[0].host, "1.2.3.4");
    EXPECT_EQ(p.rows[0].to, "t@d.test");
}

TEST_F(StatsLog, LongLinesArriveInPiecesAndTheTranscriptStopsAtItsSeparator) {
    // The subject is 400 characters long, so the line exceeds one piece. What follows the first
    // piece must not be added to the subject or start a row of its own.
    const std::string log = L("10:00:00", "[2:1] Subject: " + std::string(400, 'x')) +
                            L("10:00:02", "[2:1] SMTP session successful, 1 bytes transferred.") + kSep +
                            L("10:00:10", "[5:1] next");
    Parsed p = Parse(log);
    ASSERT_EQ(p.rows.size(), 1u);
    EXPECT_EQ(p.rows[0].subject.size(), kLogPieceMax - 25 - 6 - 9);   // stamp, tag and "Subject: "
    // The row's offset leads back to its transcript in the file. Reading must stop at the
    // separator, so the next session, "[5:1]", is left out.
    const std::string t = ReadTranscript(dir_ + "q.log", p.rows[0].offset);
    EXPECT_EQ(t.find("[5:1]"), std::string::npos);
    EXPECT_NE(t.find("SMTP session successful"), std::string::npos);
}

TEST_F(StatsLog, CancelStopsTheReadingAtOnce) {
    std::string log;
    for (int i = 0; i < 20000; ++i) log += L("10:00:00", "[2:1] SMTP session successful, 1 bytes transferred.") + kSep;
    Write("big.log", log);
    LogSummary s;
    int rows = 0, calls = 0;
    // The callback returns false once v reaches 10, which stops the reading. ParseLog still
    // returns true, as a cancelled reading is not an error.
    ASSERT_TRUE(ParseLog(dir_ + "big.log", 0, {}, s, [&](LogRow&&) { ++rows; }, [&](int v) {
        ++calls;
        return v < 10;
    }));
    EXPECT_GT(rows, 0);
    // The complete log has 20000 sessions, so fewer than 2000 rows show that the reading stopped
    // early.
    EXPECT_LT(rows, 2000);
}

TEST(StatsLogRows, FixedWidthAndCommaDelimited) {
    std::array<std::string, 8> c = {"SMTP Inbound", "h", "f", "t", "s", "12", "2026-12-16 10:00:00", "Yes"};
    EXPECT_EQ(FormatLogRow(c, true), "\"SMTP Inbound\",\"h\",\"f\",\"t\",\"s\",\"12\",\"2026-12-16 10:00:00\",\"Yes\"\r\n");
    const std::string fixed = FormatLogRow(c, false);
    // The eight column widths add up to 200, and the line end makes 202.
    EXPECT_EQ(fixed.size(), 16u + 30 + 40 + 40 + 40 + 10 + 20 + 4 + 2);
    c[4] = std::string(70, 'S');
    // The column is 40 wide, yet 40 letters in a row must not appear: a long text is cut shorter,
    // so that it does not run into the next column.
    EXPECT_EQ(FormatLogRow(c, false).find(std::string(40, 'S')), std::string::npos);
}

// ---------------------------------------------------------------- users

TEST_F(StatsFiles, MailDirectoryCountsAsTheQuotaDoes) {
    // Eight files in all: three messages, an empty one and a lock at the top, two messages in Sub
    // and one file in FILES.
    Write("M/a.msg", "1");
    Write("M/b.msg", "2");
    Write("M/c.msg", "3");
    Write("M/empty.msg", "");
    Write("M/a.LCK", "Locked");
    Write("M/Sub/d.msg", "4");
    Write("M/Sub/e.msg", "5");
    Write("M/FILES/f.bin", "6");
    // Without sub-directories only a, b and c count at the top, since the empty file and the lock
    // are left out. The file in FILES makes four.
    EXPECT_EQ(CountMailDir(dir_ + "M/", false, false).files + CountMailDir(dir_ + "M/FILES/", false, false).files, 4u);
    // With sub-directories the two messages in Sub are added: 3 + 2 + 1 = 6.
    EXPECT_EQ(CountMailDir(dir_ + "M/", true, false).files, 6u);
    // This count leaves nothing out, so the empty file and the lock are included: 6 + 2 = 8.
    EXPECT_EQ(CountAllFiles(dir_ + "M/").files, 8u);
}

TEST(StatsUsers, LastAccessForms) {
    // The form without a year is given 1998, whatever the current year is. The other forms keep
    // the year they state, and an empty text becomes "(n/a)".
    EXPECT_EQ(LastAccessText("(03/14 09:05)"), "1998-03-14 09:05");
    EXPECT_EQ(LastAccessText("(03/14/1999 09:05)"), "1999-03-14 09:05");
    EXPECT_EQ(LastAccessText("1999-03-14 09:05:00"), "1999-03-14 09:05:00");
    EXPECT_EQ(LastAccessText(""), "(n/a)");
}

TEST(StatsUsers, SavedRowsCutTheForwardingAddress) {
    std::array<std::string, 8> c = {"Ann", "ann", "d.test", "RFC822", "1", "10", std::string(70, 'f'), "(n/a)"};
    const std::string row = FormatUserRow(c, false);
    // Of the 70 characters 58 remain, followed by two blanks that keep the next column apart.
    EXPECT_NE(row.find(std::string(58, 'f') + "  (n/a)"), std::string::npos);
    EXPECT_EQ(row.find(std::string(59, 'f')), std::string::npos);
}

// ---------------------------------------------------------------- report

TEST_F(StatsFiles, TheReportNeverShowsSecretsAndFollowsItsSwitches) {
    // The scrambled form is what the INI files store. The report may show neither this form nor
    // the plain text, so both are searched for below.
    const std::string secret = qn::ScrambleValue("TopSecret9");
    Write("QUILLON.INI", "[Templates]\r\nPopPassword=" + secret + "\r\n[RAS]\r\nConnectFirst=No\r\nLogonPassword=" +
                             secret + "\r\n[Special]\r\nForceDate=yes\r\nForceReplyTo=TRUE\r\nLockPassword=" + secret +
                             "\r\n[Domain]\r\nRefuseToRelayMail=Y\r\n[Files]\r\nRelay=relay.dat\r\n"
                             "AutoResponse=autoresp.dat\r\n[QNconfig]\r\nEnableQNconfig=Yes\r\n");
    Write("SWEEPBOX.INI", "[Sweepbox]\r\nUseSweepbox=Yes\r\nPassword=" + secret + "\r\nMaxMessageSize=0\r\n");
    Write("relay.dat", "# comment\r\n%10.0.0.1\r\nd.test\r\n");
    Write("autoresp.dat", "[one@d.test]\r\nMailBackFile=a.txt\r\n[two-exclude]\r\nX=1\r\n[three@d.test]\r\n");
    // Time2 is missing on purpose: the list of times must not end at the gap, so 18:00 has to
    // appear.
    Write("SCHEDULE.DAT", "[Settings]\r\nRouterWnd=0\r\n[Schedule]\r\nTime0=08:00\r\nTime1=12:00\r\nTime3=18:00\r\n");
    int sections = 0;
    const std::string r = BuildConfigReport(Paths(), [&](int n) { sections = n; });
    // The callback keeps the last number it was given, which must be the full count of sections.
    EXPECT_EQ(sections, kReportSections);
    EXPECT_EQ(r.find("TopSecret9"), std::string::npos);
    EXPECT_EQ(r.find(secret), std::string::npos);
    EXPECT_NE(r.find("   POP Password :  <not displayed>\r\n"), std::string::npos);
    EXPECT_NE(r.find("   Password :  <not displayed>\r\n"), std::string::npos);
    EXPECT_NE(r.find("   Administrator Password :  <not displayed>\r\n"), std::string::npos);
    EXPECT_EQ(r.find("Logon Password"), std::string::npos);   // RAS is off: its rows are left out
    EXPECT_NE(r.find("   Force \"Date\" Header In All Messages :  Yes\r\n"), std::string::npos);
    // "TRUE" does not begin with Y and so counts as No, while the "yes" above it is shown as
    // "Yes".
    EXPECT_NE(r.find("   Force \"Reply-To\" Header In All Messages :  No\r\n"), std::string::npos);
    // The comment line of relay.dat is left out, and the '%' in front of the address is not shown.
    EXPECT_NE(r.find("      10.0.0.1\r\n      d.test\r\n"), std::string::npos);
    EXPECT_NE(r.find("one@d.test\r\n"), std::string::npos);
    // A section without any keys is still listed, while the one whose name ends in "-exclude" is
    // not.
    EXPECT_NE(r.find("three@d.test\r\n"), std::string::npos);
    EXPECT_EQ(r.find("two-exclude"), std::string::npos);
    EXPECT_NE(r.find("      08:00\r\n      12:00\r\n      18:00\r\n"), std::string::npos);
    // MaxMessageSize is 0 in SWEEPBOX.INI, so the row about large messages is left out.
    EXPECT_EQ(r.find("Delete Large Messages"), std::string::npos);
    EXPECT_NE(r.find("\r\n\r\nIP Cache\r\n--------\r\n"), std::string::npos);
}

}  // namespace
