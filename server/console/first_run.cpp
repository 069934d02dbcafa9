/*
 * Runs the domain configuration sheet and the guided first-run sequence built around it. The
 * Domain/ISP page edits a packet loaded from the settings; KillActive checks and adjusts that
 * packet, and Apply writes it back as part of the sheet's single change. RunPrimaryDomainSheet
 * compares the stored domain name before and after the sheet and starts the rename when it
 * differs. The first run opens that sheet first and goes on to the other editors only if it was
 * saved.
 */
#include "server/console/first_run.h"

#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "server/console/editors.h"
#include "server/router/router.h"
#include "server/sessions/session_kind.h"

namespace qn {
namespace {

namespace ui = plat::ui;

constexpr int kDomainName = 1301, kHeloDomain = 1302, kDomainIp = 1303, kGatewayName = 1304, kBindToIp = 1305,
              kSpoolAll = 1306, kSpoolUndeliverable = 1307, kRequeue = 1308, kRetryButton = 1309;
inline constexpr const char* kSetupCaption = "Setup Information";

void Info(ui::Widget* owner, const std::string& text, std::string_view caption = ui::kInfoCaption) {
    ui::Tk().MessageBox(owner, text, caption, ui::MbOk | ui::MbInfo);
}

// Folds only A to Z, whatever the locale: "Mail.EXAMPLE" becomes "mail.example", and other bytes
// pass unchanged.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A page of the sheet whose editor comes with the settings editors.
class PendingPage : public ui::PropertyPage {
public:
    explicit PendingPage(std::string title) : title_(std::move(title)) {}
    // The page holds only a label and has no Transfer or Apply of its own, so saving the sheet
    // writes nothing for it.
    ui::DialogTemplate Template() override {
        ui::DialogTemplate t;
        t.caption = title_;
        t.body = ui::Column({ui::Label(EditorMissingText("\"" + title_ + "\" settings page") +
                                       "\r\n\r\nIts settings keep their stored values."),
                             ui::Stretch()});
        return t;
    }
private:
    std::string title_;
};

DomainPagesFactory& PagesFactory() {
    static DomainPagesFactory factory;
    return factory;
}

}  // namespace

void RegisterDomainSheetPages(DomainPagesFactory factory) { PagesFactory() = std::move(factory); }

DomainSettingsPacket::DomainSettingsPacket(const Setup& s) {
    // Stored values are cut to the widths the edit controls are given, so packet and control can
    // hold the same text.
    domainName = s.GetDomainName().substr(0, kDomainNameWidth);
    heloDomain = s.GetHeloDomainName().substr(0, kDomainNameWidth);
    domainIp = s.GetDomainIp(true).substr(0, kDomainIpWidth);
    gatewayName = s.GetGatewayName().substr(0, kGatewayNameWidth);
    bindToIp = s.GetYesNo(setting::kDomainBindToIp);
    // One delivery mode at most, by precedence.
    spoolAll = s.GetYesNo(setting::kDomainSpoolAllMail);
    // A mode that is not read keeps its false initializer. If all three are stored as yes, only
    // spoolAll ends up true; if none is, all stay false and no radio button is selected.
    if (!spoolAll) spoolUndeliverable = s.GetYesNo(setting::kDomainSpoolUndeliverableMail);
    if (!spoolAll && !spoolUndeliverable) requeue = s.GetYesNo(setting::kDomainRequeueUndeliverables);
}

// Writes all three mode flags, false ones included, so a mode chosen earlier does not stay on in
// the settings beside the new one.
void DomainSettingsPacket::Save(const Setup& s) const {
    s.SetDomainName(domainName);
    s.SetHeloDomainName(heloDomain);
    s.SetDomainIp(domainIp);
    s.SetGatewayName(gatewayName);
    s.SetYesNo(setting::kDomainSpoolAllMail, spoolAll);
    s.SetYesNo(setting::kDomainSpoolUndeliverableMail, spoolUndeliverable);
    s.SetYesNo(setting::kDomainRequeueUndeliverables, requeue);
    s.SetYesNo(setting::kDomainBindToIp, bindToIp);
}

std::vector<ui::TransferField> DomainSettingsPacket::Fields() {
    // The pointers lead into this packet, so it must outlive their use. Their order has to match
    // the value-carrying controls in Template; a field added in one place needs its control at the
    // same position in the other. The retry button carries no value and has no entry.
    return {&domainName, &heloDomain, &domainIp, &gatewayName, &bindToIp, &spoolAll, &spoolUndeliverable, &requeue};
}

// The packet is loaded here, once, so later changes to the settings do not reach the page. The
// page keeps a reference to setup, which must outlive it.
DomainSettings::DomainSettings(const Setup& setup, std::function<bool(const std::string&)> isLocalDomain,
                               std::function<void(ui::Widget*)> retry)
    : setup_(setup), packet_(setup), isLocalDomain_(std::move(isLocalDomain)), retry_(std::move(retry)) {}

ui::DialogTemplate DomainSettings::Template() {
    ui::DialogTemplate t;
    t.resource = 1395;
    t.caption = "Domain/ISP";
    // Controls in the order of the packet's fields.
    t.body = ui::Column({
        ui::Form({ui::Field("&Domain Name", ui::Edit(kDomainName, kDomainNameWidth, 260)),
                  ui::Field("&HELO Domain", ui::Edit(kHeloDomain, kDomainNameWidth, 260)),
                  ui::Field("D&omain IP", ui::Edit(kDomainIp, kDomainIpWidth, 140)),
                  ui::Field("ISP/Gateway Host's IP Or Domain Name", ui::Edit(kGatewayName, kGatewayNameWidth, 220)),
                  ui::Check(kBindToIp, "&Bind To This IP")}),
        ui::Group(0, "Outbound Mail",
                  {ui::Radio(kSpoolAll, "Send &Every Outbound Email Message To This Host"),
                   ui::Radio(kSpoolUndeliverable, "Send Only &Undeliverable Outbound Mail To This Host"),
                   ui::Radio(kRequeue, "Attempt To Send All Mail Direct Without Using An Intermediate Host"),
                   ui::Label("If direct delivery fails, mail will be requeued."),
                   ui::Row({ui::Button(kRetryButton, "Retry &Queue Settings"), ui::Stretch()})}),
        ui::Stretch(),
    });
    return t;
}

void DomainSettings::SetupWindow(ui::Dialog& page) {
    // Reads the radio button itself, so the controls must already be filled. With no mode selected
    // the gateway box is enabled and the retry button is not.
    bool direct = page.Checked(kRequeue);
    page.Enable(kGatewayName, !direct);
    page.Enable(kRetryButton, direct);
}

bool DomainSettings::OnCommand(ui::Dialog& page, int id) {
    switch (id) {
    case kSpoolAll:
    case kSpoolUndeliverable:
        // Only the enabled state changes here. A gateway name cleared by an earlier choice of
        // direct delivery does not come back and has to be typed again.
        page.Enable(kGatewayName, true);
        page.Enable(kRetryButton, false);
        return true;
    case kRequeue:
        // Brings everything typed so far into the packet before the gateway name is cleared; in
        // the other order the transfer would copy the old name back from its control.
        page.TransferFromControls(packet_.Fields());
        page.Enable(kRetryButton, true);
        page.Enable(kGatewayName, false);
        packet_.gatewayName.clear();
        page.SetText(kGatewayName, "");
        return true;
    case kBindToIp:
        // The warning appears when the box is switched on, not when it is switched off.
        if (page.Checked(kBindToIp))
            Info(&page,
                 "Warning!\r\n\r\nA domain which is bound to a specific IP address will only accept connections "
                 "which are made to that IP address alone.  If your mail client software begins to report "
                 "problems connecting to the server you should switch this setting off.\r\n\r\nYou will need to "
                 "restart Quillon for this change to take effect.\r\n\r\nClick OK to continue");
        return true;
    case kRetryButton:
        if (retry_) retry_(&page);
        return true;
    default: return false;
    }
}

// Checks the packet, not the controls, so the controls must have been transferred before this
// runs. The first failed check shows its message and answers false; nothing is written to the
// settings here, whatever the outcome.
bool DomainSettings::KillActive(ui::Dialog& page) {
    DomainSettingsPacket& p = packet_;
    if (p.domainName.empty()) {
        Info(&page, std::string(TableText(8150, "You must specify a domain name for the mail server to use.\r\n\r\n"
                                                "Click OK to continue")));
        return false;
    }
    if (p.domainName.find(' ') != std::string::npos) {
        Info(&page, "That is an invalid domain name.  Domain names can't contains spaces.\r\n\r\nClick OK to continue");
        return false;
    }
    // The settings still hold the old name until Apply, which makes them the reference. Case is
    // ignored: going from "Example.com" to "example.com" skips both the in-use test and the
    // question.
    if (Lower(p.domainName) != Lower(setup_.GetDomainName())) {
        // The callback expects an address, so a made-up mailbox is put before the domain. Without
        // a callback the in-use test is skipped, but the question below is still asked.
        if (isLocalDomain_ && isLocalDomain_("XyZZy@" + p.domainName)) {
            Info(&page, "That domain name is already in use.  It might be a secondary domain, a gateway, or a LAN "
                        "domain.");
            return false;
        }
        int answer = ui::Tk().MessageBox(
            &page,
            "You have changed the primary domain name.  Quillon will need to update several files including the "
            "account database in order for this change to take effect. These updates could take from a few seconds "
            "to several minutes depending on the speed of your computer and the number of accounts you have "
            "defined.\r\n\r\nIs it ok to make these changes now?",
            ui::kQuestionCaption, ui::MbYesNo | ui::MbQuestion);
        if (answer != ui::IDYES) return false;
    }
    // Both spooling modes hand mail to the gateway host, so they need its name; with direct
    // delivery it may be empty.
    if ((p.spoolAll || p.spoolUndeliverable) && p.gatewayName.empty()) {
        Info(&page, std::string(TableText(8163, "You must specify an email gateway host name for the server to "
                                                "use.\r\n\r\nClick OK to continue")));
        return false;
    }
    // Direct delivery uses no gateway, so a name loaded from the settings together with this mode
    // is dropped here too, even if the radio button was never clicked.
    if (p.requeue) {
        p.gatewayName.clear();
        page.TransferToControls(p.Fields());
    }
    // An empty address becomes the loopback address. It is copied to the controls as well, so the
    // page shows the value that will be saved.
    if (p.domainIp.empty()) {
        p.domainIp = "127.0.0.1";
        page.TransferToControls(p.Fields());
    }
    return true;
}

// The order is the tab order, and the length sets how many pages the factory must supply: ten
// titles less "Domain/ISP" make nine.
std::vector<std::string> DomainSheetPageTitles() {
    return {"Domain/ISP", "Pre-Processing", "Dequeue", "Directories", "Archival",
            "Ports",      "DNS",            "Timers",  "Threads",     "Unknown Local Mail"};
}

int RunDomainSheet(Router* router, const Setup& setup, const std::string& title, ui::Widget* owner,
                   std::function<bool(const std::string&)> isLocalDomain) {
    DomainSettings domain(setup, std::move(isLocalDomain), [router](ui::Widget* page) {
        OpenEditor({router, "RetryEditor", "retry settings editor", "", page});
    });
    std::vector<std::unique_ptr<ui::PropertyPage>> others;
    if (PagesFactory()) others = PagesFactory()(router, setup);
    std::vector<ui::PropertyPage*> pages = {&domain};
    auto titles = DomainSheetPageTitles();
    // The factory's pages are taken as a full set or not at all. No factory gives 0 pages and an
    // incomplete one perhaps 8; either way all nine tabs become placeholders, so titles and pages
    // cannot shift against each other.
    if (others.size() != titles.size() - 1) {
        others.clear();
        for (std::size_t i = 1; i < titles.size(); ++i) others.push_back(std::make_unique<PendingPage>(titles[i]));
    }
    // The sheet gets plain pointers, while others and domain own the pages. Both are declared
    // before the sheet and so are destroyed after it.
    for (auto& page : others) pages.push_back(page.get());
    auto sheet = ui::Tk().CreatePropertySheet(title, pages, owner, true);
    // The sheet itself owns the message box for a failed save. The hooks must be in place before
    // RunModal, or the pages' writes would not be gathered into one change.
    SaveSheetAsOneChange(*sheet, setup, sheet.get());
    sheet->Center();
    return sheet->RunModal();
}

int RunPrimaryDomainSheet(Router& router, const std::string& title, ui::Widget* owner,
                          std::function<bool(const std::string&)> isLocalDomain) {
    // Taken before the sheet runs, because a save overwrites the stored name and the rename needs
    // the old one.
    const std::string before = router.GetSetup().GetDomainName();
    const int result = RunDomainSheet(&router, router.GetSetup(), title, owner, std::move(isLocalDomain));
    if (result <= 0) return result;
    // The sheet asked before a new name was kept; the server's files follow it now.
    const std::string after = router.GetSetup().GetDomainName();
    // Uses the same case-blind comparison as the page's question, so a rename follows only a
    // change the operator was asked about. A failure, including having no renamer registered, is
    // logged and does not alter the answer.
    if (!EqualsNoCase(before, after) && !RenameDomainEverywhere(router, before, after, owner))
        router.Log().WriteLog("The domain " + before + " could not be renamed to " + after);
    return result;
}

void RunFirstRunSetup(Router& router, const FirstRunHooks& hooks) {
    ui::Widget* owner = nullptr;   // the boxes have no owner
    Info(owner,
         std::string(TableText(9301, "Your domain settings and server setup information was missing or found to be "
                                     "damaged in some way upon program startup.  A default set of server settings "
                                     "has been put in place as a result of this condition.  ")) +
             std::string(TableText(9302, "You should look at the settings provided to ensure that they are workable "
                                         "for you.\r\n\r\nClick OK to inspect the default settings.")),
         kSetupCaption);
    // A result of zero or less ends the sequence: the cancelled hook runs if there is one, and
    // none of the later boxes or editors appear.
    if (RunPrimaryDomainSheet(router, "Domain Configuration", hooks.owner, hooks.isLocalDomain) <= 0) {
        if (hooks.cancelled) hooks.cancelled();
        return;
    }
    if (hooks.updateTip) hooks.updateTip();
    Info(owner,
         std::string(TableText(9303, "Since your domain setup was incomplete at server startup, you may have not yet "
                                     "had a chance to enter your account template strings.  These ")) +
             std::string(TableText(9304, "strings are useful for automating the account setup process.\r\n\r\n"
                                         "Click OK to enter this information.")),
         kSetupCaption);
    // The editor's answer is ignored here and for the next one, so cancelling either, or its not
    // being registered, still leads on to the closing message.
    OpenEditor({&router, "AccountDefaults", "new account defaults editor", "", hooks.owner});
    Info(owner,
         std::string(TableText(9337, "Next, please review the default settings Quillon has entered into the "
                                     "following screen.  Note that some adjustments made here may not take effect "
                                     "until the next time Quillon is started.\r\n\r\nClick OK to inspect these "
                                     "settings.")),
         kSetupCaption);
    OpenEditor({&router, "MiscOptionsEditor", "miscellaneous options editor", "", hooks.owner});
    Info(owner,
         std::string(TableText(9336, "Your setup is complete.\r\n\r\nUse the \"Accounts\" menu to create your user "
                                     "accounts.  Once completed, use the \"Setup | Address Aliases\" screen and "
                                     "assign the alias \"Postmaster\" to one of your new mail accounts.")),
         kSetupCaption);
}

}  // namespace qn
