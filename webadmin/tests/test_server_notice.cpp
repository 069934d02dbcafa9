// Which semaphore file makes the running server read a saved file again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "webadmin/server_notice.h"

using namespace qn::admin;
namespace fs = std::filesystem;

TEST(ServerNotice, SemaphoreOfEachFile) {
    const std::string app = "/srv/quillon/app/";
    // The lookup knows four type numbers and gives an empty path for the rest, so an empty path
    // must not match any file.
    const DataFileLookup lookup = [&](int type) {
        switch (type) {
        case 12: return app + "alias.dat";
        case 13: return app + "translat.dat";
        case 31: return app + "excption.dat";
        case 40: return app + "USERLIST.DAT";
        default: return std::string();
        }
    };
    // The first four are found through the lookup, the next three by their name or extension in
    // any letter case. The rest get no semaphore: two have none of their own, one group list lies
    // outside the application folder, and the last has a known name but sits in a subfolder.
    struct Case {
        std::string path;
        const char* semaphore;
    } cases[] = {
        {app + "alias.dat", "ALIAS.SEM"},       {app + "translat.dat", "TRANSLAT.SEM"},
        {app + "excption.dat", "EXCPTION.SEM"}, {app + "USERLIST.DAT", "USERLIST.SEM"},
        {app + "SIFTER.INI", "SIFTER.SEM"},     {app + "staff@d.test.grp", "GRPLIST.SEM"},
        {app + "books.CAT", "CATLIST.SEM"},     {app + "QUILLON.INI", ""},
        {app + "relay.dat", ""},                {"/elsewhere/list.grp", ""},
        {app + "other/alias.dat", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(SemaphoreFor(c.path, app, lookup), c.semaphore) << c.path;
}

TEST(ServerNotice, DropsTheSemaphoreOrSaysARestartIsNeeded) {
    const fs::path dir = fs::temp_directory_path() / ("qn_admin_notice_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string app = dir.string() + "/";
    const DataFileLookup lookup = [&](int type) { return type == 12 ? app + "alias.dat" : std::string(); };
    std::ofstream(app + "alias.dat") << "a = b@d.test\r\n";
    // alias.dat has a semaphore, so the message promises a quick reload and the file ALIAS.SEM
    // appears in the application folder. relay.dat has none, and its message speaks of a restart.
    EXPECT_NE(TellServer(app + "alias.dat", app, lookup).find("within a few seconds"), std::string::npos);
    EXPECT_TRUE(fs::exists(app + "ALIAS.SEM"));
    EXPECT_NE(TellServer(app + "relay.dat", app, lookup).find("restarted"), std::string::npos);
    fs::remove_all(dir);
}
