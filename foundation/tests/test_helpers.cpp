/*
 * Checks text, number, formatting, file and buffer helpers, mostly by running tables of inputs
 * through them and comparing the results. Many of the helpers edit their argument in place, so the
 * loops copy the row's text into a new string first and stream the input into the failure message.
 * The file tests share a fixture that gives each test its own temporary directory and removes it
 * afterwards. The kept-buffer test at the end relies on order instead: what one step leaves with
 * the thread is what the next one takes.
 */
#include "foundation/helpers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/string_table.h"

namespace fs = std::filesystem;
using namespace qn;

namespace {

// One row drives three helpers. found is the return value expected from each of them, and where it
// is false the three expected texts equal the input, because a helper that finds nothing leaves
// the string as it was.
struct CutCase {
    const char* input;
    char c;
    const char* atFirst;     // CutAtChar
    const char* atLast;      // CutAtLastChar
    const char* dropThrough; // DropThroughChar
    bool found;
};

// With "a.b.c" and '.', the first cut leaves "a", the last cut leaves "a.b", and the drop goes
// through the first dot only, leaving "b.c".
TEST(Helpers, CutAndDropAtCharacter) {
    const CutCase cases[] = {
        {"a.b.c", '.', "a", "a.b", "b.c", true},
        {"user+box", '+', "user", "user", "box", true},
        {"plain", '.', "plain", "plain", "plain", false},
        {".lead", '.', "", "", "lead", true},
        {"", '.', "", "", "", false},
    };
    for (const auto& c : cases) {
        // Three separate copies, since each call changes the string it is given.
        std::string a = c.input, b = c.input, d = c.input;
        EXPECT_EQ(CutAtChar(a, c.c), c.found) << c.input;
        EXPECT_EQ(CutAtLastChar(b, c.c), c.found) << c.input;
        EXPECT_EQ(DropThroughChar(d, c.c), c.found) << c.input;
        EXPECT_EQ(a, c.atFirst) << c.input;
        EXPECT_EQ(b, c.atLast) << c.input;
        EXPECT_EQ(d, c.dropThrough) << c.input;
    }
}

struct TokenCase {
    const char* op;  // "cut", "cutlast", "drop"
    const char* input;
    const char* token;
    // When true, a token inside a closed pair of double quotes is passed over: "a,b" <x>, y is cut
    // at its second comma. When false the quotes mean nothing and the first comma counts.
    bool quoteAware;
    const char* expected;
};

// Dropping removes text through the first character of the token, not through its end: token "de"
// in abc<def> leaves ef>. Letter case is ignored in the match, and an empty token leaves the text
// whole.
TEST(Helpers, TokenOperationsHonourQuotes) {
    const TokenCase cases[] = {
        {"drop", "abc<def>", "<", false, "def>"},
        {"drop", "abc<def>", "de", false, "ef>"},
        {"drop", "abc<def>", "DE", false, "ef>"},
        {"drop", "no token", "<", false, "no token"},
        {"cut", "\"a,b\" <x>, y", ",", true, "\"a,b\" <x>"},
        {"cut", "\"a,b\" <x>, y", ",", false, "\"a"},
        // A lone quote opens nothing, so the comma after it still counts.
        {"cut", "say \"hi, there", ",", true, "say \"hi"},
        {"cutlast", "a, \"b, c\", d", ",", true, "a, \"b, c\""},
        {"cutlast", "a, \"b, c\"", ",", true, "a"},
        {"cut", "Name <X@Y>", "<", true, "Name "},
        {"drop", "\"a<b\" <c>", "<", true, "c>"},
        {"cut", "abc", "", true, "abc"},
    };
    for (const auto& c : cases) {
        std::string s = c.input;
        // The string_view makes == compare characters; two plain const char* would compare
        // addresses.
        if (std::string_view(c.op) == "cut") CutAtToken(s, c.token, c.quoteAware);
        if (std::string_view(c.op) == "cutlast") CutAtLastToken(s, c.token, c.quoteAware);
        if (std::string_view(c.op) == "drop") DropThroughToken(s, c.token, c.quoteAware);
        EXPECT_EQ(s, c.expected) << c.op << " '" << c.input << "' at '" << c.token << "'";
    }
}

// An empty search text is found at 0, even in an empty string, and one longer than the text gives
// npos. FindLast respects case, FindLastNoCase does not. The list search compares whole elements
// and returns the first index that fits, so "TWO" gives 1 although element 2 fits too, and "on"
// does not match "one".
TEST(Helpers, SearchFunctions) {
    EXPECT_EQ(FindTextNoCase("Hello World", "WORLD"), 6u);
    EXPECT_EQ(FindTextNoCase("abc", ""), 0u);
    EXPECT_EQ(FindTextNoCase("ab", "abc"), npos);
    EXPECT_EQ(FindTextNoCase("", ""), 0u);
    EXPECT_EQ(FindLast("abcabc", "bc"), 4u);
    EXPECT_EQ(FindLast("abcabc", "BC"), npos);
    EXPECT_EQ(FindLastNoCase("abcabc", "BC"), 4u);
    EXPECT_EQ(FindLastNoCase("ab", "abc"), npos);
    EXPECT_TRUE(ContainsNoCase("X-Quillon-Deliver-To:", "deliver"));
    EXPECT_EQ(FindStringNoCase({"one", "Two", "two"}, "TWO"), 1);
    EXPECT_EQ(FindStringNoCase({"one"}, "on"), -1);
}

// A pattern has to cover the whole text, which is why "ab" fails on "abc", and letter case is
// ignored. '*' may stand for nothing, '?' needs exactly one character. In "a*b*c" against
// "axxbyyc" the stars take "xx" and "yy"; without the final c there is no match. A backslash makes
// a following '*' literal.
TEST(Helpers, MatchWildcard) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"*+box.*", "USER+Box.TXT", true},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"\\*x", "*x", true},
        {"\\*x", "ax", false},
        {"abc*", "abc", true},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
        {"*.*.*.*", "192.168.1.2", true},
        {"192.168.*.*", "10.0.0.1", false},
        {"*@example.com", "Someone@EXAMPLE.com", true},
        {"a\\?c", "abc", true},  // '?' stays a wildcard after '\'
        {"ab", "abc", false},
        {"**x", "aax", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MatchWildcard(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
    }
}

// Each byte that has to go becomes one '?', so the text keeps its shape; a C1 control written as
// two UTF-8 bytes also becomes a single '?'. The same byte value can be text or control depending
// on its neighbours: \x82 stays inside the complete sequence \xe2\x82\xac but is replaced where
// the sequence is cut short.
TEST(Helpers, WithoutControlBytesKeepsOnlyWhatItIsTold) {
    struct Case {
        // A std::string and not a const char*, because one row holds a NUL and has to be built
        // with an explicit length of 8.
        std::string text;
        // The control bytes to let through; an empty list lets none through.
        std::string_view keep;
        const char* shown;
    };
    const Case cases[] = {
        {"plain text", "\t", "plain text"},
        {std::string("x\0y\x1b[31m", 8), "\t", "x?y?[31m"},
        {"a\tb\r\nc\x7f", "\t", "a\tb??c?"},
        {"a\tb\r\nc\x01", "\t\r\n", "a\tb\r\nc?"},
        {"caf\xc3\xa9", "", "caf\xc3\xa9"},   // bytes above DEL are text
        {"caf\xe9", "", "caf\xe9"},           // a single-byte charset's letters too
        {"\xe2\x82\xac 5 \xf0\x9f\x98\x80", "", "\xe2\x82\xac 5 \xf0\x9f\x98\x80"},   // C1-range bytes inside UTF-8
        {"a\x9b" "31mb\x85", "", "a?31mb?"},      // lone C1 bytes (CSI, NEL)
        {"a\xc2\x9b" "31m\xc2\x80", "", "a?31m?"},   // C1 controls written in UTF-8
        {"\xc2\xa0x\xe2\x82", "", "\xc2\xa0x\xe2?"},   // a cut sequence: its C1-range byte goes
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qn::WithoutControlBytes(c.text, c.keep), c.shown) << c.text;
        // The appending form must clean only what it adds, so the text already in the string has
        // to survive.
        std::string line = "stamp ";
        qn::AppendWithoutControlBytes(line, c.text, c.keep);
        EXPECT_EQ(line, "stamp " + std::string(c.shown)) << c.text;
    }
}

// Long runs of text are scanned in blocks: a control byte anywhere in them,
// at any offset from a block's start, is still caught.
TEST(Helpers, WithoutControlBytesCatchesEveryPositionInALongLine) {
    // 47 characters, no multiple of 8 or 16, so a scan in blocks of such a size has a tail left
    // over, and the loop puts the bad byte there too.
    const std::string text = "0123456789abcdefghijklmnopqrstuvwxyz ABCDEFGHIJ";
    // The lowest and highest control bytes below the space, then DEL, then a lone C1 byte.
    for (const char bad : {'\0', '\x1f', '\x7f', '\x85'}) {
        for (std::size_t at = 0; at < text.size(); ++at) {
            std::string dirty = text, shown = text;
            dirty[at] = bad;
            shown[at] = '?';
            EXPECT_EQ(qn::WithoutControlBytes(dirty, ""), shown) << int(bad) << " at " << at;
        }
    }
    // Clean text of 94 bytes must come back unchanged, which catches a block scan that reports too
    // much.
    EXPECT_EQ(qn::WithoutControlBytes(text + text, ""), text + text);
}

TEST(Helpers, ReplaceAllStopsAtTheLimit) {
    struct Case {
        const char* input;
        const char* find;
        const char* repl;
        // In the first two rows this behaves like a buffer size with one place to spare: "bbXbb"
        // is 5 characters long, is refused at 5 and allowed at 6. A replacement that does not fit
        // is left out whole, not cut.
        std::size_t maxLen;
        const char* expected;
    } cases[] = {
        {"aXa", "a", "bb", 5, "bbXa"},           // the second one would need 6 bytes
        {"aXa", "a", "bb", 6, "bbXbb"},
        {"aXa", "a", "aa", 100, "aaXaa"},        // repl holding find is not scanned again
        {"AbA", "a", "", 100, "b"},              // shrinking always fits
        {"ab", "abc", "x", 100, "ab"},           // find longer than s
        {"Hello hello", "HELLO", "bye", 100, "bye bye"},
    };
    for (const auto& c : cases) {
        std::string s = c.input;
        ReplaceAllNoCase(s, c.find, c.repl, c.maxLen);
        EXPECT_EQ(s, c.expected) << c.input;
    }
}

TEST(Helpers, ReplaceFirst) {
    std::string s = "Subject: hello";
    EXPECT_EQ(ReplaceFirstNoCase(s, "HELLO", "Hello", 100), 0);  // equal but for case
    EXPECT_EQ(s, "Subject: hello");
    EXPECT_EQ(ReplaceFirstNoCase(s, "missing", "x", 100), 0);
    // Unlike the replace-all, this one cuts the result to the limit and still reports 1: "Subject:
    // " takes 9 of the 15 characters, which leaves 6 for "a much".
    EXPECT_EQ(ReplaceFirstNoCase(s, "hello", "a much longer text", 15), 1);
    EXPECT_EQ(s, "Subject: a much");
}

// Nested pairs go as one piece, and the spaces on both sides stay, hence the double space in "John
// Doe". With no close at all the text is untouched. With two opens and one close, as in "a (b (c)
// d", the first "(" and the whole "(c)" go. Open and close may be the same character, as with
// quotes.
TEST(Helpers, RemoveDelimited) {
    struct Case {
        const char* input;
        char open, close;
        bool removed;
        const char* expected;
    } cases[] = {
        {"John (a (b) c) Doe", '(', ')', true, "John  Doe"},
        {"\"John Doe\" <jd@x>", '"', '"', true, " <jd@x>"},
        {"no comment", '(', ')', false, "no comment"},
        {"open ( only", '(', ')', false, "open ( only"},
        {"a (b (c) d", '(', ')', true, "a b  d"},  // no close left: only the open goes
    };
    for (const auto& c : cases) {
        std::string s = c.input;
        EXPECT_EQ(RemoveDelimited(s, c.open, c.close), c.removed) << c.input;
        EXPECT_EQ(s, c.expected) << c.input;
    }
}

TEST(Helpers, TrimInsertCountAndCase) {
    std::string s = "   ";
    TrimSpace(s);
    EXPECT_EQ(s, "");
    s = "\t x y \r\n";
    TrimSpace(s);
    EXPECT_EQ(s, "x y");
    s = "xxabcxx";
    // The last argument chooses the end: 1 trims the front only, 2 the back only.
    TrimChar(s, 'x', 1);
    EXPECT_EQ(s, "abcxx");
    TrimChar(s, 'x', 2);
    EXPECT_EQ(s, "abc");
    s = "//path//";
    // Here the mode 0 trims the back only, so the leading slashes stay. The second argument is a
    // set of characters, not a string to match.
    TrimCharOf(s, "/:", 0);
    EXPECT_EQ(s, "//path");
    // The copying trim drops only spaces, tabs and line ends, not other control characters.
    EXPECT_EQ(TrimBlanks("\t x y \r\n"), "x y");
    EXPECT_EQ(TrimBlanks(" \f x\v "), "\f x\v");
    EXPECT_EQ(TrimBlanks(" \r\n"), "");

    s = "abc";
    // A position equal to the length appends; one past that, as in the next case, leaves the
    // string alone.
    InsertAt(s, "X", 3);
    EXPECT_EQ(s, "abcX");
    s = "abc";
    InsertAt(s, "X", 4);
    EXPECT_EQ(s, "abc");
    InsertAt(s, "X", 0);
    EXPECT_EQ(s, "Xabc");

    // Only ASCII letters are lowered; the byte \xC4 passes through.
    EXPECT_EQ(LowerAscii("MiXeD \xC4"), "mixed \xC4");
    s = "hELLO wORLD";
    // The first letter of each word is raised and the others are lowered. A tab starts a new word
    // just as a space does.
    ProperCase(s);
    EXPECT_EQ(s, "Hello World");
    s = "a\tb";
    ProperCase(s);
    EXPECT_EQ(s, "A\tb");

    EXPECT_EQ(CountChar("a.b.c", '.'), 2u);
    EXPECT_EQ(CountCharInLength("a.b.c", '.'), 2u);
    s = "a\\b\\c";
    ReplaceChar(s, '\\', '/');
    EXPECT_EQ(s, "a/b/c");
}

// Leading blanks and one sign are accepted, and reading stops at the first character that is no
// digit. Text without a number gives 0, and values beyond 32 bits are held at the nearest limit
// instead of wrapping.
TEST(Helpers, DecimalConversion) {
    EXPECT_EQ(DecimalToInt("  42abc"), 42);
    EXPECT_EQ(DecimalToInt("-7"), -7);
    EXPECT_EQ(DecimalToInt("+3"), 3);
    EXPECT_EQ(DecimalToInt("N/A"), 0);
    EXPECT_EQ(DecimalToInt(""), 0);
    EXPECT_EQ(DecimalToInt("99999999999"), INT32_MAX);
    EXPECT_EQ(DecimalToInt("-99999999999"), INT32_MIN);
}

// As "%0<width>lu" would print it, after what the string held.
TEST(Helpers, AppendDecimalPadsWithZeros) {
    // The width is a minimum, so 123 at width 2 keeps its three digits, and zero or negative
    // widths add nothing. Padding has a ceiling: width 30 yields fewer than 30 digits.
    struct Case { unsigned long v; int width; const char* want; };
    for (Case c : {Case{0, 1, "x0"}, Case{7, 2, "x07"}, Case{42, 2, "x42"}, Case{123, 2, "x123"}, Case{5, 9, "x000000005"},
                   Case{999999999, 9, "x999999999"}, Case{1000000000, 9, "x1000000000"}, Case{0, 0, "x0"},
                   Case{18446744073709551615UL, 9, "x18446744073709551615"}, Case{3, 30, "x000000000000000000000003"},
                   Case{3, -4, "x3"}}) {
        std::string out = "x";
        AppendDecimal(out, c.v, c.width);
        EXPECT_EQ(out, c.want) << c.v << " " << c.width;
    }
}

// Sorted lists of addresses and names: letters compare as lower case (so "_" comes before "A"), bytes
// above DEL after every ASCII letter.
TEST(Helpers, LessNoCaseOrdersWithoutCase) {
    // "abc" and "ABC" are false in both directions, which is how a sort learns that they are
    // equal. Bytes have to be compared as unsigned: as signed characters \xe9 would be negative
    // and come before "Z".
    struct Case { const char* a; const char* b; bool less; };
    for (Case c : {Case{"a", "B", true}, Case{"B", "a", false}, Case{"abc", "ABC", false}, Case{"ABC", "abc", false},
                   Case{"ab", "ABC", true}, Case{"Z", "\xe9", true}, Case{"\xe9", "z", false}, Case{"", "a", true},
                   Case{"a@x", "A@Y", true}, Case{"_", "A", true}}) {
        EXPECT_EQ(qn::LessNoCase(c.a, c.b), c.less) << c.a << " < " << c.b;
    }
}

// As "%lld" would print it, after what the string held.
TEST(Helpers, AppendSignedDecimal) {
    struct Case { long long v; const char* want; };
    // The smallest value is written as a subtraction because its digits alone do not fit a long
    // long literal. Its magnitude does not fit either, so simply negating it would overflow.
    for (Case c : {Case{0, "x0"}, Case{42, "x42"}, Case{-7, "x-7"}, Case{9223372036854775807LL, "x9223372036854775807"},
                   Case{-9223372036854775807LL - 1, "x-9223372036854775808"}}) {
        std::string out = "x";
        AppendSignedDecimal(out, c.v);
        EXPECT_EQ(out, c.want) << c.v;
    }
}

TEST(Helpers, FormatResStringFormatsTableEntries) {
    EXPECT_EQ(FormatResString(9265), "There is no user by that name at this server.\n");
    // A number without text gives an empty string, as does the negative one below.
    EXPECT_TRUE(ResString(1).empty());
    EXPECT_EQ(FormatResString(9125), "# This file contains string values used by Quillon.  You can add or remove\n");

    EXPECT_EQ(FormatResString(-1), "");
    EXPECT_EQ(FormatText("[INIT] Ready Using: %s", nullptr, 0), "[INIT] Ready Using: ");
    const FormatArg args[] = {std::string_view("/q/QUILLON.INI"), -3LL, 7ULL};
    EXPECT_EQ(FormatText("%s got %d of %u", args, 3), "/q/QUILLON.INI got -3 of 7");
    // Only one argument is passed, so %d takes -3 padded to five places and %-8.4s prints eight
    // blanks for the missing text. %% becomes one percent sign, and the unknown %q is copied as it
    // stands.
    EXPECT_EQ(FormatText("%5d|%-8.4s|%%|%q", args + 1, 1), "   -3|        |%|%q");
    // A table entry whose conversions do not match its arguments reads nothing it was not given.
    EXPECT_EQ(FormatText("%s and %d and %s", args + 1, 2), "-3 and 7 and ");
    // The type of the argument decides what is printed, not the conversion letter, so a text given
    // to %d comes out as text.
    EXPECT_EQ(FormatText("%d", args, 1), "/q/QUILLON.INI");
    const FormatArg dbl = 2.5;
    EXPECT_EQ(FormatText("%.2f %c", &dbl, 1), "2.50 ");
    // The plain conversions write what snprintf writes; a text ends at a NUL.
    const FormatArg more[] = {std::string_view("a\0b", 3), -9223372036854775807LL - 1, 18446744073709551615ULL,
                              std::string_view("", 0), 12LL};
    // For the same reason %i prints the largest unsigned value in full and not as -1.
    EXPECT_EQ(FormatText("[%s][%d][%i][%s][%s]", more, 5), "[a][-9223372036854775808][18446744073709551615][][12]");
    EXPECT_EQ(FormatText("%i|%s", more + 2, 1), "18446744073709551615|");
}

class HelperFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/qn_helpers_XXXXXX";
        // On failure this leaves SetUp before dir_ is set, and GoogleTest skips the test body.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/";
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The temporary stream is closed at the end of the statement, so the content is on disk when
    // the next line runs. It creates no directories: a test has to make them first.
    void Write(const std::string& rel, const std::string& content) {
        std::ofstream(dir_ + rel, std::ios::binary) << content;
    }
    std::string dir_;
};

// Without a closing slash the last part is taken as a file name: "A/B" creates A, but the call
// returns false because A/B itself does not exist.
TEST_F(HelperFiles, MakeDirPathCreatesTheLastPartOnlyWithASlash) {
    EXPECT_FALSE(MakeDirPath(dir_ + "A/B"));
    EXPECT_TRUE(DirExists(dir_ + "A"));
    EXPECT_FALSE(DirExists(dir_ + "A/B"));
    EXPECT_TRUE(MakeDirPath(dir_ + "A/B/"));
    EXPECT_TRUE(DirExists(dir_ + "A/B"));
    EXPECT_TRUE(MakeDirPath(dir_ + "A/B/"));  // existing levels are no error
    EXPECT_FALSE(DirExists(""));
    EXPECT_FALSE(FileExists(""));
}

TEST_F(HelperFiles, RemoveDirTreeNeverFollowsLinks) {
    const std::string outside = dir_ + "outside/";
    ASSERT_TRUE(MakeDirPath(outside));
    Write("outside/keep.txt", "keep");
    ASSERT_TRUE(MakeDirPath(dir_ + "tree/sub/deeper/"));
    Write("tree/a.msg", "x");
    Write("tree/sub/deeper/b.msg", "y");
    // The link points out of the tree. Following it would delete keep.txt, which has to be there
    // still after the removal.
    fs::create_directory_symlink(outside, dir_ + "tree/sub/link");

    EXPECT_TRUE(RemoveDirTree(dir_ + "tree/"));
    EXPECT_FALSE(FileExists(dir_ + "tree"));
    EXPECT_TRUE(FileExists(dir_ + "outside/keep.txt"));
    // A missing path and a plain file both give false; only a directory is accepted.
    EXPECT_FALSE(RemoveDirTree(dir_ + "missing"));
    Write("file", "x");
    EXPECT_FALSE(RemoveDirTree(dir_ + "file"));
}

TEST_F(HelperFiles, DirStatsSkipEmptyMarkerAndLockFiles) {
    Write("1.msg", "12345");
    Write("2.MSG", "123");
    Write("empty.msg", "");
    Write("HIWATER.MRK", "1000");
    Write("1.lck", "Locked");
    Write(".hidden", "1234567");
    ASSERT_TRUE(MakeDirPath(dir_ + "sub/"));
    Write("sub/3.msg", "12");

    std::uint32_t count = 0;
    std::uint64_t bytes = 0;
    // With both flags off, 1.msg (5 bytes) and 2.MSG (3) count, giving 2 files and 8 bytes.
    GetDirStats(dir_, count, bytes, false, false);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(bytes, 8u);

    count = 0, bytes = 0;
    // With both flags on, .hidden (7) and sub/3.msg (2) are added: 4 files and 17 bytes. The
    // marker, the lock file and the empty file stay out either way.
    GetDirStats(dir_, count, bytes, true, true);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(bytes, 17u);

    EXPECT_EQ(GetFileSizeByName(dir_ + "1.msg", true, true), 5u);
    EXPECT_EQ(GetFileSizeByName(dir_ + ".hidden", true, true), 0u);
    // The first flag set to false lets a dot file report its size. Missing files and directories
    // report 0, so 0 does not prove that a file exists.
    EXPECT_EQ(GetFileSizeByName(dir_ + ".hidden", false, true), 7u);
    EXPECT_EQ(GetFileSizeByName(dir_ + "nope", false, false), 0u);
    EXPECT_EQ(GetFileSizeByName(dir_ + "sub", false, true), 0u);
}

TEST_F(HelperFiles, CurrentDirPathHasNoTrailingSlash) {
    // The working directory belongs to the whole process, so it is put back before TearDown
    // deletes the directory. The checks are EXPECTs, so a failed one still reaches that step.
    const auto saved = fs::current_path();
    fs::current_path(dir_);
    // canonical resolves links in the path, as the system does when it reports the current
    // directory; /tmp may itself be a link.
    EXPECT_EQ(GetCurrentDirPath(), fs::canonical(dir_).string());
    fs::current_path("/");
    EXPECT_EQ(GetCurrentDirPath(), "/");
    fs::current_path(saved);
}

}  // namespace

// A line end closes a line and does not open another, so "b\r\n" adds no empty line at the end,
// while "\r\n" alone is one empty line. The parentheses around V{...} keep its commas from
// splitting the macro's arguments.
TEST(Helpers, SplitLines) {
    using V = std::vector<std::string>;
    EXPECT_EQ(qn::SplitLines(""), V{});
    EXPECT_EQ(qn::SplitLines("a\r\nb\nc"), (V{"a", "b", "c"}));
    EXPECT_EQ(qn::SplitLines("a\n\nb\r\n"), (V{"a", "", "b"}));
    EXPECT_EQ(qn::SplitLines("\r\n"), V{""});
}

// A kept room comes back to the next taker on the same thread, emptied; too
// small or too big a buffer is not kept, nor one past the count, and another
// thread has rooms of its own.
TEST(Helpers, KeptRoomsPassFromOneTakerToTheNext) {
    std::string big;
    big.reserve(qn::kKeptRoomMax / 2);
    big = "left over";
    // The buffer's address shows whether the same memory comes back. The short text assigned above
    // fits the reserved room, so it does not move the buffer.
    const char* const bigRoom = big.data();
    qn::KeepRoom(std::move(big));
    std::string taken = qn::TakeRoom(qn::kKeptRoomMax / 4);
    EXPECT_EQ(taken.data(), bigRoom);
    EXPECT_TRUE(taken.empty());
    EXPECT_GE(taken.capacity(), qn::kKeptRoomMax / 2);
    // taken still owns the buffer here, so a new allocation in the other thread cannot get the
    // same address by chance.
    std::thread([&] { EXPECT_NE(qn::TakeRoom(1).data(), bigRoom); }).join();

    struct Case {
        std::size_t room;
        bool kept;
    };
    for (const Case& c : {Case{qn::kKeptRoomMin - 1, false}, Case{qn::kKeptRoomMax + 1, false}, Case{qn::kKeptRoomMin, true}}) {
        std::string b;
        b.reserve(c.room);
        // reserve may give more than was asked for, so the real capacity is what gets compared.
        const std::size_t capacity = b.capacity();
        qn::KeepRoom(std::move(b));
        // Taking the room also empties the store for the next row, as the temporary string is
        // destroyed right here.
        EXPECT_EQ(qn::TakeRoom(1).capacity() == capacity, c.kept) << c.room;
    }
    // A room as big as asked for, or a new one: never a smaller kept one.
    std::string small;
    small.reserve(qn::kKeptRoomMin);
    const std::size_t smallCapacity = small.capacity();
    qn::KeepRoom(std::move(small));
    EXPECT_GE(qn::TakeRoom(qn::kKeptRoomMax).capacity(), qn::kKeptRoomMax);
    EXPECT_EQ(qn::TakeRoom(1).capacity(), smallCapacity);   // the small one was still kept

    // Offers five more than may be kept. The store is empty at this point, because the check above
    // took the last room.
    for (std::size_t i = 0; i < qn::kKeptRooms + 5; ++i) {
        std::string b;
        b.reserve(qn::kKeptRoomMin);
        qn::KeepRoom(std::move(b));
    }
    // Counts the rooms by taking them until a new, small buffer comes back, which shows that no
    // kept one is left.
    std::size_t back = 0;
    while (qn::TakeRoom(1).capacity() >= qn::kKeptRoomMin) ++back;
    EXPECT_EQ(back, qn::kKeptRooms);
}
