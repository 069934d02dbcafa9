// The server log, connection logs and access log: levels, line form,
// grouping of a connection's lines, roll-over to ".old"; the access-log line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "webserver/http_connection.h"
#include "webserver/web_log.h"

using namespace qn::web;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the \r\n line ends as they are on disk. A file that cannot be opened reads as
// empty text.
std::string Slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Gives each test an empty directory named after the process id, so test processes running side by
// side do not share one. The log level lives outside the log objects, so it is put back to 1
// around each test; otherwise the level set by one test would carry into the next.
class WebLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qn_weblog_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        SetWebLogLevel(1);
    }
    void TearDown() override {
        SetWebLogLevel(1);
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

}  // namespace

// At level 3 the kRoutine line is dropped, while the kWarning and kError lines and both banners
// are written. The inner block ends the log object before the file is read, because its
// destruction writes the stopping banner.
TEST_F(WebLogTest, LevelsBannersAndLineForm) {
    const fs::path path = dir_ / "Helmsite.log";
    SetWebLogLevel(3);
    {
        WebServerLog log(path.string(), 0, "Helmsite Server 3.0.1");
        log.Log(kRoutine, "Connection accepted from 1.2.3.4");
        log.Log(kWarning, "Connection rejected from 5.6.7.8");
        log.Log(kError, "ends with LF\n");
        log.Log(kError, std::string(2000, 'x'));
    }
    const std::string text = Slurp(path);
    EXPECT_NE(text.find("] ----- Helmsite Server 3.0.1 Log file starting -----\r\n"), std::string::npos);
    EXPECT_NE(text.find("] ----- Helmsite Server 3.0.1 Log file stopping -----\r\n"), std::string::npos);
    EXPECT_EQ(text.find("accepted"), std::string::npos);
    EXPECT_NE(text.find("] Connection rejected from 5.6.7.8\r\n"), std::string::npos);
    EXPECT_NE(text.find("] ends with LF\n["), std::string::npos);   // no second line end
    std::istringstream lines(text);
    // getline takes off the LF, so 1 is added back before comparing with kLogLineMax. Each line
    // must open with '[', so the 2000-character message may not spill over into a bare line of its
    // own.
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size() + 1, kLogLineMax);
        EXPECT_EQ(line[0], '[');
    }
}

// Each connection log holds its lines back until Flush or its destruction: b is flushed by hand,
// a's lines come out when the block ends. The calls alternate, yet the file has both lines of two
// and then both of one.
TEST_F(WebLogTest, ConnectionLinesStayTogether) {
    const fs::path path = dir_ / "Gantrel.log";
    SetWebLogLevel(2);
    WebServerLog server(path.string(), 0, "Tidewell Standard Server 3.0.1");
    {
        WebConnectionLog a(server), b(server);
        a.SetPrefix("1");
        b.SetPrefix("2");
        a.Log(kNotable, "first of one");
        b.Log(kNotable, "first of two");
        a.Log(kNotable, "second of one");
        b.Log(kNotable, "second of two");
        b.Flush();
    }
    const std::string text = Slurp(path);
    const auto p1 = text.find("[1] first of one"), p2 = text.find("[1] second of one");
    const auto q1 = text.find("[2] first of two"), q2 = text.find("[2] second of two");
    ASSERT_NE(p1, std::string::npos);
    ASSERT_NE(q2, std::string::npos);
    EXPECT_LT(q1, q2);
    EXPECT_LT(q2, p1);   // two's block first (flushed first), one's after it, each whole
    EXPECT_LT(p1, p2);
}

// The starting banner alone does not pass a limit of 1, but 20 messages of 100 characters do. The
// roll leaves the old text and the too-large notice in Helmsite.old and starts Helmsite.log afresh
// with its own banner.
TEST_F(WebLogTest, RollOverAtTheLimit) {
    const fs::path path = dir_ / "Helmsite.log";
    WebServerLog log(path.string(), 1, "Helmsite Server 3.0.1");
    EXPECT_FALSE(log.CheckRoll());
    for (int i = 0; i < 20; ++i) log.Log(kError, std::string(100, 'a'));
    EXPECT_TRUE(log.CheckRoll());
    EXPECT_NE(Slurp(dir_ / "Helmsite.old").find("Log file too large"), std::string::npos);
    EXPECT_NE(Slurp(path).find("Log file starting"), std::string::npos);
    EXPECT_EQ(Slurp(path).find("aaaa"), std::string::npos);

    // A limit of 0 turns the roll-over off.
    WebServerLog unlimited((dir_ / "Other.log").string(), 0, "x");
    for (int i = 0; i < 20; ++i) unlimited.Log(kError, std::string(100, 'a'));
    EXPECT_FALSE(unlimited.CheckRoll());

    // The access log gets its limit with each CheckRoll call, not when it is opened. Its 20 lines
    // of 102 bytes make 2040 bytes: 0 leaves them alone, 1 moves them to http.old. It writes no
    // banner, so the new file holds exactly the next line.
    AccessLog access;
    ASSERT_TRUE(access.Open((dir_ / "http.log").string()));
    for (int i = 0; i < 20; ++i) access.Write(std::string(100, 'b') + "\r\n");
    access.CheckRoll(0);
    EXPECT_FALSE(fs::exists(dir_ / "http.old"));
    access.CheckRoll(1);
    EXPECT_TRUE(fs::exists(dir_ / "http.old"));
    access.Write("after\r\n");
    access.Close();
    EXPECT_EQ(Slurp(dir_ / "http.log"), "after\r\n");
}

// Workers write side by side, with a roll-over among them: every line comes
// out whole, in one of the two files.
TEST_F(WebLogTest, AccessLinesFromManyWorkersStayWhole) {
    AccessLog access;
    ASSERT_TRUE(access.Open((dir_ / "http.log").string()));
    constexpr int kThreads = 8, kLines = 400;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&access, t] {
            for (int i = 0; i < kLines; ++i) {
                access.Write("worker " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(90, 'x') +
                             "\r\n");
                // Worker 0 alone has written 201 lines, 22000 bytes, at this point, so the file is
                // long by now however the threads were scheduled.
                if (t == 0 && i == kLines / 2) access.CheckRoll(20);
            }
        });
    for (std::thread& w : workers) w.join();
    access.Close();
    std::istringstream all(Slurp(dir_ / "http.old") + Slurp(dir_ / "http.log"));
    std::set<std::string> seen;
    for (std::string line; std::getline(all, line);) {
        // The last 91 characters are the 90 x's and the CR that getline leaves. A line torn or
        // mixed with another worker's fails here, a line written twice fails the insert, and a
        // lost one shows in the final count of 3200.
        ASSERT_TRUE(line.size() > 91 && line.compare(line.size() - 91, 91, std::string(90, 'x') + "\r") == 0) << line;
        EXPECT_TRUE(seen.insert(line).second) << line;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

// The time is written in local time with its offset, so the zone is fixed first. A missing user
// and an empty request line both become "-", and the escape character 0x1b becomes "?", which
// keeps control codes out of the log.
TEST(AccessLogLine, FormAndEscapes) {
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(AccessLogLine("127.0.0.1", std::nullopt, 784111777, "GET /x HTTP/1.0", 200, 1234),
              "127.0.0.1 - - [06/Nov/1994:08:49:37 +0000] \"GET /x HTTP/1.0\" 200 1234\r\n");
    EXPECT_EQ(AccessLogLine("10.0.0.1", std::string("admin"), 784111777, "", 400, 0),
              "10.0.0.1 - admin [06/Nov/1994:08:49:37 +0000] \"-\" 400 0\r\n");
    EXPECT_EQ(AccessLogLine("10.0.0.1", std::nullopt, 784111777, "GET /a\x1b[1m HTTP/1.0", 404, 5),
              "10.0.0.1 - - [06/Nov/1994:08:49:37 +0000] \"GET /a?[1m HTTP/1.0\" 404 5\r\n");
}

// The cut runs from the first "?" in the target to the next blank. The "?" itself stays, so the
// log still shows that there was a query.
TEST(AccessLogLine, QueryTextNeverLogged) {
    struct Case { const char* line; const char* logged; } cases[] = {
        {"GET /Helmsite.cgi?sid=ABCDEFGHIJKLMNO&pw=x HTTP/1.0", "GET /Helmsite.cgi? HTTP/1.0"},
        {"GET /x?a HTTP/1.0 trailing", "GET /x? HTTP/1.0 trailing"},
        {"GET /x?secret", "GET /x?"},
        {"GET /plain HTTP/1.1", "GET /plain HTTP/1.1"},
        {"GET /a b?c", "GET /a b?c"},   // only the target's query is text of the client's URL
        {"NOBLANK?x", "NOBLANK?x"},
    };
    for (const Case& c : cases) EXPECT_EQ(LoggedRequestLine(c.line), c.logged) << c.line;
}

// The older file starts out readable by others (0644) and is rolled to http.old, so its 0600 shows
// that an existing file is narrowed too, not just a newly created one.
TEST_F(WebLogTest, LogsAreTheOwnersAlone) {
    const fs::path older = dir_ / "http.log";
    std::ofstream(older) << "from an older version\r\n";
    fs::permissions(older, fs::perms(0644));
    AccessLog access;
    ASSERT_TRUE(access.Open(older.string()));
    access.Write(std::string(2000, 'b') + "\r\n");
    access.CheckRoll(1);
    access.Close();
    {
        WebServerLog log((dir_ / "Helmsite.log").string(), 1, "Helmsite Server 3.0.1");
        for (int i = 0; i < 3; ++i) log.Log(kError, std::string(700, 'a'));
        EXPECT_TRUE(log.CheckRoll());
    }
    for (const char* name : {"http.log", "http.old", "Helmsite.log", "Helmsite.old"}) {
        ASSERT_TRUE(fs::exists(dir_ / name)) << name;
        EXPECT_EQ(fs::status(dir_ / name).permissions() & fs::perms::all, fs::perms(0600)) << name;
    }
}
