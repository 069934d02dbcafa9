// Route files: the names beside a message, writing and reading back, the
// list ends (missing key, "ENDOFLIST"), defaults when there is no file, and
// the outbound session's removal of the local recipients.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/route_file.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a scratch directory of its own, made before the body runs and removed with its
// contents afterwards, so tests may reuse file names.
class RouteDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qn-route-XXXXXX").string();
        // mkdtemp fills in the X characters inside tmpl's own buffer, so tmpl must be a writable
        // string; the assignment copies the finished path before tmpl goes out of scope.
        dir_ = ::mkdtemp(tmpl.data());
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Path(const std::string& name) const { return (fs::path(dir_) / name).string(); }
    std::string dir_;
};

// Reads in binary mode so that line ends come back as written, which the "\r\n" check needs. A
// file that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

TEST(RouteFileName, ExtensionReplaced) {
    struct Case {
        const char* message;
        const char* route;
    };
    // In the third row the only dot is in a directory name, so the extension is appended instead
    // of cutting the path at "re.". In the fourth only the last dot counts: a.b.c becomes a.b.RTE.
    const Case cases[] = {
        {"/q/remote/QN000123.MSG", "/q/remote/QN000123.RTE"},
        {"/q/remote/QN000123.msg", "/q/remote/QN000123.RTE"},
        {"/q/re.mote/QN000123", "/q/re.mote/QN000123.RTE"},
        {"/q/a.b.c", "/q/a.b.RTE"},
    };
    for (const Case& c : cases) EXPECT_EQ(qn::RouteFilePath(c.message), c.route);
}

TEST_F(RouteDir, WrittenSlipReadsBack) {
    const std::string route = qn::RouteFilePath(Path("QN000001.MSG"));
    qn::RouteSlip slip;
    slip.host = "mx.example.net";
    slip.port = "587";
    slip.ignoreRcptErrors = true;
    slip.remoteRcpts = {"a@example.org", "b@example.org"};
    slip.localRcpts = {"c@quillon.test"};
    ASSERT_TRUE(qn::WriteRouteFile(route, slip));

    EXPECT_TRUE(qn::RouteFileExists(route));
    EXPECT_EQ(qn::ReadRouteHost(route), "mx.example.net");
    // The second argument is the fallback. It is 25 here, so 587 can only have come from the file,
    // where the slip gave it as text.
    EXPECT_EQ(qn::ReadRoutePort(route, 25), 587);
    EXPECT_TRUE(qn::ReadIgnoreRcptErrors(route));
    EXPECT_EQ(qn::ReadRouteRecipients(route, qn::kRemoteRcptsSection),
              (std::vector<std::string>{"a@example.org", "b@example.org"}));
    EXPECT_EQ(qn::ReadRouteRecipients(route, qn::kLocalRcptsSection), (std::vector<std::string>{"c@quillon.test"}));
    // Lines must end in CR LF, which the readers above cannot show because they strip line ends.
    EXPECT_NE(Slurp(route).find("\r\n"), std::string::npos);
}

// Values left unset in the slip must leave no key behind; a reader then answers with the caller's
// fallback, as port 25 shows below.
TEST_F(RouteDir, OnlyGivenValuesAreWritten) {
    const std::string route = Path("QN000002.RTE");
    qn::RouteSlip slip;
    slip.remoteRcpts = {"x@example.org"};
    ASSERT_TRUE(qn::WriteRouteFile(route, slip));
    const std::string text = Slurp(route);
    EXPECT_EQ(text.find("DeliverTo"), std::string::npos);
    EXPECT_EQ(text.find("Port"), std::string::npos);
    EXPECT_EQ(text.find("IgnoreRcptErrors"), std::string::npos);
    EXPECT_EQ(qn::ReadRoutePort(route, 25), 25);
    EXPECT_FALSE(qn::ReadIgnoreRcptErrors(route));
}

TEST_F(RouteDir, NoRouteFileGivesNothing) {
    const std::string route = Path("QN000003.RTE");
    EXPECT_FALSE(qn::RouteFileExists(route));
    EXPECT_EQ(qn::ReadRouteHost(route), "");
    EXPECT_EQ(qn::ReadRoutePort(route, 2525), 2525);
    EXPECT_FALSE(qn::ReadIgnoreRcptErrors(route));
    EXPECT_TRUE(qn::ReadRouteRecipients(route, qn::kRemoteRcptsSection).empty());
    // Removing a numbered recipient reports failure when there is no file, while dropping the
    // local ones reports success, since none are left either way. Neither call may create the
    // file.
    EXPECT_FALSE(qn::RemoveRouteRecipient(route, 0));
    EXPECT_TRUE(qn::DropLocalRecipients(route));
    EXPECT_FALSE(fs::exists(route));
}

TEST_F(RouteDir, ListFileWithLowerCaseExtension) {
    // A route file written by another stage: lower-case extension, lower-case "yes",
    // an "ENDOFLIST" value and a gap in the numbering.
    fs::copy_file(std::string(QN_SOURCE_DIR) + "/foundation/tests/data/message/list.rte", Path("QN000004.rte"));
    // The path built here ends in ".RTE" while the file on disk ends in ".rte", so each call below
    // depends on the name being matched without regard to case.
    const std::string route = qn::RouteFilePath(Path("QN000004.MSG"));
    EXPECT_TRUE(qn::RouteFileExists(route));
    EXPECT_EQ(qn::ReadRouteHost(route), "relay.example.net");
    EXPECT_EQ(qn::ReadRoutePort(route, 25), 2525);
    EXPECT_TRUE(qn::ReadIgnoreRcptErrors(route));
    EXPECT_EQ(qn::ReadRouteRecipients(route, qn::kRemoteRcptsSection),
              (std::vector<std::string>{"amy@example.org", "ben@example.org"}));
    EXPECT_EQ(qn::ReadRouteRecipients(route, qn::kLocalRcptsSection), (std::vector<std::string>{"carl@quillon.test"}));

    ASSERT_TRUE(qn::RemoveRouteRecipient(route, 1));
    ASSERT_TRUE(qn::DropLocalRecipients(route));
    // Read through the real lower-case name, to show that the edits reached the existing file and
    // not a second one beside it.
    const std::string text = Slurp(Path("QN000004.rte"));
    EXPECT_EQ(text.find("LocalRcpts"), std::string::npos);
    EXPECT_EQ(text.find("carl@"), std::string::npos);
    EXPECT_EQ(text.find("older@"), std::string::npos);
    EXPECT_NE(text.find("old@example.org"), std::string::npos);
    // Both edits leave the remote list reading as it did before them.
    EXPECT_EQ(qn::ReadRouteRecipients(route, qn::kRemoteRcptsSection),
              (std::vector<std::string>{"amy@example.org", "ben@example.org"}));
    // Entry 3 is in none of the lists read above, yet its line must survive: an edit does not tidy
    // away entries the reader does not reach.
    EXPECT_NE(text.find("Rcpt3=never@example.org"), std::string::npos);
}
