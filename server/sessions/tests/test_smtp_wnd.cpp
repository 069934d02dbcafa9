#include "server/sessions/smtp_wnd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "foundation/dates.h"
#include "foundation/setup.h"
#include "platform/ini.h"
#include "platform/socket.h"
#include "platform/window.h"
#include "server/sessions/session_kind.h"

namespace {

namespace fs = std::filesystem;

// A real client on loopback talking to one SmtpWnd through the message loop.
class SmtpWndTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qn_smtp_wnd_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/";
        setup_ = std::make_unique<qn::Setup>(dir_, "Quillon test", qn::SetupHooks{}, qn::Setup::Start::AccessOnly);
        fs::create_directories(dir_ + "SMTPIN");
        plat::IniWriteString(setup_->MainIniPath(), "Directories", "SmtpInbound", dir_ + "SMTPIN/");
        plat::IniWriteString(setup_->MainIniPath(), "Domain", "DomainName", "example.test");
        qn::Counters() = {};
        qn::Engine() = {};
        qn::Engine().setup = setup_.get();
        qn::Engine().writeLog = [this](std::string_view t, bool, bool) { log_ += std::string(t) + "\n"; };
        qn::LocalDomainSource src;
        src.primaryDomain = [] { return std::string("example.test"); };
        src.isAccount = [](const std::string& a) { return a == "joe@example.test"; };
        qn::SetLocalDomainSource(src);
        qn::SmtpHooks() = {};
        qn::SmtpHooks().storeReceived = [this](const qn::InboundMessage& m) {
            std::ifstream in(m.workFile, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            stored_.push_back(text.str());
            return false;  // nothing kept: the session deletes the work file
        };
        listener_.Create(plat::SocketType::Stream, 0);
        ASSERT_TRUE(listener_.Bind("127.0.0.1", 0));
        ASSERT_TRUE(listener_.Listen(5));
    }
    void TearDown() override {
        session_.reset();
        if (client_ >= 0) ::close(client_);
        qn::Engine() = {};
        qn::SmtpHooks() = {};
        qn::SetLocalDomainSource({});
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void Connect() {
        client_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(listener_.LocalPort());
        ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        ASSERT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        auto accepted = std::make_unique<plat::Socket>();
        ASSERT_TRUE(listener_.Accept(*accepted));
        session_ = std::make_unique<qn::SmtpWnd>(1, qn::kSmtpInboundSession);
        ASSERT_TRUE(session_->Create(0));
        ASSERT_TRUE(session_->Accept(std::move(accepted)));
        session_->StartSession();
    }
    // Runs the loop, collecting what the client receives, until `lines`
    // complete lines arrived or the server closed.
    std::string Read(int lines) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            plat::MessageLoop::Current().RunOnce(10);
            char buf[4096];
            ssize_t n = ::recv(client_, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) {
                closed_ = true;
                break;
            }
            if (n > 0) got_.append(buf, static_cast<std::size_t>(n));
            std::size_t count = 0;
            for (char c : got_) count += c == '\n';
            if (static_cast<int>(count) >= lines) break;
        }
        std::string out;
        out.swap(got_);
        return out;
    }
    void Send(const std::string& text) { ASSERT_EQ(::send(client_, text.data(), text.size(), 0), ssize_t(text.size())); }

    std::string dir_;
    std::unique_ptr<qn::Setup> setup_;
    plat::Socket listener_;
    int client_ = -1;
    std::unique_ptr<qn::SmtpWnd> session_;
    std::string got_, log_;
    std::vector<std::string> stored_;
    bool closed_ = false;
};

TEST_F(SmtpWndTest, PipelinedSessionOverASocket) {
    Connect();
    EXPECT_EQ(Read(1), "220 example.test ESMTP service ready [1] using Quillon test\r\n");
    Send("EHLO c\r\nMAIL FROM:<x@remote.test>\r\nRCPT TO:<joe>\r\nDATA\r\n");
    EXPECT_EQ(Read(7), "250-example.test Hello c, ESMTP hello!\r\n250-EXPN\r\n250-ETRN\r\n250 SIZE\r\n"
                       "250 <x@remote.test>, Sender ok\r\n250 <joe@example.test>, Recipient ok\r\n"
                       "354 Enter mail, end with <CRLF>.<CRLF>\r\n");
    // The end mark split across two packets, with QUIT in the second.
    Send("Subject: s\r\n\r\nbody\r\n.");
    Read(0);
    Send("\r\nQUIT\r\n");
    EXPECT_EQ(Read(2), "250 Ok, message saved\r\n221 See ya in cyberspace\r\n");
    Read(1);
    EXPECT_TRUE(closed_);
    ASSERT_EQ(stored_.size(), 1u);
    EXPECT_EQ(stored_[0], "Subject: s\r\n\r\nbody");
    EXPECT_NE(log_.find("SMTP session successful"), std::string::npos);
    std::size_t left = 0;
    for (const auto& e : fs::directory_iterator(dir_ + "SMTPIN")) left += e.path().extension() == ".tmp";
    EXPECT_EQ(left, 0u);
}

TEST_F(SmtpWndTest, ClientVanishingMidMessageQueuesNothing) {
    Connect();
    Read(1);
    Send("HELO c\r\nMAIL FROM:<x@remote.test>\r\nRCPT TO:<joe@example.test>\r\nDATA\r\npartial text\r\n");
    Read(4);
    ::close(client_);
    client_ = -1;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!session_->IsEnding() && std::chrono::steady_clock::now() < until) plat::MessageLoop::Current().RunOnce(10);
    EXPECT_TRUE(session_->IsEnding());
    EXPECT_TRUE(stored_.empty());
    EXPECT_NE(log_.find("SMTP session abnormally terminated"), std::string::npos);
}

}  // namespace
