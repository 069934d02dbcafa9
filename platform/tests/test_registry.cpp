/*
 * Tests a registry kept in an INI file, with values addressed by a key path and a name. The
 * fixture points the environment override at a file in a fresh temporary directory, so reads and
 * writes stay away from the real registry. RegistrySet, RegistryGet and RegistryDelete work on
 * single texts, and the tool bar functions store a list of numbers as one such text under the
 * ToolBars subkey.
 */
#include "platform/registry.h"

#include "platform/files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qn-reg-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        file_ = dir_ + "/etc/quillon/registry.ini";  // its directory does not exist yet
        ::setenv(plat::kRegistryEnv, file_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv(plat::kRegistryEnv);
        fs::remove_all(dir_);
    }
    std::string dir_, file_;
};

TEST_F(RegistryTest, DefaultPathDependsOnUserAndEnvironment) {
    struct Case { bool root; const char* xdg; const char* home; const char* want; };
    // Root gets the system path whatever the environment says. Other users get an absolute XDG
    // directory first, then .config under the home directory, and the system path if neither is
    // set.
    const Case cases[] = {
        {true, "/x", "/home/u", "/etc/quillon/registry.ini"},
        {false, "/x/cfg", "/home/u", "/x/cfg/quillon/registry.ini"},
        {false, nullptr, "/home/u", "/home/u/.config/quillon/registry.ini"},
        {false, "", "/home/u", "/home/u/.config/quillon/registry.ini"},
        {false, "relative", "/home/u", "/home/u/.config/quillon/registry.ini"},  // XDG wants absolute
        {false, nullptr, nullptr, "/etc/quillon/registry.ini"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plat::DefaultRegistryPath(c.root, c.xdg, c.home), c.want)
            << c.root << " " << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-");
    EXPECT_EQ(plat::RegistryPath(), file_);  // the override wins
}

TEST_F(RegistryTest, AppPathRoundTripsAndNamesIgnoreCase) {
    // The file does not exist yet, and reading from it must simply find no value.
    EXPECT_FALSE(plat::RegistryGet("Software\\Brightfold\\Quillon", plat::kAppPathValue));
    ASSERT_TRUE(plat::RegistrySet("Software\\Brightfold\\Quillon", plat::kAppPathValue, "/srv/quillon/"));
    ASSERT_TRUE(plat::RegistrySet("Software\\Brightfold\\QNConfig", plat::kAppPathValue, "/opt/qnconfig/"));
    struct Case { const char* key; const char* name; const char* want; };
    // The first four rows reach the same value: case is ignored, both kinds of slash separate, and
    // leading, trailing and doubled separators do not count. The last row shows that a
    // neighbouring key keeps its own value.
    const Case cases[] = {
        {"Software\\Brightfold\\Quillon", "AppPath", "/srv/quillon/"},
        {"SOFTWARE\\brightfold\\quillon", "apppath", "/srv/quillon/"},
        {"Software/Brightfold/Quillon/", "AppPath", "/srv/quillon/"},
        {"\\Software\\\\Brightfold\\Quillon", "AppPath", "/srv/quillon/"},
        {"Software\\Brightfold\\QNConfig", "AppPath", "/opt/qnconfig/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plat::RegistryGet(c.key, c.name), std::optional<std::string>(c.want)) << c.key;
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // companion programs of other users read AppPath

    ASSERT_TRUE(plat::RegistryDelete("software\\brightfold\\quillon", "APPPATH"));
    EXPECT_FALSE(plat::RegistryGet("Software\\Brightfold\\Quillon", "AppPath"));
    // Deleting a value must leave the same name under another key alone.
    EXPECT_TRUE(plat::RegistryGet("Software\\Brightfold\\QNConfig", "AppPath"));
    // Written as it stands, the line break would end the value and "[Evil]" would be read back as
    // a section of its own, so the call must fail.
    EXPECT_FALSE(plat::RegistrySet("Software\\Brightfold\\Quillon", "AppPath", "/a\n[Evil]"));
}

TEST_F(RegistryTest, ToolBarLayoutsRoundTripAndDamageGivesTheDefault) {
    // Zeros are ordinary entries and must come back in their places.
    const std::vector<int> layout{300, 303, 0, 390, 381, 0, 2003};
    EXPECT_FALSE(plat::RegistryGetToolBar("Software\\Brightfold\\Quillon", "Quillon"));
    ASSERT_TRUE(plat::RegistrySetToolBar("Software\\Brightfold\\Quillon", "Quillon", layout));
    EXPECT_EQ(plat::RegistryGetToolBar("software\\brightfold\\quillon", "QUILLON"), layout);
    EXPECT_FALSE(plat::RegistryGetToolBar("Software\\Brightfold\\QNConfig", "Quillon"));

    // One bad field discards the whole list: an empty field, a letter, a negative number, or
    // 99999999999, which does not fit a 32-bit int. The texts are stored with RegistrySet to get
    // past the checks of RegistrySetToolBar.
    for (const char* damaged : {"300,,303", "300,x", "300,", ",300", "-1,300", "99999999999", ""}) {
        ASSERT_TRUE(plat::RegistrySet("Software\\Brightfold\\Quillon\\ToolBars", "Quillon", damaged));
        EXPECT_FALSE(plat::RegistryGetToolBar("Software\\Brightfold\\Quillon", "Quillon")) << damaged;
    }
    // The writer refuses a negative number, just as the reader does.
    EXPECT_FALSE(plat::RegistrySetToolBar("Software\\Brightfold\\Quillon", "Quillon", {300, -2}));
}

}  // namespace
