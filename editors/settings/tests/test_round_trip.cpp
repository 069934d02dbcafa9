// Every page and editor of the settings folder keeps what it is given:
// each transfer control gets a value unlike the one it shows, OK, then the
// window is built anew from the same files and must show every value again.
// A control that is left out says why beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "editors/settings/alias_editor.h"
#include "editors/settings/auto_response_editor.h"
#include "editors/settings/catalog_editor.h"
#include "editors/settings/domain_pages.h"
#include "editors/settings/ip_cache_editor.h"
#include "editors/settings/ip_shield_editor.h"
#include "editors/settings/misc_options_editor.h"
#include "editors/settings/pop_before_send_editor.h"
#include "editors/settings/priority_mail_editor.h"
#include "editors/settings/qnconfig_settings.h"
#include "editors/settings/ras_settings.h"
#include "editors/settings/relay_editor.h"
#include "editors/settings/retry_editor.h"
#include "editors/settings/roundfetch_freq.h"
#include "editors/settings/scheduler_editor.h"
#include "editors/settings/security_settings.h"
#include "editors/settings/service_editor.h"
#include "editors/settings/spam_blocker_editor.h"
#include "editors/settings/tests/round_trip_fixture.h"
#include "editors/settings/tidewell_page.h"
#include "editors/settings/translation_editor.h"
#include "foundation/setup.h"
#include "server/console/first_run.h"

namespace {

namespace fs = std::filesystem;
namespace ui = plat::ui;
using namespace plat::ui::script;
using roundtrip::Rules;
using Answer = roundtrip::RoundTripTest::Answer;
using roundtrip::Values;

constexpr const char* kIni =
    "[Domain]\r\nDomainName=d.test\r\nDnsServer=10.0.0.53\r\nUseInternalDnsServer=No\r\n"
    "[Ports]\r\nSmtpIn=2525\r\nSmtpOut=25\r\nPopIn=1110\r\nPopOut=110\r\nImapIn=1143\r\nDns=53\r\nQNconfig=3002\r\n";

class RoundTrip : public roundtrip::RoundTripTest {
protected:
    void SetUp() override {
        RoundTripTest::SetUp();
        if (IsSkipped()) return;
        app_ = dir_ + "app/";
        fs::create_directories(app_);
        Write("app/QUILLON.INI", kIni);
        setup_ = std::make_unique<qn::Setup>(app_, "Quillon v3.0.1", qn::SetupHooks{}, qn::Setup::Start::AccessOnly);
    }
    void TearDown() override {
        qn::RegisterDomainSheetPages({});
        RoundTripTest::TearDown();
    }

    std::string app_;
    std::unique_ptr<qn::Setup> setup_;
};

TEST_F(RoundTrip, DomainSheet) {
    qn::DomainPageServices services;
    services.bindPorts = [](const std::vector<std::string>&) { return std::string(); };
    qn::RegisterDomainSheetPages([&](qn::EditorHost*, const qn::Setup& s) { return qn::MakeDomainPages(s, services); });
    std::map<int, Rules> rules = {
        // Domain/ISP: the domain and HELO names, the domain's IP and the gateway.
        {0, Rules().Give({{1301, "rt.test"}, {1302, "helo.test"}, {1303, "10.0.0.9"}, {1304, "gw.test"}})},
        {5, Rules().Give({{qn::kPortWeb, "8081"}})},
        {6, Rules().Give({{qn::kDnsPrimary, "10.0.0.60"}, {qn::kDnsBackup, "10.0.0.61"}})},
        {8, Rules().Give({{qn::kThInPop, "50"}})},   // at most 100
    };
    fs::create_directories(dir_ + "helmsite");
    // Directories: existing ones the server can write into.
    for (int i = 0; i < qn::kDirCount; ++i) {
        const std::string path = dir_ + "dir" + std::to_string(i) + "/";
        fs::create_directories(path);
        rules[3].give[qn::kDirFirst + i] = path;
    }
    Check([&] { qn::RunDomainSheet(nullptr, *setup_, "Primary Domain Configuration", nullptr, {}); }, rules,
          {{"Warning!", ui::IDOK},
           {"You have changed the primary domain name", ui::IDYES},
           {"You have changed the ports", ui::IDNO}});
}

TEST_F(RoundTrip, RetryEditor) {
    Check([&] {
        qn::RetryEditor e(*setup_, nullptr, {});
        e.Run();
    }, {});
}

TEST_F(RoundTrip, PopBeforeSend) {
    Check([&] {
        qn::PopBeforeSendEditor e(*setup_, nullptr);
        e.Run();
    }, {{0, Rules().Unshown(qn::kPbsPasswordEdit, "secret")}});   // a stored password is never shown
}

TEST_F(RoundTrip, RoundfetchFrequency) {
    Check([&] {
        qn::RoundfetchFreq e(*setup_, nullptr);
        e.Run();
    }, {});
}

TEST_F(RoundTrip, DiskSpace) {
    Check([&] {
        qn::DiskSpaceEditor e(*setup_, nullptr);
        e.Run();
    }, {});
}

TEST_F(RoundTrip, MiscOptions) {
    qn::MiscOptionsContext c;
    c.setup = setup_.get();
    Check([&] {
        qn::MiscOptionsEditor e(c, nullptr);
        e.Run();
    }, {});
}

TEST_F(RoundTrip, SpamBlocker) {
    Check([&] {
        qn::SpamBlockerEditor e(*setup_, nullptr);
        e.Run();
    }, {{0, Rules().Keep({qn::kSpamNewHostEdit, qn::kSpamMessageEdit})}},   // what "Add" puts into the list
          {{"Use of the Spam Blocker feature", ui::IDOK}});
}

TEST_F(RoundTrip, Scheduler) {
    qn::SchedulerContext c;
    c.appDir = app_;
    c.mainIni = app_ + "QUILLON.INI";
    c.setup = setup_.get();
    Check([&] {
        qn::SchedulerEditor e(c, nullptr);
        e.Run();
    }, {{0, Rules()
                .Before([](ui::Dialog& d) {
                    // Adding works while the scheduler is in control: it is, for a moment.
                    const bool routerWnd = d.Checked(qn::kSchedRouterWndCheck);
                    if (routerWnd) d.Click(qn::kSchedRouterWndCheck);
                    d.Click(qn::kSchedSundayCheck);
                    d.Click(qn::kSchedAddButton);
                    if (routerWnd) d.Click(qn::kSchedRouterWndCheck);
                    EXPECT_FALSE(d.List(qn::kSchedList).items.empty());
                })
                // The day checks and the time are what "Add" puts into the list.
                .Keep({qn::kSchedHourCombo, qn::kSchedMinuteCombo, 2822, 2823, 2824, 2825, 2826, 2827,
                       qn::kSchedSundayCheck})}});
}

TEST_F(RoundTrip, DialUpSheet) {
    qn::RasSettingsContext c;
    c.setup = setup_.get();
    Check([&] {
        qn::RasSheet e(c, nullptr);
        e.Run();
    }, {{1, Rules().Unshown(qn::kRasLogonPassword, "secret")},   // a stored password is never shown
        {3, Rules().Keep({qn::kRasLanNew})}});       // what "Add" puts into the list
}

TEST_F(RoundTrip, SecuritySheet) {
    qn::SecuritySettingsContext c;
    c.suppress.domainsFile = app_ + "domains.dat";
    c.suppress.domains = {"d.test", "second.test"};
    c.suppress.setup = setup_.get();
    c.ipScreenFile = app_ + "ipscreen.dat";
    c.ipScreenLocals = {"10.0.0.1", "All IPs"};
    Check([&] {
        qn::SecuritySettings e(c, 0, nullptr);
        e.Run();
    }, {{0, Rules()
                // The options are a chosen domain's.
                .Choose([](ui::Dialog& d) {
                    ui::ListData l = d.List(qn::kSuppressDomainCombo);
                    l.SelectText("d.test");
                    d.SetList(qn::kSuppressDomainCombo, l);
                    d.NotifyChanged(qn::kSuppressDomainCombo);
                })
                // Options are kept with a domain's patterns.
                .Before([](ui::Dialog& d) {
                    d.SetText(qn::kSuppressAddressEdit, "spam@bad.test");
                    d.Click(qn::kSuppressAddButton);
                })
                // The address is what "Add" puts into the table.
                .Keep({qn::kSuppressDomainCombo, qn::kSuppressAddressEdit})},
        // The rule's kind, local and remote address are what "Add" puts into the table;
        // the choice for undefined addresses is the chosen local address's.
        {1, Rules()
                .Choose([](ui::Dialog& d) {
                    ui::ListData l = d.List(qn::kScreenLocalCombo);
                    l.SelectText("10.0.0.1");
                    d.SetList(qn::kScreenLocalCombo, l);
                    d.NotifyChanged(qn::kScreenLocalCombo);
                })
                .Before([](ui::Dialog& d) {
                    d.SetText(qn::kScreenRemoteEdit, "10.1.2.3");
                    d.Click(qn::kScreenAddButton);
                })
                .Keep({qn::kScreenCanConnect, qn::kScreenCanNotConnect, qn::kScreenLocalCombo,
                          qn::kScreenRemoteEdit})}});
}

TEST_F(RoundTrip, RemoteConfiguration) {
    qn::QNconfigSettingsContext c;
    c.setup = setup_.get();
    c.primaryDomain = "d.test";
    c.helmsiteInstalled = true;
    fs::create_directories(dir_ + "helmsite");
    Check([&] {
        qn::QNconfigSettings e(c, nullptr);
        e.Run();
    }, {{0, Rules()
                .Unshown(qn::kCfgAdminPassword, "secret1")
                .Unshown(qn::kCfgAdminRetype, "secret1")
                .Unshown(qn::kCfgSuperPassword, "secret2")
                .Unshown(qn::kCfgSuperRetype, "secret2")
                .Before([](ui::Dialog& d) {
                    d.SetText(qn::kCfgNewIpEdit, "10.0.0.*");
                    d.Click(qn::kCfgAddButton);
                })
                .Give({{qn::kCfgBackupEdit, dir_}})
                .Keep({qn::kCfgNewIpEdit})}});   // what "Add" puts into the list
}

TEST_F(RoundTrip, TidewellSheet) {
    qn::TidewellContext c;
    c.setup = setup_.get();
    c.running = [] { return false; };
    c.proIni = [] { return std::string(); };
    c.proLibraryVersion = [] { return 0; };
    // The check shows whether the web mail server runs; OK starts or stops it.
    bool running = false;
    c.running = [&running] { return running; };
    c.start = [&running] { running = true; };
    c.stop = [&running] { running = false; };
    fs::create_directories(dir_ + "TWStandard");
    // No Pro edition is installed: its choice shows off whatever is stored.
    Check([&] { qn::RunTidewellSheet(c, nullptr); }, {{0, Rules().Keep({qn::kTwUseProCheck})}});
}

TEST_F(RoundTrip, ServiceEditor) {
    qn::ServiceEditorContext c;
    c.setup = setup_.get();
    c.server = {"Quillon server", "", {}, ""};
    c.unitFolder = dir_ + "units/";
    c.privateUnitFolder = true;
    c.systemdRunning = [] { return false; };
    Check([&] {
        qn::ServiceEditor e(c, nullptr);
        e.Run();
    }, {{0, Rules()
                // The start type goes to "Install" only and is never stored; the new
                // dependency is what "Add" puts into the list; the answer shows commands' output.
                .Keep({qn::kSvcAutomaticRadio, qn::kSvcManualRadio, qn::kSvcDisabledRadio,
                       qn::kSvcNewDependencyEdit, qn::kSvcAnswerEdit})
                .Before([](ui::Dialog& d) {
                    d.SetText(qn::kSvcNewDependencyEdit, "network-online.target");
                    d.Click(qn::kSvcAddButton);
                })}});
}

TEST_F(RoundTrip, RelayEditor) {
    qn::RelayEditorContext c;
    c.relayFile = dir_ + "relay.dat";
    c.setup = setup_.get();
    auto add = [](const std::string& ip) {
        return [ip](ui::Dialog& d) {
            // The lists take entries while relaying is refused: it is, for a moment.
            const bool off = !d.Enabled(qn::kRelayAddIpButton);
            if (off) d.Click(qn::kRelayRefuseCheck);
            d.SetText(qn::kRelayNewIpEdit, ip);
            d.Click(qn::kRelayAddIpButton);
            if (off) d.Click(qn::kRelayRefuseCheck);
        };
    };
    auto open = [&] {
        qn::RelayEditor e(c, nullptr);
        e.Run();
    };
    // A first save writes a new table; the second rewrites the table it finds
    // (and the switches through another path).
    for (const char* ip : {"10.0.0.7", "10.0.0.8"}) {
        SCOPED_TRACE(ip);
        // The new entries are what "Add" puts into the lists.
        Check(open, {{0, Rules().Before(add(ip)).Keep({qn::kRelayNewIpEdit, qn::kRelayNewDomainEdit})}});
    }
}

TEST_F(RoundTrip, PriorityMail) {
    qn::PriorityMailContext c;
    c.priorityFile = dir_ + "priority.dat";
    c.exceptionFile = dir_ + "exception.dat";
    c.setup = setup_.get();
    Check([&] {
        qn::PriorityMailEditor e(c, nullptr);
        e.Run();
    }, {{0, Rules()
                .Before([](ui::Dialog& d) {
                    d.SetText(qn::kPriorityHeaderEdit, "X-Priority");
                    d.SetText(qn::kPriorityValueEdit, "1");
                    d.Click(qn::kPriorityAddButton);
                })
                // What "Add" puts into the list.
                .Keep({qn::kPriorityHeaderEdit, qn::kPriorityValueEdit, qn::kPrioritySubstringCheck})}});
}

TEST_F(RoundTrip, HeaderTranslation) {
    qn::TranslationContext c;
    c.tableFile = dir_ + "translate.dat";
    c.exceptFile = dir_ + "translate-except.dat";
    c.setup = setup_.get();
    Check([&] {
        qn::TranslationEditor e(c, nullptr);
        e.Run();
    }, {{0, Rules()
                .Before([](ui::Dialog& d) {
                    d.SetText(qn::kTranslationOriginalEdit, "X-Old:");
                    d.SetText(qn::kTranslationNewEdit, "X-New:");
                    d.Click(qn::kTranslationAddButton);
                })
                .Keep({qn::kTranslationNewEdit, qn::kTranslationOriginalEdit})}});   // what "Add" puts into the list
}

TEST_F(RoundTrip, Aliases) {
    qn::AliasEditorContext c;
    c.aliasFile = dir_ + "alias.dat";
    c.primaryDomain = "d.test";
    c.setup = setup_.get();
    Check([&] {
        qn::AliasEditor e(c, nullptr);
        e.Run();
    }, {{0, Rules().Keep({qn::kAliasActualCombo, qn::kAliasTextEdit})}});   // what "Add" puts into the list
}

TEST_F(RoundTrip, IpShield) {
    Check([&] {
        qn::IpShieldEditor e(dir_ + "ipshield.dat", *setup_, nullptr);
        e.Run();
    }, {{0, Rules()
                .Before([](ui::Dialog& d) {
                    d.SetText(qn::kShieldIpEdit, "10.0.0.8");
                    d.SetText(qn::kShieldDomainEdit, "shielded.test");
                    d.Click(qn::kShieldAddButton);
                })
                .Keep({qn::kShieldIpEdit, qn::kShieldDomainEdit})}});   // what "Add" puts into the list
}

TEST_F(RoundTrip, IpCache) {
    Check([&] {
        qn::IpCacheEditor e({nullptr, dir_ + "ipcache.dat", setup_.get(), {}}, nullptr);
        e.Run();
    }, {{0, Rules()
                .Before([](ui::Dialog& d) {
                    d.SetText(qn::kCacheHostEdit, "mx.cached.test");
                    d.SetText(qn::kCacheIpEdit, "10.0.0.9");
                    d.Click(qn::kCacheAddButton);
                })
                .Keep({qn::kCacheHostEdit, qn::kCacheIpEdit})}});   // what "Add" puts into the list
}

TEST_F(RoundTrip, Catalog) {
    Write("app/Books.cat", "pw\r\nguide, files/guide.txt\r\n");
    Write("app/files/guide.txt", "text\r\n");
    Check([&] {
        const qn::CatalogPacket loaded = qn::LoadCatalog(app_, "Books");
        ASSERT_TRUE(loaded.exists);
        qn::CatalogEditor e(app_, &loaded, nullptr);
        e.Run();
    }, {{0, Rules()
                // Another name is another catalog.
                .Keep({qn::kCatalogNameEdit})}});
}

TEST_F(RoundTrip, AutoResponder) {
    Write("app/reply.txt", "Away\r\n");
    Write("app/reply2.txt", "Back soon\r\n");
    qn::AutoResponseContext c;
    c.appDir = app_;
    c.file = app_ + "autoresp.dat";
    c.accounts = {"carol@d.test (Carol Chen)", "dave@d.test (Dave Dunn)"};
    c.lists = {"staff@d.test", "team@d.test"};
    c.setup = setup_.get();
    Check([&] {
        qn::AutoResponseEditor e(c, nullptr);
        e.Run();
    }, {{0, Rules()
                .Choose([](ui::Dialog& d) {
                    ui::ListData l = d.List(qn::kRespAccountCombo);
                    l.SelectText("carol@d.test (Carol Chen)");
                    d.SetList(qn::kRespAccountCombo, l);
                    d.NotifyChanged(qn::kRespAccountCombo);
                })
                .Give({{qn::kRespFileEdit, app_ + "reply2.txt"}})
                // The new exclusion is what "Add" puts into the list.
                .Keep({qn::kRespAccountCombo, qn::kRespNewExcludeEdit})}});
}

}  // namespace
