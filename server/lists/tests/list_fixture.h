// Shared fixtures of the list tests: a scratch application directory with
// list files written by the test, and a ListFiles over it (primary domain
// "d.com", an alias table the test fills, the log collected); for the notice
// writers also the configuration, the list directory and the services.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/setup.h"
#include "server/lists/group_list.h"
#include "server/lists/list_file.h"
#include "server/lists/notices.h"

namespace qn::list_test {

// The directory name holds the process id and the test name, so tests running side by side do not
// share files. The callbacks capture this and look at the members when called, so a test can fill
// aliases_ after SetUp.
class ListTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("qn_lists_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        // Ends in a slash because file names are appended to it directly.
        env_.appDir = dir_.string() + "/";
        env_.primaryDomain = [] { return std::string("d.com"); };
        env_.resolveAlias = [this](std::string_view a) {
            auto it = aliases_.find(std::string(a));
            // A name without an entry resolves to itself.
            return it == aliases_.end() ? std::string(a) : it->second;
        };
        env_.authFile = [this] { return env_.appDir + "authlst.dat"; };
        env_.confTimeToLive = [] { return 3; };
        env_.log = [this](std::string_view line) { log_.emplace_back(line); };
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // The temporary stream is closed at the end of the statement, so the text is on file before
    // the next line of the test runs. Binary mode keeps CRLF as written.
    void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name, std::ios::binary) << text; }
    std::string Read(const std::string& name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool Logged(std::string_view text) const {
        for (const auto& l : log_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    std::filesystem::path dir_;
    ListEnvironment env_;
    std::map<std::string, std::string> aliases_;
    std::vector<std::string> log_;
};

class NoticeTest : public ListTest {
protected:
    // The order matters: the base SetUp creates the directory, the INI file must exist before
    // Setup is constructed over it, and the auth file callback is replaced, now following the
    // configuration, before ListFiles receives env_.
    void SetUp() override {
        ListTest::SetUp();
        app_ = env_.appDir;
        Write("QUILLON.INI", "[Domain]\r\nDomainName=d.com\r\nDomainIP=127.0.0.1\r\n");
        setup_ = std::make_unique<qn::Setup>(app_, "Quillon v3.0.1", SetupHooks{}, qn::Setup::Start::Full);
        env_.authFile = [this] { return app_ + setup_->GetFilesAuth(); };
        files_ = std::make_unique<ListFiles>(env_);
        lists_ = std::make_unique<TGroupList>(*files_);
        n_.setup = setup_.get();
        n_.files = files_.get();
        n_.lists = lists_.get();
        n_.log = env_.log;
    }

    std::string app_;
    // Declared in order of dependence, since members are destroyed in reverse: n_ with its plain
    // pointers goes first, then lists_, which was built over files_, then files_ and setup_.
    std::unique_ptr<qn::Setup> setup_;
    std::unique_ptr<ListFiles> files_;
    std::unique_ptr<TGroupList> lists_;
    NoticeServices n_;
};

}  // namespace qn::list_test
