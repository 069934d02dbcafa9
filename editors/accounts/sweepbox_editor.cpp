/*
 * Shows and edits the mail collection's settings in a property sheet of seven pages. The editor
 * reads the settings into one SweepboxPackets; the pages give the sheet pointers into it, and most
 * check and normalise their values in KillActive. Apply makes each page queue its values in one
 * shared batch, and the last page that has a window commits that batch. Account sets engineOn when
 * it is left with valid values, and the other pages enable their controls by it when they become
 * active.
 */
#include "editors/accounts/sweepbox_editor.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "editors/accounts/user_selection.h"
#include "editors/settings/list_edit.h"
#include "editors/settings/unless_editor.h"
#include "foundation/codecs.h"
#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "foundation/setup_defaults.h"
#include "server/console/editors.h"
#include "server/sessions/session_kind.h"

namespace qn {
namespace {

namespace ui = plat::ui;

constexpr std::size_t kRuleLineMax = 255;   // the collection reads a rule this long
constexpr std::size_t kHeaderChars = 127;
// Upper case with a trailing ':' is the form AddHeader gives a typed name, so its exact comparison
// finds these as duplicates. A new default must be written the same way.
const char* const kDefaultHeaders[] = {"X-RCPT-TO:", "X-POP3-RCPT:", "RESENT-TO:", "TO:",
                                       "CC:",        "APPARENTLY-TO:", "X-APPARENTLY-TO:"};
// AddRule picks an entry by its position: 0 to 2 for the first three radio buttons, 3 for the
// last. The text goes into the rule line between '<' and '>', so it must not contain '>'.
const char* const kOperators[] = {"is equal to", "is not equal to", "contains", "does not contain"};

int Say(ui::Widget* owner, const std::string& text) {
    return ui::Tk().MessageBox(owner, text, ui::kInfoCaption, ui::MbOk | ui::MbInfo);
}
std::string T(int id, std::string_view fallback) { return std::string(TableText(id, fallback)); }
// The flag values as they are written to the settings file.
const char* YesNo(bool on) { return on ? "Yes" : "No"; }

// An empty string is not a number here, so a count field left blank is refused by CountOk. The
// unsigned char parameter keeps isdigit defined for bytes above 127.
bool Digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}
// A count field: digits, or a negative number the page turns into "0".
bool CountOk(ui::Dialog& page, std::string& value, const std::string& field) {
    // "-5" becomes "0", the value both fields of Account use for never or no limit. A lone "-" has
    // no digits after the sign, so it stays as typed and is refused below.
    if (!value.empty() && value[0] == '-' && Digits(value.substr(1))) value = "0";
    if (Digits(value)) return true;
    Say(&page, "The " + field + " must be a whole number.\r\n\r\nClick OK to continue");
    return false;
}
// Control characters such as tab, CR and LF count as blanks too. The unsigned comparison keeps
// bytes above 127 from being taken for negative values and so for blanks.
bool HasBlank(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c <= ' '; });
}

// Builds list data with nothing selected. Without sort the given order is kept, which the default
// header list relies on; with sort the items are in byte order, upper case before lower.
ui::ListData Items(std::vector<std::string> items, bool sort) {
    if (sort) std::sort(items.begin(), items.end());
    ui::ListData d;
    d.items = std::move(items);
    return d;
}

// Base of the pages. A page names its controls in Ids, refines their state in Rules and queues its
// values in Save. It keeps only a reference to the editor, which holds the packets and the batch,
// so the editor must outlive it.
class SweepboxPage : public ui::PropertyPage {
public:
    explicit SweepboxPage(SweepboxEditor& editor) : editor_(editor) {}
    // Every page but Account follows the engine switch.
    void SetActive(ui::Dialog& page) override {
        // The switch is applied to all controls first and Rules then narrows the result. With the
        // engine off Rules is skipped, because it would enable again what the loop has just
        // disabled.
        for (int id : Ids()) page.Enable(id, editor_.engineOn);
        if (editor_.engineOn) Rules(page);
    }
    void Apply(ui::Dialog& page) override {
        // Save has to come first: for the last page PageApplied commits the batch, and values
        // queued after that would miss the write.
        Save();
        editor_.PageApplied(this);
    }

protected:
    // The controls that are enabled and disabled with the engine switch. A control added to a
    // page's template must be added here as well, or it stays usable while the engine is off.
    virtual std::vector<int> Ids() const = 0;
    virtual void Rules(ui::Dialog& page) {}
    // Queues the page's values in the editor's batch and writes nothing itself; the commit is left
    // to PageApplied.
    virtual void Save() = 0;
    // All pages share this one packet set, and the pointers returned by Transfer lead into it.
    SweepboxPackets& P() { return editor_.Packets(); }
    const SweepboxEditorContext& C() const { return editor_.Context(); }
    void Set(std::string_view key, std::string_view value) { editor_.Batch().Set("Sweepbox", key, value); }
    // Replaces a whole section by a numbered list: two headers with the prefix Hdr become Hdr0 and
    // Hdr1.
    void SetList(std::string_view section, std::string_view prefix, const std::vector<std::string>& list) {
        plat::IniBatch& b = editor_.Batch();
        // The section is deleted before the new keys are queued. Otherwise a list shortened from
        // five entries to three would leave the old entries 3 and 4 behind.
        b.DeleteSection(section);
        // This entry keeps the section in the file when the list is empty.
        b.Set(section, "Section", "Present");
        for (std::size_t i = 0; i < list.size(); ++i) b.Set(section, std::string(prefix) + std::to_string(i), list[i]);
    }
    SweepboxEditor& editor_;
};

// ---------------------------------------------------------------- Account

class AccountPage : public SweepboxPage {
public:
    using SweepboxPage::SweepboxPage;
    ui::DialogTemplate Template() override {
        ui::DialogTemplate t;
        t.resource = 2799;
        t.caption = "Account";
        // The length limits of the edits (127, 149, 4 and 14) are the ones SweepboxPackets::Read
        // cuts the stored values to. Change both places together, or a stored value could be
        // longer than its field.
        t.body = ui::Column({
            ui::Check(kSbEnableCheck, "&Enable Sweepbox Mail Collection Engine"),
            ui::Form({ui::Field("POP Server:", ui::Edit(kSbHostEdit, 127, 300)),
                      ui::Field("User Name:", ui::Edit(kSbUserEdit, 149, 300)),
                      ui::Field("Password:", ui::Password(kSbPasswordEdit, 49))}),
            ui::Label("The password is never shown; an empty field keeps the stored one."),
            ui::Check(kSbLeaveMailCheck, "&Leave A Copy Of Message On ISP POP Server"),
            ui::Row({ui::Label("Delete Messages Once"), ui::Edit(kSbCountEdit, 4, 60),
                     ui::Label("Or More Have Accumulated (0=never)"), ui::Stretch()}),
            ui::Row({ui::Label("Don't Download Messages Larger Than"), ui::Edit(kSbSizeEdit, 14, 100),
                     ui::Label("KB (0 = no limit)"), ui::Stretch()}),
            ui::Check(kSbDeleteLargeCheck, "Delete Large Messages From Sweepbox And Roundfetch Hosts"),
            ui::Check(kSbWarnLargeCheck, "Warn Postmaster About Large Sweepbox Messages"),
            ui::Stretch(),
        });
        return t;
    }
    std::vector<ui::TransferField> Transfer() override {
        SweepboxPackets& p = P();
        // The pointers carry no control ids. They stand in the order of the value-holding controls
        // in Template, with labels left out, so a control moved there must be moved here too.
        return {&p.enable, &p.host, &p.user, &p.password, &p.leaveMail, &p.count, &p.size, &p.deleteLarge, &p.warnLarge};
    }
    void SetupWindow(ui::Dialog& page) override { Update(page); }
    // Replaces the base version, which would disable this page with the engine off, and with it
    // the check box that turns the engine on.
    void SetActive(ui::Dialog& page) override { Update(page); }
    bool OnCommand(ui::Dialog& page, int id) override {
        if (id == kSbEnableCheck || id == kSbLeaveMailCheck) Update(page);
        return false;
    }
    void OnChange(ui::Dialog& page, int id) override {
        if (id == kSbSizeEdit) SizeRule(page);
    }
    // Works on the packet, not on the controls, so the controls' values must have been transferred
    // before the call. Returning false refuses to leave the page.
    bool KillActive(ui::Dialog& page) override {
        SweepboxPackets& p = P();
        if (!CountOk(page, p.count, "number of messages to accumulate") || !CountOk(page, p.size, "size limit"))
            return false;
        if (HasBlank(p.host) || HasBlank(p.user)) {
            Say(&page, "The POP server and the user name must be single words without blanks.\r\n\r\nClick OK to "
                       "continue");
            return false;
        }
        // Without a complete logon the engine cannot collect.
        if (p.host.empty() || p.user.empty() || (p.password.empty() && !p.storedPassword)) p.enable = false;
        // The checks above may have changed the packet: a count of "-3" is now "0", and the engine
        // is off when the host, the user or both the typed and the stored password are missing.
        // The controls must show what will be saved. Update comes after them because it reads the
        // check box.
        page.SetText(kSbCountEdit, p.count);
        page.SetText(kSbSizeEdit, p.size);
        page.SetChecked(kSbEnableCheck, p.enable);
        Update(page);
        // Reached only when the checks have passed. The other pages read this flag in SetActive,
        // so a change of the check box takes effect for them when this page is left, not at the
        // click.
        editor_.engineOn = p.enable;
        return true;
    }

private:
    // Empty because SetActive of this page does not consult it.
    std::vector<int> Ids() const override { return {}; }
    // The two options for large messages need a size limit. atol gives 0 for an empty or
    // non-numeric field, so "512" enables them while "0" and "" do not. It reads the controls, so
    // it follows the typing through OnChange.
    static void SizeRule(ui::Dialog& page) {
        const bool on = page.Checked(kSbEnableCheck) && std::atol(page.Text(kSbSizeEdit).c_str()) >= 1;
        page.Enable(kSbWarnLargeCheck, on);
        page.Enable(kSbDeleteLargeCheck, on);
    }
    static void Update(ui::Dialog& page) {
        const bool on = page.Checked(kSbEnableCheck);
        for (int id : {kSbHostEdit, kSbUserEdit, kSbPasswordEdit, kSbSizeEdit, kSbCountEdit, kSbLeaveMailCheck})
            page.Enable(id, on);
        SizeRule(page);
        // Has to follow the loop, which has just enabled the count field with the others: the
        // count matters only while copies are left on the server.
        page.Enable(kSbCountEdit, on && page.Checked(kSbLeaveMailCheck));
    }
    void Save() override {
        SweepboxPackets& p = P();
        Set("UseSweepbox", YesNo(p.enable));
        Set("HostName", p.host);
        // The user name is stored scrambled, but an empty one is written as plain empty text and
        // not passed through ScrambleValue.
        Set("UserName", p.user.empty() ? std::string() : ScrambleValue(p.user));
        Set("EncryptName", std::nullopt);
        // An empty field keeps the stored password.
        if (!p.password.empty()) {
            Set("Password", ScrambleValue(p.password));
            Set("EncryptPassword", std::nullopt);
        }
        Set("MaxMessageSize", p.size);
        Set("MaxUIDLCount", p.count);
        Set("LeaveMail", YesNo(p.leaveMail));
        Set("WarnLargeMsgs", YesNo(p.warnLarge));
        Set("DeleteLargeMsgs", YesNo(p.deleteLarge));
    }
    // Hides the base Set, whose string_view value cannot be std::nullopt. Here std::nullopt queues
    // the key without a value, as Save does for EncryptName and EncryptPassword.
    void Set(std::string_view key, std::optional<std::string_view> value) {
        editor_.Batch().Set("Sweepbox", key, value);
    }
};

// ---------------------------------------------------------------- Parsing

class ParsingPage : public SweepboxPage {
public:
    using SweepboxPage::SweepboxPage;
    ui::DialogTemplate Template() override {
        ui::DialogTemplate t;
        t.resource = 2798;
        t.caption = "Parsing";
        t.body = ui::Column({
            ui::Check(kSbReceivedCheck, "&Parse \"Received\" Headers For Recipient Information"),
            ui::Row({ui::Label("Skip Over The First"), ui::Edit(kSbSkipEdit, 4, 60), ui::Label("Received Headers"),
                     ui::Stretch()}),
            ui::Check(kSbStopCheck, "&Stop Parsing if \"Received\" Yields A Local Address"),
            ui::Row({ui::Check(kSbDedupeCheck, "&Dedupe Collected Mail Using The"), ui::ComboEdit(kSbDedupeCombo, 200),
                     ui::Label("Header"), ui::Stretch()}),
            ui::Check(kSbSubjectCheck, "Parse \"Subject\" &Header For Address Inside \"(\" and \")\" Characters"),
            ui::Group(0, "Headers Parsed For Recipient Addresses",
                      {ui::Row({ui::ComboEdit(kSbNewHeaderCombo, 200), ui::Button(kSbAddHeaderButton, "&Add"),
                                ui::Button(kSbRemoveHeaderButton, "&Remove"),
                                ui::Button(kSbDefaultHeadersButton, "D&efault"), ui::Stretch()}),
                       ui::MultiList(kSbHeaderList, 140)}),
            ui::Stretch(),
        });
        return t;
    }
    std::vector<ui::TransferField> Transfer() override {
        SweepboxPackets& p = P();
        // The two combos are transferred for their lists. What the user typed into them is read
        // straight from the controls, by KillActive for the dedupe header and by AddHeader for the
        // new one.
        return {&p.parseReceived, &p.skip, &p.stopParsing, &p.dedupe, &p.dedupeHeader, &p.parseSubject,
                &p.newHeader, &p.headers};
    }
    void SetupWindow(ui::Dialog& page) override {
        page.SetText(kSbDedupeCombo, P().dedupeHeader.SelectedText());
        // Starts blank although the combo has a list, and AddHeader ignores an empty text, so Add
        // does nothing until a header is chosen or typed.
        page.SetText(kSbNewHeaderCombo, "");
    }
    bool OnCommand(ui::Dialog& page, int id) override {
        switch (id) {
        case kSbAddHeaderButton: AddHeader(page); return true;
        case kSbRemoveHeaderButton: RemoveSelectedLines(page, kSbHeaderList); return true;
        case kSbDefaultHeadersButton:
            // Replaces the whole list, including headers the user added, and keeps the order of
            // kDefaultHeaders.
            page.SetList(kSbHeaderList, Items({std::begin(kDefaultHeaders), std::end(kDefaultHeaders)}, false));
            return true;
        default: return false;
        }
    }
    bool KillActive(ui::Dialog& page) override {
        SweepboxPackets& p = P();
        if (!CountOk(page, p.skip, "number of Received headers to skip")) return false;
        page.SetText(kSbSkipEdit, p.skip);
        // The checked name is kept in header_ for Save, because the packet's dedupeHeader is the
        // combo's list and not the typed text.
        header_ = page.Text(kSbDedupeCombo).substr(0, 255);
        TrimSpace(header_);
        // With dedupe on, an empty header is replaced by the default and the page is kept open
        // once, so that the user sees the name filled in. The next attempt to leave finds it set
        // and passes.
        if (p.dedupe && header_.empty()) {
            header_ = "Message-ID";
            page.SetText(kSbDedupeCombo, header_);
            return false;
        }
        // Tested with dedupe off as well, since Save writes the name in either case. "Message-ID:"
        // is refused for its colon, while an empty name passes.
        if (HasBlank(header_) || header_.find(':') != std::string::npos) {
            Say(&page, "The dedupe header is a header name without blanks or ':'.\r\n\r\nClick OK to continue");
            return false;
        }
        return true;
    }

private:
    std::vector<int> Ids() const override {
        return {kSbReceivedCheck,   kSbSkipEdit,         kSbStopCheck,          kSbDedupeCheck,
                kSbDedupeCombo,     kSbSubjectCheck,     kSbNewHeaderCombo,     kSbAddHeaderButton,
                kSbRemoveHeaderButton, kSbDefaultHeadersButton, kSbHeaderList};
    }
    // Brings the typed name to the stored form before looking for duplicates: " x-envelope-to" is
    // trimmed, gets its colon and becomes "X-ENVELOPE-TO:", so other spellings in case or with a
    // colon count as the same header.
    void AddHeader(ui::Dialog& page) {
        std::string h = page.Text(kSbNewHeaderCombo).substr(0, kHeaderChars);
        TrimSpace(h);
        if (h.empty()) return;
        if (HasBlank(h)) {
            Say(&page, "A header name has no blanks.\r\n\r\nClick OK to continue");
            return;
        }
        if (h.back() != ':') h += ':';
        ToUpperAscii(h);
        ui::ListData list = page.List(kSbHeaderList);
        // "Received" has its own check box on this page and is not taken into the list. It is
        // dropped without a message, as is a name that is already there.
        if (h != "RECEIVED:" && std::find(list.items.begin(), list.items.end(), h) == list.items.end()) {
            list.items.push_back(h);
            // Drops the old selection, so that a following Remove does not take lines marked
            // before the new one was added.
            list.selected.clear();
            page.SetList(kSbHeaderList, list);
        }
        page.SetText(kSbNewHeaderCombo, "");
    }
    void Save() override {
        SweepboxPackets& p = P();
        Set("ParseReceivedHeaders", YesNo(p.parseReceived));
        Set("StopParsing", YesNo(p.stopParsing));
        Set("DedupeOnHeader", YesNo(p.dedupe));
        Set("ParseSubjectForAddress", YesNo(p.parseSubject));
        // The list goes into a section of its own and is rewritten as a whole, while the other
        // values of this page are single keys of the Sweepbox section.
        SetList("ParseHeaders", "Hdr", p.headers.items);
        Set("SkipCount", p.skip);
        // The name can be empty when dedupe is off; the default is then written, so the key always
        // holds a header name.
        Set("DedupeHeader", header_.empty() ? std::string("Message-ID") : header_);
    }
    // Set by KillActive and used by Save, so KillActive has to run before Save for the combo's
    // text to be written.
    std::string header_;
};

// ---------------------------------------------------------------- Name Matching

class NameMatchPage : public SweepboxPage {
public:
    using SweepboxPage::SweepboxPage;
    ui::DialogTemplate Template() override {
        ui::DialogTemplate t;
        t.resource = 2792;
        t.caption = "Name Matching";
        t.body = ui::Column({
            ui::Check(kSbRealNameCheck, "&Activate Real Name Matching Engine"),
            ui::Check(kSbTriggerCheck, "&Only Apply This Feature If The Address Portion Matches This Value"),
            ui::Edit(kSbTriggerEdit, 255, 360),
            ui::Label("A real name found in a parsed header is matched with the full names of the accounts."),
            ui::Stretch(),
        });
        return t;
    }
    std::vector<ui::TransferField> Transfer() override { return {&P().realName, &P().trigger, &P().triggerAddress}; }
    bool OnCommand(ui::Dialog& page, int id) override {
        if (id == kSbRealNameCheck || id == kSbTriggerCheck) Rules(page);
        return false;
    }
    bool KillActive(ui::Dialog& page) override {
        // The restriction needs a value to compare with, so without one it is switched off, and
        // the check box is set to match. The reverse does not hold: an address stays stored while
        // the check is off.
        if (P().trigger && P().triggerAddress.empty()) P().trigger = false;
        page.SetChecked(kSbTriggerCheck, P().trigger);
        return true;
    }

private:
    std::vector<int> Ids() const override { return {kSbRealNameCheck, kSbTriggerCheck, kSbTriggerEdit}; }
    // The address field needs both checks. The state is read from the controls and not from the
    // packet, so that a click takes effect at once.
    void Rules(ui::Dialog& page) override {
        const bool on = page.Checked(kSbRealNameCheck);
        page.Enable(kSbTriggerCheck, on);
        page.Enable(kSbTriggerEdit, on && page.Checked(kSbTriggerCheck));
    }
    void Save() override {
        Set("RealNameMatch", YesNo(P().realName));
        Set("TriggerByAddress", YesNo(P().trigger));
        Set("TriggeringAddress", P().triggerAddress);
    }
};

// ---------------------------------------------------------------- Processing

class ProcessingPage : public SweepboxPage {
public:
    using SweepboxPage::SweepboxPage;
    ui::DialogTemplate Template() override {
        ui::DialogTemplate t;
        t.resource = 2796;
        t.caption = "Processing";
        t.body = ui::Column({
            ui::Check(kSbReplaceCheck, "&Enable Domain Name Replacement Engine"),
            ui::Edit(kSbReplaceEdit, 255, 360),
            ui::Check(kSbIgnoreUnknownCheck, "&Ignore Unknown Local Addresses Parsed From Messages"),
            ui::Label("Always strip the following text from all parsed addresses:"),
            ui::Edit(kSbStripEdit, 255, 360),
            ui::Check(kSbStripLeftCheck, "Strip Text From &Left Side Of Address"),
            ui::Check(kSbStripRightCheck, "Strip Text From &Right Side Of Address "),
            ui::Check(kSbStripMiddleCheck, "Strip Text From &Anywhere In The Address"),
            ui::Stretch(),
        });
        return t;
    }
    std::vector<ui::TransferField> Transfer() override {
        SweepboxPackets& p = P();
        return {&p.replace, &p.replacementDomain, &p.ignoreUnknown, &p.stripText, &p.stripLeft, &p.stripRight,
                &p.stripMiddle};
    }
    bool OnCommand(ui::Dialog& page, int id) override {
        // Only these two checks change the state of other controls; the left and right checks are
        // independent of each other.
        if (id == kSbReplaceCheck || id == kSbStripMiddleCheck) Rules(page);
        return false;
    }
    bool KillActive(ui::Dialog& page) override {
        SweepboxPackets& p = P();
        if (HasBlank(p.replacementDomain)) {
            Say(&page, "The replacement domain is one domain name without blanks.\r\n\r\nClick OK to continue");
            return false;
        }
        // An option without its text is switched off instead of being refused: replacement with no
        // domain, and all three strip modes with no text to strip.
        if (p.replacementDomain.empty()) p.replace = false;
        if (p.stripText.empty()) p.stripLeft = p.stripRight = p.stripMiddle = false;
        // The packet may have changed above, so it is put back into the controls before Rules
        // reads them. With the domain empty, the replacement check is cleared here and Rules then
        // disables its field.
        page.TransferToControls(Transfer());
        Rules(page);
        return true;
    }

private:
    std::vector<int> Ids() const override {
        return {kSbReplaceCheck,   kSbReplaceEdit,     kSbIgnoreUnknownCheck, kSbStripEdit,
                kSbStripLeftCheck, kSbStripRightCheck, kSbStripMiddleCheck};
    }
    void Rules(ui::Dialog& page) override {
        // Turning the replacement off erases the domain in the field as well, so turning it on
        // again starts with an empty one.
        if (!page.Checked(kSbReplaceCheck)) page.SetText(kSbReplaceEdit, "");
        page.Enable(kSbReplaceEdit, page.Checked(kSbReplaceCheck));
        const bool anywhere = page.Checked(kSbStripMiddleCheck);
        // Stripping anywhere already covers both ends, so the left and right checks are cleared
        // and locked while it is on. Turning it off unlocks them but does not bring back their
        // earlier state.
        if (anywhere) {
            page.SetChecked(kSbStripLeftCheck, false);
            page.SetChecked(kSbStripRightCheck, false);
        }
        page.Enable(kSbStripLeftCheck, !anywhere);
        page.Enable(kSbStripRightCheck, !anywhere);
    }
    void Save() override {
        SweepboxPackets& p = P();
        Set("ReplacementDomain", p.replacementDomain);
        Set("StripThisText", p.stripText);
        Set("ReplaceDomains", YesNo(p.replace));
        Set("AutoDeleteUnknown", YesNo(p.ignoreUnknown));
        Set("StripFromLeft", YesNo(p.stripLeft));
        Set("StripFromRight", YesNo(p.stripRight));
        Set("StripFromMiddle", YesNo(p.stripMiddle));
    }
};

// ---------------------------------------------------------------- Routing Rules

// Wide enough for a rule with two or three target addresses.
ui::Ctl RulesList() {
    ui::Ctl list = ui::MultiList(kSbRulesList, 130);
    list.width = 760;
    return list;
}

// A rule exists only as its text line: the list shows it, Renumber rewrites its number and Save
// stores the same string. There is no parsed form to keep in step with it.
class RoutingPage : public SweepboxPage {
public:
    using SweepboxPage::SweepboxPage;
    ui::DialogTemplate Template() override {
        ui::DialogTemplate t;
        t.resource = 2794;
        t.caption = "Routing Rules";
        t.body = ui::Column({
            ui::Label("Rules, applied in this order to every address parsed from a collected message:"),
            RulesList(),
            ui::Row({ui::Column({ui::Label("Action:"), ui::List(kSbActionsList, 50, true)}),
                     ui::Column({ui::Label("If the address:"), ui::Radio(kSbEqualRadio, "Is &Equal To"),
                                 ui::Radio(kSbNotEqualRadio, "Is &Not Equal To"), ui::Radio(kSbContainsRadio, "C&ontains"),
                                 ui::Radio(kSbNotContainRadio, "Doesn't Con&tain")})}),
            ui::Form({ui::Field("&Value:", ui::Edit(kSbValueEdit, 256, 300))}),
            ui::Row({ui::Button(kSbAddRuleButton, "Add R&ule"), ui::Button(kSbRemoveRuleButton, "&Remove"),
                     ui::Button(kSbDefaultRuleButton, "&Default"), ui::Button(kSbClearRulesButton, "&Clear All"),
                     ui::Stretch()}),
            ui::Stretch(),
        });
        return t;
    }
    std::vector<ui::TransferField> Transfer() override {
        SweepboxPackets& p = P();
        return {&p.rules, &p.actions, &p.equal, &p.notEqual, &p.contains, &p.notContain, &p.value};
    }
    void SetupWindow(ui::Dialog& page) override {
        ui::ListData actions = page.List(kSbActionsList);
        // Selects the first action at the start, so that AddRule finds one even if the user never
        // touches that list.
        actions.SelectIndex(0);
        page.SetList(kSbActionsList, actions);
        // Rules loaded from the file may carry any numbers; this aligns them with their positions
        // in the list.
        Renumber(page);
    }
    bool OnCommand(ui::Dialog& page, int id) override {
        switch (id) {
        case kSbAddRuleButton: AddRule(page); return true;
        case kSbRemoveRuleButton:
            RemoveSelectedLines(page, kSbRulesList);
            page.NotifyChanged(kSbRulesList);
            return true;
        case kSbDefaultRuleButton: Say(&page, "This feature has not yet been defined."); return true;
        case kSbClearRulesButton:
            if (ui::Tk().MessageBox(&page,
                                    T(8420, "Erase all the existing rules?                    \r\n\r\nClick OK to confirm"),
                                    ui::kQuestionCaption, ui::MbOkCancel | ui::MbQuestion) == ui::IDOK) {
                page.SetList(kSbRulesList, {});
                page.NotifyChanged(kSbRulesList);
            }
            return true;
        default: return false;
        }
    }

private:
    std::vector<int> Ids() const override {
        return {kSbRulesList,   kSbActionsList,   kSbEqualRadio,        kSbNotEqualRadio,  kSbContainsRadio,
                kSbNotContainRadio, kSbValueEdit, kSbAddRuleButton, kSbRemoveRuleButton, kSbDefaultRuleButton,
                kSbClearRulesButton};
    }
    // Gives every line its position as number, counting from 0, and returns the number of lines,
    // which is the index of the next rule. At position 1 a line starting "[4] (RT=2)" becomes "[1]
    // (RT=2)". A line without ']' keeps its whole text behind the new number.
    static int Renumber(ui::Dialog& page) {
        ui::ListData rules = page.List(kSbRulesList);
        for (std::size_t i = 0; i < rules.items.size(); ++i) {
            std::string& line = rules.items[i];
            std::size_t close = line.find(']');
            line = "[" + std::to_string(i) + "]" + (close == std::string::npos ? line : line.substr(close + 1));
        }
        page.SetList(kSbRulesList, rules);
        return static_cast<int>(rules.items.size());
    }
    // Builds one rule line from the controls and appends it. Each check returns before the rule is
    // added, so a refused or cancelled entry adds nothing to the list.
    void AddRule(ui::Dialog& page) {
        // The button is pressed while the page is open, so the packet is brought up to date first;
        // the code below reads the value, action and operator from it.
        page.TransferFromControls(Transfer());
        SweepboxPackets& p = P();
        if (p.value.empty()) {
            Say(&page, T(8421, "You must supply a text string to compare to the address.\r\n\r\nClick OK to continue"));
            return;
        }
        // The collection reads the value between the line's quotes and the operator up to its '>'.
        if (p.value.find_first_of("\">") != std::string::npos || HasBlank(p.value)) {
            Say(&page, "The text compared to the address cannot hold blanks, '\"' or '>'.\r\n\r\nClick OK to continue");
            return;
        }
        const std::string action = p.actions.SelectedText();
        // The result is the number written as RT= in the line: 1 sends to addresses, 2 does not
        // deliver. With no action selected it is -1 and the rule is refused.
        const int kind = EqualsNoCase(action, kSbSendTo) ? 1 : EqualsNoCase(action, kSbDontDeliver) ? 2 : -1;
        if (kind < 0) {
            Say(&page, T(8422, "You must select an action to be performed.\r\n\r\nClick OK to continue"));
            return;
        }
        // The operator of the fourth radio button is the fallback when none of the first three is
        // set.
        const std::string op = p.equal ? kOperators[0] : p.notEqual ? kOperators[1] : p.contains ? kOperators[2]
                                                                                                   : kOperators[3];
        // Done before any line is built, because the index is part of the line and counts towards
        // its length: "[10]" takes one character more than "[9]".
        const int index = Renumber(page);
        std::vector<std::string> targets;
        if (kind == 1) {
            std::optional<std::vector<std::string>> chosen;
            // A callback in the context takes the place of the selection dialog.
            if (C().chooseUsers) {
                chosen = C().chooseUsers();
            } else {
                UserSelection selection(&page, C().accounts);
                chosen = selection.Run();
            }
            // Cancelling and choosing nobody are treated alike: no rule and no message.
            if (!chosen || chosen->empty()) return;
            // Only what fits the line the collection reads; the rest is named.
            std::string left;
            // Each address is tried together with those kept so far, measuring the complete line.
            // Index 0, "contains" and the value "sales" take 65 characters without targets, which
            // leaves 190. Eight addresses of 20 characters with their separators need 174 and fit,
            // the ninth would need 196. After one that does not fit, a shorter one may still be
            // taken.
            for (const std::string& a : *chosen) {
                std::vector<std::string> more = targets;
                more.push_back(a);
                if (SweepboxRuleLine(index, 1, op, p.value, more).size() > kRuleLineMax) left += "\r\n" + a;
                else targets = std::move(more);
            }
            // When some addresses fit, the user is told which ones were dropped and the rule is
            // still made with the rest; only when none fits is it given up.
            if (targets.empty() || !left.empty()) {
                Say(&page, "A rule is read up to 255 characters; these addresses do not fit and were left out:" + left +
                               "\r\n\r\nClick OK to continue");
                if (targets.empty()) return;
            }
        }
        const std::string line = SweepboxRuleLine(index, kind, op, p.value, targets);
        // Matters for the rule that does not deliver, which did not go through the loop above: its
        // value field takes up to 256 characters, more than the whole line may have.
        if (line.size() > kRuleLineMax) {
            Say(&page, "The rule would be longer than the 255 characters the collection reads.\r\n\r\nClick OK to "
                       "continue");
            return;
        }
        ui::ListData rules = page.List(kSbRulesList);
        // A new rule goes to the end, which is where its index from Renumber belongs. Rules are
        // applied in list order, so it comes after the existing ones.
        rules.items.push_back(line);
        rules.selected.clear();
        page.SetList(kSbRulesList, rules);
        page.NotifyChanged(kSbRulesList);
    }
    // The key number is the position in the list, so the order shown on the page is the order
    // stored.
    void Save() override { SetList("MailRouting", "Rule", P().rules.items); }
};

// ---------------------------------------------------------------- Foreign Mail

class ForeignMailPage : public SweepboxPage {
public:
    using SweepboxPage::SweepboxPage;
    ui::DialogTemplate Template() override {
        ui::DialogTemplate t;
        t.resource = 2795;
        t.caption = "Foreign Mail";
        t.body = ui::Column({
            ui::Label("Addresses parsed from collected mail that are not local:"),
            ui::Row({ui::Column({ui::Radio(kSbDeleteRadio, "&Do Not Deliver Mail Addressed To Non-Local Addresses"),
                                 ui::Radio(kSbForwardRadio, "&Forward Summary Of Non-Local Addresses To Postmaster"),
                                 ui::Radio(kSbDeliverRadio, "D&eliver Non-Local Mail To All Remote Recipients")}),
                     ui::Column({ui::Button(kSbDeleteUnlessButton, "U&nless..."),
                                 ui::Button(kSbForwardUnlessButton, "E&xclude..."),
                                 ui::Button(kSbDeliverUnlessButton, "&Unless...")})}),
            ui::Stretch(),
        });
        return t;
    }
    std::vector<ui::TransferField> Transfer() override {
        return {&P().deleteRemote, &P().forwardRemote, &P().deliverRemote};
    }
    bool OnCommand(ui::Dialog& page, int id) override {
        const Setup* s = C().setup;
        // Without a setup there are no file names or application directory to work with, so the
        // buttons do nothing.
        if (!s) return false;
        std::string file;
        if (id == kSbDeleteUnlessButton) file = s->GetFilesDeleteUnless();
        else if (id == kSbForwardUnlessButton) file = s->GetFilesForwardUnless();
        else if (id == kSbDeliverUnlessButton) file = s->GetFilesDeliverUnless();
        else return false;
        UnlessDialog kind;
        kind.resource = 3849;
        kind.caption = "Unless...";
        kind.field = "&Address:";
        kind.hint = "Wildcards are allowed on either side of the '@', e.g. *@example.com.";
        kind.listTitle = "Addresses";
        // The exceptions are kept in files of their own. EditUnlessFile is not given the batch, so
        // these edits are not part of the sheet's commit.
        EditUnlessFile(s->AppDir() + file, 9120, 9124, kind, s, &page);
        return true;
    }

private:
    std::vector<int> Ids() const override {
        return {kSbDeleteRadio,        kSbForwardRadio,        kSbDeliverRadio,
                kSbDeleteUnlessButton, kSbForwardUnlessButton, kSbDeliverUnlessButton};
    }
    // All three flags are written each time, so choosing one radio button also clears the flags of
    // the other two in the file.
    void Save() override {
        Set("DeleteRemoteMail", YesNo(P().deleteRemote));
        Set("ForwardRemoteMail", YesNo(P().forwardRemote));
        Set("DeliverRemoteMail", YesNo(P().deliverRemote));
    }
};

// ---------------------------------------------------------------- Security

class SecurityPage : public SweepboxPage {
public:
    using SweepboxPage::SweepboxPage;
    ui::DialogTemplate Template() override {
        ui::DialogTemplate t;
        t.resource = 2793;
        t.caption = "Security";
        t.body = ui::Column({
            ui::Check(kSbSaveCheck, "&Place An Extra Copy of All Downloaded Mail Into This Directory"),
            ui::Row({ui::Edit(kSbSavePathEdit, 259, 360), ui::Button(kSbBrowseButton, "&Browse")}),
            ui::Stretch(),
        });
        return t;
    }
    std::vector<ui::TransferField> Transfer() override { return {&P().saveMessages, &P().savePath}; }
    bool OnCommand(ui::Dialog& page, int id) override {
        if (id != kSbBrowseButton) return false;
        // The work copy names a directory of the server's machine: nothing to browse.
        if (C().setup && C().setup->IsWorkCopy()) return true;
        // The context's callback takes the place of the folder dialog when it is set. Either can
        // return no value, and the path then stays as it was.
        std::optional<std::string> chosen = C().browse ? C().browse() : ui::Tk().FolderName(&page, "Select Directory", "");
        if (chosen) {
            page.SetText(kSbSavePathEdit, *chosen);
            page.NotifyChanged(kSbSavePathEdit);
        }
        return true;
    }
    bool KillActive(ui::Dialog& page) override {
        // A reference into the packet: the trimming and the added slash below change the value
        // that Save writes.
        std::string& dir = P().savePath;
        TrimSpace(dir);
        if (dir.empty()) {
            // An empty path is accepted as long as no copies are wanted. A path that was typed is
            // checked even when the option is off, because Save stores it anyway.
            if (!P().saveMessages) return true;
            Say(&page, "You must name the directory for the extra copies.\r\n\r\nClick OK to continue");
            return false;
        }
        // A relative path would depend on the directory the server was started in.
        if (dir[0] != '/') {
            Say(&page, "The security storage directory must be a full path (beginning with '/').\r\n\r\nClick OK to "
                       "continue");
            return false;
        }
        // The stored form ends with a slash: "/var/copies" becomes "/var/copies/". A path that
        // already ends with one is left alone, so leaving the page again does not add another.
        if (dir.back() != '/') dir += '/';
        page.SetText(kSbSavePathEdit, dir);
        // Has to precede the test for existence: the directory belongs to the server's machine,
        // and looking for it or creating it here would be wrong.
        if (C().setup && C().setup->IsWorkCopy()) return true;
        if (DirExists(dir)) return true;
        // Any answer but Yes still lets the user leave the page, and the path is kept although the
        // directory is missing.
        if (ui::Tk().MessageBox(&page, "The security storage directory doesn't exist.\r\n\r\nCreate it now?",
                                ui::kInfoCaption, ui::MbYesNo | ui::MbQuestion) != ui::IDYES)
            return true;
        if (MakeDirPath(dir)) return true;
        // Asked only after the creation has failed. Yes keeps the page open for another path; No
        // accepts the path as it is.
        return ui::Tk().MessageBox(&page, T(8153, "Directory couldn't be created!\r\nRespecify?"), ui::kInfoCaption,
                                   ui::MbYesNo | ui::MbInfo) != ui::IDYES;
    }

private:
    std::vector<int> Ids() const override { return {kSbSaveCheck, kSbSavePathEdit, kSbBrowseButton}; }
    void Save() override {
        Set("SaveMessages", YesNo(P().saveMessages));
        Set("SavePath", P().savePath);
    }
};

}  // namespace

// The only place where the text of a new rule is put together. AddRule also calls it to measure a
// line before accepting it, so the length check always matches the result. The operator goes
// between '<' and '>' and the value between quotes, which is why AddRule refuses those end marks
// in a value.
std::string SweepboxRuleLine(int index, int action, const std::string& op, const std::string& value,
                             const std::vector<std::string>& targets) {
    std::string line = "[" + std::to_string(index) + "] (RT=" + std::to_string(action) + ") if address <" + op +
                       "> \"" + value + "\" ";
    // The targets are not used for this action; any other action number writes the list of
    // addresses.
    if (action == 2) return line + "then don't deliver message to that address.";
    line += "then send message to {";
    for (std::size_t i = 0; i < targets.size(); ++i) line += (i ? ", " : "") + targets[i];
    return line + "}.";
}

// Fills the packets from the stored settings, cutting texts to the lengths the pages' edits
// accept. It also settles the radio group of foreign mail, so that exactly one of its flags is
// set.
void SweepboxPackets::Read(const Setup& s) {
    // Reads a value as the text that stands in the file, for fields that are shown and checked as
    // text. The extra character is for the terminating zero, so the limit passed in is the number
    // of characters kept.
    auto raw = [&](const SettingKey& k, std::size_t chars) {
        return plat::IniGetString(s.SweepboxIniPath(), k.section, k.key, k.def, chars + 1);
    };
    enable = s.GetYesNo(setting::kSweepboxUseSweepbox);
    leaveMail = s.GetYesNo(setting::kSweepboxLeaveMail);
    warnLarge = s.GetYesNo(setting::kSweepboxWarnLargeMsgs);
    deleteLarge = s.GetYesNo(setting::kSweepboxDeleteLargeMsgs);
    host = s.GetSweepboxHostName().substr(0, 127);
    user = s.GetSweepboxUserName().substr(0, 149);
    // Only whether a password exists is kept, not its text. That is enough for the Account page to
    // accept an empty field as a complete logon.
    storedPassword = !s.GetSweepboxPassword().empty();
    size = raw(setting::kSweepboxMaxMessageSize, 14);
    count = raw(setting::kSweepboxMaxUIDLCount, 4);

    parseReceived = s.GetYesNo(setting::kSweepboxParseReceivedHeaders);
    stopParsing = s.GetYesNo(setting::kSweepboxStopParsing);
    dedupe = s.GetYesNo(setting::kSweepboxDedupeOnHeader);
    parseSubject = s.GetYesNo(setting::kSweepboxParseSubjectForAddress);
    skip = raw(setting::kSweepboxSkipCount, 4);
    const std::string stored = s.GetSweepboxDedupeHeader();
    // The combo offers the default and, if different, the stored name. The comparison is exact, so
    // a stored "message-id" is added as a second entry, and with it selected the stored spelling
    // is kept.
    dedupeHeader.items = {"Message-ID"};
    if (!stored.empty() && stored != "Message-ID") dedupeHeader.items.push_back(stored);
    dedupeHeader.SelectText(stored.empty() ? "Message-ID" : stored);
    // This fills the combo's drop-down, sorted for finding a name. The headers that are really
    // parsed come from the list loaded below.
    newHeader = Items({std::begin(kDefaultHeaders), std::end(kDefaultHeaders)}, true);
    headers.items = s.LoadParseHeaders();

    realName = s.GetYesNo(setting::kSweepboxRealNameMatch);
    trigger = s.GetYesNo(setting::kSweepboxTriggerByAddress);
    triggerAddress = s.GetSweepboxTriggeringAddress().substr(0, 255);

    replacementDomain = s.GetSweepboxReplacementDomain().substr(0, 255);
    stripText = s.GetSweepboxStripThisText().substr(0, 255);
    replace = s.GetYesNo(setting::kSweepboxReplaceDomains);
    ignoreUnknown = s.GetYesNo(setting::kSweepboxAutoDeleteUnknown);
    stripLeft = s.GetYesNo(setting::kSweepboxStripFromLeft);
    stripRight = s.GetYesNo(setting::kSweepboxStripFromRight);
    stripMiddle = s.GetYesNo(setting::kSweepboxStripFromMiddle);

    rules.items = s.LoadMailRouting();
    // Sorting decides only how the actions are shown and which one starts selected; AddRule
    // recognises them by their text.
    actions = Items({kSbSendTo, kSbDontDeliver}, true);

    // The file can hold any combination of the three flags. Delete=No, forward=Yes and deliver=Yes
    // ends as forward alone, and three times No ends as delete.
    deleteRemote = s.GetYesNo(setting::kSweepboxDeleteRemoteMail);
    forwardRemote = s.GetYesNo(setting::kSweepboxForwardRemoteMail);
    deliverRemote = s.GetYesNo(setting::kSweepboxDeliverRemoteMail);
    // One radio button of the three, by precedence.
    if (deleteRemote) forwardRemote = deliverRemote = false;
    else if (forwardRemote) deliverRemote = false;
    else if (!deliverRemote) deleteRemote = true;

    saveMessages = s.GetYesNo(setting::kSweepboxSaveMessages);
    savePath = raw(setting::kSweepboxSavePath, 259);
}

// The batch's path is taken from context_ and not from the parameter, which has been moved from,
// so context_ must be declared before batch_ in the class. Without a setup the packets keep their
// defaults and PageApplied never commits.
SweepboxEditor::SweepboxEditor(SweepboxEditorContext context, ui::Widget* owner)
    : context_(std::move(context)), owner_(owner),
      batch_(context_.setup ? context_.setup->SweepboxIniPath() : std::string()) {
    if (context_.setup) packets_.Read(*context_.setup);
    // Starts from the stored switch, so the other pages have the right state before Account has
    // been left for the first time.
    engineOn = packets_.enable;
}

SweepboxEditor::~SweepboxEditor() {
    // The sheet holds plain pointers to the pages, so it has to go before they do.
    sheet_.reset();
    pages_.clear();
}

// Builds the sheet at the first call and returns the same one afterwards. The pages belong to
// pages_, while the sheet gets plain pointers in the same order; PageApplied relies on both using
// the same index.
ui::PropertySheet& SweepboxEditor::Sheet() {
    if (sheet_) return *sheet_;
    // Account comes first because leaving it sets the switch the pages after it follow.
    pages_.push_back(std::make_unique<AccountPage>(*this));
    pages_.push_back(std::make_unique<ParsingPage>(*this));
    pages_.push_back(std::make_unique<NameMatchPage>(*this));
    pages_.push_back(std::make_unique<ProcessingPage>(*this));
    pages_.push_back(std::make_unique<RoutingPage>(*this));
    pages_.push_back(std::make_unique<ForeignMailPage>(*this));
    pages_.push_back(std::make_unique<SecurityPage>(*this));
    std::vector<ui::PropertyPage*> pages;
    for (auto& p : pages_) pages.push_back(p.get());
    sheet_ = ui::Tk().CreatePropertySheet("Sweepbox Mail Collection", pages, owner_, true);
    // A commit that failed was told: the sheet stays open with what was typed.
    sheet_->onApplyBegin = [this] { commitFailed_ = false; };
    // Returning false after a failed commit is what keeps the sheet open. The flag is cleared at
    // the start of each round, so a failure does not block the next attempt.
    sheet_->onApplied = [this] { return !commitFailed_; };
    return *sheet_;
}

void SweepboxEditor::PageApplied(const ui::PropertyPage* page) {
    // The last page with a window commits what every page queued, in one rewrite.
    int last = -1;
    // If only Account (0) and Routing Rules (4) have windows, last is 4: Account only queues its
    // values, and the call from Routing Rules commits both. This needs the sheet to apply its
    // pages in index order.
    for (int i = 0; i < static_cast<int>(pages_.size()); ++i)
        if (sheet_ && sheet_->Page(i)) last = i;
    if (last < 0 || pages_[last].get() != page || !context_.setup) return;
    if (!batch_.Commit()) {
        Say(sheet_.get(), kSettingsNotSavedText);
        // Starts again with an empty batch, since the pages queue all their values anew at the
        // next attempt and nothing of the failed round should remain.
        batch_ = plat::IniBatch(context_.setup->SweepboxIniPath());
        commitFailed_ = true;
        return;
    }
    saved_ = true;
    // Called only after a successful commit, so the receiver gets the engine switch as it now
    // stands in the file.
    if (context_.saved) context_.saved(packets_.enable);
}

int SweepboxEditor::Run() {
    ui::PropertySheet& sheet = Sheet();
    sheet.Center();
    sheet.RunModal();
    // The result tells whether a commit succeeded while the sheet was open, not which button
    // closed it. Nothing here resets saved_, so a later failed attempt does not change the answer.
    return saved_ ? 1 : 0;
}

}  // namespace qn
