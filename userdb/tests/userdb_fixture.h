// Test fixture for libqnuser.so: a scratch application directory with a small
// QUILLON.INI, and the library loaded with dlopen by path (as the server loads
// it). Each test gets a fresh directory and a fresh load of the library.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/dynlib.h"
#include "foundation/qnuser.h"

// Calls export `name` of the loaded library through a pointer of its declared type.
#define QN(name) (reinterpret_cast<decltype(&::name)>(Sym(#name)))

class UserDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qnuser-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/";
        WriteFile("QUILLON.INI", IniText());
        setenv("QUILLON_HOME", dir_.c_str(), 1);
    }
    void TearDown() override {
        Unload();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    virtual std::string IniText() const {
        return "[Domain]\r\nDomainName=example.com\r\nDomainIP=10.0.0.1\r\n"
               "[Directories]\r\nRaw=" + dir_ + "RAWFILES/\r\n"
               "[Templates]\r\nRootMailPath=" + dir_ + "USERS/$DOMAIN$/$MAILBOX$/\r\n";
    }

    void Load() {
        if (lib_.IsOpen()) return;
        ASSERT_TRUE(lib_.Open(QN_USERDB_LIB)) << lib_.ErrorText();
    }
    // Unloading drops the library's process state, so the next Load starts afresh.
    void Unload() { lib_.Close(); }
    void* Sym(const char* name) {
        Load();
        void* p = lib_.Symbol(name);
        EXPECT_NE(p, nullptr) << name;
        return p;
    }

    std::string Path(const std::string& name) const { return dir_ + name; }
    void WriteFile(const std::string& name, const std::string& content) const {
        std::filesystem::create_directories(std::filesystem::path(Path(name)).parent_path());
        std::ofstream(Path(name), std::ios::binary) << content;
    }
    std::string ReadFile(const std::string& name) const {
        std::ifstream in(Path(name), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool Exists(const std::string& name) const { return std::filesystem::exists(Path(name)); }

    // A new account record with the library's defaults and the given fields.
    QN_UserRecord Record(const char* mailbox, const char* fullName, const char* password,
                         const char* domain = "example.com") {
        QN_UserRecord rec;
        QN(QN_InitUserInfo)(&rec);
        snprintf(rec.Mailbox, sizeof(rec.Mailbox), "%s", mailbox);
        snprintf(rec.FullName, sizeof(rec.FullName), "%s", fullName);
        snprintf(rec.Password, sizeof(rec.Password), "%s", password);
        snprintf(rec.Domain, sizeof(rec.Domain), "%s", domain);
        snprintf(rec.MailDir, sizeof(rec.MailDir), "%sUSERS/%s/%s/", dir_.c_str(), domain, mailbox);
        return rec;
    }
    int Add(const char* mailbox, const char* fullName, const char* password = "secret",
            const char* domain = "example.com") {
        QN_UserRecord rec = Record(mailbox, fullName, password, domain);
        return QN(QN_AddUser)(&rec, 0);
    }
    std::string FullNameOf(int idx) {
        char buf[QN_FULLNAME_SIZE];
        return QN(QN_GetFullName)(idx, buf);
    }

    std::string dir_;
    plat::DynLib lib_;
};
