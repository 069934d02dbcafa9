// Mailbox format descriptors: defaults, the four keys with their cuts, blanks,
// key case, later lines winning, and a missing format file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "foundation/mbf.h"

namespace fs = std::filesystem;

namespace {

std::string FixtureDir() { return std::string(QN_SOURCE_DIR) + "/foundation/tests/data/message/"; }

struct Expect {
    const char* msgPrefix;
    const char* msgExt;
    const char* attachPrefix;
    const char* attachExt;
};

void Check(const qn::MBF& mbf, const Expect& e) {
    EXPECT_EQ(mbf.GetMsgPrefix(), e.msgPrefix);
    EXPECT_EQ(mbf.GetMsgExt(), e.msgExt);
    EXPECT_EQ(mbf.GetAttachPrefix(), e.attachPrefix);
    EXPECT_EQ(mbf.GetAttachExt(), e.attachExt);
}

}  // namespace

TEST(Mbf, FormatFiles) {
    struct Case {
        const char* name;
        Expect expect;
    };
    const Case cases[] = {
        {"PLAIN", {"QN", "MSG", "", ""}},     // template only, no descriptor lines
        {"MISSING", {"QN", "MSG", "", ""}},   // no such file
        {"FANCY", {"MAIL", "mes", "at", "???"}},
        {"fancy", {"MAIL", "mes", "at", "???"}},  // file names are looked up without regard to case
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Check(qn::MBF(FixtureDir(), c.name), c.expect);
    }
}

TEST(Mbf, LaterLineWinsAndOddLinesAreSkipped) {
    std::string tmpl = (fs::temp_directory_path() / "qn-mbf-XXXXXX").string();
    const std::string dir = std::string(::mkdtemp(tmpl.data())) + "/";
    std::ofstream(dir + "TWICE.MBF") << "; msg-prefix = AB\n"
                                        "; msg-prefix\n"           // no '=': ignored
                                        " ; msg-prefix = XX\n"     // not a descriptor line
                                        "; msg-prefix = CD\n"
                                        "; attach-ext =\n"         // empty value
                                        "; attach-prefix = PF=2\n"   // key before the last '=', value after the first
                                        "; x=msg-ext = ZZ\n";        // key "x=msg-ext": unknown
    qn::MBF mbf(dir, "TWICE");
    EXPECT_EQ(mbf.GetMsgPrefix(), "CD");
    EXPECT_EQ(mbf.GetMsgExt(), "MSG");
    EXPECT_EQ(mbf.GetAttachExt(), "");
    EXPECT_EQ(mbf.GetAttachPrefix(), "PF=2");  // value from the first '='
    fs::remove_all(dir);
}

// Every delivery asks for its format: a change to the file is seen by the next
// one, whichever way the file was changed.
TEST(Mbf, ChangedFormatFileIsSeen) {
    std::string tmpl = (fs::temp_directory_path() / "qn-mbf-XXXXXX").string();
    const std::string dir = std::string(::mkdtemp(tmpl.data())) + "/";
    struct Case {
        const char* name;
        std::function<void()> change;
        const char* msgPrefix;
    };
    const Case cases[] = {
        {"rewritten in place", [&] { std::ofstream(dir + "plain.mbf") << "; msg-prefix = BB\n"; }, "BB"},
        {"replaced by a rename",
         [&] {
             std::ofstream(dir + "new") << "; msg-prefix = CC\n";
             fs::rename(dir + "new", dir + "plain.mbf");
         },
         "CC"},
        {"removed", [&] { fs::remove(dir + "plain.mbf"); }, "QN"},
        {"made again in another case", [&] { std::ofstream(dir + "PLAIN.MBF") << "; msg-prefix = DD\n"; }, "DD"},
        {"that one removed, the first spelling back",
         [&] {
             fs::remove(dir + "PLAIN.MBF");
             std::ofstream(dir + "plain.mbf") << "; msg-prefix = EE\n";
         },
         "EE"},
    };
    std::ofstream(dir + "plain.mbf") << "; msg-prefix = AA\n";
    EXPECT_EQ(qn::MBF(dir, "PLAIN").GetMsgPrefix(), "AA");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_EQ(qn::MBF(dir, "PLAIN").GetMsgPrefix(), c.msgPrefix);
    }
    fs::remove_all(dir);
}

// No descriptor name, and no format name, leads out of the mail directory:
// such a name leaves the default, and the upload check finds it.
TEST(Mbf, NamesStayInTheMailDirectory) {
    std::string tmpl = (fs::temp_directory_path() / "qn-mbf-XXXXXX").string();
    const std::string dir = std::string(::mkdtemp(tmpl.data())) + "/";
    fs::create_directories(dir + "sub");
    const char* lines[] = {"; msg-prefix = ../\n", "; msg-prefix = a/b\n", "; msg-ext = ..\n",
                           "; attach-prefix = ..\\\\\n", "; msg-prefix = x\x01\n"};
    int n = 0;
    for (const char* line : lines) {
        const std::string name = "EVIL" + std::to_string(n++);
        std::ofstream(dir + name + ".MBF") << line;
        qn::MBF mbf(dir, name);
        EXPECT_EQ(mbf.GetMsgPrefix(), "QN") << line;
        EXPECT_EQ(mbf.GetMsgExt(), "MSG") << line;
        EXPECT_EQ(mbf.GetAttachPrefix(), "") << line;
        EXPECT_FALSE(qn::MbfNamesSafe(line)) << line;
    }
    EXPECT_TRUE(qn::MbfNamesSafe("; msg-prefix = PF=2\n; attach-ext = ???\n"));
    std::ofstream(dir + "sub/INNER.MBF") << "; msg-prefix = IN\n";
    EXPECT_EQ(qn::MBF(dir, "sub/INNER").GetMsgPrefix(), "QN") << "a format name with a path part";
    fs::remove_all(dir);
}
