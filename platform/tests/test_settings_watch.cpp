// Settings files read under a settings watch's trust: a change is seen by
// the first read after the watch's news were taken in, a change the watch
// cannot see (through a link, another name, a folder reached through a link,
// a folder that went away) is seen at once, and a write of this process at
// once.
#include "platform/settings_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/ini.h"

namespace {

namespace fs = std::filesystem;

class SettingsWatchTest : public ::testing::Test {
public:   // the cases' lambdas make their files through the fixture
    void SetUp() override {
        char tmpl[] = "/tmp/qn-swatch-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = fs::canonical(tmpl).string();
        dir_ = root_ + "/prog";
        other_ = root_ + "/other";
        fs::create_directories(dir_);
        fs::create_directories(other_);
    }
    void TearDown() override {
        plat::IniClearCache();
        fs::remove_all(root_);
    }

    // Another program's write: in place, or a new file renamed over the old.
    static void Put(const std::string& path, const std::string& value, bool replace = false) {
        const std::string text = "[WebServer]\r\nPort=" + value + "\r\n";
        const std::string target = replace ? path + ".new" : path;
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
        if (replace) {
            ASSERT_EQ(::rename(target.c_str(), path.c_str()), 0);
        }
    }

    // One request's read, as a worker makes it.
    static std::string Read(const plat::SettingsWatch& watch, const std::string& path) {
        plat::IniReadScope once;
        plat::IniTrustScope trusted(&watch);
        return plat::IniGetString(path, "WebServer", "Port", "none");
    }

    static bool Readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

    std::string root_, dir_, other_;
};

TEST_F(SettingsWatchTest, ChangeIsSeenOnceTheNewsAreTakenIn) {
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "renamed over" : "written in place");
        const std::string path = dir_ + "/Helmsite.ini";
        Put(path, "80");
        plat::SettingsWatch watch({dir_ + "/"});
        ASSERT_GE(watch.Descriptor(), 0);
        EXPECT_TRUE(watch.Covers(dir_));
        EXPECT_EQ(Read(watch, path), "80");
        EXPECT_EQ(Read(watch, path), "80");
        EXPECT_FALSE(Readable(watch.Descriptor()));

        Put(path, "8080", replace);
        ASSERT_TRUE(Readable(watch.Descriptor()));
        watch.TakeNews();
        EXPECT_FALSE(Readable(watch.Descriptor()));
        EXPECT_EQ(Read(watch, path), "8080");
    }
}

TEST_F(SettingsWatchTest, WriteOfThisProcessIsSeenAtOnce) {
    const std::string path = dir_ + "/Helmsite.ini";
    Put(path, "80");
    plat::SettingsWatch watch({dir_});
    EXPECT_EQ(Read(watch, path), "80");
    ASSERT_TRUE(plat::IniWriteString(path, "WebServer", "Port", "3001"));
    EXPECT_EQ(Read(watch, path), "3001");
}

// Changes no event of the watched folder tells of: every read looks.
TEST_F(SettingsWatchTest, ChangeTheWatchCannotSeeIsSeenAtOnce) {
    struct Case {
        const char* name;
        // Makes the file read (returns its path) and the watched folder.
        std::function<std::string(SettingsWatchTest&, std::string& watched)> make;
        // Changes it to the value given, past the watch.
        std::function<void(SettingsWatchTest&, const std::string&)> change;
    };
    const Case cases[] = {
        {"file is a link to another folder",
         [](SettingsWatchTest& t, std::string& watched) {
             Put(t.other_ + "/real.ini", "80");
             fs::create_symlink(t.other_ + "/real.ini", t.dir_ + "/Helmsite.ini");
             watched = t.dir_;
             return t.dir_ + "/Helmsite.ini";
         },
         [](SettingsWatchTest& t, const std::string& v) { Put(t.other_ + "/real.ini", v); }},
        {"file has a second name in another folder",
         [](SettingsWatchTest& t, std::string& watched) {
             Put(t.dir_ + "/Helmsite.ini", "80");
             fs::create_hard_link(t.dir_ + "/Helmsite.ini", t.other_ + "/alias.ini");
             watched = t.dir_;
             return t.dir_ + "/Helmsite.ini";
         },
         [](SettingsWatchTest& t, const std::string& v) { Put(t.other_ + "/alias.ini", v); }},
        {"folder reached through a link",
         [](SettingsWatchTest& t, std::string& watched) {
             Put(t.other_ + "/Helmsite.ini", "80");
             fs::create_directory_symlink(t.other_, t.root_ + "/linked");
             watched = t.root_ + "/linked";
             return t.root_ + "/linked/Helmsite.ini";
         },
         [](SettingsWatchTest& t, const std::string& v) { Put(t.other_ + "/Helmsite.ini", v); }},
        {"file outside the watched folders",
         [](SettingsWatchTest& t, std::string& watched) {
             Put(t.other_ + "/Helmsite.ini", "80");
             watched = t.dir_;
             return t.other_ + "/Helmsite.ini";
         },
         [](SettingsWatchTest& t, const std::string& v) { Put(t.other_ + "/Helmsite.ini", v); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::string watched;
        const std::string path = c.make(*this, watched);
        plat::SettingsWatch watch({watched});
        EXPECT_EQ(Read(watch, path), "80");
        EXPECT_EQ(Read(watch, path), "80");
        c.change(*this, "8080");
        EXPECT_EQ(Read(watch, path), "8080");
        c.change(*this, "443");
        EXPECT_EQ(Read(watch, path), "443");
    }
}

TEST_F(SettingsWatchTest, FolderThatWentAwayLendsNoMoreTrust) {
    const std::string path = dir_ + "/Helmsite.ini";
    Put(path, "80");
    plat::SettingsWatch watch({dir_});
    EXPECT_EQ(Read(watch, path), "80");
    fs::rename(dir_, root_ + "/moved");
    fs::create_directories(dir_);
    Put(path, "8080");
    ASSERT_TRUE(Readable(watch.Descriptor()));
    watch.TakeNews();
    EXPECT_FALSE(watch.Covers(dir_));
    EXPECT_EQ(Read(watch, path), "8080");
    Put(path, "443");   // no event of the new folder reaches the watch
    EXPECT_EQ(Read(watch, path), "443");
}

TEST_F(SettingsWatchTest, NothingWatchableLendsNoTrust) {
    plat::SettingsWatch watch({root_ + "/missing", ""});
    EXPECT_EQ(watch.Descriptor(), -1);
    EXPECT_FALSE(watch.Covers(root_ + "/missing"));
    watch.TakeNews();   // harmless
}

}  // namespace
