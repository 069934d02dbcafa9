// Control of the two web server programs with a stand-in program installed
// where they belong (one level above the application directory): start with
// no arguments and the port lines, no second process while the window
// exists, stop by WM_CLOSE to the window of class "Gantrel", the paths and
// defaults when a program or INI is missing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/setup.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "server/webcontrol/web_servers.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

class WebServersTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("qn_web_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "Quillon");
        app_ = (root_ / "Quillon").string() + "/";
        plat::IniClearCache();
        std::ofstream(app_ + "QUILLON.INI") << "[Domain]\r\nDomainName=web.test\r\nDomainIp=127.0.0.1\r\n";
        ::setenv("QUILLON_HOME", app_.c_str(), 1);
        setup_ = std::make_unique<qn::Setup>(app_, "Quillon v3.0.1", qn::SetupHooks{}, qn::Setup::Start::AccessOnly);
        web_ = std::make_unique<qn::WebServers>(*setup_, [this](std::string_view l) { log_.emplace_back(l); });
    }
    void TearDown() override {
        // Whatever still runs is asked to go.
        web_->StopHelmsiteServer(2000);
        web_->StopTidewellServer();
        web_.reset();
        setup_.reset();
        fs::remove_all(root_);
    }
    std::string Install(const std::string& dir, const std::string& name) {
        fs::create_directories(root_ / dir);
        const std::string path = (root_ / dir / name).string();
        fs::copy_file(QN_FAKE_WEB_SERVER, path);
        return path;
    }
    static bool WaitFor(const std::function<bool()>& done, int seconds = 15) {
        const auto until = Clock::now() + std::chrono::seconds(seconds);
        while (!done() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return done();
    }
    bool Logged(const std::string& line) const {
        for (const auto& l : log_)
            if (l == line) return true;
        return false;
    }

    fs::path root_;
    std::string app_;
    std::unique_ptr<qn::Setup> setup_;
    std::unique_ptr<qn::WebServers> web_;
    std::vector<std::string> log_;
};

TEST_F(WebServersTest, TheConfigurationServerStartsOnceAndStopsOnClose) {
    EXPECT_FALSE(web_->IsHelmsiteInstalled());
    EXPECT_FALSE(web_->StartHelmsiteServer(false));   // missing: nothing logged
    EXPECT_TRUE(log_.empty());

    const std::string program = Install("Helmsite", "HelmSite");   // found in any case
    EXPECT_TRUE(web_->IsHelmsiteInstalled());
    ASSERT_TRUE(web_->StartHelmsiteServer(false));
    ASSERT_TRUE(WaitFor([&] { return web_->FindHelmsiteServer() != 0; }));
    // Without a port in its INI the server's own 3001 is reported.
    EXPECT_TRUE(Logged("[INIT] Attempting to open Helmsite port 3001 for web.test IP: 127.0.0.1..."));
    EXPECT_TRUE(Logged("[INIT] web.test 127.0.0.1:3001 linked to Quillon using the HTTP protocol."));
    EXPECT_TRUE(Logged("----------"));

    log_.clear();
    EXPECT_TRUE(web_->StartHelmsiteServer(true));     // its window exists: no second process, no line
    EXPECT_TRUE(log_.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string pids = plat::ReadFile(program + ".pids").value_or("");
    EXPECT_EQ(std::count(pids.begin(), pids.end(), '\n'), 1) << pids;

    const auto before = Clock::now();
    web_->StopHelmsiteServer(qn::kHelmsiteStopWaitMs);
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(qn::kHelmsiteStopWaitMs + 500));
    EXPECT_TRUE(WaitFor([&] { return fs::exists(program + ".closed"); }));
    EXPECT_TRUE(WaitFor([&] { return web_->FindHelmsiteServer() == 0; }));
    const auto idle = Clock::now();
    web_->StopHelmsiteServer(qn::kHelmsiteStopWaitMs);   // none runs: back at once
    EXPECT_LT(Clock::now() - idle, std::chrono::milliseconds(500));
}

TEST_F(WebServersTest, TheWebMailServerReportsItsPortAndFallsBackFromAMissingProEdition) {
    EXPECT_FALSE(web_->IsTidewellInstalled());
    EXPECT_FALSE(web_->StartTidewellServer(false));
    EXPECT_EQ(web_->LoadTidewellDll(), qn::kTidewellNotInstalled);
    EXPECT_EQ(web_->GetTidewellPort(false), "3000");

    const std::string program = Install("TWStandard", "TWStandard");
    std::ofstream((root_ / "TWStandard" / "Tidewell.ini").string()) << "[WebServer]\r\nPort=8081\r\n";
    EXPECT_EQ(web_->GetTidewellPort(false), "8081");
    ASSERT_TRUE(web_->StartTidewellServer(true));
    ASSERT_TRUE(WaitFor([&] { return web_->FindTidewellServer() != 0; }));
    EXPECT_TRUE(Logged("[INIT] Attempting to open Tidewell Standard port 8081 for web.test IP: 127.0.0.1..."));
    EXPECT_FALSE(Logged("----------"));   // quiet
    web_->StopTidewellServer();
    EXPECT_TRUE(WaitFor([&] { return fs::exists(program + ".closed"); }));

    // The Pro edition asked for but not installed: back to the standard edition.
    ASSERT_TRUE(setup_->SetYesNo("TWServer", "UseTidewellPro", true));
    EXPECT_EQ(web_->GetTidewellIniPath(), (root_ / "Quillon" / ".." / "TWStandard" / "Tidewell.ini").string());
    EXPECT_FALSE(setup_->GetYesNo("TWServer", "UseTidewellPro", "No"));
}

}  // namespace
