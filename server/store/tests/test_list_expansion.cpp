// Posting rules of list expansion.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/codecs.h"
#include "server/store/list_expansion.h"

namespace {

// Writes three small list files to a temporary directory, loads them through the real list classes
// and checks what each recipient turns into when someone posts. A recipient may be kept, replaced
// by tagged member entries, redirected to the moderator or dropped. Log lines and private-list
// notices are caught in vectors, so a refusal can be checked by its side effects too.
class ListExpansionTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("qn_lexp_" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        // The list file holds the password in scrambled form, while a poster writes it in plain at
        // the start of the subject.
        const std::string pw = qn::ScrambleValue("pass");
        // Settings stand on lines starting with a semicolon, members follow the blank line, and ^
        // marks a read-only member.
        Write("priv@d.com.grp", "; Private = Y\n; PasswordPost = Y\n; ListPassword = " + pw +
                                    "\n; InformNonMember = Y\n; CrackMessage = Y\n\nm1@d.com\n^ro@d.com\n");
        Write("mod@d.com.grp", "; Moderated = Y\n; Moderator = boss@d.com\n; CrackMessage = Y\n\nm2@d.com\n");
        Write("pub@d.com.grp", "; CrackMessage = Y\n\nm3@d.com\n");
        env_.appDir = dir_.string() + "/";
        env_.primaryDomain = [] { return std::string("d.com"); };
        env_.resolveAlias = [](std::string_view a) {
            return a == "alias@d.com" ? std::string("pub@d.com") : std::string(a);
        };
        // The lists work on files_, and LoadLists reads the directory, so both steps come after
        // the list files are written.
        files_ = std::make_unique<qn::ListFiles>(env_);
        lists_ = std::make_unique<qn::TGroupList>(*files_);
        lists_->LoadLists();
        services_.lists = lists_.get();
        services_.files = files_.get();
        services_.resolveAlias = env_.resolveAlias;
        services_.log = [this](std::string_view t) { log_.emplace_back(t); };
        services_.sendPrivateListNotice = [this](const std::string& s, const std::string& l) {
            notices_.push_back(s + "|" + l);
        };
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void Write(const std::string& n, const std::string& t) { std::ofstream(dir_ / n) << t; }
    std::vector<std::string> Expand(const std::string& sender, std::vector<std::string> rcpts, const std::string& subject,
                                    bool digest = false) {
        std::vector<std::string> scratch;
        qn::ExpandListRecipients(services_, sender, rcpts, scratch, subject, digest);
        // The expansion leaves its result in both vectors, so either can be compared.
        EXPECT_EQ(rcpts, scratch);
        return rcpts;
    }
    bool Logged(std::string_view text) const {
        for (const auto& l : log_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    std::filesystem::path dir_;
    qn::ListEnvironment env_;
    // Declared before lists_, which is built on it, so that it is destroyed after it.
    std::unique_ptr<qn::ListFiles> files_;
    std::unique_ptr<qn::TGroupList> lists_;
    qn::ListExpansionServices services_;
    std::vector<std::string> log_, notices_;
};

using V = std::vector<std::string>;

TEST_F(ListExpansionTest, Rules) {
    struct Case { const char* name; const char* sender; const char* rcpt; const char* subject; bool digest; V expect; };
    // A read-only member still receives posts but may not post, even with the password. The
    // password is matched without case and may be followed by other words. A post to a moderated
    // list by anyone else goes to the moderator in an entry naming list and sender, or is dropped
    // in digest mode. Mailer-daemon mail yields one entry with the list's own address instead of
    // its members.
    const Case cases[] = {
        {"plain recipient kept", "a@x.com", "bob@d.com", "", false, {"bob@d.com"}},
        {"alias of a list", "a@x.com", "alias@d.com", "", false, {"{LIST:pub@d.com}m3@d.com"}},
        {"private, member", "m1@d.com", "priv@d.com", "", false, {"{LIST:priv@d.com}m1@d.com", "{LIST:priv@d.com}ro@d.com"}},
        {"private, password", "a@x.com", "priv@d.com", "PASS hello", false,
         {"{LIST:priv@d.com}m1@d.com", "{LIST:priv@d.com}ro@d.com"}},
        {"private, read-only even with password", "ro@d.com", "priv@d.com", "pass", false, {}},
        {"private, stranger", "a@x.com", "priv@d.com", "hello", false, {}},
        {"moderated, moderator", "BOSS@d.com", "mod@d.com", "", false, {"{LIST:mod@d.com}m2@d.com"}},
        {"moderated, other", "a@x.com", "mod@d.com", "", false, {"{MODERATED-LIST:mod@d.com:a@x.com}boss@d.com"}},
        {"moderated, digest mode", "a@x.com", "mod@d.com", "", true, {}},
        {"mailer-daemon to public list", "Mailer-Daemon@x.org", "pub@d.com", "", false, {"{LIST:pub@d.com}pub@d.com"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Expand(c.sender, {c.rcpt}, c.subject, c.digest), c.expect);
    }
    EXPECT_TRUE(Logged("sender is not a member"));
    EXPECT_TRUE(Logged("'read only' list member"));
    // Log and notices gather over all the cases: only the stranger caused a notice, the refused
    // read-only member none.
    EXPECT_EQ(notices_, V{"a@x.com|priv@d.com"});
}

TEST_F(ListExpansionTest, ADroppedListLeavesTheOthers) {
    // The refused list comes first, so removing it must not make the walk skip the entry that
    // moves into its place; the order of the rest is kept.
    EXPECT_EQ(Expand("a@x.com", {"priv@d.com", "pub@d.com", "c@y.com"}, "hi"),
              (V{"{LIST:pub@d.com}m3@d.com", "c@y.com"}));
}

}  // namespace
