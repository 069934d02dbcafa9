// Shared fixture of the delivery tests: a scratch application directory set
// up by the configuration store, the user database library loaded from the
// build tree, the address tests pointed at the primary domain, and small
// helpers to drop queue and RAW files and to read what delivery left behind.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/dates.h"
#include "foundation/rfc822.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "server/delivery/delivery_services.h"
#include "server/delivery/mailbox_writer.h"
#include "server/store/store_handover.h"

namespace qn::delivery_test {

// QN_BINARY_DIR has to be a string literal supplied by the build, so a test binary looks for the
// library in the tree it was built from.
inline const std::string kUserLibPath = std::string(QN_BINARY_DIR) + "/userdb/libqnuser.so";
inline constexpr const char* kDomain = "example.com";

// GoogleTest builds a new fixture object for each test, so directory, accounts, services and log
// start afresh every time. The services table holds plain pointers into this object and must not
// be used after the test ends.
class DeliveryTest : public ::testing::Test {
protected:
    // The order matters: directory, environment and QUILLON.INI are in place before Setup is
    // constructed on them, and the user library is loaded last. A failed ASSERT or the skip leaves
    // SetUp early; the test body is then not run, but TearDown still is.
    void SetUp() override {
        char tmpl[] = "/tmp/qn-delivery-XXXXXX";
        // mkdtemp overwrites the X's in place, so tmpl must be a writable array and not a pointer
        // to a literal.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        // The closing slash is relied on by Write and MailDir, which append names directly.
        app_ = std::string(tmpl) + "/";
        ::setenv("QUILLON_HOME", app_.c_str(), 1);
        ::setenv("QUILLON_REGISTRY", (app_ + "registry.ini").c_str(), 1);
        // DomainName must stay equal to kDomain, which the address tests and AddAccount use.
        Write("QUILLON.INI", "[Domain]\r\nDomainName=example.com\r\nDomainIP=127.0.0.1\r\n"
                             "[Version]\r\nIdString=Quillon v3.0.1\r\n");
        setup_ = std::make_unique<qn::Setup>(app_, "Quillon v3.0.1", SetupHooks{}, qn::Setup::Start::Full);
        s_.setup = setup_.get();
        s_.handover = &handover_;
        s_.ui = &ui_;
        local_.primaryDomain = [] { return std::string(kDomain); };
        s_.local = &local_;
        s_.mailboxes = &mailboxes_;
        int error = 0;
        if (!std::filesystem::exists(kUserLibPath)) GTEST_SKIP() << "libqnuser.so not built";
        ASSERT_TRUE(LoadUserLibrary(error, kUserLibPath, true)) << error;
    }
    // The library and the store are released before their directory goes. The error_code form of
    // remove_all reports failure without throwing.
    void TearDown() override {
        UnloadUserLibrary();
        setup_.reset();
        std::error_code ec;
        std::filesystem::remove_all(app_, ec);
    }

    // A path starting with "/" is used as it stands, anything else goes under app_: "QUILLON.INI"
    // becomes app_ + "QUILLON.INI". Missing parent directories are created and an existing file is
    // replaced.
    void Write(const std::string& rel, const std::string& text) const {
        const std::string p = rel.rfind('/', 0) == 0 ? rel : app_ + rel;
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        // The temporary stream closes at the end of the statement, so the text can be read back at
        // once.
        std::ofstream(p, std::ios::binary) << text;
    }
    // A file that cannot be opened gives "", just as an empty one does; check existence separately
    // where that matters.
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static std::vector<std::string> Files(const std::string& dir, std::string_view pattern = "*") {
        std::vector<std::string> out;
        for (const auto& n : plat::ListNoCase(dir, pattern))
            if (plat::FileExistsAt(plat::JoinPath(dir, n))) out.push_back(plat::JoinPath(dir, n));
        return out;
    }

    std::string MailDir(const std::string& mailbox) const { return app_ + "USERS/" + mailbox + "/"; }

    // An account added through the user library; its index.
    int AddAccount(const std::string& mailbox, const std::string& fullName, bool encrypt = false,
                   int maxCount = 0, int maxDiskThousands = 0) {
        const UserDbApi& db = UserDb();
        QN_UserRecord rec;
        db.QN_InitUserInfo(&rec);
        std::snprintf(rec.Mailbox, sizeof rec.Mailbox, "%s", mailbox.c_str());
        std::snprintf(rec.FullName, sizeof rec.FullName, "%s", fullName.c_str());
        std::snprintf(rec.Password, sizeof rec.Password, "%s", "secret1");
        std::snprintf(rec.Domain, sizeof rec.Domain, "%s", kDomain);
        std::snprintf(rec.MailDir, sizeof rec.MailDir, "%s", MailDir(mailbox).c_str());
        rec.EncryptMail = encrypt ? 1 : 0;
        // One positive limit turns quotas on and the other is stored as passed: maxCount 0 with
        // maxDiskThousands 5 gives a count of 0 and a disk limit of 5000.
        if (maxCount > 0 || maxDiskThousands > 0) {
            rec.ApplyQuotas = 1;
            rec.MaxMessageCount = maxCount;
            rec.MaxDiskSpace = maxDiskThousands * 1000;
        }
        const int r = db.QN_AddUser(&rec, QN_ADD_NO_CHECKS);
        // EXPECT, because ASSERT cannot be used in a function that returns a value; after a
        // failure the lookup below still runs.
        EXPECT_EQ(r, 0) << "QN_AddUser";
        std::filesystem::create_directories(MailDir(mailbox));
        return db.QN_GetByEmail((mailbox + "@" + kDomain).c_str());
    }

    // A queue file as the SMTP side writes it: one recipient.
    std::string QueueMessage(const std::string& dir, const std::string& name, const std::string& to,
                             const std::string& from, const std::string& subject, const std::string& extra = "",
                             const std::string& body = "Hello there.\r\n") const {
        const std::string path = dir + name;
        // extra goes in before the blank line that ends the headers, so it must consist of whole
        // header lines, each ending in CRLF.
        Write(path, "X-Quillon-Deliver-To: " + to + "\r\nX-Return-Path: " + from + "\r\nFrom: " + from +
                        "\r\nTo: " + to + "\r\nSubject: " + subject + "\r\n" + extra + "\r\n" + body);
        return path;
    }

    bool LogHas(std::string_view text) const {
        for (const auto& l : log_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    std::string app_;
    std::unique_ptr<qn::Setup> setup_;
    StoreHandover handover_;   // the store's side of held queue files
    LocalDomainSource local_;
    MailboxWriterState mailboxes_;
    DeliveryServices s_;
    std::vector<std::string> log_;
    // The run's log lines go to log_.
    struct KeptLog final : DeliveryUi {
        explicit KeptLog(std::vector<std::string>& lines) : lines(lines) {}
        void Log(std::string_view line) override { lines.emplace_back(line); }
        std::vector<std::string>& lines;
    };
    // Must stay declared after log_, since it binds a reference to it and members are initialised
    // in declaration order.
    KeptLog ui_{log_};
};

}  // namespace qn::delivery_test
