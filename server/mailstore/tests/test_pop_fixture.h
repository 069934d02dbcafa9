// Shared fixture of the POP3 tests: a scratch application directory with a
// small QUILLON.INI, the user database library loaded by path (as the server
// loads it) with two accounts, and helpers that fill a mail directory with
// message files the way local delivery stores them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/ini.h"

namespace qn::test {

// Builds the world the POP3 tests run in and takes it down again, with two accounts that differ in
// AllowAccess so that both outcomes can be tested. SetUp works in order: directory, INI file,
// QUILLON_HOME, user library, accounts, then the Setup object; TearDown goes backwards.
class PopEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/qn-pop-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = std::string(tmpl) + "/";
        // The temporary stream closes at the end of this statement, so the INI file is complete on
        // disk before anything below runs.
        std::ofstream(dir + "QUILLON.INI", std::ios::binary)
            << "[Domain]\r\nDomainName=example.com\r\nDomainIP=127.0.0.1\r\n"
            << "[Templates]\r\nRootMailPath=" << dir << "USERS/$DOMAIN$/$MAILBOX$/\r\n";
        setenv("QUILLON_HOME", dir.c_str(), 1);
        int error = 0;
        ASSERT_TRUE(LoadUserLibrary(error, std::string(QN_USERDB_LIB), false)) << error;
        AddAccount("alice", "Alice Archer", "secret", true);
        AddAccount("bob", "Bob Barrow", "hunter2", false);
        store = new ::qn::Setup(dir, "Quillon test", SetupHooks{}, Setup::Start::AccessOnly);
    }
    void TearDown() override {
        delete store;
        UnloadUserLibrary();
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of the teardown.
        std::filesystem::remove_all(dir, ec);
    }
    // Returns void because ASSERT_EQ needs it. The record is initialised first, and snprintf cuts
    // values too long for their fixed fields.
    void AddAccount(const char* mailbox, const char* fullName, const char* password, bool allow) {
        QN_UserRecord rec;
        UserDb().QN_InitUserInfo(&rec);
        std::snprintf(rec.Mailbox, sizeof rec.Mailbox, "%s", mailbox);
        std::snprintf(rec.FullName, sizeof rec.FullName, "%s", fullName);
        std::snprintf(rec.Password, sizeof rec.Password, "%s", password);
        std::snprintf(rec.Domain, sizeof rec.Domain, "example.com");
        std::snprintf(rec.MailDir, sizeof rec.MailDir, "%s", MailDir(mailbox).c_str());
        rec.AllowAccess = allow ? 1 : 0;
        ASSERT_EQ(UserDb().QN_AddUser(&rec, 0), 0) << mailbox;
    }
    // Must agree with the RootMailPath template written in SetUp.
    std::string MailDir(const std::string& mailbox) const { return dir + "USERS/example.com/" + mailbox + "/"; }

    static PopEnvironment* Get() {
        // The static registers the environment once; googletest then owns and deletes it. The
        // first call must come before RUN_ALL_TESTS.
        static PopEnvironment* env =
            static_cast<PopEnvironment*>(::testing::AddGlobalTestEnvironment(new PopEnvironment));
        return env;
    }

    std::string dir;
    ::qn::Setup* store = nullptr;
};

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A missing file gives an empty string, just as an empty file does.
inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace qn::test
