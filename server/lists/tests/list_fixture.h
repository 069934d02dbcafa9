// Shared fixture of the list tests: a scratch application directory with
// list files written by the test, and a ListFiles over it (primary domain
// "d.com", an alias table the test fills, the log collected).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "server/lists/list_file.h"

namespace qn::list_test {

class ListTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("qn_lists_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        env_.appDir = dir_.string() + "/";
        env_.primaryDomain = [] { return std::string("d.com"); };
        env_.resolveAlias = [this](std::string_view a) {
            auto it = aliases_.find(std::string(a));
            return it == aliases_.end() ? std::string(a) : it->second;
        };
        env_.authFile = [this] { return env_.appDir + "authlst.dat"; };
        env_.confTimeToLive = [] { return 3; };
        env_.log = [this](std::string_view line) { log_.emplace_back(line); };
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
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

}  // namespace qn::list_test
