// Test support for the client's list and account operations: a program
// directory with its work directory (QNCFGWRK/) holding a small downloaded
// configuration, the user library loaded from the build and switched to
// work-copy mode, and the work store over it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"

namespace qn::rc::testing {

class WorkListsFixture {
public:
    // root: a fresh scratch directory ending with '/'. False (with the reason)
    // when the user library is not built.
    bool SetUpWork(const std::string& root, std::string& why) {
        programDir_ = root;
        workDir_ = root + "QNCFGWRK/";
        std::filesystem::create_directories(workDir_);
        WriteWork("QUILLON.INI",
                  "[Domain]\r\nDomainName=prim.test\r\n"
                  "[Templates]\r\nRootMailPath=/srv/quillon/USERS/$DOMAIN$/$MAILBOX$/\r\n");
        WriteWork("domains.dat", "[sec.test]\r\nIP=127.0.0.2\r\n[other.test]\r\nIP=127.0.0.3\r\n");
        const std::string lib = std::string(QN_BINARY_DIR) + "/userdb/libqnuser.so";
        if (!std::filesystem::exists(lib)) {
            why = "libqnuser.so not built";
            return false;
        }
        ::setenv("QUILLON_HOME", programDir_.c_str(), 1);
        ::setenv("QUILLON_REGISTRY", (programDir_ + "registry.ini").c_str(), 1);
        int error = 0;
        if (!LoadUserLibrary(error, lib, false)) {
            why = "the user library did not load: " + std::to_string(error);
            return false;
        }
        UserDb().QN_SetIsQNConfig(1);
        UserDb().QN_ReloadUsers();
        setup_ = std::make_unique<Setup>(workDir_, "Quillon test", SetupHooks{}, Setup::Start::AccessOnly);
        return true;
    }
    void TearDownWork() {
        setup_.reset();
        if (IsUserLibraryLoaded()) UnloadUserLibrary();
    }

    void WriteWork(const std::string& name, const std::string& text) const {
        std::ofstream(workDir_ + name, std::ios::binary | std::ios::trunc) << text;
    }
    std::string ReadWork(const std::string& name) const {
        return plat::ReadFile(workDir_ + name).value_or("<missing>");
    }
    bool WorkHas(const std::string& name) const { return std::filesystem::exists(workDir_ + name); }
    // Files of the work directory with the extension (".wrk", ".grp").
    int CountWork(const std::string& extension) const {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(workDir_))
            if (e.path().extension() == extension) ++n;
        return n;
    }

    // An account of the work user list (no checks: the fixture's own data).
    void AddAccount(const std::string& mailbox, const std::string& domain, const std::string& fullName,
                    bool hidden = false) const {
        QN_UserRecord rec{};
        UserDb().QN_InitUserInfo(&rec);
        std::snprintf(rec.Mailbox, sizeof rec.Mailbox, "%s", mailbox.c_str());
        std::snprintf(rec.Domain, sizeof rec.Domain, "%s", domain.c_str());
        std::snprintf(rec.FullName, sizeof rec.FullName, "%s", fullName.c_str());
        std::snprintf(rec.Password, sizeof rec.Password, "secret1");
        std::snprintf(rec.MailDir, sizeof rec.MailDir, "/srv/quillon/USERS/%s/%s/", domain.c_str(), mailbox.c_str());
        rec.HideFromEveryone = hidden ? 1 : 0;
        rec.AllowAccess = 1;
        ASSERT_EQ(UserDb().QN_AddUser(&rec, QN_ADD_NO_CHECKS), 0) << mailbox << "@" << domain;
    }
    static bool HasAccount(const std::string& email) { return UserDb().QN_GetByEmail(email.c_str()) >= 0; }

    const Setup& WorkSetup() const { return *setup_; }
    const std::string& WorkDir() const { return workDir_; }
    const std::string& ProgramDir() const { return programDir_; }

private:
    std::string programDir_, workDir_;
    std::unique_ptr<Setup> setup_;
};

}  // namespace qn::rc::testing
