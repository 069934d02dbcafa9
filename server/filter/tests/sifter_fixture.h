// A scratch application directory for the content-filter tests: QUILLON.INI,
// a hand-written SIFTER.INI, message files in the queues, and the engine.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "foundation/dates.h"
#include "foundation/local_domains.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "server/filter/sifter_engine.h"

namespace sifter_test {

namespace fs = std::filesystem;

// Gives each test its own directory tree, removed at the end. Rules must run before Filter, which
// passes engine_ as it stands, null until Rules has built one; Message stores a mail and returns
// the path to hand to Filter.
class SifterFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id plus test name keep test processes running side by side apart; remove_all
        // clears what an aborted run of the same name left.
        dir_ = fs::temp_directory_path() /
               ("qn_sifter_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        app_ = dir_.string() + "/";
        Write("QUILLON.INI", "[Domain]\r\nDomainName=d.test\r\nDomainIp=192.0.2.7\r\n[Version]\r\nIDString=Quillon 3.0.1\r\n");
        for (const char* d : {"LOCALQ", "REMOTEQ", "BADMSGS", "RAWFILES", "SMTPIN"}) fs::create_directories(dir_ / d);
        local_.primaryDomain = [] { return std::string("d.test"); };
        // The lambda holds this and reads local_, so an engine built from env_ must not outlive
        // the fixture.
        env_.isLocalDomain = [this](const std::string& address) {
            int kind = 0;
            return qn::IsLocalDomain(local_, address, kind, false);
        };
        plat::IniClearCache();
    }
    void TearDown() override {
        engine_.reset();
        fs::remove_all(dir_);
    }

    void Write(const std::string& rel, const std::string& text) {
        fs::create_directories((dir_ / rel).parent_path());
        // The temporary stream closes at the end of this statement, so the bytes are written out
        // before IniForget is called; binary mode keeps CR LF as given.
        std::ofstream(dir_ / rel, std::ios::binary) << text;
        plat::IniForget((dir_ / rel).string());
    }
    std::string Read(const std::string& pathOrRel) const {
        const std::string p = pathOrRel.rfind('/', 0) == 0 ? pathOrRel : (dir_ / pathOrRel).string();
        return plat::ReadFile(p).value_or("<missing>");
    }
    // SIFTER.INI with EnableAll=Yes and the given rule sections.
    void Rules(const std::string& sections) {
        Write("SIFTER.INI", "[ContentFilter]\r\nEnableAll=Yes\r\n" + sections);
        int result = 0;
        engine_ = std::make_unique<qn::Sifter>(app_, result, env_);
        // A failed ASSERT leaves just this helper; the calling test runs on unless it checks
        // HasFatalFailure.
        ASSERT_GE(result, 0);
    }
    std::string Message(const std::string& name, const std::string& bytes, const std::string& queue = "LOCALQ") {
        Write(queue + "/" + name, bytes);
        return app_ + queue + "/" + name;
    }
    // Files of a directory whose names match the pattern.
    std::vector<std::string> Files(const std::string& rel, const std::string& pattern = "*") const {
        std::vector<std::string> out;
        for (const std::string& n : plat::ListNoCase((dir_ / rel).string(), pattern)) out.push_back(n);
        return out;
    }
    // The queue is not derived from path: the defaults pair 0 with LOCALQ, so a message stored in
    // REMOTEQ needs a nonzero queue passed here.
    int Filter(std::string& path, std::string& report, int queue = 0) {
        return qn::RunContentFilter(engine_.get(), path, report, queue);
    }

    fs::path dir_;
    std::string app_;
    qn::LocalDomainSource local_;
    qn::SifterEnvironment env_;
    std::unique_ptr<qn::Sifter> engine_;
};

}  // namespace sifter_test
