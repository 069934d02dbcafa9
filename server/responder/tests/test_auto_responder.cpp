// Auto-responders over a scratch auto-responder file: who gets a response
// (bulk and list mail, automatic messages, system senders, the account
// itself, the primary domain, exclusion patterns, a missing script), the join and removal actions through the
// lists, the account's program with its argument vector, the response file
// a mailed command may install (confined to the application directory tree),
// and the domain rename of the list addresses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/rfc822.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "server/delivery/automatic_answer.h"
#include "server/responder/auto_responder.h"
#include "server/delivery/delivery_services.h"

namespace fs = std::filesystem;

namespace {

// Drives AutoResponders over real files in a scratch directory and checks its decisions, the calls
// it makes and what it writes back. SetUp builds the application directory beside an outside one,
// then the Setup, then the responders, which hold on to the Setup, the alias stub and the list
// recorder. Put writes straight into the auto-responder file and the next call on the responders
// sees the change, so a test alternates between settings and questions. Settings and recorded
// calls add up within one test and start anew in the next.
class AutoResponderTest : public ::testing::Test {
protected:
    // The directory name depends only on the process id, so successive tests in one process use
    // the same paths. That is why the old tree goes first and the INI cache is cleared before
    // QUILLON.INI is written. The closing Put needs responders_ for the file path.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qn_autoresp_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "app" / "RESPONSES");
        fs::create_directories(dir_ / "outside");
        app_ = (dir_ / "app").string() + "/";
        plat::IniClearCache();
        std::ofstream(app_ + "QUILLON.INI") << "[Domain]\r\nDomainName=home.test\r\n";
        std::ofstream(app_ + "RESPONSES/away.rsp") << "away\r\n";
        std::ofstream((dir_ / "outside" / "secret.txt").string()) << "secret\r\n";
        setup_ = std::make_unique<qn::Setup>(app_, "Quillon v3.0.1", qn::SetupHooks{}, qn::Setup::Start::AccessOnly);
        responders_ = std::make_unique<qn::AutoResponders>(*setup_, &aliases_, &lists_);
        Put(kAccount, "MailBackFile", app_ + "RESPONSES/away.rsp");
    }
    void TearDown() override {
        responders_.reset();
        setup_.reset();
        fs::remove_all(dir_);
    }
    // ASSERT_TRUE leaves only this helper when a write fails: the failure is recorded, but the
    // calling test runs on.
    void Put(const std::string& section, const std::string& key, const std::string& value) {
        ASSERT_TRUE(plat::IniWriteString(responders_->FilePath(), section, key, value));
    }

    static constexpr const char* kAccount = "bob@home.test";
    fs::path dir_;
    std::string app_;
    std::unique_ptr<qn::Setup> setup_;
    // root is an alias of the system account.
    struct RootAlias final : qn::AliasLookup {
        bool IsAliasOf(const std::string& a, const std::string& n) const override {
            return a == "root@home.test" && n == "Quillon";
        }
    } aliases_;
    // The lists record what the responders asked of them; member@far.test
    // cannot be added, and confirm makes every list ask for a confirmation.
    struct RecordingLists final : qn::ResponderListActions {
        bool AuthAutoSubscribe(const std::string&) const override { return confirm; }
        bool AuthAutoUnsubscribe(const std::string&) const override { return false; }
        void SendSubscribeConfirmRequest(const std::string& s, const std::string& list) const override {
            calls.push_back("confirm " + s + " " + list);
        }
        void SendUnsubscribeConfirmRequest(const std::string&, const std::string&) const override {}
        bool AddListMember(const std::string& list, const std::string& s) const override {
            calls.push_back("add " + s + " " + list);
            return s != "member@far.test";
        }
        bool RemoveListMember(const std::string& list, const std::string& s) const override {
            calls.push_back("remove " + s + " " + list);
            return true;
        }
        void NotifyListSubscribe(qn::Rfc822&, const std::string& s, const std::string& list) const override {
            calls.push_back("welcome " + s + " " + list);
        }
        void SendSubscribeInfo(const std::string& s, const std::string& list, bool) const override {
            calls.push_back("info " + s + " " + list);
        }
        void SendUnsubscribeInfo(const std::string& s, const std::string&, const std::string& list,
                                 bool removed) const override {
            calls.push_back(std::string(removed ? "removed " : "not removed ") + s + " " + list);
        }
        // Mutable because the interface's methods are const, yet a recorded call must append here.
        mutable std::vector<std::string> calls;
        bool confirm = false;
    } lists_;
    std::unique_ptr<qn::AutoResponders> responders_;
};

// The table rows vary the sender and the precedence against bob's valid script. The steps after
// the table build on its exclusions and must keep their order: the catch-all pattern, for one,
// would refuse the rows that expect a response.
TEST_F(AutoResponderTest, WhoGetsAResponse) {
    const std::string excl = std::string(kAccount) + "-Exclude";
    Put(excl, "Section", "Present");
    Put(excl, "Exclude0", "mailer@*");
    Put(excl, "Exclude1", "*@spammy.test");
    struct Case {
        const char* sender;
        const char* precedence;
        bool responds;
    } cases[] = {
        {"ann@far.test", "", true},
        {"ann@far.test", "BULK", false},
        {"", "", false},
        {"quillon@home.test", "", false},
        {"MAILER-DAEMON@far.test", "", false},
        {"root@home.test", "", false},          // an alias of the system account
        {"BOB@home.test", "", false},           // the account itself
        {"carol@home.test", "", false},         // the primary domain
        {"carol@second.test", "", true},        // a secondary domain always qualifies
        {"mailer@anywhere.test", "", false},
        {"mailer2@anywhere.test", "", true},
        {"x@spammy.test", "", false},
        {"x@spammy.test.other", "", true},
        {"ann@far.test", "junk", false},
        {"ann@far.test", "List", false},
        {"owner-news@far.test", "", false},
        {"news-request@far.test", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(responders_->ShouldAutoRespond(kAccount, c.sender, c.precedence), c.responds) << c.sender;

    ASSERT_TRUE(setup_->SetYesNo("AutoResp", "LocalResponse", true));
    EXPECT_TRUE(responders_->ShouldAutoRespond(kAccount, "carol@home.test", ""));
    // Ann passed in the table with an empty precedence, so it is this new pattern that turns her
    // away.
    Put(excl, "Exclude2", "*");
    EXPECT_FALSE(responders_->ShouldAutoRespond(kAccount, "ann@far.test", ""));
    // No script, no response; exclusions alone name no responder, so a pass asks nothing more.
    EXPECT_FALSE(responders_->ShouldAutoRespond("dave@home.test", "ann@far.test", ""));
    Put("dave@home.test-Exclude", "Exclude0", "x@far.test");
    EXPECT_FALSE(responders_->AnswersFor("dave@home.test"));
    EXPECT_TRUE(responders_->AnswersFor(kAccount));
    // The section now names a responder, so AnswersFor says yes although the script is missing,
    // and it finds the section in spite of the capitals. ShouldAutoRespond still refuses, as
    // gone.rsp does not exist.
    Put("dave@home.test", "MailBackFile", app_ + "RESPONSES/gone.rsp");
    EXPECT_TRUE(responders_->AnswersFor("DAVE@home.test"));
    EXPECT_FALSE(responders_->ShouldAutoRespond("dave@home.test", "ann@far.test", ""));
    // A script outside the application directory (an older file's) is never mailed out.
    fs::create_symlink(dir_ / "outside" / "secret.txt", app_ + "RESPONSES/link.rsp");
    // All three paths lead to the same existing file, one directly, one by a link and one by "..",
    // so a missing script cannot explain the refusal. Ann is not among dave's exclusions either.
    for (const std::string& script : {(dir_ / "outside" / "secret.txt").string(), app_ + "RESPONSES/link.rsp",
                                      app_ + "RESPONSES/../../outside/secret.txt"}) {
        Put("dave@home.test", "MailBackFile", script);
        EXPECT_FALSE(responders_->ShouldAutoRespond("dave@home.test", "ann@far.test", "")) << script;
    }
}

// What a message says of itself: nothing automatic, no list, no bulk and a
// sender who can be answered, or it gets no automatic answer.
TEST_F(AutoResponderTest, AutomaticListAndBulkMailGetsNoAnswer) {
    // A missing X-Return-Path is no bar, but an empty one is, even when From could be answered.
    // Auto-Submitted passes as "no", whatever its case and with a trailing comment, while
    // Precedence bars by value, so first-class passes.
    struct Case {
        const char* header;
        bool barred;
    } cases[] = {
        {"X-Return-Path: <ann@far.test>\r\nFrom: ann@far.test\r\n", false},
        {"From: ann@far.test\r\n", false},
        {"X-Return-Path: <>\r\nFrom: ann@far.test\r\n", true},
        {"X-Return-Path:\r\nFrom: ann@far.test\r\n", true},
        {"X-Return-Path: <MAILER-DAEMON@far.test>\r\nFrom: ann@far.test\r\n", true},
        {"X-Return-Path: <owner-news@far.test>\r\nFrom: ann@far.test\r\n", true},
        {"From: ann@far.test\r\nAuto-Submitted: no\r\n", false},
        {"From: ann@far.test\r\nAuto-Submitted: No (a person)\r\n", false},
        {"From: ann@far.test\r\nAuto-Submitted: auto-replied\r\n", true},
        {"From: ann@far.test\r\nauto-submitted: auto-generated; type=x\r\n", true},
        {"From: ann@far.test\r\nPrecedence: junk\r\n", true},
        {"From: ann@far.test\r\nPrecedence: list\r\n", true},
        {"From: ann@far.test\r\nPrecedence: first-class\r\n", false},
        {"From: ann@far.test\r\nList-Id: <news.far.test>\r\n", true},
        {"From: ann@far.test\r\nList-Unsubscribe: <mailto:news-off@far.test>\r\n", true},
        {"From: ann@far.test\r\n\r\nList-Id: only in the body\r\n", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = app_ + "m" + std::to_string(++n) + ".msg";
        // In the last row the headers already hold the blank line that ends them, so its List-Id
        // falls into the body and must not count.
        std::ofstream(path, std::ios::binary) << c.header << "Subject: hi\r\n\r\nbody\r\n";
        qn::Rfc822 m(path);
        m.ParseHeaders(false, "", 0);
        EXPECT_EQ(qn::AutomaticAnswerBarred(m), c.barred) << c.header;
    }
}

TEST_F(AutoResponderTest, JoinAndRemoveGoThroughTheLists) {
    std::vector<std::string>& calls = lists_.calls;
    bool& confirm = lists_.confirm;
    qn::Rfc822 m(app_ + "none.msg");
    std::string list;
    EXPECT_FALSE(responders_->AddResponderToGroup(m, kAccount, "ann@far.test", list));   // nothing set
    EXPECT_TRUE(list.empty());
    Put(kAccount, "JoinGroup", "news@home.test");
    Put(kAccount, "RemoveFrom", "old@home.test");
    EXPECT_TRUE(responders_->AddResponderToGroup(m, kAccount, "ann@far.test", list));
    EXPECT_EQ(list, "news@home.test");
    // The recorder refuses this member, yet the result is still true: the sender gets the info
    // notice in place of the welcome.
    EXPECT_TRUE(responders_->AddResponderToGroup(m, kAccount, "member@far.test", list));
    confirm = true;
    // A list that asks for confirmation gives false and AddListMember is not called; the join is
    // left to the confirmation request.
    EXPECT_FALSE(responders_->AddResponderToGroup(m, kAccount, "new@far.test", list));
    EXPECT_EQ(list, "news@home.test");   // still named: delivery skips the removal
    list.clear();
    EXPECT_FALSE(responders_->AddResponderToGroup(m, kAccount, "Mailer-Daemon@far.test", list));
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(responders_->RemoveResponderFromGroup(m, kAccount, "ann@far.test", list));
    EXPECT_EQ(list, "old@home.test");
    // The whole sequence is compared, so it also proves what did not happen: the call without a
    // JoinGroup and the one for Mailer-Daemon leave no entry, and the unconfirmed join has no add.
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "add ann@far.test news@home.test", "welcome ann@far.test news@home.test",
                         "add member@far.test news@home.test", "info member@far.test news@home.test",
                         "confirm new@far.test news@home.test", "remove ann@far.test old@home.test",
                         "removed ann@far.test old@home.test"}));
}

TEST_F(AutoResponderTest, TheAccountProgramGetsItsArgumentsAndTheMessagePath) {
    const std::string out = (dir_ / "args").string();
    const std::string prog = app_ + "record.sh";
    // Prints one bracketed line per argument, so the borders between arguments show. It writes to
    // a .tmp name and renames it, because the test polls for the final name and could otherwise
    // read half an output.
    std::ofstream(prog) << "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > " << out << ".tmp\nmv " << out
                        << ".tmp " << out << "\n";
    fs::permissions(prog, fs::perms::owner_all);
    // Runs one command line and returns the arguments the program saw. The old output is removed
    // first, or the poll would accept the previous run's file. RunAccountProcess does not wait for
    // the program, so the loop looks up to 200 times at 25 ms, about 5 seconds, before it gives
    // up.
    auto run = [&](const std::string& line, const std::string& pass, const std::string& path) {
        fs::remove(out);
        Put(kAccount, "RunProcess", line);
        Put(kAccount, "PassMessage", pass);
        if (!responders_->RunAccountProcess(kAccount, path)) return std::string("<not started>");
        for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return plat::ReadFile(out).value_or("<no output>");
    };
    const std::string path = app_ + "USERS/bob dir/qn50000000001.msg";   // a blank stays inside the argument
    EXPECT_TRUE(responders_->HasRunProcess(kAccount) == false);
    // The first macro is replaced whatever its case, a second one stays as text, and since a macro
    // was found the path is not added at the end.
    EXPECT_EQ(run(prog + " -x $message$ $MESSAGE$", "Yes", path), "[-x]\n[" + path + "]\n[$MESSAGE$]\n");
    EXPECT_TRUE(responders_->HasRunProcess(kAccount));
    EXPECT_EQ(run(prog + " -x", "yes", path), "[-x]\n[" + path + "]\n");
    EXPECT_EQ(run(prog + " -x", "No", path), "[-x]\n");
    EXPECT_EQ(run(prog + " -x", "Yes", ""), "[-x]\n");   // a forwarded message not kept: no path
    // No shell interprets the line: the semicolon and touch reach the program as plain arguments.
    EXPECT_EQ(run(prog + " ; touch " + (dir_ / "pwned").string(), "No", ""), "[;]\n[touch]\n[" +
                                                                                (dir_ / "pwned").string() + "]\n");
    EXPECT_FALSE(fs::exists(dir_ / "pwned"));
    // A program whose path holds a blank never runs: its name is cut at the blank.
    Put(kAccount, "RunProcess", app_ + "my prog.sh");
    EXPECT_FALSE(responders_->HasRunProcess(kAccount));
}

TEST_F(AutoResponderTest, AMailedResponseFileMustLieInsideTheApplicationDirectory) {
    // Both links have names inside the tree and targets outside it, one a file and one a directory
    // on the way to a file, so comparing path text alone would let them pass.
    fs::create_symlink(dir_ / "outside" / "secret.txt", app_ + "RESPONSES/link.rsp");
    fs::create_symlink(dir_ / "outside", app_ + "RESPONSES/outdir");
    struct Case {
        std::string path;
        bool allowed;
    } cases[] = {
        {"RESPONSES/away.rsp", true},
        {app_ + "RESPONSES/away.rsp", true},
        {"QUILLON.INI", true},
        {"", false},
        {"RESPONSES/missing.rsp", false},
        {"RESPONSES", false},                                        // a directory
        {"../outside/secret.txt", false},
        {"RESPONSES/../RESPONSES/away.rsp", false},                  // no ".." at all
        {(dir_ / "outside" / "secret.txt").string(), false},
        {"/etc/passwd", false},
        {"RESPONSES/link.rsp", false},                               // a link leading out
        {"RESPONSES/outdir/secret.txt", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(!qn::ConfinedToAppDir(app_, c.path).empty(), c.allowed) << c.path;
    // What comes back is the resolved path, not the text passed in, so the expected value is made
    // canonical too; the two could differ if the temporary directory were itself reached by a
    // link.
    EXPECT_EQ(qn::ConfinedToAppDir(app_, "RESPONSES/away.rsp"), fs::canonical(app_ + "RESPONSES/away.rsp").string());
    // The file is acceptable here, so the 0 comes from the negative index.
    EXPECT_EQ(responders_->SetAccountAutoResponder(-1, "RESPONSES/away.rsp"), 0);
}

TEST_F(AutoResponderTest, ADomainRenameMovesTheListAddresses) {
    Put(kAccount, "JoinGroup", "news@HOME.test");
    Put(kAccount, "RemoveFrom", "old@other.test");
    Put("carol@home.test", "RemoveFrom", "x@home.test");
    responders_->RenameAutoResponderDomain("home.test", "new.test");
    EXPECT_EQ(plat::IniGetString(responders_->FilePath(), kAccount, "JoinGroup", ""), "news@new.test");
    EXPECT_EQ(plat::IniGetString(responders_->FilePath(), kAccount, "RemoveFrom", ""), "old@other.test");
    EXPECT_EQ(plat::IniGetString(responders_->FilePath(), "carol@home.test", "RemoveFrom", ""), "x@new.test");
    // Section names stay: the user library moves the accounts' sections.
    EXPECT_FALSE(plat::IniGetString(responders_->FilePath(), kAccount, "MailBackFile", "").empty());
}

}  // namespace
