// Every sheet of the account folder keeps what it is given: each transfer
// control gets a value unlike the one it shows, OK, then the sheet is built
// anew from the same files and must show every value again. A control that
// is left out says why beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "editors/accounts/account_defaults.h"
#include "editors/accounts/gateway_editor.h"
#include "editors/accounts/list_editor.h"
#include "editors/accounts/sweepbox_editor.h"
#include "editors/settings/tests/round_trip_fixture.h"
#include "foundation/setup.h"

namespace {

namespace fs = std::filesystem;
namespace ui = plat::ui;
using roundtrip::Rules;

class AccountsRoundTrip : public roundtrip::RoundTripTest {
protected:
    void SetUp() override {
        RoundTripTest::SetUp();
        if (IsSkipped()) return;
        Write("QUILLON.INI", "[Domain]\r\nDomainName=d.test\r\n");
        setup_ = std::make_unique<qn::Setup>(dir_, "Quillon test", qn::SetupHooks{}, qn::Setup::Start::AccessOnly);
    }
    std::unique_ptr<qn::Setup> setup_;
};

TEST_F(AccountsRoundTrip, AccountDefaults) {
    Check([&] {
        qn::AccountDefaultsSheet e(*setup_, nullptr);
        e.Run();
    }, {{0, Rules().Give({{qn::kDefMailDir, "/var/mail/$MAILBOX$/"}, {qn::kDefMaxCount, "77"},
                          {qn::kDefMaxDisk, "88"}})}});
}

TEST_F(AccountsRoundTrip, Sweepbox) {
    qn::SweepboxEditorContext c;
    c.setup = setup_.get();
    c.accounts = {"alice@d.test", "bob@d.test"};
    Check([&] {
        qn::SweepboxEditor e(c, nullptr);
        e.Run();
    }, {{roundtrip::kAnyPage,
         Rules().Give({{qn::kSbStripLeftCheck, "unchecked"}, {qn::kSbStripRightCheck, "unchecked"},   // one of three
                       {qn::kSbStripMiddleCheck, "checked"}, {qn::kSbSavePathEdit, dir_}})
             .Unshown(qn::kSbPasswordEdit, "secret")   // a stored password is never shown
             // A new header, and a rule's value and comparison, are what "Add" puts into the lists.
             .Keep({qn::kSbNewHeaderCombo, qn::kSbValueEdit, qn::kSbEqualRadio, qn::kSbNotEqualRadio,
                    qn::kSbContainsRadio, qn::kSbNotContainRadio})}});
}

TEST_F(AccountsRoundTrip, MailingList) {
    Write("team@d.test.grp", "; UseMemberNames = Y\r\n\r\nalice@d.test\r\n");
    for (const char* f : {"welcome.txt", "kill.txt", "header.txt", "footer.txt", "Books.cat", "Music.cat",
                          "DIGEST.mbf", "PLAIN.mbf"})
        Write(f, "text\r\n");
    qn::ListEditorContext c;
    c.appDir = dir_;
    c.primaryDomain = "d.test";
    c.domains = {"d.test", "other.test"};
    c.accounts = {"carol@d.test (Carol Chen)", "dave@d.test (Dave Dunn)"};
    c.gatewayName = "smart.d.test";
    c.confTimeToLive = "7200";
    c.setConfTimeToLive = [&c](const std::string& v) { c.confTimeToLive = v; };
    c.isAccount = [](std::string_view a) { return a == "carol@d.test"; };
    c.isList = [](std::string_view) { return false; };
    c.isAlias = [](std::string_view) { return false; };
    c.store = [this](const std::string& from, const std::string& to, const std::string& text) {
        if (!from.empty() && from != to) fs::remove(dir_ + from + ".grp");
        Write(to + ".grp", text);
        return true;
    };
    Check([&] {
        qn::ListEditor e(c, "team@d.test", nullptr);
        e.Run();
    }, {{roundtrip::kAnyPage,
         Rules()
             .Give({{qn::kListReplyCombo, "reply@d.test"}, {qn::kListNotesToCombo, "notes@d.test"},
                    {qn::kListReturnsToCombo, "returns@d.test"}, {qn::kListModeratorCombo, "mod@d.test"},
                    // Routing instead of cracking turns the unique IDs off.
                    {qn::kListUniqueIdCheck, "unchecked"},
                    // A moderated list is never private.
                    {qn::kListPrivateCheck, "unchecked"},
                    // Without (un)subscribing by mail there is nothing to authenticate.
                    {qn::kListAuthSubscribeCheck, "unchecked"}, {qn::kListAuthAutoSubscribeCheck, "unchecked"},
                    {qn::kListAuthUnsubscribeCheck, "unchecked"},
                    {qn::kListWelcomeEdit, dir_ + "welcome.txt"}, {qn::kListKillEdit, dir_ + "kill.txt"},
                    {qn::kListHeaderEdit, dir_ + "header.txt"}, {qn::kListFooterEdit, dir_ + "footer.txt"}})
             .Unshown(qn::kListPasswordEdit, "list secret")   // a stored password is never shown
             // The list's name: another name is another list; the member is what "Add" puts into the list.
             // The mode radios are for members chosen in the list ("Default" stores them as the
             // list's own); clearing the password is an order, not a setting.
             .Keep({qn::kListNameEdit, qn::kListDomainCombo, qn::kListMemberCombo, qn::kListNormalRadio,
                    qn::kListDigestRadio, qn::kListReadOnlyRadio, qn::kListPostOnlyRadio,
                    qn::kListClearPasswordCheck})}});
}

TEST_F(AccountsRoundTrip, Gateway) {
    Write("gateways.dat", "[gw.test]\r\nPresent=Yes\r\nMessages=STORE/\r\n");
    fs::create_directories(dir_ + "STORE/FILES");
    qn::GatewayEditorContext c;
    c.appDir = dir_;
    c.gatewayFile = dir_ + "gateways.dat";
    c.primaryDomain = "d.test";
    c.formats = {"RFC822", "UNIX"};
    c.isLocalDomain = [](const std::string& d) { return d == "d.test"; };
    c.mailboxForDir = [](const std::string&) { return std::string(); };
    c.mailboxInUse = [](const std::string&) { return false; };
    c.createOrUpdateAccount = [](const qn::GatewayAccountRequest& r) {
        qn::GatewayAccountResult out;
        out.created = true;
        out.address = r.mailbox + "@d.test";
        return out;
    };
    Check([&] {
        qn::GatewayEditor e(c, "gw.test", nullptr);
        e.Run();
    }, {{0, Rules()
                .Give({{qn::kGwDirEdit, dir_ + "STORE2/"}})
                .Keep({qn::kGwNameEdit})},   // the section's name: another name opens another gateway
        {roundtrip::kAnyPage,
         Rules()
             // Forwarding to a host and to an address never hold together: this round takes the host.
             .Give({{qn::kGwForwardAddressCheck, "unchecked"}})
             // The new address is what "Add" puts into the list; the mailbox and its
             // password go to the account that "Create Account" makes.
             .Keep({qn::kGwForwardAddressEdit, qn::kGwNewIpEdit, qn::kGwMailboxEdit, qn::kGwPasswordEdit})}},
          {{"The message storage directory doesn't exist.", ui::IDYES}});
}

}  // namespace
