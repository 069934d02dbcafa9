/*
 * Checks the INI layer from three sides: what a read answers for a given text, what bytes a write
 * leaves behind, and when a cached parse must give way to a change on disk. The fixture tests work
 * on a settings file in a temporary directory of their own. Raw writes play the part of an editor
 * or another program, while calls into the layer are this process's own changes, and that
 * difference decides when the next read has to show them. Turning the cache off affects the whole
 * process, so a test that does it turns it back on before it ends.
 */
#include "platform/ini.h"
#include "platform/window.h"

#include "platform/files.h"
#include "platform/tests/in_loop_turn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Gives each test a fresh directory and an empty INI cache. The path in `path_` is only a name at
// first: no file exists there until Put or a write through the layer creates it, which the
// missing-file test relies on.
class IniTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/qn-ini-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/TEST.INI";
        // The cache outlives a single test, so it is emptied here to keep one test's parses from
        // answering another's reads.
        plat::IniClearCache();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // O_TRUNC keeps the inode of an existing file, so a rewrite of equal length can differ from
    // the old file in nothing but its time stamps. The mode counts only when the file is created;
    // a later Put leaves the permissions as they are.
    void Put(const std::string& text) {
        // Written in place (not through the INI layer), as an editor or another program would.
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    }
    // The marker tells a file that could not be read from one that is there but empty.
    std::string Text() { return plat::ReadFile(path_).value_or("<missing>"); }
    // Gives the file one fixed old modification time.
    void Age() {
        // The first entry is the access time, the second the modification time. The call itself
        // sets the change time to now, which cannot be chosen, so a test wanting a parse that may
        // be kept calls Age first and Settle after it.
        timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
    }
    // Lets the file's change time fall out of the window in which a parse is not trusted.
    static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(80)); }

    std::string dir_, path_;
};

using plat_test::InLoopTurn;

// One text holding the awkward cases together: blanks around the equals sign, a quoted value, a
// repeated key, a line without an equals sign, and a second section whose name differs from the
// first only in case. The expected texts below depend on its exact bytes.
const char* const kFixture =
    "; top comment\r\n"
    "[Domain]\r\n"
    "DomainName = example.org \r\n"
    "Empty=\r\n"
    "Quoted=\"  padded  \"\r\n"
    "Dup=first\r\n"
    "Dup=second\r\n"
    "; inner comment\r\n"
    "no equals here\r\n"
    "\r\n"
    "[QNConfig]\r\n"
    "Port=5000\r\n"
    "[domain]\r\n"
    "Late=ignored\r\n";

TEST_F(IniTest, ReadsFollowPrivateProfileRules) {
    Put(kFixture);
    // `size` acts like a C buffer size with one place kept for the terminator. The value
    // example.org has 11 characters, so 12 returns it whole, 11 drops the last letter and 4 leaves
    // "exa".
    struct Case { const char* section; const char* key; const char* def; std::size_t size; const char* want; };
    const Case cases[] = {
        {"Domain", "DomainName", "d", plat::kNoReadLimit, "example.org"},
        {"DOMAIN", "domainname", "d", plat::kNoReadLimit, "example.org"},  // names ignore case
        {"Domain", "Empty", "d", plat::kNoReadLimit, ""},                  // present but empty: not the default
        {"Domain", "Missing", "dflt", plat::kNoReadLimit, "dflt"},
        {"Nowhere", "Key", "dflt", plat::kNoReadLimit, "dflt"},
        {"Domain", "Quoted", "", plat::kNoReadLimit, "  padded  "},
        {"Domain", "Dup", "", plat::kNoReadLimit, "first"},
        {"Domain", "Late", "none", plat::kNoReadLimit, "none"},            // second [domain] is not read
        {"qnconfig", "PORT", "", plat::kNoReadLimit, "5000"},
        {"Domain", "no equals here", "none", plat::kNoReadLimit, "none"},
        {"Domain", "DomainName", "", 1, ""},                                // read size N keeps N-1
        {"Domain", "DomainName", "", 4, "exa"},
        {"Domain", "DomainName", "", 12, "example.org"},
        {"Domain", "DomainName", "", 11, "example.or"},
        {"Domain", "Missing", "default", 4, "def"},                         // the default is cut too
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key + " size " + std::to_string(c.size));
        EXPECT_EQ(plat::IniGetString(path_, c.section, c.key, c.def, c.size), c.want);
    }
    // IniFind tells an absent key from an empty one, which IniGetString cannot do when the default
    // is itself empty.
    EXPECT_FALSE(plat::IniFind(path_, "Domain", "Missing"));
    EXPECT_EQ(plat::IniFind(path_, "Domain", "Empty"), std::optional<std::string>(""));
}

TEST_F(IniTest, IntegersReadLikeTheProfileFunction) {
    Put("[N]\nPlain=42\nBlanks=   17\nNeg=-7\nPlus=+3\nTail=12abc\nWord=abc\nEmpty=\nHuge=99999999999999999999999\n");
    struct Case { const char* key; long want; };
    // The default of 55 is for an absent key only. Word and Empty are present without leading
    // digits and give 0, Tail stops at its first letter and gives 12, and Huge stays at the
    // largest long instead of wrapping round.
    const Case cases[] = {{"Plain", 42}, {"Blanks", 17}, {"Neg", -7},  {"Plus", 3},
                          {"Tail", 12},  {"Word", 0},    {"Empty", 0}, {"Missing", 55},
                          {"Huge", LONG_MAX}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(plat::IniGetInt(path_, "n", c.key, 55), c.want);
    }
}

TEST_F(IniTest, MissingFileReadsEmptyAndFirstWriteCreatesItWithCrLf) {
    EXPECT_EQ(plat::IniGetString(path_, "A", "B", "def"), "def");
    EXPECT_TRUE(plat::IniSectionNames(path_).empty());
    // Deleting from a missing file creates nothing.
    EXPECT_TRUE(plat::IniDeleteKey(path_, "A", "B"));
    // Deleting what is not there counts as success, since the wanted state already holds.
    EXPECT_TRUE(plat::IniDeleteSection(path_, "A"));
    EXPECT_FALSE(plat::FileExistsAt(path_));

    ASSERT_TRUE(plat::IniWriteString(path_, "Version", "Version", "2.9"));
    ASSERT_TRUE(plat::IniWriteString(path_, "Domain", "DomainName", "example.org"));
    // The blank line belongs to the start of a further section: the first one opens the file
    // without it, and the second is set apart by one.
    EXPECT_EQ(Text(), "[Version]\r\nVersion=2.9\r\n\r\n[Domain]\r\nDomainName=example.org\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(plat::IniGetString(path_, "domain", "domainname", ""), "example.org");
}

TEST_F(IniTest, WritesKeepOtherLinesCommentsAndLineEnds) {
    Put(kFixture);
    // The section name is trimmed and both names match without case. The line is written anew as
    // key=value, so the blanks the fixture had around the equals sign are gone afterwards.
    ASSERT_TRUE(plat::IniWriteString(path_, " domain ", "DOMAINNAME", "other.org"));
    // A new key goes after the last line of the section that is not blank, so the empty line
    // before the next header still separates the two.
    ASSERT_TRUE(plat::IniWriteString(path_, "Domain", "NewKey", "v"));
    // Passing nullopt in place of a value deletes the key. The header of [QNConfig] stays although
    // nothing is left under it.
    ASSERT_TRUE(plat::IniWriteString(path_, "QNConfig", "Port", std::nullopt));
    EXPECT_EQ(Text(),
              "; top comment\r\n"
              "[Domain]\r\n"
              "DomainName=other.org\r\n"  // the file's spelling of the key stays
              "Empty=\r\n"
              "Quoted=\"  padded  \"\r\n"
              "Dup=first\r\n"
              "Dup=second\r\n"
              "; inner comment\r\n"
              "no equals here\r\n"
              "NewKey=v\r\n"
              "\r\n"
              "[QNConfig]\r\n"
              "[domain]\r\n"
              "Late=ignored\r\n");

    // An LF file stays LF.
    Put("# not a comment to us\n[A]\nx=1\n");
    // The new section takes its line ends from the text already in the file; CR LF is only what a
    // new file gets.
    ASSERT_TRUE(plat::IniWriteString(path_, "B", "y", "2"));
    EXPECT_EQ(Text(), "# not a comment to us\n[A]\nx=1\n\n[B]\ny=2\n");
}

TEST_F(IniTest, ByteOrderMarkOfAnEditorIsIgnoredAndKept) {
    // The three mark bytes stand right before the bracket, so unless they are skipped the first
    // line would not be seen as a header and its keys would belong to no section.
    Put("\xEF\xBB\xBF[Domain]\r\nDomainName=example.org\r\n");
    EXPECT_EQ(plat::IniGetString(path_, "Domain", "DomainName", ""), "example.org");
    ASSERT_TRUE(plat::IniWriteString(path_, "Domain", "DomainName", "other.org"));
    EXPECT_EQ(Text(), "\xEF\xBB\xBF[Domain]\r\nDomainName=other.org\r\n");
}

TEST_F(IniTest, DeletingAKeyRemovesEveryCopySoNoneShowsThrough) {
    // A read takes the first copy, K=1. Were only that line deleted, the next read would find k=2
    // and the key would seem to have changed its value instead of going away.
    Put("[S]\nK=1\nk=2\nOther=3\n");
    ASSERT_TRUE(plat::IniDeleteKey(path_, "s", "K"));
    EXPECT_FALSE(plat::IniFind(path_, "S", "K"));
    EXPECT_EQ(Text(), "[S]\nOther=3\n");
}

TEST_F(IniTest, DeletingASectionRemovesAllItsCopiesAndNothingElse) {
    // The comment and the blank line after x=1 go with the first copy. Removing the last copy also
    // takes the blank line before it, so the file ends at b=2 with no empty line left over.
    Put("[A]\na=1\n\n[Gone]\nx=1\n; its comment\n\n[B]\nb=2\n\n[gone]\ny=2\n");
    ASSERT_TRUE(plat::IniDeleteSection(path_, "GONE"));
    EXPECT_EQ(Text(), "[A]\na=1\n\n[B]\nb=2\n");
    EXPECT_EQ(plat::IniSectionNames(path_), (std::vector<std::string>{"A", "B"}));
}

TEST_F(IniTest, WholeSectionsAndNameListsRoundTrip) {
    Put("[Gateways]\r\nalpha.org=x\r\nBeta.org=\r\nbare line\r\n; note\r\n\r\n[Next]\r\nk=v\r\n");
    // A line without an equals sign is listed as a key with an empty value, although asking for
    // such a line by name yields the default, as the read rules above show. Comment and blank
    // lines are not listed.
    EXPECT_EQ(plat::IniGetSection(path_, "gateways"),
              (plat::IniPairs{{"alpha.org", "x"}, {"Beta.org", ""}, {"bare line", ""}}));
    EXPECT_EQ(plat::IniKeyNames(path_, "GATEWAYS"), (std::vector<std::string>{"alpha.org", "Beta.org", "bare line"}));
    EXPECT_EQ(plat::IniSectionNames(path_), (std::vector<std::string>{"Gateways", "Next"}));
    EXPECT_TRUE(plat::IniKeyNames(path_, "Missing").empty());
    for (const char* name : {"gateways", " Next ", "NEXT"}) EXPECT_TRUE(plat::IniHasSection(path_, name)) << name;
    EXPECT_FALSE(plat::IniHasSection(path_, "Missing"));
    EXPECT_FALSE(plat::IniHasSection(path_, "alpha.org"));   // a key is no section

    // Replacing a section keeps its comments and the sections around it.
    ASSERT_TRUE(plat::IniWriteSection(path_, "gateways", {{"one", "1"}, {"two", "2"}}));
    // The old pairs and the bare line are replaced, while the comment moves up to stand before the
    // new pairs. The header keeps the file's spelling, not the caller's.
    EXPECT_EQ(Text(), "[Gateways]\r\n; note\r\none=1\r\ntwo=2\r\n\r\n[Next]\r\nk=v\r\n");

    // Copying a whole section to a file that lacks it (the upgrade's section moves).
    const std::string other = dir_ + "/OTHER.INI";
    ASSERT_TRUE(plat::IniWriteSection(other, "Sweepbox", plat::IniGetSection(path_, "Gateways")));
    EXPECT_EQ(plat::IniGetSection(other, "sweepbox"), (plat::IniPairs{{"one", "1"}, {"two", "2"}}));
}

TEST_F(IniTest, StructureBreakingNamesAndValuesAreRefused) {
    Put("[S]\r\nk=v\r\n");
    struct Case { const char* section; const char* key; const char* value; };
    // Each of these would read back as something else: a line break starts a new line, which could
    // be a header, an equals sign in a key moves the split, a leading bracket or semicolon makes
    // the line a header or a comment, and a closing bracket ends a section name early. Empty and
    // blank names could not be found again.
    const Case cases[] = {
        {"S", "k", "line\r\n[Evil]"}, {"S", "k", "a\nb"},  {"S", "a=b", "v"}, {"S", "[x]", "v"},
        {"S", ";c", "v"},             {"S", "", "v"},      {"S", " ", "v"},   {"S]x", "k", "v"},
        {"", "k", "v"},               {"S\nT", "k", "v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        EXPECT_FALSE(plat::IniWriteString(path_, c.section, c.key, c.value));
    }
    // One bad pair refuses the whole section, so the good pair before it must not reach the file
    // either.
    EXPECT_FALSE(plat::IniWriteSection(path_, "S", {{"ok", "1"}, {"bad", "x\ny"}}));
    EXPECT_EQ(Text(), "[S]\r\nk=v\r\n");
}

TEST_F(IniTest, ReplaceIsAtomicKeepsLinksAndMakesTheFilePrivate) {
    Put("[S]\nk=v\n");
    ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
    const std::string link = dir_ + "/LINK.INI";
    ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
    // The write has to follow the link to its target. Renaming a new file onto the link's own name
    // would leave a plain file there and the old text in TEST.INI.
    ASSERT_TRUE(plat::IniWriteString(link, "S", "k", "w"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(plat::IniGetString(path_, "S", "k", ""), "w");
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // Settings may hold scrambled credentials: readable by others no longer.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temp file is left beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    // A directory is listed in no set order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"LINK.INI", "TEST.INI"}));
}

// Needs no fixture, because the question is put to a text in memory and not to a file.
TEST(IniText, SettingsFilesTellFromOtherFiles) {
    struct Case {
        std::string text;
        bool settings;
    };
    // Text without any content passes, but a key before the first header does not. The strings
    // with an explicit length hold bytes that need it: the first has a NUL inside, and without the
    // 25 it would end there and pass as an ordinary section.
    const Case cases[] = {
        {"", true},
        {"\r\n; a comment only\r\n", true},
        {"[Domain]\r\nDomainName=d.test\r\n", true},
        {"\xEF\xBB\xBF[Domain]\nDomainName=d.test\n", true},
        {"; head\r\n[Ports]\r\nSmtpIn=25\r\n\f\r\n", true},
        {"DomainName=d.test\r\nSmtpIn=25\r\n", false},
        {"just words\r\n", false},
        {std::string("[Domain]\r\nDomain\0Name=x\r\n", 25), false},
        {std::string("\x8f\x12[a]\x03\xff=\x01", 9), false},
    };
    for (const Case& c : cases) EXPECT_EQ(plat::IniIsSettingsText(c.text), c.settings) << c.text;
}

TEST_F(IniTest, WriteThatCannotBeDoneReportsFailure) {
    // The parent directory is missing, and a write creates the file only, not the directories
    // above it.
    const std::string nowhere = dir_ + "/no-such-dir/TEST.INI";
    EXPECT_FALSE(plat::IniWriteString(nowhere, "S", "k", "v"));
    EXPECT_FALSE(plat::IniWriteSection(nowhere, "S", {{"k", "v"}}));
    EXPECT_FALSE(fs::exists(nowhere));
}

TEST_F(IniTest, UnreadableFileIsNeverReplaced) {
    // A directory in place of the file: it cannot be read, so a write must not clobber it.
    ASSERT_TRUE(fs::create_directory(path_));
    // A file that does not exist is taken as empty and created by a write. Any other failure to
    // read must not be treated that way, or the write would replace contents it never saw.
    EXPECT_FALSE(plat::IniWriteString(path_, "S", "k", "v"));
    EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(IniTest, AnotherProgramsWriteIsSeenByTheNextRead) {
    // `settled` lets the file age until its parse may be kept, so the later read has to notice the
    // change against a cached entry. `rename` swaps in another file instead of rewriting the same
    // one.
    struct Case { const char* name; bool settled; bool rename; };
    const Case cases[] = {
        // Same size, same inode and (with a coarse file clock) the same time stamps.
        {"just written file, in-place rewrite of the same size", false, false},
        // The rewrite puts the old mtime back: only the change time moves.
        {"cached file, in-place rewrite of the same size and mtime", true, false},
        // Same size and time stamps: only the inode tells.
        {"cached file, rewrite by rename", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plat::IniClearCache();
        Put("[S]\nk=aaaa\n");
        if (c.settled) {
            Age();
            Settle();
        }
        EXPECT_EQ(plat::IniGetString(path_, "S", "k", ""), "aaaa");
        EXPECT_EQ(plat::IniGetString(path_, "S", "k", ""), "aaaa");  // now from the cache
        if (c.rename) {
            const std::string tmp = dir_ + "/other.tmp";
            int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // The text is 11 bytes long, just like the one it replaces, so the size gives no hint
            // of the change.
            ASSERT_EQ(::write(fd, "[S]\nk=bbbb\n", 11), 11);
            ::close(fd);
            timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, tmp.c_str(), times, 0), 0);
            ASSERT_EQ(::rename(tmp.c_str(), path_.c_str()), 0);
        } else {
            Put("[S]\nk=bbbb\n");
            // Puts the modification time back to the value the cached parse was made under.
            if (c.settled) Age();
        }
        EXPECT_EQ(plat::IniGetString(path_, "S", "k", ""), "bbbb");
    }
}

// Inside one loop turn a file is checked once; the next turn sees another
// program's change.
TEST_F(IniTest, InsideALoopTurnTheFileIsCheckedOnce) {
    Put("[S]\nk=aaaa\n");
    Age();
    Settle();
    std::vector<std::string> seen;
    // The first read checks the file and the second, in the same turn, repeats its answer although
    // the disk already says bbbb. Code running within a turn thus sees one steady state of the
    // file.
    InLoopTurn([&] {
        seen.push_back(plat::IniGetString(path_, "S", "k", ""));
        Put("[S]\nk=bbbb\n");   // another program, same size
        seen.push_back(plat::IniGetString(path_, "S", "k", ""));
    });
    ASSERT_EQ(seen, (std::vector<std::string>{"aaaa", "aaaa"}));
    InLoopTurn([&] { seen.push_back(plat::IniGetString(path_, "S", "k", "")); });
    EXPECT_EQ(seen.back(), "bbbb");
    // This process's own write shows within the turn, whatever else was read meanwhile.
    const std::string other = dir_ + "/OTHER.INI";
    InLoopTurn([&] {
        seen.push_back(plat::IniGetString(path_, "S", "k", ""));
        // Reading a second file in between shows that the write is noticed for the right path, not
        // merely because the file was the last one read.
        plat::IniGetString(other, "S", "k", "");
        ASSERT_TRUE(plat::IniWriteString(path_, "S", "k", "cccc"));
        seen.push_back(plat::IniGetString(path_, "S", "k", ""));
    });
    EXPECT_EQ(seen.back(), "cccc");
    // A file that is not there is remembered as such for the turn, until this process writes it.
    const std::string later = dir_ + "/LATER.INI";
    InLoopTurn([&] {
        seen.push_back(plat::IniGetString(later, "S", "k", "none"));
        seen.push_back(plat::IniGetString(later, "S", "k", "none"));
        ASSERT_TRUE(plat::IniWriteString(later, "S", "k", "dddd"));
        seen.push_back(plat::IniGetString(later, "S", "k", "none"));
    });
    // Only the last three answers belong to this turn; the earlier ones are still in the same
    // vector.
    EXPECT_EQ(std::vector<std::string>(seen.end() - 3, seen.end()), (std::vector<std::string>{"none", "none", "dddd"}));
    // Outside a turn every read checks the file.
    EXPECT_EQ(plat::CurrentLoopTurn(), 0u);
}

// In a directory whose listing loop turns keep, a file is read again from the
// next turn on after another program changed it (however fast, in place or
// by a rename), at once after this process's own write, and always at once
// on a thread without a loop. Changed through a second name elsewhere (which
// the directory does not see), it is still read again within a second or so.
TEST_F(IniTest, KeptListingSeesEveryChangeOfASettingsFile) {
    plat::TrustListingPerTurn(dir_);
    ASSERT_TRUE(fs::create_directory(dir_ + "/Sub"));
    // The second name lies in a subdirectory so that writing through it changes nothing in `dir_`
    // itself, whose listing then gives no sign of the new text.
    const std::string other = dir_ + "/Sub/other.ini";
    using plat_test::WriteInPlace;
    // The steps build on each other and must keep their order: the link is made to the file
    // renamed in before it, and the removal clears both names so that the last step can create a
    // file spelled differently. The first flag marks this process's own changes, the second the
    // one the directory does not see.
    const std::vector<plat_test::ChangeStep<std::string>> steps = {
        {"created", false, false, [&] { Put("[S]\nk=a1\n"); }, "a1"},
        {"rewritten in place, same size", false, false, [&] { Put("[S]\nk=a2\n"); }, "a2"},
        {"rewritten through the INI layer", true, false, [&] { ASSERT_TRUE(plat::IniWriteString(path_, "S", "k", "a3")); }, "a3"},
        {"renamed in", false, false,
         [&] {
             WriteInPlace(dir_ + "/new.tmp", "[S]\nk=a4\n");
             ASSERT_EQ(::rename((dir_ + "/new.tmp").c_str(), path_.c_str()), 0);
         },
         "a4"},
        {"renamed in by this process and announced", true, false,
         [&] {
             WriteInPlace(dir_ + "/own.tmp", "[S]\nk=a4b\n");
             ASSERT_EQ(::rename((dir_ + "/own.tmp").c_str(), path_.c_str()), 0);
             // A plain rename bypasses the layer, so this process has to announce it for the
             // change to show at once.
             plat::NoteEntryChanged(path_);
         },
         "a4b"},
        {"linked elsewhere", false, false, [&] { ASSERT_EQ(::link(path_.c_str(), other.c_str()), 0); }, "a4b"},
        {"written through the other name", false, true, [&] { WriteInPlace(other, "[S]\nk=a5-longer\n"); }, "a5-longer"},
        {"removed", false, false,
         [&] {
             ASSERT_EQ(::unlink(other.c_str()), 0);
             ASSERT_EQ(::unlink(path_.c_str()), 0);
         },
         "none"},
        {"created in another case", false, false, [&] { WriteInPlace(dir_ + "/test.ini", "[S]\nk=a6\n"); }, "a6"},
    };
    // The default doubles as the expected answer once the file is removed, so an absent file is
    // told apart from an old value still being served.
    plat_test::ExpectEachChangeSeen<std::string>(steps, [&] { return plat::IniGetString(path_, "S", "k", "none"); });
}

TEST_F(IniTest, CacheOffReadsTheSameValues) {
    Put(kFixture);
    Age();
    plat::IniSetCacheEnabled(false);
    EXPECT_EQ(plat::IniGetString(path_, "Domain", "DomainName", ""), "example.org");
    Put("[Domain]\r\nDomainName=x\r\n");
    EXPECT_EQ(plat::IniGetString(path_, "Domain", "DomainName", ""), "x");
    // The switch holds for the whole process, so it is set back here; the read after it must give
    // the new text and not something kept from before.
    plat::IniSetCacheEnabled(true);
    EXPECT_EQ(plat::IniGetString(path_, "Domain", "DomainName", ""), "x");
}

TEST_F(IniTest, BatchCommitsEveryChangeInOneRewriteOrNone) {
    Put("[Old]\r\nx=1\r\n[Keep]\r\ny=2\r\n");
    // Set, DeleteSection and WriteSection only collect changes, and the file is rewritten by
    // Commit. Keep retains its place, while New and Whole are added at the end in the order they
    // were asked for.
    plat::IniBatch batch(path_);
    batch.Set("Keep", "y", "3");
    batch.Set("New", "z", "4");
    batch.DeleteSection("old");
    batch.WriteSection("Whole", {{"a", "1"}});
    ASSERT_TRUE(batch.Commit());
    EXPECT_EQ(Text(), "[Keep]\r\ny=3\r\n\r\n[New]\r\nz=4\r\n\r\n[Whole]\r\na=1\r\n");

    plat::IniBatch bad(path_);
    bad.Set("Keep", "y", "5");
    // The equals sign in the key makes this change invalid. Commit then drops the valid one before
    // it too, which is why y still reads 3 and not 5.
    bad.Set("Keep", "k=v", "6");
    EXPECT_FALSE(bad.Commit());
    EXPECT_EQ(plat::IniGetString(path_, "Keep", "y", ""), "3");
}

TEST_F(IniTest, ConcurrentWritersInOneProcessLoseNoChange) {
    // Each write reads the whole file, changes one line and replaces the file. Two such writes
    // overlapping would let the later one put back a text without the other's key, so the count of
    // 8 times 10 keys shows whether writers take turns.
    constexpr int kThreads = 8, kKeys = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < kKeys; ++k) {
                std::string key = "T" + std::to_string(t) + "K" + std::to_string(k);
                plat::IniWriteString(path_, "S", key, key);
                // The read's answer is not used here; it keeps the cache busy while other threads
                // write.
                plat::IniGetString(path_, "S", key, "");
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(plat::IniKeyNames(path_, "S").size(), static_cast<std::size_t>(kThreads * kKeys));
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kKeys; ++k) {
            std::string key = "T" + std::to_string(t) + "K" + std::to_string(k);
            EXPECT_EQ(plat::IniGetString(path_, "S", key, ""), key);
        }
}

}  // namespace

TEST_F(IniTest, HintWriteReplacesTheFileLikeAnyWrite) {
    Put("[Highest]\r\nCount=7\r\n; kept\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    ASSERT_TRUE(plat::IniWriteHint(path_, "Highest", "Count", "8"));
    struct stat after {};
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    // The new file is complete beside the old one before the rename, so both inodes are in use at
    // once and their numbers cannot be equal.
    EXPECT_NE(st.st_ino, after.st_ino);  // a new file renamed over the old one, never rewritten in place
    EXPECT_EQ(plat::IniGetString(path_, "Highest", "Count", ""), "8");
    EXPECT_EQ(Text(), "[Highest]\r\nCount=8\r\n; kept\r\n");
    // A hint is held to the same rule as other values: a line break could smuggle in a section, so
    // it is refused.
    EXPECT_FALSE(plat::IniWriteHint(path_, "Highest", "Count", "9\r\n[Evil]"));
}

TEST_F(IniTest, AFileSpelledInAnotherCaseIsReadAndRewrittenInPlace) {
    const std::string other = dir_ + "/test.Ini";
    int fd = ::open(other.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string text = "[Sweepbox]\r\nUseSweepbox=Yes\r\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    // Both ways of reading have to find the file by its folded name, with the parse cache and
    // without it.
    for (bool cache : {true, false}) {
        plat::IniSetCacheEnabled(cache);
        EXPECT_EQ(plat::IniGetString(path_, "Sweepbox", "UseSweepbox", "No"), "Yes");
        EXPECT_EQ(plat::IniSectionNames(path_), std::vector<std::string>{"Sweepbox"});
    }
    plat::IniSetCacheEnabled(true);
    // The write must settle on the same file the reads found. Creating TEST.INI beside it would
    // leave two files, and the exact spelling would hide the older settings from later reads.
    ASSERT_TRUE(plat::IniWriteString(path_, "Sweepbox", "LeaveMail", "No"));
    EXPECT_FALSE(plat::FileExistsAt(path_));   // no second file under the default spelling
    EXPECT_EQ(plat::ReadFile(other).value_or(""), "[Sweepbox]\r\nUseSweepbox=Yes\r\nLeaveMail=No\r\n");
}
