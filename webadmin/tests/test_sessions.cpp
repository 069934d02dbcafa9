// Sessions: random ids and tokens, lookup, expiry after 600 idle seconds.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "platform/ini.h"
#include "webadmin/sessions.h"

using namespace qn::admin;
namespace fs = std::filesystem;

TEST(Sessions, CreateFindExpire) {
    // The process id gives each run its own folder, which is emptied first so that sessions left
    // by a broken run do not count.
    const fs::path dir = fs::temp_directory_path() / ("qn_admin_sessions_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "app");
    SessionStore store((dir / "Sessions.ini").string(), (dir / "app").string() + "/");
    std::set<std::string> ids;
    for (int i = 0; i < 20; ++i) {
        // The second argument is the current time in seconds, so the test moves the clock by
        // passing other numbers.
        auto s = store.Create("ann@d.test", 1000);
        ASSERT_TRUE(s);
        EXPECT_TRUE(SessionStore::IsWellFormedId(s->id));
        EXPECT_EQ(s->token.size(), kTokenLength);
        // insert reports false for an id already in the set, so a repeated id fails here.
        EXPECT_TRUE(ids.insert(s->id).second);
    }
    auto s = store.Create("bob@d.test", 1000);
    ASSERT_TRUE(s);
    // 599 seconds after creation the session is still valid.
    auto found = store.Find(s->id, 1599);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->email, "bob@d.test");
    EXPECT_EQ(found->token, s->token);
    EXPECT_TRUE(store.SetEditUser(s->id, "carl@d.test"));
    EXPECT_EQ(store.Find(s->id, 1599)->editUser, "carl@d.test");

    EXPECT_FALSE(store.Find("AAAAAAAAAAAAAAA", 1000));   // a guessed id
    EXPECT_FALSE(store.Find("abc", 1000));
    EXPECT_FALSE(store.Find("../../x", 1000));

    // Touch restarts the idle time at 2000, which makes 2599 the 599th second.
    EXPECT_TRUE(store.Touch(s->id, 2000));
    EXPECT_TRUE(store.Find(s->id, 2599));
    EXPECT_FALSE(store.Find(s->id, 2601));                 // idle for 601 s: gone
    // The failed Find above also removed the expired section from the file.
    EXPECT_FALSE(plat::IniFind((dir / "Sessions.ini").string(), s->id, "EMail"));
    // At 1601 the first 20 sessions have been idle for 601 seconds. Bob's is already gone, so the
    // count is 20 and not 21.
    EXPECT_EQ(store.DeleteExpired(1601), 20);
    EXPECT_TRUE(plat::IniSectionNames((dir / "Sessions.ini").string()).empty());
    fs::remove_all(dir);
}

// Wrong logons per address: a try while the address waits is not checked.
TEST(Sessions, LogonSlowingPerAddress) {
    const fs::path dir = fs::temp_directory_path() / ("qn_admin_logons_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "app");
    const std::string file = (dir / "Logons.ini").string();
    LogonSlowing slowing(file, (dir / "app").string() + "/");
    EXPECT_EQ(slowing.WaitFor("127.0.0.1", 1000), 0);
    // The wait doubles from 1 to 16 seconds and then stops at 30. Each step falls on the second
    // the previous wait ends, for example 1003 + 4 = 1007, so WaitFor must give 0 again at that
    // very second.
    struct Step {
        std::time_t at;
        std::int64_t wait;   // after a failure at `at`
    } steps[] = {{1000, 1}, {1001, 2}, {1003, 4}, {1007, 8}, {1015, 16}, {1031, 30}, {1061, 30}};
    for (const Step& s : steps) {
        ASSERT_EQ(slowing.WaitFor("127.0.0.1", s.at), 0) << s.at;
        slowing.Failed("127.0.0.1", s.at);
        EXPECT_EQ(slowing.WaitFor("127.0.0.1", s.at), s.wait) << s.at;
    }
    EXPECT_EQ(slowing.WaitFor("::1", 1061), 0);   // another address is not held up
    // The file must not be readable by other users of the machine.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::others_read, fs::perms::none);
    slowing.Succeeded("127.0.0.1");
    // A good logon ends the 30 second wait at once and clears the count, as the next failure
    // shows.
    EXPECT_EQ(slowing.WaitFor("127.0.0.1", 1061), 0);
    slowing.Failed("127.0.0.1", 1062);
    EXPECT_EQ(slowing.WaitFor("127.0.0.1", 1062), 1);   // counted from the start again
    // A quiet address is dropped when another one fails.
    slowing.Failed("::1", 1062 + 901);
    EXPECT_FALSE(plat::IniFind(file, "127.0.0.1", "Count"));
    fs::remove_all(dir);
}
