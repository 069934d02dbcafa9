// Client screening from the mail server's files, and the mapping of request
// paths onto files with links resolved and the server's own files refused.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "webserver/client_screen.h"
#include "webserver/served_paths.h"

using namespace qn::web;
namespace fs = std::filesystem;

namespace {

// Gives each test an empty folder of its own, named after the process and the test so that
// parallel runs do not meet, and removes it afterwards. The aliases ClientScreen and Paths below
// only give the fixture a suite name.
class Scratch : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("qn_web_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }
    std::string Write(const std::string& rel, const std::string& text) {
        const fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before the path is returned.
        std::ofstream(p) << text;
        return p.string();
    }
    fs::path root_;
};

}  // namespace

using ClientScreen = Scratch;

TEST_F(ClientScreen, IpScreenFile) {
    const std::string missing = (root_ / "none.dat").string();
    EXPECT_TRUE(IsWebClientAllowed(missing, "127.0.0.1", "10.1.2.3"));   // no file: everyone

    const std::string path = Write("ipscreen.dat",
                                   "[127.0.0.1]\r\nIPScreen0=10.1.*.*,Deny\r\nIPScreen1=10.2.?.5 , Allow\r\n"
                                   "IPScreenDefault=Prevent\r\n"
                                   "[All IPs]\r\nIPScreen0=10.1.2.*,Allow\r\nIPScreen1=192.168.*,Allow\r\n"
                                   "IPScreenDefault=Allow\r\n"
                                   "[127.0.0.2]\r\nIPScreen0=172.16.*.*,Deny\r\n");
    struct Case { const char* local; const char* client; bool allowed; } cases[] = {
        {"127.0.0.1", "10.1.2.3", false},     // local section's Deny wins over "All IPs"
        {"127.0.0.1", "10.2.7.5", true},
        {"127.0.0.1", "10.2.17.5", false},    // '?' is one character: default Prevent
        {"127.0.0.1", "192.168.1.1", true},   // matched in "All IPs"
        {"127.0.0.1", "8.8.8.8", false},      // local default
        {"127.0.0.2", "172.16.0.9", false},
        {"127.0.0.2", "8.8.8.8", true},       // no local default: that of "All IPs"
        {"127.0.0.3", "10.1.2.3", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsWebClientAllowed(path, c.local, c.client), c.allowed) << c.local << " " << c.client;

    const std::string deny = Write("deny.dat", "[All IPs]\r\nIPScreenDefault=Deny\r\n");
    EXPECT_FALSE(IsWebClientAllowed(deny, "127.0.0.1", "1.2.3.4"));
}

// A file without a [ConfigIP] section lets everyone in; once the section lists an address, others
// are refused.
TEST_F(ClientScreen, ConfigIpList) {
    EXPECT_TRUE(IsHelmsiteClientAllowed(Write("a.ini", "[Domain]\r\nDomainName=x\r\n"), "10.9.8.7"));
    const std::string one = Write("b.ini", "[ConfigIP]\r\nIp0=127.0.0.1\r\n");
    EXPECT_TRUE(IsHelmsiteClientAllowed(one, "127.0.0.1"));
    EXPECT_FALSE(IsHelmsiteClientAllowed(one, "127.0.0.2"));
    const std::string list = Write("c.ini", "[ConfigIP]\r\nSection=Present\r\nIp0=10.*.*.*\r\nIp1=192.168.1.?\r\n"
                                            "Ip2=\r\nIp3=127.0.0.1\r\n");
    EXPECT_TRUE(IsHelmsiteClientAllowed(list, "10.0.0.1"));
    EXPECT_TRUE(IsHelmsiteClientAllowed(list, "192.168.1.7"));
    EXPECT_FALSE(IsHelmsiteClientAllowed(list, "192.168.1.17"));
    EXPECT_FALSE(IsHelmsiteClientAllowed(list, "127.0.0.1"));   // the list ends at the first empty key
}

using Paths = Scratch;

TEST_F(Paths, FilesResolveInsideTheRootOnly) {
    Write("html/index.html", "x");
    Write("html/sub/index.html", "x");
    Write("html/page.html", "x");
    Write("html/Sessions.ini", "x");
    Write("secret/passwd", "x");
    Write("logs/http.log", "x");
    // Of these links, out and pw.txt lead out of the root, alias.html stays inside, and logs leads
    // to a protected folder. Each makes the short way give up, so their rows test the comparison
    // of real paths.
    fs::create_directory_symlink(root_ / "secret", root_ / "html" / "out");
    fs::create_symlink(root_ / "secret" / "passwd", root_ / "html" / "pw.txt");
    fs::create_symlink(root_ / "html" / "page.html", root_ / "html" / "alias.html");
    fs::create_directory_symlink(root_ / "logs", root_ / "html" / "logs");
    Write("html/private/x.html", "x");
    // Nothing writes to this pipe, so a blocking open for reading would hang the test.
    ASSERT_EQ(::mkfifo((root_ / "html" / "pipe.html").c_str(), 0600), 0);

    ServedPaths paths;
    paths.Protect((root_ / "logs").string() + "/");
    paths.Protect((root_ / "html" / "private").string() + "/");
    const std::string html = (root_ / "html").string() + "/";
    // The rows with ".." call ResolveFile without the request decoder in front, which would have
    // refused them: the mapping has to keep to the root by its own means.
    struct Case { const char* path; int status; } cases[] = {
        {"/", 200},
        {"/page.html", 200},
        {"/alias.html", 200},        // a link that stays inside
        {"/sub/", 200},
        {"/sub", 404},               // a directory without its '/'
        {"/missing.html", 404},
        {"/out/passwd", 403},        // a linked folder outside the root
        {"/pw.txt", 403},            // a linked file outside the root
        {"/Sessions.ini", 403},      // the CGI's sessions are never served
        {"/logs/http.log", 403},
        {"/private/x.html", 403},    // a protected folder inside the root, no link on the way
        {"/pipe.html", 404},         // not a regular file (and opening it must not wait for a writer)
        {"/sub/../page.html", 200},
        {"/../secret/passwd", 403},
    };
    for (const Case& c : cases) EXPECT_EQ(paths.ResolveFile(html, c.path, "index.html").status, c.status) << c.path;
    // realPath has its links resolved, so comparing it with root_ needs a temporary directory that
    // is itself reached without links.
    EXPECT_EQ(paths.ResolveFile(html, "/page.html", "index.html").realPath, (root_ / "html" / "page.html").string());
    EXPECT_EQ(paths.ResolveFile(html, "/sub/", "index.html").realPath, (root_ / "html" / "sub" / "index.html").string());
    // The answer names the target of the link, not the link.
    EXPECT_EQ(paths.ResolveFile(html, "/alias.html", "index.html").realPath, (root_ / "html" / "page.html").string());
}

// Each refusal is set up to have one cause. The tool outside and the settings file are both made
// executable, so their 403 comes from the link leaving the folder and from Protect, not from a
// missing bit; data.txt lies inside and is not protected, so only its mode can refuse it.
TEST_F(Paths, ProgramsMustBeExecutableFilesInsideTheCgiFolder) {
    const std::string prog = Write("cgi-bin/run", "#!/bin/sh\n");
    fs::permissions(prog, fs::perms::owner_all);
    Write("cgi-bin/data.txt", "not a program");
    const std::string outside = Write("elsewhere/tool", "#!/bin/sh\n");
    fs::permissions(outside, fs::perms::owner_all);
    fs::create_symlink(outside, root_ / "cgi-bin" / "tool");
    const std::string ini = Write("cgi-bin/Helmsite.ini", "[x]\r\n");
    fs::permissions(ini, fs::perms::owner_all);

    ServedPaths paths;
    paths.Protect(ini);
    const std::string cgi = (root_ / "cgi-bin").string() + "/";
    EXPECT_EQ(paths.ResolveProgram(cgi, "/run").status, 200);
    EXPECT_EQ(paths.ResolveProgram(cgi, "/data.txt").status, 403);
    EXPECT_EQ(paths.ResolveProgram(cgi, "/tool").status, 403);
    EXPECT_EQ(paths.ResolveProgram(cgi, "/Helmsite.ini").status, 403);
    EXPECT_EQ(paths.ResolveProgram(cgi, "/none").status, 404);
    // Programs have no default file, so "/" resolves to the folder itself, which gives 404 and not
    // 403.
    EXPECT_EQ(paths.ResolveProgram(cgi, "/").status, 404);
}
