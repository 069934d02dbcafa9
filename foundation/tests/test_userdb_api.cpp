/*
 * Exercises the loading of the two shared libraries against real and fake builds, and the reading
 * of the account list around them. The fixture gives the tests a home folder of their own and
 * unloads both libraries afterwards, since the bindings are process-wide. The tests follow one
 * path: load, look at the error and the function table, unload, look again. The account list tests
 * write USERLIST.DAT byte by byte and compare what the functions make of whole, cut and junk
 * content.
 */
#include "foundation/userdb_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kUserLib = std::string(QN_BINARY_DIR) + "/userdb/libqnuser.so";
const std::string kBasicWebMail = std::string(QN_BINARY_DIR) + "/testlibs/libqn_fake_webmail_basic.so";
const std::string kSyncWebMail = std::string(QN_BINARY_DIR) + "/testlibs/libqn_fake_webmail_sync.so";

class Binding : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time out of each other's folder.
        home_ = fs::path(::testing::TempDir()) / ("qn_bind_" + std::to_string(::getpid()));
        // Both variables set next point into this folder, and they are set before a test body
        // opens a library.
        fs::create_directories(home_);
        ::setenv("QUILLON_HOME", (home_.string() + "/").c_str(), 1);
        ::setenv("QUILLON_REGISTRY", (home_ / "registry.ini").c_str(), 1);
    }
    void TearDown() override {
        // The bindings live in statics, so a library left open would carry over into the next
        // test. Both are released before the folder is deleted.
        qn::UnloadUserLibrary();
        qn::UnloadTidewellLibrary();
        fs::remove_all(home_);
    }
    // Three entries stand for the whole table, because unloading replaces the table in one
    // assignment.
    static bool TableEmpty() {
        const qn::UserDbApi& api = qn::UserDb();
        return api.QN_InitMessageInfo == nullptr && api.QN_GetByEmail == nullptr && api.QN_SetMaxMessageSize == nullptr;
    }
    fs::path home_;
};

TEST_F(Binding, MissingUserLibraryReportsTheLoaderError) {
    int error = -7;
    // Nothing has been put in the new home folder, so opening fails and no export is looked up.
    EXPECT_FALSE(qn::LoadUserLibrary(error, home_.string() + "/libqnuser.so", false));
    EXPECT_NE(error, 0);
    EXPECT_NE(error, qn::kUserLibraryIncomplete);
    EXPECT_FALSE(qn::IsUserLibraryLoaded());
}

TEST_F(Binding, LibraryWithoutTheExportsIsReleasedWithErrorOne) {
    int error = 0;
    // The math library opens but has none of the exports, which reaches the binding step rather
    // than the loader's failure.
    EXPECT_FALSE(qn::LoadUserLibrary(error, std::string("libm.so.6"), false));
    EXPECT_EQ(error, qn::kUserLibraryIncomplete);
    EXPECT_FALSE(qn::IsUserLibraryLoaded());
    EXPECT_TRUE(TableEmpty());
}

TEST_F(Binding, UserLibraryBindsEveryExport) {
    if (!fs::exists(kUserLib)) GTEST_SKIP() << "libqnuser.so not built";
    int error = -1;
    // ASSERT ends the test here on failure, since the calls below go through table pointers that
    // would be null.
    ASSERT_TRUE(qn::LoadUserLibrary(error, kUserLib, true));
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(qn::IsUserLibraryLoaded());
    // This refers to the one shared table, so after the unload below its pointers are null and
    // must not be called.
    const qn::UserDbApi& api = qn::UserDb();
// The export list expands this once per name, and the streamed name tells which binding is absent.
#define QN_EXPECT_BOUND(name) EXPECT_NE(api.name, nullptr) << #name;
    QN_USERDB_EXPORTS(QN_EXPECT_BOUND)
#undef QN_EXPECT_BOUND
    EXPECT_GE(api.QN_UserCount(), 0);
    EXPECT_EQ(api.QN_GetByEmail("nobody@nowhere.example"), -1);
    qn::UnloadUserLibrary();
    EXPECT_FALSE(qn::IsUserLibraryLoaded());
    EXPECT_TRUE(TableEmpty());
}

// Whether the account list can serve: a list that is gone is a new site (the
// library makes the system account), anything else without an account is a
// fault to report, and a damaged list is never written to meanwhile.
TEST_F(Binding, AccountListProblemsAreNamed) {
    if (!fs::exists(kUserLib)) GTEST_SKIP() << "libqnuser.so not built";
    int error = -1;
    ASSERT_TRUE(qn::LoadUserLibrary(error, kUserLib, true));
    const qn::UserDbApi& api = qn::UserDb();
    const fs::path list = home_ / "USERLIST.DAT";
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the library reloads it.
    auto write = [&](const std::string& bytes) { std::ofstream(list, std::ios::binary) << bytes; };
    auto read = [&] {
        std::ifstream in(list, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // With the list removed, the reload makes a fresh one, whose single record then serves as
    // valid content for the cases.
    fs::remove(list);
    api.QN_ReloadUsers();
    EXPECT_EQ(qn::AccountListProblem(home_.string()), "");
    const std::string whole = read();   // the system account's record
    ASSERT_EQ(whole.size(), 237u);
    // Long enough for two records of 237 bytes, with line breaks at 50, 100 and so on to 550 and
    // no CR LF where a record would end.
    std::string junk(600, 'x');
    for (std::size_t i = 50; i < junk.size(); i += 50) junk[i] = '\n';
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* problem;   // "" when usable
        bool keepsBytes;       // the file is left as it was
    } cases[] = {
        {"a whole record and a cut one", [&] { write(whole + whole.substr(0, 90)); }, "", true},
        {"empty", [&] { write(""); }, "is empty", true},
        {"junk", [&] { write(junk); }, "holds no valid account record", true},
        {"a directory", [&] { fs::remove(list); fs::create_directory(list); }, "is not a file", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Handles whatever the case before left at this path, a file or a directory.
        fs::remove_all(list);
        c.make();
        // Taken before the reload, so that a library writing to a damaged list shows up in the
        // comparison below.
        const std::string before = fs::is_regular_file(list) ? read() : std::string();
        api.QN_ReloadUsers();
        const std::string problem = qn::AccountListProblem(home_.string());
        if (*c.problem) {
            // The text begins with the list's path, which differs from run to run, so only the
            // part after it is looked for.
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        } else {
            EXPECT_EQ(problem, "");
        }
        if (c.keepsBytes) {
            EXPECT_EQ(read(), before);
        }
    }
    fs::remove_all(list);
}

// An account whose record was cut short is kept aside, not gone: its address
// is known from what is left of the record, in the list's tail or in the
// side file the library moves it to.
TEST_F(Binding, CutRecordsKeepTheirAddressAside) {
    // Domain in columns 0 to 44, mailbox in 45 to 74, filler up to 235, then CR LF: 237 bytes.
    // Longer names would wrap the unsigned subtraction.
    auto record = [](const std::string& domain, const std::string& mailbox) {
        std::string r = domain + std::string(45 - domain.size(), ' ') + mailbox + std::string(30 - mailbox.size(), ' ');
        return r + std::string(235 - r.size(), 'N') + "\r\n";
    };
    const std::string dir = home_.string() + "/";
    auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(home_ / name, std::ios::binary | std::ios::trunc) << bytes;
    };
    const std::string bob = record("d.test", "bob"), alice = record("d.test", "alice");
    struct Case {
        const char* what;
        std::string list, aside;
        // Each address is paired with the expected answer. A cut at 90 leaves the mailbox whole; a
        // cut at 48 leaves "ali", which fits alice but not alfred; a cut at 40 loses part of the
        // domain and matches nothing.
        std::vector<std::pair<const char*, bool>> addresses;
    } cases[] = {
        {"cut after its mailbox", bob + alice.substr(0, 90), "",
         {{"alice@d.test", true}, {"ALICE@D.TEST", true}, {"bob@d.test", false}, {"alice@e.test", false}}},
        {"cut inside its mailbox", bob + alice.substr(0, 48), "",
         {{"alice@d.test", true}, {"ali@d.test", true}, {"alfred@d.test", false}}},
        {"cut inside its domain", bob + alice.substr(0, 40), "", {{"alice@d.test", false}}},
        {"kept in the side file", bob + bob,
         "# cut record set aside 1700000000\r\n" + record("d.test", "dave").substr(0, 120) + "\r\n" +
             "# cut record set aside 1700000001\r\n" + alice.substr(0, 236) + "\r\n",
         {{"dave@d.test", true}, {"alice@d.test", true}, {"bob@d.test", false}}},
        {"whole again", bob, "", {{"alice@d.test", false}, {"dave@d.test", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The lists are 327, 285, 277, 474 and 237 bytes long, so the file stamp changes with
        // every case and the kept records are read again even within one clock tick.
        write("USERLIST.DAT", c.list);
        // A side file from the case before would still answer for its addresses.
        fs::remove(home_ / "USERLIST.CUT");
        if (!c.aside.empty()) write("USERLIST.CUT", c.aside);
        for (const auto& [address, aside] : c.addresses)
            EXPECT_EQ(qn::AccountRecordSetAside(dir, address), aside) << address;
    }
    fs::remove(home_ / "USERLIST.DAT");
    // With both files gone, the records kept from earlier calls must not answer either.
    EXPECT_FALSE(qn::AccountRecordSetAside(dir, "alice@d.test"));
}

TEST_F(Binding, WebMailSetsByRequest) {
    if (!fs::exists(kBasicWebMail) || !fs::exists(kSyncWebMail)) GTEST_SKIP() << "test libraries not built";
    // The columns are the library, whether account sync is asked for, whether loading succeeds,
    // and whether sync is then reported. Asking the basic library for sync fails the whole load
    // instead of giving a partial one.
    struct Case { const std::string* lib; bool sync; bool loads; bool accountSync; } cases[] = {
        {&kBasicWebMail, false, true, false},
        {&kBasicWebMail, true, false, false},
        {&kSyncWebMail, false, true, false},
        {&kSyncWebMail, true, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qn::LoadTidewellLibrary(*c.lib, c.sync), c.loads) << *c.lib << c.sync;
        EXPECT_EQ(qn::IsWebMailLibraryLoaded(), c.loads);
        EXPECT_EQ(qn::WebMailAccountSync(), c.accountSync);
        EXPECT_EQ(qn::WebMail().TW_RegisterWindow != nullptr, c.loads);
        // Also runs after a refused load, so unloading twice in a row has to be harmless.
        qn::UnloadTidewellLibrary();
        EXPECT_FALSE(qn::IsWebMailLibraryLoaded());
        EXPECT_FALSE(qn::WebMailAccountSync());
    }
    int error = 0;
    // The error starts at 0, so a nonzero value can only come from the failed load.
    EXPECT_FALSE(qn::LoadTidewellLibrary(home_.string() + "/libtidewell.so", false, &error));
    EXPECT_NE(error, 0);
    // Without a path the application directory is looked in (nothing there).
    EXPECT_FALSE(qn::LoadTidewellLibrary(std::nullopt, false));
}

}  // namespace
