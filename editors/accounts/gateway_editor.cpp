/*
 * Lets an administrator edit one gateway section of the gateway file through a four-page property
 * sheet, and make or update the POP account that collects its stored mail. Read fills a shared
 * GatewayPackets from the file; the pages bind their controls to its fields, check them in
 * KillActive when a page is left, and queue keys in one shared batch in Save. The last page that
 * has a window then commits the batch, so the file is rewritten once or not at all. A rename is
 * queued as a copy of the old section, its deletion and the new values on top, and the account is
 * renamed only after the commit succeeded. The account button works outside this path: it acts at
 * once, through callbacks of the context.
 */
#include "editors/accounts/gateway_editor.h"

#include <algorithm>
#include <cctype>

#include "editors/settings/list_edit.h"
#include "foundation/helpers.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "server/console/editors.h"
#include "server/delivery/gateway_lookup.h"
#include "server/delivery/templates.h"
#include "server/sessions/session_kind.h"

namespace qn {
namespace {

namespace ui = plat::ui;

constexpr int kEtrnIpsDeleteMax = 1000;   // Ip<n> keys removed before the list is written
// These limits serve both as the edit controls' lengths and, for some keys, as the length read
// back through Get.
constexpr std::size_t kGatewayTextChars = 255;
constexpr std::size_t kGatewayIpChars = 15;
// Four characters make 9999 the highest port that can be typed, which is the upper bound the
// forwarding page names in its message.
constexpr std::size_t kGatewayPortChars = 4;
constexpr std::size_t kGatewayMailboxChars = 30;
constexpr std::size_t kGatewayPasswordChars = 20;
// Applies only to passwords that don't begin with two backslashes; CreateAccount lets those be
// longer.
constexpr std::size_t kPlainPasswordMax = 12;

int Say(ui::Widget* owner, const std::string& text) {
    return ui::Tk().MessageBox(owner, text, ui::kInfoCaption, ui::MbOk | ui::MbInfo);
}
int Ask(ui::Widget* owner, const std::string& text, unsigned icon) {
    return ui::Tk().MessageBox(owner, text, ui::kQuestionCaption, ui::MbYesNo | icon);
}
// Returns a std::string of its own, so callers can keep the text or join it to more.
std::string T(int id, std::string_view fallback) { return std::string(TableText(id, fallback)); }
const char* YesNo(bool on) { return on ? "Yes" : "No"; }
// Only the first letter counts: "Yes", "y" and "YES" are on, while "No", "1" and an empty value
// are off.
bool YesText(const std::string& v) { return !v.empty() && (v[0] == 'Y' || v[0] == 'y'); }

std::string Get(const GatewayEditorContext& c, const std::string& section, std::string_view key,
                std::string_view def, std::size_t chars = kGatewayTextChars) {
    // Callers give the number of characters they want and one more is passed on: the default of
    // 255 asks for 256.
    return plat::IniGetString(c.gatewayFile, section, key, def, chars + 1);
}

// Host names, addresses and ports are single words.
bool HasBlank(const std::string& s) {
    // Counts control characters such as tabs as blanks too. The unsigned char keeps bytes above
    // 127 from turning negative and passing for blanks. An empty string has no blank, so callers
    // that need a value test for that themselves.
    return std::any_of(s.begin(), s.end(), [](unsigned char ch) { return ch <= ' '; });
}

// What the engine takes as a gateway name: a domain, '*' and '?' allowed.
bool NameCharsOk(const std::string& s) {
    // True for an empty string, so the caller refuses an empty name first. The unsigned char
    // parameter is needed because isalnum is undefined for negative values.
    return std::all_of(s.begin(), s.end(), [](unsigned char ch) {
        return std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '*' || ch == '?';
    });
}

// An ETRN list entry: four dotted parts, each 1 to 3 digits or "*".
bool IpPatternOk(const std::string& s) {
    // Exactly three dots guarantee four parts, so the loop below can run a fixed four times:
    // "192.168.0.*" passes, "192.168.*" fails here and "192.168..1" fails on its empty third part.
    if (std::count(s.begin(), s.end(), '.') != 3) return false;
    std::size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        std::size_t dot = s.find('.', start);
        std::string part = s.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // For the fourth part dot is npos and this wraps to 0, which does no harm because the loop
        // ends before start is used again.
        start = dot + 1;
        if (part == "*") continue;
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit)) return false;
    }
    return true;
}

// The directory as the engine resolves it: '/' separators, relative to the application directory.
std::string Resolved(const GatewayEditorContext& c, std::string dir) {
    // With an appDir of "/srv/app/", "gw\shop\" becomes "gw/shop/" and then "/srv/app/gw/shop/";
    // "/data/gw/" is returned as it is. An empty directory stays empty and does not turn into the
    // application directory.
    ReplaceChar(dir, '\\', '/');
    if (!dir.empty() && dir[0] != '/') dir = c.appDir + dir;
    return dir;
}

// Common base of the four pages. It keeps only a reference to the editor, so all pages work on the
// same packets and the same batch, and the editor must outlive them.
class GatewayPage : public ui::PropertyPage {
public:
    explicit GatewayPage(GatewayEditor& editor) : editor_(editor) {}
    // Save has to come first: PageApplied may commit the batch, and keys queued after that would
    // miss the rewrite. PageApplied is called even without a name, and returns there without
    // committing.
    void Apply(ui::Dialog& page) override {
        if (!editor_.name.empty()) Save();
        editor_.PageApplied(this);
    }

protected:
    // Queues the page's keys in the batch; it must not write the file itself, or the single
    // rewrite is lost.
    virtual void Save() = 0;
    GatewayPackets& P() { return editor_.Packets(); }
    const GatewayEditorContext& C() const { return editor_.Context(); }
    // Queues under the current name, not the original one, so after a rename the values land in
    // the new section.
    void Set(std::string_view key, std::string_view value) { editor_.Batch().Set(editor_.name, key, value); }
    GatewayEditor& editor_;
};

// ---------------------------------------------------------------- Domain Settings

class SpecificsPage : public GatewayPage {
public:
    using GatewayPage::GatewayPage;
    ui::DialogTemplate Template() override {
        ui::DialogTemplate t;
        t.resource = 2396;
        t.caption = "Domain Settings";
        t.body = ui::Column({
            ui::Form({ui::Field("Mailbox &format:", ui::Combo(kGwFormatCombo, 200)),
                      ui::Field("Gateway &domain name:",
                                ui::Edit(kGwNameEdit, static_cast<int>(kGatewayNameChars), 300)),
                      ui::Field("Message &storage directory:",
                                ui::Edit(kGwDirEdit, static_cast<int>(kGatewayDirChars), 300))}),
            ui::Row({ui::Stretch(), ui::Button(kGwBrowseButton, "&Browse")}),
            ui::Check(kGwAutoExtractCheck, "Auto-&Extract Embedded Attachments"),
            ui::Label("All mail for any address of the gateway domain is kept in the storage directory, "
                      "attachments in its FILES folder."),
            ui::Stretch(),
        });
        return t;
    }
    // The fields carry no control numbers, so keep them in the order in which Template lays out
    // the controls; the other pages follow the same rule.
    std::vector<ui::TransferField> Transfer() override {
        return {&P().formats, &P().name, &P().dir, &P().autoExtract};
    }
    // The POP page takes directory and format from the editor's shared copies, so they are set
    // here and again when this page is left with valid values.
    void SetupWindow(ui::Dialog& page) override {
        editor_.dir = P().dir;
        editor_.format = P().formats.SelectedText();
    }
    bool OnCommand(ui::Dialog& page, int id) override {
        if (id != kGwBrowseButton) return false;
        std::optional<std::string> chosen =
            C().browse ? C().browse() : ui::Tk().FolderName(&page, "Select Mailbox Directory", C().appDir);
        // No value means the browser was closed without a choice, and the typed directory stays.
        if (chosen) {
            page.SetText(kGwDirEdit, *chosen);
            page.NotifyChanged(kGwDirEdit);
        }
        return true;
    }
    // Follows the name while it is typed, so the caption and the pages that ask for editor_.name
    // see it before this page is left.
    void OnChange(ui::Dialog& page, int id) override {
        if (id != kGwNameEdit) return;
        editor_.name = P().name = page.Text(kGwNameEdit);
        editor_.SetCaption();
    }
    // Runs the checks when the page is left; false keeps the user on it. The tests that only look
    // at the name come before those for the directory, so no folder is created for a name that is
    // refused.
    bool KillActive(ui::Dialog& page) override {
        GatewayPackets& p = P();
        editor_.name = p.name;
        // Without a name there is nothing to save: Apply skips Save, so leaving is allowed and the
        // directory is dropped.
        if (p.name.empty()) {
            p.dir.clear();
            page.SetText(kGwDirEdit, "");
            return true;
        }
        // Brackets delimit section headers in the file. NameCharsOk would refuse them as well, but
        // testing them first gives the user the more exact message.
        if (p.name.find_first_of("[]") != std::string::npos) {
            Say(&page, T(8095, "Illegal characters in gateway name.  Don't use [ or ]"));
            return false;
        }
        if (!NameCharsOk(p.name)) {
            Say(&page, "The gateway domain name may hold only letters, digits, '-', '_', '.' and the wildcards "
                       "'*' and '?'.\r\n\r\nClick OK to continue");
            return false;
        }
        // The callback is optional; when it is unset the name is not compared with the local
        // domains.
        if (C().isLocalDomain && C().isLocalDomain(p.name)) {
            Say(&page, T(8086, "That domain name is already in use.  It could be the primary domain or a secondary "
                               "domain.\r\n\r\nClick OK to continue"));
            return false;
        }
        if (p.dir.empty()) {
            Say(&page, T(8091, "You must provide a message storage directory.\r\n\r\nClick OK to continue"));
            return false;
        }
        if (p.dir.back() != '/' && p.dir.back() != '\\') {
            if (p.dir.size() >= kGatewayDirChars) {
                Say(&page, "The message storage directory is too long: it may have at most 89 characters.\r\n\r\n"
                           "Click OK to continue");
                return false;
            }
            // Later code appends "FILES/" directly to the directory, so it must end with a
            // separator: "gw/shop" becomes "gw/shop/", while "gw\shop\" is left alone.
            p.dir += '/';
            page.SetText(kGwDirEdit, p.dir);
        }
        if (!Ready(page)) return false;
        // Reached only when all checks passed, so a refused directory never replaces the shared
        // one.
        editor_.dir = p.dir;
        editor_.format = p.formats.SelectedText();
        return true;
    }

private:
    // The store and its FILES folder exist, or the administrator let it be.
    bool Ready(ui::Dialog& page) {
        const std::string dir = Resolved(C(), P().dir);
        // For a work copy the path belongs to another machine, so nothing on this one is tested or
        // created.
        if (C().workCopy || DirExists(dir)) return true;
        // Declining the creation returns false, which leaves the user on the page to type another
        // directory.
        if (Ask(&page, T(8088, "The message storage directory doesn't exist.\r\n\r\nCreate it now?"), ui::MbQuestion) !=
            ui::IDYES)
            return false;
        const std::string again = T(8089, "Directory couldn't be created!\r\nRespecify?");
        // Here Yes means "let me give another directory", so Yes returns false. No goes on with
        // the directory as typed, although it could not be made.
        if (!MakeDirPath(dir) && Ask(&page, again, ui::MbInfo) == ui::IDYES) return false;
        if (!DirExists(dir + "FILES/") && !MakeDirPath(dir + "FILES/")) return Ask(&page, again, ui::MbInfo) != ui::IDYES;
        return true;
    }
    void Save() override {
        const std::string& from = editor_.OriginalName();
        const std::string file = C().gatewayFile;
        // The names are compared without case, so changing "Shop.test" to "shop.test" is no rename
        // and keeps the section. A new gateway has no original name and nothing to copy.
        if (!from.empty() && !EqualsNoCase(from, editor_.name)) {
            // Copies the whole section, so keys of pages that were not shown, or that no page
            // knows, survive the rename. It must be queued before the Set calls, whose values are
            // meant to replace the copied ones.
            editor_.Batch().WriteSection(editor_.name, plat::IniGetSection(file, from));
            editor_.Batch().DeleteSection(from);
        }
        Set("Present", "Yes");
        Set("Messages", editor_.dir);
        Set("AutoExtract", YesNo(P().autoExtract));
        Set("MBF", editor_.format);
    }
};

// ---------------------------------------------------------------- ETRN Dequeue

class EtrnPage : public GatewayPage {
public:
    using GatewayPage::GatewayPage;
    ui::DialogTemplate Template() override {
        ui::DialogTemplate t;
        t.resource = 2395;
        t.caption = "ETRN Dequeue";
        t.body = ui::Column({
            ui::Check(kGwEtrnCheck, "Respond To ESMTP &ETRN Requests Made For This Domain"),
            ui::Group(0, "Release The Stored Mail",
                      {ui::Radio(kGwSpecificHostRadio, "&Forward Mail To This Host"),
                       ui::Radio(kGwAnyHostRadio, "Forward &Mail To IP Of Machine Making ETRN Request"),
                       ui::Form({ui::Field("ETRN &host:",
                                           ui::Edit(kGwEtrnHostEdit, static_cast<int>(kGatewayTextChars), 300))})}),
            ui::Group(0, "Who May Ask",
                      {ui::Radio(kGwHonorRadio, "&Honor ETRN Requests From These IP's"),
                       ui::Radio(kGwIgnoreRadio, "&Ignore ETRN Requests From These IP's"),
                       ui::Row({ui::Label("IP &address:"), ui::Edit(kGwNewIpEdit, static_cast<int>(kGatewayIpChars), 140),
                                ui::Button(kGwAddIpButton, "&Add"), ui::Button(kGwRemoveIpButton, "&Remove"),
                                ui::Stretch()}),
                       ui::MultiList(kGwIpList, 120),
                       ui::Label("Wildcards: 192.168.0.*.  With an empty list no host may ask for the mail.")}),
            ui::Stretch(),
        });
        return t;
    }
    // Same order as the controls in Template, from the ETRN check box down to the address list.
    std::vector<ui::TransferField> Transfer() override {
        GatewayPackets& p = P();
        return {&p.etrn, &p.specificHost, &p.anyHost, &p.etrnHost, &p.honor, &p.ignore, &p.newIp, &p.ips};
    }
    void SetupWindow(ui::Dialog& page) override { Rules(page); }
    bool OnCommand(ui::Dialog& page, int id) override {
        switch (id) {
        // Returns false after adjusting the controls, so the click is not reported as fully
        // handled; the two buttons below are.
        case kGwEtrnCheck: Rules(page); return false;
        case kGwAddIpButton: AddIp(page); return true;
        case kGwRemoveIpButton: RemoveIps(page); return true;
        default: return false;
        }
    }
    bool KillActive(ui::Dialog& page) override {
        GatewayPackets& p = P();
        // With ETRN off the fields aren't checked, but Save still writes them as they stand.
        if (!p.etrn) return true;
        // A host is needed only when mail goes to a fixed one; the other choice sends it to the
        // machine that asked.
        if (p.specificHost && p.etrnHost.empty()) {
            Say(&page, T(8087, "You must supply the name of an SMTP smart host in order to use the \"Forward Mail To "
                               "This Host\" option.\r\n\r\nClick OK to continue"));
            return false;
        }
        if (p.specificHost && EqualsNoCase(p.etrnHost, C().primaryDomain)) {
            Say(&page, T(8094, "The host you specify must be different than your primary domain name or a mail loop "
                               "will result.\r\n\r\nClick OK to continue"));
            return false;
        }
        // Applies with either radio button, because the host text is saved in both cases. An empty
        // host passes.
        if (HasBlank(p.etrnHost)) {
            Say(&page, "The ETRN host must be one host name or address without blanks.\r\n\r\nClick OK to continue");
            return false;
        }
        // An empty list stays empty: nobody may ask until a host is listed.
        return true;
    }

private:
    // Reads the check box itself, since the packets need not hold a click that has just happened.
    static void Rules(ui::Dialog& page) {
        const bool on = page.Checked(kGwEtrnCheck);
        for (int id : {kGwEtrnHostEdit, kGwSpecificHostRadio, kGwAnyHostRadio, kGwHonorRadio, kGwIgnoreRadio,
                       kGwIpList, kGwAddIpButton, kGwRemoveIpButton})
            page.Enable(id, on);
    }
    // Works on the control's text, not on the packets. An entry of the wrong form stays in the
    // edit for correction; an accepted one, or one already in the list, clears the edit for the
    // next.
    void AddIp(ui::Dialog& page) {
        std::string ip = page.Text(kGwNewIpEdit);
        TrimSpace(ip);
        if (ip.empty()) return;
        if (!IpPatternOk(ip)) {
            Say(&page, T(8112, "The entry in the IP Address control must be an IP address of the form "
                               "aaa.bbb.ccc.ddd.  Wildcards are allowed.\r\n\r\nClick OK to continue."));
            return;
        }
        // This is a copy of the list, so the change shows only after SetList puts it back.
        ui::ListData list = page.List(kGwIpList);
        if (std::find(list.items.begin(), list.items.end(), ip) == list.items.end()) {
            list.items.push_back(ip);
            list.selected.clear();
            page.SetList(kGwIpList, list);
            page.NotifyChanged(kGwIpList);
        }
        page.SetText(kGwNewIpEdit, "");
        page.Focus(kGwNewIpEdit);
    }
    static void RemoveIps(ui::Dialog& page) {
        RemoveSelectedLines(page, kGwIpList);
        page.NotifyChanged(kGwIpList);
    }
    void Save() override {
        GatewayPackets& p = P();
        Set("EnableEtrn", YesNo(p.etrn));
        Set("UseSpecificHost", YesNo(p.specificHost));
        Set("UseAnyHost", YesNo(p.anyHost));
        Set("HonorIps", YesNo(p.honor));
        Set("IgnoreIps", YesNo(p.ignore));
        Set("EtrnHost", p.etrnHost);
        // Every old entry goes, also those a rename copied.
        const std::string file = C().gatewayFile;
        // Becomes the length of the longest unbroken run Ip0, Ip1, ... in either section. The
        // probe reads the file, where a rename's copy is not yet written, so the original section
        // is looked at as well. If it holds Ip0 to Ip4 and the new name has no section, old is 5.
        int old = 0;
        for (const std::string& section : {editor_.OriginalName(), editor_.name})
            for (int i = 0; i < kEtrnIpsDeleteMax && !section.empty(); ++i) {
                if (!plat::IniFind(file, section, "Ip" + std::to_string(i))) break;
                old = std::max(old, i + 1);
            }
        // Removals are queued before the new entries, or they would delete them. With old at 5 and
        // three addresses left, Ip0 to Ip4 are removed and Ip0 to Ip2 written again.
        for (int i = 0; i < old; ++i) editor_.Batch().Set(editor_.name, "Ip" + std::to_string(i), std::nullopt);
        // Numbering from 0 without gaps keeps the run unbroken, which the count above relies on at
        // the next save.
        for (std::size_t i = 0; i < p.ips.items.size(); ++i) Set("Ip" + std::to_string(i), p.ips.items[i]);
    }
};

// ---------------------------------------------------------------- Mail Forwarding

class ForwardingPage : public GatewayPage {
public:
    using GatewayPage::GatewayPage;
    ui::DialogTemplate Template() override {
        ui::DialogTemplate t;
        t.resource = 2397;
        t.caption = "Mail Forwarding";
        t.body = ui::Column({
            ui::Check(kGwForwardHostCheck, "Forward Mail To This &Host"),
            ui::Edit(kGwForwardHostEdit, static_cast<int>(kGatewayTextChars), 360),
            ui::Check(kGwForwardAddressCheck, "Forward Mail To This &Address"),
            ui::Edit(kGwForwardAddressEdit, static_cast<int>(kGatewayTextChars), 360),
            ui::Form({ui::Field("&Send forwarded mail as:",
                                ui::Edit(kGwForwardAsEdit, static_cast<int>(kGatewayTextChars), 260)),
                      ui::Field("&Port:", ui::Edit(kGwForwardPortEdit, static_cast<int>(kGatewayPortChars), 60))}),
            ui::Check(kGwKeepCopyCheck, "&Retain A Local Copy Of All Forwarded Messages"),
            ui::Stretch(),
        });
        return t;
    }
    std::vector<ui::TransferField> Transfer() override {
        GatewayPackets& p = P();
        return {&p.forwardToHost, &p.forwardHost, &p.forwardToAddress, &p.forwardAddress,
                &p.forwardAs,     &p.forwardPort, &p.keepCopy};
    }
    // Running Option for both boxes gives a consistent start whichever is checked: the pass for
    // the checked one locks the other, and the pass for an unchecked one empties its edit. With
    // both off, both boxes can be clicked and both edits are locked.
    void SetupWindow(ui::Dialog& page) override {
        Option(page, kGwForwardHostCheck);
        Option(page, kGwForwardAddressCheck);
    }
    bool OnCommand(ui::Dialog& page, int id) override {
        if (id == kGwForwardHostCheck || id == kGwForwardAddressCheck) Option(page, id);
        return false;
    }
    // May change the packets as well as check them: a host with '@' becomes an address and an
    // empty port gets its default. Both changes are shown in the controls.
    bool KillActive(ui::Dialog& page) override {
        GatewayPackets& p = P();
        if (p.forwardToHost && p.forwardHost.empty()) {
            Say(&page, "You must specify a host to forward mail to.");
            return false;
        }
        if (p.forwardToHost && p.forwardHost.find('@') != std::string::npos) {
            // A full address was meant: forward to it as an address.
            p.forwardToHost = false;
            p.forwardToAddress = true;
            p.forwardAddress = p.forwardHost;
            p.forwardHost.clear();
            page.TransferToControls(Transfer());
            Option(page, kGwForwardHostCheck);
            Option(page, kGwForwardAddressCheck);
        }
        if (p.forwardToAddress && p.forwardAddress.empty()) {
            Say(&page, "You must specify an address to forward mail to.");
            return false;
        }
        // All three are tested whichever option is on, since Save writes them all; empty ones
        // pass.
        if (HasBlank(p.forwardHost) || HasBlank(p.forwardAddress) || HasBlank(p.forwardAs)) {
            Say(&page, "The forwarding host, address and sender must be single words without blanks.\r\n\r\n"
                       "Click OK to continue");
            return false;
        }
        // 25 is the standard SMTP port. Filling it in here also means the digit test below never
        // sees an empty string.
        if (p.forwardPort.empty()) p.forwardPort = "25";
        const bool digits = std::all_of(p.forwardPort.begin(), p.forwardPort.end(), ::isdigit);
        // The digits are tested first because stol throws on text without a number. "0" and "0000"
        // are refused here.
        if (!digits || std::stol(p.forwardPort) < 1) {
            Say(&page, "The port must be a number from 1 to 9999.\r\n\r\nClick OK to continue");
            return false;
        }
        page.SetText(kGwForwardPortEdit, p.forwardPort);
        return true;
    }

private:
    // The two options never hold together; the text of one that is off is cleared.
    static void Option(ui::Dialog& page, int id) {
        const bool host = id == kGwForwardHostCheck;
        const int other = host ? kGwForwardAddressCheck : kGwForwardHostCheck;
        const int edit = host ? kGwForwardHostEdit : kGwForwardAddressEdit;
        const int otherEdit = host ? kGwForwardAddressEdit : kGwForwardHostEdit;
        if (page.Checked(id)) {
            page.Enable(edit, true);
            page.SetChecked(other, false);
            page.Enable(other, false);
            page.SetText(otherEdit, "");
            page.Enable(otherEdit, false);
        } else {
            page.SetText(edit, "");
            page.Enable(edit, false);
            page.Enable(other, true);
        }
    }
    // Writes flags and texts even when both options are off, so switching forwarding off also
    // empties the stored values.
    void Save() override {
        GatewayPackets& p = P();
        Set("ForwardHost", p.forwardHost);
        Set("ForwardAddress", p.forwardAddress);
        Set("ForwardAs", p.forwardAs);
        Set("ForwardPort", p.forwardPort);
        Set("ForwardToHost", YesNo(p.forwardToHost));
        Set("ForwardToAddress", YesNo(p.forwardToAddress));
        Set("KeepLocalCopy", YesNo(p.keepCopy));
    }
};

// ---------------------------------------------------------------- POP Access

class PopAccessPage : public GatewayPage {
public:
    using GatewayPage::GatewayPage;
    ui::DialogTemplate Template() override {
        ui::DialogTemplate t;
        t.resource = 2398;
        t.caption = "POP Access";
        t.body = ui::Column({
            ui::Label("An account whose mail directory is the gateway's store lets its owner collect the stored "
                      "mail by POP3."),
            ui::Form({ui::Field("&Mailbox:", ui::Edit(kGwMailboxEdit, static_cast<int>(kGatewayMailboxChars), 200)),
                      ui::Field("&Password:",
                                ui::Password(kGwPasswordEdit, static_cast<int>(kGatewayPasswordChars)))}),
            ui::Label("An empty password keeps the account's password as it is."),
            ui::Row({ui::Button(kGwCreateAccountButton, "&Create / Update Account"), ui::Stretch()}),
            ui::Stretch(),
        });
        return t;
    }
    std::vector<ui::TransferField> Transfer() override { return {&P().mailbox, &P().password}; }
    void SetupWindow(ui::Dialog& page) override { firstMailbox_ = P().mailbox; }
    void SetActive(ui::Dialog& page) override {
        if (!editor_.name.empty()) return;
        for (int id : {kGwMailboxEdit, kGwPasswordEdit, kGwCreateAccountButton}) page.Enable(id, false);
    }
    bool OnCommand(ui::Dialog& page, int id) override {
        if (id != kGwCreateAccountButton) return false;
        CreateAccount(page);
        return true;
    }

private:
    // Checks the input, hands a request to the context's callback and reports the result. The
    // account changes at once and stays changed if the sheet is cancelled afterwards.
    void CreateAccount(ui::Dialog& page) {
        // The button is pressed while the page is still open, so the packets must first be brought
        // up to date from the controls.
        page.TransferFromControls(Transfer());
        GatewayPackets& p = P();
        const std::string missing = T(1327, "Mailbox value is missing or invalid.");
        const std::string badPassword = T(1329, "Password is missing, invalid, or too long.");
        // An update is stored without the library's checks: the same refusals as a new account's.
        if (p.mailbox.empty() || HasBlank(p.mailbox) || p.mailbox.find_first_of("@/\\") != std::string::npos ||
            p.mailbox.find("..") != std::string::npos || p.mailbox == ".")
            return (void)Say(&page, missing);
        // An unchanged mailbox is taken by this very account, so only a different one is tested.
        if (!EqualsNoCase(p.mailbox, firstMailbox_) && C().mailboxInUse && C().mailboxInUse(p.mailbox))
            return (void)Say(&page, T(1325, "Mailbox and/or real name is already in use."));
        // An empty password keeps an existing account's; a new account needs one.
        if (p.password.empty() && firstMailbox_.empty()) return (void)Say(&page, badPassword);
        // Twelve plain characters are accepted and thirteen refused; a value beginning with two
        // backslashes may be longer.
        if (p.password.size() > kPlainPasswordMax && !HasPrefixNoCase(p.password, "\\\\"))
            return (void)Say(&page, badPassword);
        if (!C().createOrUpdateAccount) return;
        GatewayAccountRequest r;
        // Until a rename is saved the account keeps the saved name; the save carries it along.
        r.fullName = GatewayAccountName(editor_.OriginalName().empty() ? editor_.name : editor_.OriginalName());
        r.mailbox = p.mailbox;
        r.password = p.password;
        // Resolved the same way as the directory Read passes to mailboxForDir, so the account can
        // be found again by its folder when the editor is next opened.
        r.mailDir = Resolved(C(), editor_.dir);
        r.format = editor_.format;
        GatewayAccountResult result = C().createOrUpdateAccount(r);
        // The password never stays on the screen.
        p.password.clear();
        // The control must be emptied along with the packet, or the next transfer from the
        // controls would bring the password back.
        page.SetText(kGwPasswordEdit, "");
        if (result.error != 0) {
            Say(&page, "Account could not be created:\r\n\r\n" + result.errorText + "\r\n\r\nClick OK to continue.");
            return;
        }
        // From now on the account counts as existing: a second click may leave the password empty
        // and is not told that its own mailbox is in use.
        firstMailbox_ = p.mailbox;
        // An update ends without a message; the summary below is for a new account.
        if (!result.created) return;
        Say(&page, "Account created.\r\n\r\nAccount name      : " + r.fullName + "\r\nAddress           : " +
                       result.address + "\r\nPOP logon         : " + r.mailbox + "\r\nMailbox Directory : " +
                       r.mailDir + "\r\nFile Directory    : " + r.mailDir +
                       "FILES/\r\n\r\nYou can modify these default settings or remove the account by using the "
                       "account editing options found through the \"Accounts\" menu selection.\r\n\r\nClick OK to "
                       "continue");
    }
    // This page has no keys in the gateway file. Its Apply still calls PageApplied, so it can be
    // the page that commits what the others queued.
    void Save() override {}
    // Mailbox of the account that belongs to the store, empty while there is none. It tells an
    // update from a creation.
    std::string firstMailbox_;
};

}  // namespace

std::vector<std::string> GatewayFormats(const std::string& appDir) {
    std::vector<std::string> out;
    for (std::string name : plat::ListNoCase(appDir, "*.mbf")) {
        // The search pattern guarantees a dot, so rfind finds one: "rfc822.mbf" becomes "rfc822"
        // and then "RFC822".
        name.resize(name.rfind('.'));
        for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        out.push_back(name);
    }
    return out;
}

// Fills the packets from the file. Contradictory pairs of keys are settled here, so the pages
// start with exactly one choice of each radio pair and at most one forwarding option.
void GatewayPackets::Read(const GatewayEditorContext& c, const std::string& gateway) {
    name = gateway.substr(0, kGatewayNameChars - 1);
    formats.items = c.formats;
    const std::string format = gateway.empty() ? "RFC822" : Get(c, gateway, "MBF", "RFC822");
    // A stored format that isn't installed is added to the list and selected, so opening and
    // saving a gateway doesn't change its format. With the list RFC822 and a stored "OTHER", the
    // selection becomes index 1.
    if (!formats.SelectText(format)) {
        formats.items.push_back(format.empty() ? "RFC822" : format);
        formats.SelectIndex(static_cast<int>(formats.items.size()) - 1);
    }
    // A new gateway has no section to read and keeps the defaults of the struct, with the format
    // chosen above.
    if (gateway.empty()) return;
    dir = Get(c, gateway, "Messages", "", kGatewayDirChars - 1);
    autoExtract = YesText(Get(c, gateway, "AutoExtract", "No"));

    etrn = YesText(Get(c, gateway, "EnableEtrn", "No"));
    specificHost = YesText(Get(c, gateway, "UseSpecificHost", "Yes"));
    anyHost = YesText(Get(c, gateway, "UseAnyHost", "No"));
    honor = YesText(Get(c, gateway, "HonorIps", "Yes"));
    ignore = YesText(Get(c, gateway, "IgnoreIps", "No"));
    // When both keys agree, the specific-host key decides: both Yes turns anyHost off, both No
    // turns it on. The next line settles honor and ignore the same way, with honor deciding.
    if (specificHost == anyHost) anyHost = !specificHost;   // one radio button of the two
    if (honor == ignore) ignore = !honor;
    etrnHost = Get(c, gateway, "EtrnHost", "");
    ips.items = LoadGatewayEtrnIps(c.gatewayFile, gateway);

    forwardToHost = YesText(Get(c, gateway, "ForwardToHost", "No"));
    // The host wins when both are set, since the forwarding page lets only one of them be on.
    forwardToAddress = !forwardToHost && YesText(Get(c, gateway, "ForwardToAddress", "No"));
    forwardHost = Get(c, gateway, "ForwardHost", "");
    forwardAddress = Get(c, gateway, "ForwardAddress", "");
    forwardAs = Get(c, gateway, "ForwardAs", "");
    forwardPort = Get(c, gateway, "ForwardPort", "25", kGatewayPortChars);
    keepCopy = YesText(Get(c, gateway, "KeepLocalCopy", "Yes"));

    if (!dir.empty() && c.mailboxForDir) mailbox = c.mailboxForDir(Resolved(c, dir));
}

// The batch is built from context_, not from the parameter, which has been moved from by then;
// this needs context_ to stay declared before batch_.
GatewayEditor::GatewayEditor(GatewayEditorContext context, std::string gateway, ui::Widget* owner)
    : context_(std::move(context)), original_(std::move(gateway)), owner_(owner), batch_(context_.gatewayFile) {
    packets_.Read(context_, original_);
    original_ = packets_.name;
    name = packets_.name;
    dir = packets_.dir;
    format = packets_.formats.SelectedText();
}

GatewayEditor::~GatewayEditor() {
    // The sheet was given plain pointers to the pages, so it has to go before they do.
    sheet_.reset();
    pages_.clear();
}

void GatewayEditor::SetCaption() {
    // Before the sheet exists this does nothing; Sheet builds the same caption when it creates it.
    if (sheet_) sheet_->SetCaption(name.empty() ? "Gateway Editor" : "Gateway Editor - " + name);
}

// Builds the pages and the sheet on the first call and returns the same sheet afterwards.
ui::PropertySheet& GatewayEditor::Sheet() {
    if (sheet_) return *sheet_;
    // The order here is the order of the tabs, and PageApplied relies on an index meaning the same
    // page in pages_ and in the sheet.
    pages_.push_back(std::make_unique<SpecificsPage>(*this));
    pages_.push_back(std::make_unique<EtrnPage>(*this));
    pages_.push_back(std::make_unique<ForwardingPage>(*this));
    pages_.push_back(std::make_unique<PopAccessPage>(*this));
    std::vector<ui::PropertyPage*> pages;
    for (auto& p : pages_) pages.push_back(p.get());
    sheet_ = ui::Tk().CreatePropertySheet(name.empty() ? "Gateway Editor" : "Gateway Editor - " + name, pages, owner_,
                                          true);
    // A commit that failed was told: the sheet stays open with what was typed.
    sheet_->onApplyBegin = [this] { commitFailed_ = false; };
    // The flag is cleared at the start of each apply, so a second try is not judged by an earlier
    // failure.
    sheet_->onApplied = [this] { return !commitFailed_; };
    return *sheet_;
}

// Called by each page after it queued its keys. If pages 0 and 2 have windows, last is 2: the call
// from page 0 returns, and the one from page 2 commits the keys of both. This needs the sheet to
// apply its pages in index order.
void GatewayEditor::PageApplied(const ui::PropertyPage* page) {
    // The last page with a window commits what every page queued, in one rewrite.
    int last = -1;
    for (int i = 0; i < static_cast<int>(pages_.size()); ++i)
        if (sheet_ && sheet_->Page(i)) last = i;
    if (last < 0 || pages_[last].get() != page) return;
    if (name.empty()) return;
    if (!batch_.Commit()) {
        Say(sheet_.get(), kSettingsNotSavedText);
        // Starts again with an empty batch, because the pages queue all their keys anew at the
        // next try.
        batch_ = plat::IniBatch(context_.gatewayFile);
        commitFailed_ = true;
        return;
    }
    // Never reset, so Run reports 1 even when the sheet is cancelled after an earlier successful
    // apply.
    saved_ = true;
    // Done only after the commit, so the account isn't renamed for a gateway that kept its old
    // name. If the account rename fails, the saved gateway stands and the user is told.
    if (!original_.empty() && !EqualsNoCase(original_, name) && context_.renameAccount &&
        !context_.renameAccount(GatewayAccountName(original_), GatewayAccountName(name)))
        Say(owner_, "The POP access account \"" + GatewayAccountName(original_) +
                        "\" could not be renamed; rename it with the account editor.");
    // The sheet may be applied again while open; without this the next save would repeat the
    // rename from a section that is already gone.
    original_ = name;
}

int GatewayEditor::Run() {
    ui::PropertySheet& sheet = Sheet();
    sheet.Center();
    sheet.RunModal();
    return saved_ ? 1 : 0;
}

std::string GatewayAccountName(const std::string& gateway) {
    // "Gateway for " takes 12 of the 30 characters, which leaves room for the first 18 of the
    // gateway name.
    return ("Gateway for " + gateway).substr(0, kGatewayFullNameChars);
}

GatewayAccountResult MakeGatewayAccount(const std::string& primaryDomain, const DeliveryServices& delivery,
                                        const GatewayAccountRequest& r,
                                        const std::function<bool(const std::string& address)>& addressTaken,
                                        const std::function<std::string(int error)>& errorText) {
    GatewayAccountResult out;
    // Records the error and its wording in out and returns a copy, so each failure below is a
    // single return. The created flag is still false then.
    auto fail = [&](int error) {
        out.error = error;
        out.errorText = errorText(error);
        return out;
    };
    // Must come before UserDb is used; a library that isn't loaded is reported as a failed write.
    if (!IsUserLibraryLoaded()) return fail(QN_ERR_WRITE_FAILED);
    const UserDbApi& db = UserDb();
    QN_UserRecord rec{};
    // A negative index means no such account. The full name is tried first, the mail directory
    // only when that finds nothing.
    int existing = db.QN_GetByFullName(r.fullName.c_str(), primaryDomain.c_str());
    // An account a gateway rename left under the old name is still the one whose folder is the store.
    if (existing < 0) existing = db.QN_GetByMailDir(r.mailDir.c_str(), primaryDomain.c_str());
    if (existing >= 0 && db.QN_GetUserInfo(existing, &rec)) {
        // The record was read from the database, so fields that aren't overwritten go back as they
        // were. snprintf cuts each value to its field and always ends it with a null.
        std::snprintf(rec.FullName, sizeof rec.FullName, "%s", r.fullName.c_str());
        std::snprintf(rec.Mailbox, sizeof rec.Mailbox, "%s", r.mailbox.c_str());
        if (!r.password.empty()) std::snprintf(rec.Password, sizeof rec.Password, "%s", r.password.c_str());
        if (!db.QN_SetUserInfo(existing, &rec)) return fail(QN_ERR_WRITE_FAILED);
        return out;
    }
    // Only a new account gets this far without a password being optional: there is no old one to
    // keep.
    if (r.password.empty()) return fail(QN_ERR_BAD_PASSWORD);
    db.QN_InitUserInfo(&rec);
    std::snprintf(rec.FullName, sizeof rec.FullName, "%s", r.fullName.c_str());
    std::snprintf(rec.Mailbox, sizeof rec.Mailbox, "%s", r.mailbox.c_str());
    std::snprintf(rec.Domain, sizeof rec.Domain, "%s", primaryDomain.c_str());
    ApplyAccountTemplates(delivery, rec);
    // Written a second time so that the requested mailbox stands whatever the templates put there.
    // Password, directory and format are set after the templates for the same reason.
    std::snprintf(rec.Mailbox, sizeof rec.Mailbox, "%s", r.mailbox.c_str());
    std::snprintf(rec.Password, sizeof rec.Password, "%s", r.password.c_str());
    std::snprintf(rec.MailDir, sizeof rec.MailDir, "%s", r.mailDir.c_str());
    std::snprintf(rec.MailFormat, sizeof rec.MailFormat, "%s", r.format.c_str());
    // The first error wins: the address is looked up only for a record that passed the library's
    // check, and the account is added only when both tests succeeded.
    int error = db.QN_VerifyUserInfo(&rec, QN_CHECK_ALL);
    const std::string email = r.mailbox + "@" + primaryDomain;
    if (error == 0 && addressTaken(email)) error = QN_ERR_ADDRESS_IN_USE;
    if (error == 0) error = db.QN_AddUser(&rec, 0);
    if (error != 0) return fail(error);
    // Set only once the account is stored. An update returns earlier with created false and no
    // address, which is how the POP page tells the two apart.
    out.created = true;
    out.address = email;
    return out;
}

}  // namespace qn
