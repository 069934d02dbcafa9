// Two processes on one user list: changes seen through the generation,
// notifications reaching a window of another process, concurrent writers.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "foundation/codecs.h"
#include "platform/process.h"
#include "platform/window.h"
#include "platform/xwindow.h"
#include "userdb/tests/userdb_fixture.h"

namespace {

// An upper limit for a helper that hangs; a run that goes well ends as soon as the helper does.
constexpr int kPeerWaitMs = 60000;

class CrossProcessTest : public UserDbTest {
protected:
    // Puts the helper's path in front as the program to start and pipes only its standard output.
    // The caller still has to read that output and wait for the exit.
    bool Peer(plat::Process& p, std::vector<std::string> args) {
        args.insert(args.begin(), QN_USERDB_PEER);
        plat::ProcessOptions opt;
        opt.out = plat::StdStream::Pipe;
        return p.Start(args, opt);
    }
    // Returns the helper's exit code, or -1 when it does not start, does not end in time or has no
    // exit code. The helper's own codes are 0 and above, so -1 cannot be mistaken for one of them.
    int RunPeer(std::vector<std::string> args, std::string* out = nullptr) {
        plat::Process p;
        if (!Peer(p, std::move(args))) return -1;
        std::string text;
        // Output is read before waiting, because a helper that fills the pipe would block and not
        // exit.
        p.ReadAllOutput(text, nullptr, kPeerWaitMs);
        if (!p.Wait(kPeerWaitMs)) return -1;
        if (out) *out = text;
        return p.ExitCode().value_or(-1);
    }
};

TEST_F(CrossProcessTest, ChangeInAnotherProcessIsSeenOnTheNextCall) {
    ASSERT_EQ(Add("jsmith", "John Smith"), 0);
    // The index is taken before the other process makes its change and used again afterwards: a
    // rename must leave the account at the same index, and the lookup by the new name must lead to
    // it.
    int idx = QN(QN_GetByEmail)("jsmith");
    EXPECT_EQ(FullNameOf(idx), "John Smith");
    ASSERT_EQ(RunPeer({"setname", "jsmith@example.com", "Johnny Smith"}), 0);
    EXPECT_EQ(FullNameOf(idx), "Johnny Smith");
    EXPECT_EQ(QN(QN_GetByFullName)("Johnny Smith", "example.com"), idx);
}

// What a logon reads is kept between logons; a change made by another
// process must still count from the next logon on.
TEST_F(CrossProcessTest, LogonSeesAliasAndAccountChangesOfOtherProcesses) {
    ASSERT_EQ(Add("mary", "Mary Jones", "pw"), 0);
    ASSERT_EQ(Add("tom", "Tom Hill", "pw"), 0);
    struct Case {
        const char* what;
        const char* aliases;   // alias.dat before the change
        std::function<void()> change;
        const char* before;    // the logon name "sales" translated, before and after the change
        const char* after;
        bool logonBefore, logonAfter;
    };
    // The cases share one user list and run in order. The second one overwrites the first letter
    // with '#', so the file keeps its size and a comparison of sizes alone would miss the change.
    // The last one leaves alias.dat alone and adds the account that the alias points to.
    const Case cases[] = {
        {"alias added", "# none\r\n",
         [&] { WriteFile("alias.dat", "# none\r\nsales@example.com = mary@example.com\r\n"); },
         "sales@example.com", "mary@example.com", false, true},
        {"alias removed in place, same size", "sales@example.com = mary@example.com\r\n",
         [&] { WriteFile("alias.dat", "#ales@example.com = mary@example.com\r\n"); },
         "mary@example.com", "sales@example.com", true, false},
        {"file replaced", "sales@example.com = mary@example.com\r\n",
         [&] {
             WriteFile("alias.new", "sales@example.com = tom@example.com\r\n");
             // The rename puts a different file under the old name, unlike the cases that write to
             // alias.dat directly.
             std::filesystem::rename(Path("alias.new"), Path("alias.dat"));
         },
         "mary@example.com", "tom@example.com", true, true},
        {"file removed", "sales@example.com = mary@example.com\r\n",
         [&] { std::filesystem::remove(Path("alias.dat")); },
         "mary@example.com", "sales@example.com", true, false},
        {"account added to the user list", "sales@example.com = new0@example.com\r\n",
         [&] { ASSERT_EQ(RunPeer({"add", "new", "1"}), 0); },
         "new0@example.com", "new0@example.com", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Sets the starting state again, since the case before may have changed or removed the
        // file.
        WriteFile("alias.dat", c.aliases);
        // The logon writes the translated name back into this buffer, so it needs room for more
        // than "sales" and has to be refilled before the second logon.
        char name[100] = "sales";
        // This first logon also makes the library read the aliases before the change, which gives
        // the second logon something outdated to get wrong.
        EXPECT_EQ(QN(QN_LogonUser)(name, "pw", "10.0.0.1"), c.logonBefore);
        EXPECT_STREQ(name, c.before);
        c.change();
        std::strcpy(name, "sales");
        EXPECT_EQ(QN(QN_LogonUser)(name, "pw", "10.0.0.1"), c.logonAfter);
        EXPECT_STREQ(name, c.after);
    }
}

TEST_F(CrossProcessTest, WindowOfAnotherProcessReceivesTheNotices) {
    QN(QN_ReloadUsers)();   // the system account exists before the listener starts
    plat::Process listener;
    std::string ready = Path("listener.ready");
    ASSERT_TRUE(Peer(listener, {"listen", "2", std::to_string(kPeerWaitMs), ready}));
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerWaitMs);
    // The helper creates the file only after registering its window. An account added earlier
    // could send its notice before anyone listens, and the helper would then wait for a second one
    // in vain.
    while (!Exists("listener.ready") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(Exists("listener.ready"));

    ASSERT_EQ(Add("newbie", "New Bie"), 0);
    QN_UserRecord rec;
    QN(QN_GetUserInfo)(QN(QN_GetByEmail)("newbie"), &rec);
    // Only the mailbox is changed here; the record's Email still holds the old address when it is
    // passed on.
    snprintf(rec.Mailbox, sizeof(rec.Mailbox), "renamed");
    ASSERT_TRUE(QN(QN_SetUserInfo)(QN(QN_GetByEmail)("newbie"), &rec));

    std::string out;
    listener.ReadAllOutput(out, nullptr, kPeerWaitMs);
    ASSERT_TRUE(listener.Wait(kPeerWaitMs));
    EXPECT_EQ(listener.ExitCode().value_or(-1), 0);
    // The add notice has no new address, so its line ends in a blank after the old one. The rename
    // carries the old address first and the new one second.
    EXPECT_EQ(out, "1925 newbie@example.com \n1927 newbie@example.com renamed@example.com\n");
}

TEST_F(CrossProcessTest, ConcurrentAddsLoseNone) {
    Load();
    EXPECT_EQ(QN(QN_ReloadUsers)() != 0, true);
    constexpr int kEach = 40;
    plat::Process a, b;
    // The prefixes differ, so the two helpers compete for the file but not for the same mailbox
    // names.
    ASSERT_TRUE(Peer(a, {"add", "a", std::to_string(kEach)}));
    ASSERT_TRUE(Peer(b, {"add", "b", std::to_string(kEach)}));
    std::string outA, outB;
    a.ReadAllOutput(outA, nullptr, kPeerWaitMs);
    b.ReadAllOutput(outB, nullptr, kPeerWaitMs);
    ASSERT_TRUE(a.Wait(kPeerWaitMs));
    ASSERT_TRUE(b.Wait(kPeerWaitMs));
    EXPECT_EQ(outA, "0\n");
    EXPECT_EQ(outB, "0\n");
    // Two times 40 added accounts plus the system account make 81 records of 237 bytes, 19197 in
    // all. A lost add or a half-written record would change the size.
    EXPECT_EQ(ReadFile("USERLIST.DAT").size(), (2 * kEach + 1) * 237u);
    for (int i = 0; i < kEach; ++i) {
        EXPECT_GE(QN(QN_GetByEmail)(("a" + std::to_string(i)).c_str()), 0) << i;
        EXPECT_GE(QN(QN_GetByEmail)(("b" + std::to_string(i)).c_str()), 0) << i;
    }
}

// The side files are rewritten whole (read, change, replace): two writers in
// different processes must not overwrite each other's sections.
TEST_F(CrossProcessTest, ConcurrentSideFileWritersLoseNone) {
    constexpr int kEach = 30;
    for (int i = 0; i < kEach; ++i) {
        // All accounts exist before the helpers start, so the two processes compete only in
        // setting forwarding addresses.
        ASSERT_EQ(Add(("a" + std::to_string(i)).c_str(), ("User a" + std::to_string(i)).c_str()), 0);
        ASSERT_EQ(Add(("b" + std::to_string(i)).c_str(), ("User b" + std::to_string(i)).c_str()), 0);
    }
    plat::Process a, b;
    ASSERT_TRUE(Peer(a, {"forward", "a", std::to_string(kEach)}));
    ASSERT_TRUE(Peer(b, {"forward", "b", std::to_string(kEach)}));
    std::string outA, outB;
    a.ReadAllOutput(outA, nullptr, kPeerWaitMs);
    b.ReadAllOutput(outB, nullptr, kPeerWaitMs);
    ASSERT_TRUE(a.Wait(kPeerWaitMs));
    ASSERT_TRUE(b.Wait(kPeerWaitMs));
    EXPECT_EQ(outA, "0\n");
    EXPECT_EQ(outB, "0\n");
    char addr[QN_FWD_ADDRESS_SIZE], server[QN_FWD_SERVER_SIZE], sendAs[QN_FWD_SENDAS_SIZE], port[QN_FWD_PORT_SIZE];
    for (const char* prefix : {"a", "b"}) {
        for (int i = 0; i < kEach; ++i) {
            std::string mailbox = prefix + std::to_string(i);
            QN(QN_GetForwardingInfo)(QN(QN_GetByEmail)(mailbox.c_str()), addr, server, sendAs, port);
            // Each address contains its own mailbox name, so a missing section and one mixed up
            // with another account both show.
            EXPECT_EQ(std::string(addr), mailbox + "@else.org");
        }
    }
}

// A window of this process that records the notices it is posted.
class NoticeWindow : public plat::Window {
public:
    std::vector<std::string> seen;
    // Must be set before the window is registered, because WindowProc calls it for each notice it
    // records.
    decltype(&QN_GetSharedUserInfo) shared = nullptr;
    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) override {
        if (msg != WM_USERDB_NOTIFY || wParam == UDN_LOADING) return plat::Window::WindowProc(msg, wParam, lParam);
        // The message itself carries only the code; the address is read from the shared record
        // when the notice is handled.
        seen.push_back(std::to_string(wParam) + " " + shared()->Email);
        return 0;
    }
};

// Fills with blanks or cuts, so the result has exactly the given width.
std::string Pad(const std::string& s, std::size_t width) { return (s + std::string(width, ' ')).substr(0, width); }

TEST_F(CrossProcessTest, SemaphoreChangesAreAnnouncedTwice) {
    ASSERT_EQ(Add("mary", "Mary Jones"), 0);
    ASSERT_EQ(Add("gone", "Gone User"), 0);
    NoticeWindow w;
    w.shared = QN(QN_GetSharedUserInfo);
    ASSERT_TRUE(w.Create());
    plat::XHWND x = plat::AcquireCrossHandle(dir_, w.Handle());
    ASSERT_NE(x, 0u);
    ASSERT_TRUE(QN(QN_RegisterWindow)(x));
    // Builds a full user list record: 45 + 30 + 30 + 90 + 20 characters of text, 10 flags, 4
    // digits for messages, 6 for disk space, then CR and LF, which makes 237 bytes. The three Y
    // flags are AllowAccess, AllowChangeViaEmail and KeepForwardedMail.
    auto line = [&](const char* mailbox, const char* name) {
        return Pad("example.com", 45) + Pad(mailbox, 30) + Pad(name, 30) + Pad(dir_ + "m/" + mailbox + "/", 90) +
               Pad(qn::ScrambleValue("pw"), 20) + "NNYYYNNNNN9999999999\r\n";
    };
    WriteFile("AddUser.sem", line("newbie", "New Bie"));
    // An edit names the existing account in front of the new record, separated by a comma.
    WriteFile("EditUser.sem", "mary@example.com," + line("mary", "Mary Smith"));
    WriteFile("DelUser.sem", "gone@example.com\r\n");
    QN(QN_ReloadUsers)();
    // Pumps messages until all six notices are in, for at most 200 rounds of 20 ms, about 4
    // seconds.
    for (int i = 0; i < 200 && w.seen.size() < 6; ++i) plat::MessageLoop::Current().RunOnce(20);
    // Each change gives two notices in a row, the second with a code 4 higher: 1925 and 1929 for
    // the add, 1927 and 1931 for the edit, 1926 and 1930 for the delete.
    EXPECT_EQ(w.seen, (std::vector<std::string>{"1925 newbie@example.com", "1929 newbie@example.com",
                                                "1927 mary@example.com", "1931 mary@example.com",
                                                "1926 gone@example.com", "1930 gone@example.com"}));
    EXPECT_TRUE(QN(QN_UnregisterWindow)(x));
    EXPECT_FALSE(QN(QN_UnregisterWindow)(x));
    plat::ReleaseCrossHandle(w.Handle());
}

TEST_F(CrossProcessTest, TwoHundredWindowSlots) {
    // The handles are plain numbers without windows behind them; registering accepts them all the
    // same.
    for (QN_HWND h = 1; h <= 200; ++h) ASSERT_TRUE(QN(QN_RegisterWindow)(h)) << h;
    EXPECT_FALSE(QN(QN_RegisterWindow)(201));
    // Freeing one slot must be enough for handle 201, which was refused just before.
    EXPECT_TRUE(QN(QN_UnregisterWindow)(7));
    EXPECT_TRUE(QN(QN_RegisterWindow)(201));
    EXPECT_FALSE(QN(QN_UnregisterWindow)(7));
    // Empties the table again. The results are not checked, because 7 is already gone.
    for (QN_HWND h = 1; h <= 201; ++h) QN(QN_UnregisterWindow)(h);
}

}  // namespace
