// The client's package text: the upload built from a work directory for each
// mode and access level, the download unpacked into it, the dot
// transparency of a sent package and the end of a received one however the
// reads cut them, and the client's own settings files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/codecs.h"
#include "platform/ini.h"
#include "remoteconfig/host_ini.h"
#include "remoteconfig/my_setup.h"
#include "remoteconfig/upload_package.h"
#include "remoteconfig/work_directory.h"
#include "server/config/config_package.h"

namespace qn::rc {
namespace {

namespace fs = std::filesystem;

// Checks, without a network, how work files become an upload package and how a downloaded package
// becomes work files. The fixture tests share a fresh temporary program directory with the work
// directory beneath it: they write work files, build or unpack a package there and compare the
// result as exact text or bytes. One test passes an upload through DotStuffer and then
// ConfigPackageReader, the path it takes to the server. The DotStuffer and DownloadEnd tests need
// no directory and repeat their streams at each piece size. The last tests cover the settings
// files and the emptying of the work directory.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
// Binary mode keeps CR LF and bare LF as given, which the size checks rest on. The temporary
// stream is destroyed at the end of the statement, so the file is flushed and closed before the
// caller reads it, and a second call with the same name replaces the content.
void Spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Keeps root_ apart from work_ so that a test can place files outside the work directory, or check
// that nothing was written there.
class PackageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An array, not a pointer to a literal, because mkdtemp overwrites the X characters in
        // place.
        char tmpl[] = "/tmp/qn_rc_package_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // The slash is needed: paths here are made by plain concatenation, root_ + name and work_
        // + name.
        root_ = std::string(tmpl) + "/";
        work_ = WorkDirectory(root_);
        ASSERT_TRUE(EnsureWorkDirectory(work_));
    }
    void TearDown() override {
        // The error_code overload reports a failed removal through ec instead of throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void Work(const std::string& name, const std::string& text) { Spit(work_ + name, text); }
    std::string root_, work_;
};

TEST_F(PackageTest, QueueAndSwitchPackages) {
    struct Case {
        SessionMode mode;
        std::string package;
    };
    // The size 13 is the 11 characters of "Process Now" plus CR LF. The queue packages end with an
    // empty line after the cut line; the switch packages are one command line and nothing else.
    const Case cases[] = {
        {smProcessNow, "+FILE PROCNOW.SEM 13\r\nProcess Now\r\n+CUT HERE\r\n\r\n"},
        {smProcessRetry, "+FILE PROCRETR.SEM 13\r\nProcess Now\r\n+CUT HERE\r\n\r\n"},
        {smProcessBad, "+FILE PROCBAD.SEM 13\r\nProcess Now\r\n+CUT HERE\r\n\r\n"},
        {smToggleSmtp, "+TOGGLE_SMTPSERVER\r\n"},
        {smTogglePop, "+TOGGLE_POPSERVER\r\n"},
        {smToggleSweepbox, "+TOGGLE_SWEEPBOXSERVER\r\n"},
        {smToggleRoundfetch, "+TOGGLE_ROUNDFETCHSERVER\r\n"},
        {smToggleHelmsite, "+TOGGLE_HELMSITESERVER\r\n"},
        {smToggleTidewell, "+TOGGLE_TIDEWELLSERVER\r\n"},
    };
    // This file and the pending command are bait: neither may show up in the package of any mode
    // listed above.
    Work("alias.dat", "a=b\r\n");
    const std::vector<std::string> pending = {"+ADD USER x@d.test 1"};
    for (const Case& c : cases) {
        EXPECT_EQ(BuildUploadPackage(c.mode, alAdministrator, work_, pending), c.package) << c.mode;
        // The semaphore is gone again; the work copy is untouched.
        EXPECT_EQ(std::distance(fs::directory_iterator(work_), fs::directory_iterator()), 1) << c.mode;
    }
}

TEST_F(PackageTest, FullUploadByAccessLevel) {
    // The [Files] entry replaces the alias file's usual name, so myalias.txt is what gets sent.
    // The supervisor's package below holds it too, although the INI itself is left out there, so
    // the INI has to be read at both levels. Its size is 9 bytes for "[Files]" and 19 for the
    // Alias line, 28 in all.
    Work("QUILLON.INI", "[Files]\r\nAlias=myalias.txt\r\n");
    Work("myalias.txt", "a=b\r\n");
    Work("USERLIST.DAT", "u\r\n");
    Work("SCHEDULE.DAT", "s\r\n");
    Work("relay.dat", "r\r\n");
    // Written before A.GRP but expected after it: the lists go out in name order, and the
    // extension matches in either case.
    Work("b.grp", "b\r\n");
    Work("A.GRP", "a\r\n");
    Work("x.cat", "c\r\n");
    Work("n.mbf", "m\r\n");
    // The client's own file; the expected packages below do not hold it.
    Work("HOST.INI", "[ThisSession]\r\n");
    // Given as add, delete, change, but sent with the delete before "+APPLY" and the add and
    // change after it.
    const std::vector<std::string> pending = {"+ADD USER new@d.test 1", "+DELETE USER old@d.test 1",
                                              "+CHANGE USER a|b|c|d|e"};
    const std::string admin = BuildUploadPackage(smUpload, alAdministrator, work_, pending);
    // The order matters as much as the content: each "+DELETE GRPS" or "+DELETE CATS" must come
    // before the files of its kind, or it would remove what was just sent.
    EXPECT_EQ(admin,
              "+FILE QUILLON.INI 28\r\n[Files]\r\nAlias=myalias.txt\r\n+CUT HERE\r\n"
              "+FILE USERLIST.DAT 3\r\nu\r\n+CUT HERE\r\n"
              "+FILE myalias.txt 5\r\na=b\r\n+CUT HERE\r\n"
              "+FILE SCHEDULE.DAT 3\r\ns\r\n+CUT HERE\r\n"
              "+FILE relay.dat 3\r\nr\r\n+CUT HERE\r\n"
              "+DELETE GRPS\r\n"
              "+FILE A.GRP 3\r\na\r\n+CUT HERE\r\n"
              "+FILE b.grp 3\r\nb\r\n+CUT HERE\r\n"
              "+DELETE CATS\r\n"
              "+FILE x.cat 3\r\nc\r\n+CUT HERE\r\n"
              "+FILE n.mbf 3\r\nm\r\n+CUT HERE\r\n"
              "+DELETE USER old@d.test 1\r\n"
              "+APPLY\r\n"
              "+ADD USER new@d.test 1\r\n"
              "+CHANGE USER a|b|c|d|e\r\n");
    // Unlike the switches in the test above, this mode builds the same package as a full upload.
    EXPECT_EQ(BuildUploadPackage(smToggleImap, alAdministrator, work_, pending), admin);
    // A supervisor's package holds no main INI and none of the administrator's files.
    EXPECT_EQ(BuildUploadPackage(smUpload, alSupervisor, work_, pending),
              "+FILE USERLIST.DAT 3\r\nu\r\n+CUT HERE\r\n"
              "+FILE myalias.txt 5\r\na=b\r\n+CUT HERE\r\n"
              "+FILE n.mbf 3\r\nm\r\n+CUT HERE\r\n"
              "+DELETE USER old@d.test 1\r\n"
              "+APPLY\r\n"
              "+ADD USER new@d.test 1\r\n"
              "+CHANGE USER a|b|c|d|e\r\n");
}

TEST_F(PackageTest, FileLinesGoWholeWithTheirExactSize) {
    const std::string longLine(3000, 'q');
    struct Case {
        std::string file;
        std::string block;
    };
    // The size in the "+FILE" line is that of the file on disk, not of the block. "a\nb\nc\n" has
    // 6 bytes while its block has 9, since each line goes out with CR LF; the file with a lone dot
    // has 10 against 11. The reader works out from this difference what the file looked like.
    const Case cases[] = {
        {"a\nb\nc\n", "+FILE relay.dat 6\r\na\r\nb\r\nc\r\n+CUT HERE\r\n"},            // LF only
        {"a\r\nb\r\nc", "+FILE relay.dat 7\r\na\r\nb\r\nc\r\n+CUT HERE\r\n"},          // no last line end
        {longLine + "\r\n", "+FILE relay.dat 3002\r\n" + longLine + "\r\n+CUT HERE\r\n"},   // never cut
        {"x\r\n.\r\n.x\r\n", "+FILE relay.dat 10\r\nx\r\n..\r\n.x\r\n+CUT HERE\r\n"},  // the lone dot doubled
        {"", "+FILE relay.dat 0\r\n+CUT HERE\r\n"},
    };
    for (const Case& c : cases) {
        Work("relay.dat", c.file);
        // The two delete lines are present even with no group or catalog in the work directory.
        EXPECT_EQ(BuildUploadPackage(smUpload, alAdministrator, work_, {}),
                  c.block + "+DELETE GRPS\r\n+DELETE CATS\r\n+APPLY\r\n");
    }
}

// Through the server's own reading of an upload: a file arrives byte for
// byte, or the upload is refused naming the line that would change. Dot
// lines: the server keeps ".." as it comes and restores "." from the size,
// so one file cannot hold both.
TEST_F(PackageTest, UploadedFilesArriveExactlyOrAreRefused) {
    struct Case {
        const char* what;
        std::string file;
        std::string refusedLine;   // "" = arrives as it is
    };
    const Case cases[] = {
        {"dot lines without a lone dot", "a\r\n..\r\n.x\r\n...\r\n", ""},
        {"dot lines without a double dot", "a\r\n.\r\n.x\r\n...\r\n", ""},
        {"LF lines", "..\n.x\n...\n", ""},
        {"LF lines and a last line without its end", "..\n.x\n...\nlast", "line 1 (\"..\")"},
        {"a lone dot and a double dot", "a\r\n.\r\n..\r\n.x\r\n...\r\n", "line 2 (\".\")"},
        {"a double dot before a lone dot", "..\r\n.x\r\n.\r\n", "line 3 (\".\")"},
        {"two lines, the last without its end", "a\r\nb", "line 1 (\"a\")"},
        {"a cut line", "a\r\n+cut here\r\nb\r\n", "line 2 (\"+cut here\")"},
        {"mixed line ends", "a\r\nb\nc\r\n", "line 2 (\"b\")"},
        {"a NUL byte", std::string("a\r\nb\0c\r\n", 8), "line 2 (\"b c\") holds a NUL byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Work("relay.dat", c.file);
        const UploadPackage p = BuildUpload(smUpload, alAdministrator, work_, {});
        if (!c.refusedLine.empty()) {
            // One file that cannot be carried empties the whole package, so no partial upload can
            // go out.
            EXPECT_EQ(p.text, "");
            EXPECT_NE(p.refused.find("relay.dat"), std::string::npos) << p.refused;
            EXPECT_NE(p.refused.find(c.refusedLine), std::string::npos) << p.refused;
            continue;
        }
        ASSERT_EQ(p.refused, "");
        // On the wire as the session sends it, read back as the server reads it.
        DotStuffer wire;
        // Finish must follow the last Feed: a dot at the very end can only be judged once no more
        // text is coming.
        std::string sent = wire.Feed(p.text);
        sent += wire.Finish();
        ConfigPackageReader reader(sent);
        std::optional<PackageItem> item = reader.Next();
        // Stops the test here if no file came first, as the lines below dereference the item.
        ASSERT_TRUE(item && item->kind == PackageItem::Kind::kFile);
        EXPECT_EQ(item->name, "relay.dat");
        EXPECT_EQ(item->content, c.file);
    }
}

// The package written into a file holds what the one built in memory does;
// a [Files] name with a directory part refuses the upload instead of leaving
// its file out unsaid.
TEST_F(PackageTest, WrittenUploadAndRefusedFileNames) {
    // Only the header translation file is renamed; trexcept.dat is found under its default name
    // because no key replaces it.
    Work("QUILLON.INI", "[Files]\r\nTransHeader=tr.dat\r\n");
    Work("tr.dat", "x: y\r\n");
    Work("trexcept.dat", "RECEIVED:\r\n");
    // A line of 200,000 characters followed by a lone dot, so the written package has both a large
    // block and a doubled dot to count.
    Work("relay.dat", std::string(200000, 'r') + "\r\n.\r\n");
    const UploadPackage memory = BuildUpload(smUpload, alAdministrator, work_, {"+ADD USER a@d.test 1"});
    ASSERT_EQ(memory.refused, "");
    // The list of sent files follows package order and holds names only, not the delete or user
    // commands.
    EXPECT_EQ(memory.sent, (std::vector<std::string>{"QUILLON.INI", "tr.dat", "trexcept.dat", "relay.dat"}));
    const std::string file = root_ + "package";
    // Placed in root_, outside the work directory that is being packed. The test opens the
    // descriptor and closes it before reading the file back.
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const UploadPackage written = WriteUpload(smUpload, alAdministrator, work_, {"+ADD USER a@d.test 1"}, fd);
    ::close(fd);
    EXPECT_TRUE(written.written);
    // The count is of package bytes, block lines and doubled dots included, not of the work files'
    // sizes.
    EXPECT_EQ(written.bytes, memory.text.size());
    EXPECT_TRUE(Slurp(file) == memory.text);

    // Each pass overwrites the INI with a single bad entry; the message must name the key so the
    // user can find it.
    for (const char* key : {"TransExcept", "Gateways", "AutoResponse"}) {
        Work("QUILLON.INI", std::string("[Files]\r\n") + key + "=../elsewhere.dat\r\n");
        const UploadPackage p = BuildUpload(smUpload, alAdministrator, work_, {});
        EXPECT_EQ(p.text, "");
        EXPECT_NE(p.refused.find(std::string("[Files] ") + key), std::string::npos) << p.refused;
    }
}

// Work files changed after the download that the upload does not carry are
// named; the session's own files and unchanged ones are not.
TEST_F(PackageTest, ChangesTheUploadCannotCarryAreNamed) {
    Work("QUILLON.INI", "[Files]\r\n");
    Work("domains.dat", "[d.test]\r\n");
    Work("alias.dat", "a=b\r\n");
    // Without HOST.INI there is no download time to compare with, so nothing counts as changed.
    EXPECT_TRUE(UnsentChanges(work_, {}, alSupervisor).empty());   // no download yet
    Work("HOST.INI", "[ThisSession]\r\n");
    // Set explicitly, two seconds on, so the result does not hang on how fast the test runs or how
    // finely the file system keeps time.
    const auto later = fs::last_write_time(work_ + "HOST.INI") + std::chrono::seconds(2);
    // Stands for a session's temporary file: it gets the later time as well and still must not be
    // named.
    Work("QNa1b2c3", "temporary");
    for (const char* name : {"domains.dat", "alias.dat", "QUILLON.INI", "QNa1b2c3"})
        fs::last_write_time(work_ + name, later);
    Work("webacces.dat", "w\r\n");
    // alias.dat is as new as domains.dat but is in the list of sent files, so only domains.dat
    // remains.
    EXPECT_EQ(UnsentChanges(work_, {"alias.dat", "webacces.dat"}, alSupervisor),
              (std::vector<std::string>{"domains.dat"}));
    // Same files and times, only the level differs: a changed QUILLON.INI is named for an
    // administrator and not for a supervisor.
    EXPECT_EQ(UnsentChanges(work_, {"alias.dat", "webacces.dat"}, alAdministrator),
              (std::vector<std::string>{"QUILLON.INI", "domains.dat"}));
}

// A download of an older server (no "+JOINED" lines) whose pieces can be
// joined in more than one way stops, naming the file and line; the same
// file from a server that names its cuts arrives byte for byte.
TEST_F(PackageTest, UnpackTellsCutsOrSaysWhichLineItCannotCarry) {
    // The 1,500-character line travels as pieces of 1,000 and 500. The block is then 3,507 bytes
    // for a file of 3,505, so exactly one line end was added, but two places fit: after the b line
    // or after the first c piece. The a line is one character too short to be a cut piece.
    const std::string file = std::string(999, 'a') + "\r\n" + std::string(1000, 'b') + "\r\n" +
                             std::string(1500, 'c') + "\r\n";
    std::string package = "+ACCESS ADMINISTRATOR\r\n";
    AppendPackageFile("first.dat", "x\r\n", package);
    AppendPackageFile("long.dat", file, package);
    ASSERT_NE(package.find("+JOINED 2\r\n+FILE long.dat"), std::string::npos);
    Spit(work_ + "pkg.tmp", package);
    UnpackResult r = UnpackPackage(work_ + "pkg.tmp", work_);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(Slurp(work_ + "long.dat") == file);

    // Takes out the whole "+JOINED" line with its CR LF, leaving what a server without such lines
    // would send.
    const std::size_t joined = package.find("+JOINED");
    package.erase(joined, package.find("\r\n", joined) + 2 - joined);
    Spit(work_ + "pkg.tmp", package);
    r = UnpackPackage(work_ + "pkg.tmp", work_);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("long.dat"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("line 2 "), std::string::npos) << r.error;
    // "+JOINED" lines that do not fit the block are no guess either.
    Spit(work_ + "pkg.tmp", "+JOINED 0-9\r\n+FILE bad.dat 9\r\nabc\r\ndef\r\n+CUT HERE\r\n");
    // "0-9" names ten joined lines, while the block has only two.
    EXPECT_FALSE(UnpackPackage(work_ + "pkg.tmp", work_).ok);
    EXPECT_FALSE(fs::exists(work_ + "bad.dat"));
}

// A link in the work directory is never read into an upload.
TEST_F(PackageTest, LinkedWorkFilesAreNotSent) {
    Spit(root_ + "secret.txt", "not for the server\r\n");
    // relay.dat is looked up by name and staff.grp by extension, so both ways of finding work
    // files meet a link.
    fs::create_symlink(root_ + "secret.txt", work_ + "relay.dat");
    fs::create_symlink(root_ + "secret.txt", work_ + "staff.grp");
    const UploadPackage p = BuildUpload(smUpload, alAdministrator, work_, {});
    EXPECT_EQ(p.text, "+DELETE GRPS\r\n+DELETE CATS\r\n+APPLY\r\n");
    // Links are reported as skipped and the upload goes on, unlike the refusals above, which empty
    // the package.
    EXPECT_EQ(p.skipped, (std::vector<std::string>{"relay.dat", "staff.grp"}));
}

// Lines far longer than a read, with CRs where the reads cut them, and a
// package that ends inside a block: written whole, never held whole.
TEST_F(PackageTest, UnpackStreamsLongLines) {
    // The line ends with two CRs of its own, so the file holds three CRs before the LF; only the
    // last belongs to the line end and the others must survive.
    const std::string longLine = std::string(65535, 'a') + "\r" + std::string(70000, 'b') + "\r\r";
    const std::string file = "x\r\n" + longLine + "\r\n" + std::string(65536, 'c') + "\r\n";
    std::string package = "+ACCESS ADMINISTRATOR\r\n";
    AppendPackageFile("long.dat", file, package);
    package += "+FILE tail.dat 3\r\nend";   // the package's end inside the block
    Spit(work_ + "pkg.tmp", package);
    const UnpackResult r = UnpackPackage(work_ + "pkg.tmp", work_);
    EXPECT_TRUE(r.ok) << r.error;
    // tail.dat counts as written although its block has no cut line.
    EXPECT_EQ(r.written, (std::vector<std::string>{"long.dat", "tail.dat"}));
    EXPECT_TRUE(Slurp(work_ + "long.dat") == file);
    EXPECT_EQ(Slurp(work_ + "tail.dat"), "end");
}

TEST_F(PackageTest, UnpackWritesEachFileExactly) {
    const std::string longLine(3000, 'z');
    // The sizes tell the cases apart. crlf.dat and lf.dat have the same 10-byte block, but a size
    // of 8 is short by one byte for each of the two lines, so they ended in LF. open.dat is also
    // short by 2, but over three lines, so it is the last line end that is missing.
    const std::string package =
        "+ACCESS SUPERVISOR\r\n"
        "+DOMAIN d.test\r\n"
        "+DISPLAY Status Report for Domain d.test\r\n"
        "+display Accounts Used: 2\r\n"
        "+FILE crlf.dat 10\r\na=b\r\nc=d\r\n+CUT HERE\r\n"
        "+FILE lf.dat 8\r\na=b\r\nc=d\r\n+CUT HERE\r\n"
        "+FILE open.dat 11\r\na=b\r\nc=d\r\ne\r\n+CUT HERE\r\n"
        "+JOINED 0-1\r\n"   // the server names its cuts
        "+FILE long.dat 3002\r\n" +
        longLine.substr(0, 1000) + "\r\n" + longLine.substr(1000, 1000) + "\r\n" + longLine.substr(2000) +
        "\r\n+CUT HERE\r\n"
        "+FILE dot.grp 14\r\na\r\n..\r\n..x\r\nb\r\n+CUT HERE\r\n"
        "+FILE ../evil.dat 3\r\nx\r\n+CUT HERE\r\n"
        "+FILE HOST.INI 3\r\nx\r\n+CUT HERE\r\n"
        "+FILE sub/x.dat 3\r\nx\r\n+CUT HERE\r\n"
        "stray\r\n"
        "+FILE last.dat 5\r\nend\r\n";   // no "+CUT HERE": the package's end ends it
    Spit(work_ + "pkg.tmp", package);
    UnpackResult r = UnpackPackage(work_ + "pkg.tmp", work_);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.access, alSupervisor);
    EXPECT_EQ(r.domain, "d.test");
    // The second line was sent as "+display": the keyword is matched without regard to case.
    EXPECT_EQ(r.display, (std::vector<std::string>{"Status Report for Domain d.test", "Accounts Used: 2"}));
    EXPECT_EQ(Slurp(work_ + "crlf.dat"), "a=b\r\nc=d\r\n");
    EXPECT_EQ(Slurp(work_ + "lf.dat"), "a=b\nc=d\n");
    EXPECT_EQ(Slurp(work_ + "open.dat"), "a=b\r\nc=d\r\ne");
    // Three pieces of 1,000 characters make a block of 3,006 bytes; "+JOINED 0-1" removes the line
    // ends after the first two, which leaves the declared 3,002.
    EXPECT_EQ(Slurp(work_ + "long.dat"), longLine + "\r\n");
    // The block has 15 bytes for a size of 14, so ".." goes back to a lone dot, while "..x" stays
    // as sent.
    EXPECT_EQ(Slurp(work_ + "dot.grp"), "a\r\n.\r\n..x\r\nb\r\n");
    EXPECT_EQ(Slurp(work_ + "last.dat"), "end\r\n");
    // Names with a directory part and the client's own HOST.INI are passed over without failing
    // the package: r.ok holds and last.dat, which comes later, is still written.
    EXPECT_EQ(r.skipped, (std::vector<std::string>{"../evil.dat", "HOST.INI", "sub/x.dat"}));
    EXPECT_FALSE(fs::exists(root_ + "evil.dat"));
    EXPECT_FALSE(fs::exists(work_ + "HOST.INI"));

    Spit(work_ + "pkg.tmp", "+ACCESS ADMINISTRATOR\r\n+ACCESS ROOT\r\n");
    // An unknown access word does not replace the level already read; alone, as in the next
    // package, it leaves alNone.
    EXPECT_EQ(UnpackPackage(work_ + "pkg.tmp", work_).access, alAdministrator);
    Spit(work_ + "pkg.tmp", "+ACCESS ROOT\r\n+FILE big.dat 9\r\n1234567\r\n+CUT HERE\r\n");
    // The last argument is a size limit: the 9-byte file exceeds 8 and is listed as skipped.
    r = UnpackPackage(work_ + "pkg.tmp", work_, 8);
    EXPECT_EQ(r.access, alNone);
    EXPECT_EQ(r.skipped, (std::vector<std::string>{"big.dat"}));
    EXPECT_FALSE(UnpackPackage(work_ + "missing.tmp", work_).ok);
}

// Every way of cutting a package into pieces sends the same bytes.
TEST(DotStuffer, LoneDotLinesDoubledWhereverThePiecesFall) {
    struct Case {
        std::string package;
        std::string wire;
    };
    // Only a line that is nothing but a dot is doubled; "..", ".x" and "x." pass unchanged. A bare
    // LF ends a line as CR LF does, but a CR alone does not, so ".\rx" is left as it is.
    const Case cases[] = {
        {"a\r\n.\r\nb\r\n", "a\r\n..\r\nb\r\n"},
        {".\r\n.\r\n.\r\n", "..\r\n..\r\n..\r\n"},
        {".\r\n", "..\r\n"},
        {"..\r\n.x\r\nx.\r\n", "..\r\n.x\r\nx.\r\n"},
        {"a\n.\nb", "a\n..\nb"},
        {"a\r\n.", "a\r\n.."},
        {".\rx\r\n", ".\rx\r\n"},
        {"", ""},
    };
    for (const Case& c : cases) {
        // Runs to one past the size so that the empty package gets a pass too; with size 0 the
        // loop would otherwise not run.
        for (std::size_t piece = 1; piece <= c.package.size() + 1; ++piece) {
            DotStuffer s;
            std::string wire;
            for (std::size_t at = 0; at < c.package.size(); at += piece) wire += s.Feed(c.package.substr(at, piece));
            // For "a\r\n." the stuffer cannot know before this call whether the dot is the whole
            // line.
            wire += s.Finish();
            EXPECT_EQ(wire, c.wire) << "piece " << piece;
        }
    }
}

TEST(DownloadEnd, MarkerFoundWhereverTheReadsCutIt) {
    struct Case {
        std::string stream;
        std::string data;   // what reaches the download file
        bool ended;
    };
    // Bytes after the marker are dropped even when they arrive in the same read. A ".." line
    // passes through still doubled, since undoing it is the unpacker's work.
    const Case cases[] = {
        {"+ACCESS ADMINISTRATOR\r\nx\r\n.\r\n", "+ACCESS ADMINISTRATOR\r\nx\r\n", true},
        {"a\r\n.\r\nafter the marker", "a\r\n", true},
        {".\r\n", "", true},
        {"a\r\n..\r\nb\r\n.\r\n", "a\r\n..\r\nb\r\n", true},
        {"a\r\n.x\r\n", "a\r\n.x\r\n", false},
        {"a\r\n.", "a\r\n.", false},
    };
    for (const Case& c : cases) {
        for (std::size_t piece = 1; piece <= c.stream.size(); ++piece) {
            DownloadEnd end;
            std::string data;
            // Feeding stops once the marker is seen, as a session would stop reading.
            for (std::size_t at = 0; at < c.stream.size() && !end.Ended(); at += piece)
                data += end.Feed(c.stream.substr(at, piece));
            EXPECT_EQ(end.Ended(), c.ended) << c.stream << " piece " << piece;
            if (c.ended) {
                EXPECT_EQ(data, c.data) << "piece " << piece;
            } else {
                // Not ended: everything but a possible marker start is out.
                EXPECT_EQ(c.data.compare(0, data.size(), data), 0) << "piece " << piece;
            }
        }
    }
}

TEST_F(PackageTest, SettingsFilesKeepCredentialsScrambled) {
    MySetup my(root_ + kMySetupFile);
    // A fresh installation.
    EXPECT_EQ(my.GetPort(), "3002");
    EXPECT_EQ(my.GetRemoteHost(), "");
    EXPECT_TRUE(my.GetDownloadWarning());
    EXPECT_EQ(my.GetLogFontFace(), "MS Sans Serif");
    EXPECT_EQ(my.GetLogFontHeight(), 10);
    EXPECT_EQ(my.GetLogFontWidth(), 4);
    // Reading the defaults must not create the settings file.
    EXPECT_FALSE(fs::exists(my.Path()));

    my.SetRemoteHost("127.0.0.1");
    // The setters return the value they replace: "" the first time, then the earlier password when
    // it is set again below.
    EXPECT_EQ(my.SetLogonName("admin"), "");
    EXPECT_EQ(my.SetLogonPassword("S3cret-Pass"), "");
    EXPECT_EQ(my.SetLogonPassword("Other-Pass"), "S3cret-Pass");
    my.SetPort("3100");
    EXPECT_TRUE(my.SetDownloadWarning(false));
    EXPECT_EQ(my.GetLogonName(), "admin");
    EXPECT_EQ(my.GetLogonPassword(), "Other-Pass");
    EXPECT_FALSE(my.GetDownloadWarning());
    // Reads the raw file, since the getters return the values already unscrambled and would not
    // show what is stored.
    const std::string text = Slurp(my.Path());
    EXPECT_EQ(text.find("Other-Pass"), std::string::npos);
    EXPECT_EQ(text.find("admin"), std::string::npos);
    EXPECT_NE(text.find("LogonPassword=" + ScrambleValue("Other-Pass")), std::string::npos);
    EXPECT_NE(text.find("DownloadWarning=No"), std::string::npos);
    // Case does not matter, a bare Y is enough and text may follow the word; "1" and "true" do not
    // count as yes.
    for (const char* yes : {"Yes", "yes", "Y", "y", "YES please"})
        EXPECT_TRUE(IsYesValue(yes)) << yes;
    for (const char* no : {"No", "", "1", "true"})
        EXPECT_FALSE(IsYesValue(no)) << no;
    // Clears the host and the logon but keeps the port set above.
    my.ForgetLogon();
    EXPECT_EQ(my.GetRemoteHost(), "");
    EXPECT_EQ(my.GetLogonPassword(), "");
    EXPECT_EQ(my.GetPort(), "3100");

    // A missing HOST.INI gives an empty result, not a record of defaults.
    EXPECT_FALSE(ReadHostIni(work_));
    LogonInfoSettings logon;
    logon.host = "127.0.0.1";
    logon.name = "super";
    logon.password = "Sup-Pass";
    logon.port = "3002";
    ASSERT_TRUE(WriteHostIni(work_, logon));
    EXPECT_EQ(Slurp(work_ + kHostIniFile).find("Sup-Pass"), std::string::npos);
    std::optional<LogonInfoSettings> back = ReadHostIni(work_);
    // Must hold before the result is dereferenced below.
    ASSERT_TRUE(back);
    EXPECT_EQ(back->host, "127.0.0.1");
    EXPECT_EQ(back->name, "super");
    EXPECT_EQ(back->password, "Sup-Pass");
    // A HOST.INI without a port means the server's default.
    plat::IniDeleteKey(work_ + kHostIniFile, "ThisSession", "Port");
    EXPECT_EQ(ReadHostIni(work_)->port, "3002");
}

TEST_F(PackageTest, EmptyingTheWorkDirectoryKeepsTheDownload) {
    Work("a.dat", "a");
    Work("QN123.TMP", "package");
    fs::create_directory(work_ + "sub");
    // The second argument names the one file to spare, here the package still to be unpacked. A
    // subdirectory is left in place and does not count as a failure.
    EXPECT_EQ(EmptyWorkDirectory(work_, work_ + "QN123.TMP"), std::nullopt);
    EXPECT_FALSE(fs::exists(work_ + "a.dat"));
    EXPECT_TRUE(fs::exists(work_ + "QN123.TMP"));
    EXPECT_TRUE(fs::exists(work_ + "sub"));
    // Without a file to spare, the package goes as well.
    EXPECT_EQ(EmptyWorkDirectory(work_), std::nullopt);
    EXPECT_FALSE(fs::exists(work_ + "QN123.TMP"));
    EXPECT_EQ(WorkDirectory("/opt/qn/"), "/opt/qn/QNCFGWRK/");
    // Callers append names directly, so the directory has to end with a slash.
    EXPECT_EQ(ProgramDirectory().back(), '/');
}

}  // namespace
}  // namespace qn::rc
