// The gateway store: rendered, forwarded and kept, and never lost or done twice.
#include <sys/stat.h>

#include "foundation/rfc822.h"
#include "server/delivery/gateway_store.h"
#include "server/delivery/tests/data/delivery/delivery_fixture.h"

namespace qn::delivery_test {
namespace {

class GatewayStore : public DeliveryTest {
protected:
    // True means the gateway has taken charge of the message, even when storing it failed; false
    // leaves it to local delivery. The headers are parsed first because ForwardToGateway works on
    // the parsed message.
    bool Store(const std::string& path) {
        Rfc822 m(path, s_.Messages());
        EXPECT_TRUE(m.ParseHeaders(true, "", kRfc822AddressKeep));
        return ForwardToGateway(s_, m);
    }
    // Each call uses the same file name, so a test should queue a new message only after the
    // previous one has left the queue.
    std::string Queued(const std::string& to) {
        return QueueMessage(setup_->GetLocalQ(), "qn50000000031.msg", to, "sender@remote.test", "For the gateway");
    }
};

TEST_F(GatewayStore, KeepsTheRenderedMessageInTheStore) {
    Write("gateways.dat", "[hold.org]\r\nPresent=Yes\r\nMessages=HOLD\r\n");
    const std::string q = Queued("bob@hold.org");
    EXPECT_TRUE(Store(q));
    EXPECT_FALSE(std::filesystem::exists(q));
    const auto stored = Files(app_ + "HOLD/", "*.msg");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_NE(Read(stored[0]).find("Subject: For the gateway\r\n"), std::string::npos);
    // The attachment folder is created along with the store, even for a message that has no
    // attachments.
    EXPECT_TRUE(std::filesystem::is_directory(app_ + "HOLD/FILES/"));
    EXPECT_TRUE(Files(setup_->GetLocalQ(), "*.gwy").empty());
    // Not a gateway, or routed: local delivery goes on with it.
    EXPECT_FALSE(Store(Queued("bob@elsewhere.org")));
}

// Stored mail is the gateway's alone, even in a folder everyone may list.
TEST_F(GatewayStore, StoredMailIsReadableByItsOwnerOnly) {
    Write("gateways.dat", "[hold.org]\r\nPresent=Yes\r\nMessages=OPEN\r\n");
    std::filesystem::create_directories(app_ + "OPEN");
    // The mode is set explicitly because create_directories is subject to the umask of whoever
    // runs the tests.
    std::filesystem::permissions(app_ + "OPEN", std::filesystem::perms(0755));
    // Under this umask an ordinarily created file would get 0644, so 0600 can only come from the
    // store itself. The umask belongs to the whole process and is put back right after the call.
    const mode_t before = ::umask(022);
    EXPECT_TRUE(Store(Queued("bob@hold.org")));
    ::umask(before);
    const auto stored = Files(app_ + "OPEN/", "*.msg");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(std::filesystem::status(stored[0]).permissions(), std::filesystem::perms(0600));
}

TEST_F(GatewayStore, ForwardsWithOrWithoutALocalCopy) {
    struct Case { const char* keep; std::size_t stored; } cases[] = {{"No", 0}, {"Yes", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keep);
        // The store and the remote queue are emptied before each row, so the counts below belong
        // to that row alone.
        std::filesystem::remove_all(app_ + "HOLD");
        for (const auto& f : Files(setup_->GetRemoteQ(), "*.msg")) std::filesystem::remove(f);
        Write("gateways.dat", std::string("[hold.org]\r\nPresent=Yes\r\nMessages=HOLD\r\nForwardToAddress=Yes\r\n"
                                          "ForwardAddress=owner@remote.org\r\nKeepLocalCopy=") + c.keep + "\r\n");
        const std::string q = Queued("bob@hold.org");
        EXPECT_TRUE(Store(q));
        EXPECT_FALSE(std::filesystem::exists(q));
        const auto copies = Files(setup_->GetRemoteQ(), "*.msg");
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_NE(Read(copies[0]).find("X-Quillon-Deliver-To: owner@remote.org"), std::string::npos);
        EXPECT_EQ(Files(app_ + "HOLD/", "*.msg").size(), c.stored);
    }
}

// The store copy cannot be written: the queue file stays, and the retry
// stores it without forwarding a second copy.
TEST_F(GatewayStore, AFailedStoreIsRetriedWithoutASecondForward) {
    // A regular file stands where the parent of the store folder should be, so the folder cannot
    // be created.
    Write("blocker", "x");
    Write("gateways.dat", "[hold.org]\r\nPresent=Yes\r\nMessages=blocker/HOLD\r\nForwardToAddress=Yes\r\n"
                          "ForwardAddress=owner@remote.org\r\nKeepLocalCopy=Yes\r\n");
    const std::string q = Queued("bob@hold.org");
    // The result is true although nothing was stored: with false, local delivery would go on with
    // a message that has already been forwarded.
    EXPECT_TRUE(Store(q));
    EXPECT_TRUE(std::filesystem::exists(q));
    EXPECT_EQ(Files(setup_->GetRemoteQ(), "*.msg").size(), 1u);
    EXPECT_TRUE(LogHas("stays in the queue"));

    // Only the folder changes. Forwarding stays switched on, so a remote queue that still holds
    // one copy after the retry shows that the first forward was remembered.
    Write("gateways.dat", "[hold.org]\r\nPresent=Yes\r\nMessages=HOLD\r\nForwardToAddress=Yes\r\n"
                          "ForwardAddress=owner@remote.org\r\nKeepLocalCopy=Yes\r\n");
    EXPECT_TRUE(Store(q));
    EXPECT_FALSE(std::filesystem::exists(q));
    EXPECT_EQ(Files(setup_->GetRemoteQ(), "*.msg").size(), 1u);
    EXPECT_EQ(Files(app_ + "HOLD/", "*.msg").size(), 1u);
    // Once the message is finished no *.gwy file may stay behind in the local queue.
    EXPECT_TRUE(Files(setup_->GetLocalQ(), "*.gwy").empty());
}

}  // namespace
}  // namespace qn::delivery_test
