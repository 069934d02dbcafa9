/*
 * Builds and runs the property sheet that edits one mailing list, then hands the result to the
 * caller's store callback as file text. The editor reads the list into a set of packets that the
 * pages share; controls and packets exchange values through Transfer, and KillActive checks or
 * corrects them before a page is left. Small rule functions keep dependent controls enabled or
 * disabled, on setup and after clicks. When the sheet is applied, Save settles conflicts between
 * pages, stores the list, and only then sends the welcomes that had to wait for the list's file.
 */
#include "editors/accounts/list_editor.h"

#include <algorithm>
#include <cctype>

#include "foundation/helpers.h"
#include "platform/files.h"
#include "server/console/editors.h"

namespace qn {
namespace {

namespace ui = plat::ui;

// Has to stay a view of a whole string literal: the Security page passes its data() on as a C
// string, which relies on the terminating zero that follows the literal.
constexpr std::string_view kCompleteAddress = "Please use a complete email address.";
// Width that the first header line is padded to, counting its two leading dashes and the list
// name. A longer name is not cut.
constexpr int kHeaderLineLength = 69;

// The box has just an OK button, so the returned value carries no decision and the callers here
// ignore it.
int Say(ui::Widget* owner, const std::string& text) {
    return ui::Tk().MessageBox(owner, text, ui::kInfoCaption, ui::MbOk | ui::MbInfo);
}

// An empty string is not a number here, which is why CountOk tests for blanks first. The unsigned
// char parameter matters: isdigit is undefined for the negative values that a plain char outside
// ASCII can have.
bool AllDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// A count field: digits only ("" and a leading '-' are the page's own
// corrections); false with the field named when the engine could not read it.
bool CountOk(ui::Widget* owner, const std::string& value, const std::string& field) {
    // Accepts "", "250" and "-3"; refuses "-", "+4", "1.5" and "12 KB". Only the form is checked,
    // not the size of the number.
    if (value.empty() || AllDigits(value) || (value[0] == '-' && AllDigits(value.substr(1)))) return true;
    Say(owner, "The " + field + " must be a whole number.\r\n\r\nClick OK to continue");
    return false;
}

// Looks at the first character alone, so call it after CountOk has made sure that digits follow
// the minus sign.
bool IsNegative(const std::string& v) { return !v.empty() && v[0] == '-'; }

std::string CutFullName(std::string text) {
    std::size_t paren = text.find(" (");
    if (paren != std::string::npos && !text.empty() && text.back() == ')') text.resize(paren);
    return text;
}

// Takes the strings by value, so sorting leaves the context's account list in its own order. The
// comparison is by character value, which puts capitals before small letters.
ui::ListData Items(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    ui::ListData d;
    d.items = std::move(items);
    return d;
}

// The combo boxes of account addresses keep their typed text.
void FillAccounts(ui::Dialog& page, int id, const std::vector<std::string>& accounts, const std::string& text) {
    // The text goes in after the list, so the box shows the stored address even when it is not
    // among the accounts.
    page.SetList(id, Items(accounts));
    page.SetText(id, text);
}

// Common base of the pages. It keeps a reference to the editor, so a page must not outlive it. P()
// returns the editor's own packets, not a copy, which is how Save can weigh the settings of one
// page against those of another.
class ListPage : public ui::PropertyPage {
public:
    explicit ListPage(ListEditor& editor) : editor_(editor) {}

protected:
    ListPackets& P() { return editor_.Packets(); }
    const ListEditorContext& C() const { return editor_.Context(); }
    ListEditor& editor_;
};

// ---------------------------------------------------------------- Options

class ListSpecifics : public ListPage {
public:
    using ListPage::ListPage;
    ui::DialogTemplate Template() override {
        ui::DialogTemplate t;
        t.resource = 1698;
        t.caption = "Options";
        t.body = ui::Column({
            ui::Form({ui::Field("&Reply address:", ui::ComboEdit(kListReplyCombo, 300)),
                      ui::Field("D&omain:", ui::Combo(kListDomainCombo, 300, true)),
                      ui::Field("List &name:", ui::EditBuf(kListNameEdit, kListNameChars + 1, 300)),
                      ui::Field("Maximum message si&ze (KB, 0 = no limit):",
                                ui::EditBuf(kListMaxSizeEdit, kListSizeChars + 1, 80)),
                      ui::Field("Pr&ecedence level (10 urgent, 50 normal, 80 bulk):",
                                ui::EditBuf(kListPrecedenceEdit, kListPrecedenceChars + 1, 80))}),
            ui::Check(kListPrivateCheck, "&Private list (only members may post)"),
            ui::Check(kListExpnCheck, "&Answer EXPN and LIST requests"),
            ui::Check(kListSubjectNameCheck, "List name in &subject"),
            ui::Check(kListThreadCheck, "&Thread numbers in subject"),
            ui::Group(0, "TO: Field",
                      {ui::Row({ui::Radio(kListToUnchangedRadio, "N/&A"),
                                ui::Radio(kListToMemberRadio, "&Member's Name"),
                                ui::Radio(kListToListRadio, "&List's Name")}),
                       ui::Check(kListCaptionCheck, Caption(P().specifics.name))}),
            ui::Stretch(),
        });
        return t;
    }
    // The fields carry no control ids, so they are listed in the order in which their controls
    // appear in Template. A new control has to be added at the same place in both, or values would
    // end up in the wrong controls. The other pages follow the same order.
    std::vector<ui::TransferField> Transfer() override {
        ListSpecificsPacket& p = P().specifics;
        return {&p.reply,         &p.domain,      &p.name,      &p.maxSize,       &p.precedence,
                &p.isPrivate,     &p.allowExpn,   &p.nameInSubject, &p.threadNumbers, &p.toUnchanged,
                &p.toMember,      &p.toList,      &p.insertCaption};
    }
    void SetupWindow(ui::Dialog& page) override {
        FillAccounts(page, kListReplyCombo, C().accounts, P().specifics.reply);
        // Name and domain together form the list's address; for the Everyone list they are locked
        // so that the address stays as it is.
        if (editor_.IsEveryone()) {
            page.Enable(kListNameEdit, false);
            page.Enable(kListDomainCombo, false);
        }
    }
    void OnChange(ui::Dialog& page, int id) override {
        // The check box caption quotes the list name and so follows each edit of it. The name is
        // taken from the control because the packet still holds the one from the last transfer.
        if (id == kListNameEdit) page.SetText(kListCaptionCheck, Caption(page.Text(kListNameEdit)));
    }
    bool KillActive(ui::Dialog& page) override { return Validate(page); }
    // Checks the packet, not the controls, so the controls must have been transferred into it
    // before the call. The first failure is told and ends the check; the numbers are corrected
    // only after the name, reply address and domain have passed. KillActive passes a false result
    // on as a refusal to leave the page.
    bool Validate(ui::Dialog& page) {
        ListSpecificsPacket& p = P().specifics;
        const std::string& n = p.name;
        auto fail = [&](const std::string& text) {
            Say(&page, text);
            return false;
        };
        if (n.empty()) return fail("You must supply a name for this mailing list.\r\n\r\nClick OK to continue");
        if (n.find(' ') != std::string::npos)
            return fail("Mailing lists can't contain space characters as part of their name.\r\n\r\nClick OK to "
                        "continue");
        // The name becomes a file name and half of an address.
        if (n.find_first_of("/\\:@") != std::string::npos)
            return fail("Mailing list names can't contain the characters '/', '\\', ':' or '@'.\r\n\r\nClick OK to "
                        "continue");
        // The whole name is compared, ignoring letter case: "Procnow" is refused, "procnow-users"
        // is not.
        if (EqualsNoCase(n, "quillon") || EqualsNoCase(n, "procnow") || EqualsNoCase(n, "getaddress"))
            return fail("That name and/or mailbox is reserved for Quillon, please pick another one\r\n\r\nClick OK to "
                        "continue");
        if (!p.reply.empty() && p.reply.find('@') == std::string::npos) return fail(std::string(kCompleteAddress));
        if (p.domain.SelectedText().empty()) return fail("You must select a domain for this mailing list.");
        const std::string address = P().NewAddress();
        // A list that keeps its address, or changes only its letter case, skips these lookups,
        // because it would be reported as a conflict with itself. A new list has an empty address
        // and is looked up. Each callback is optional; an unset one just skips its test.
        if (!EqualsNoCase(address, editor_.Address())) {
            if (C().isAccount && C().isAccount(address))
                return fail("The name you have chosen for this mailing list conflicts with an account which has been "
                            "previously assigned.  List names must be unique.\r\n\r\nClick OK to continue.");
            if (C().isList && C().isList(address))
                return fail("The name you have chosen for this mailing list conflicts with another mailing list.  "
                            "List names must be unique.\r\n\r\nClick OK to continue.");
            if (C().isAlias && C().isAlias(address))
                return fail("The name you have chosen for this mailing list conflicts with an account or mailing list "
                            "alias.  List names must be unique.\r\n\r\nClick OK to continue.");
        }
        if (!CountOk(&page, p.maxSize, "maximum message size")) return false;
        if (!CountOk(&page, p.precedence, "precedence level")) return false;
        // Blank and negative entries become defaults: a size of "" or "-5" turns into "0",
        // labelled as no limit on the page, and a precedence of "" or "-1" into "80", labelled as
        // bulk. A precedence of "0" is kept.
        if (p.maxSize.empty()) p.maxSize = "0";
        if (p.precedence.empty() || IsNegative(p.precedence)) p.precedence = "80";
        if (IsNegative(p.maxSize)) p.maxSize = "0";
        // Writes the corrected numbers back to the controls; otherwise the next transfer would
        // bring the uncorrected text into the packet again.
        page.SetText(kListMaxSizeEdit, p.maxSize);
        page.SetText(kListPrecedenceEdit, p.precedence);
        return true;
    }

private:
    // The name arrives by value, so shortening it to 254 characters does not touch the packet.
    // "news" gives: Include "news List Member" In TO: Field.
    static std::string Caption(std::string name) {
        if (name.size() > 254) name.resize(254);
        return "Include \"" + name + " List Member\" In TO: Field";
    }
};

// ---------------------------------------------------------------- Members

bool g_memberSortUp = false;   // the member list's sort direction, for the whole run

// The list view is the working copy of the membership while the sheet is open. SetupWindow fills
// it from the packet, the buttons change its rows, and Apply rebuilds the packet from it. Between
// those two steps the packet's members can be out of date, so code on this page should ask the
// view.
class ListMembership : public ListPage {
public:
    using ListPage::ListPage;
    ui::DialogTemplate Template() override {
        ui::DialogTemplate t;
        t.resource = 1696;
        t.caption = "Members";
        t.body = ui::Column({
            ui::Row({ui::Label("New &member:"), ui::ComboEdit(kListMemberCombo, 300),
                     ui::DefButton(kListAddButton, "A&dd")}),
            ui::Row({ui::Radio(kListNormalRadio, "&Normal"), ui::Radio(kListDigestRadio, "Dig&est"),
                     ui::Radio(kListReadOnlyRadio, "Read &Only"), ui::Radio(kListPostOnlyRadio, "Po&st Only")}),
            ui::Row({ui::ListViewCtl(kListMemberView, 360, 220),
                     ui::Column({ui::Button(kListRemoveButton, "&Remove"), ui::Button(kListDefaultButton, "De&fault"),
                                 ui::Button(kListToDigestButton, "D&igest"),
                                 ui::Button(kListToReadOnlyButton, "R&ead Only"),
                                 ui::Button(kListToPostOnlyButton, "&Post Only/Nomail"), ui::Stretch()})}),
            ui::Row({ui::Check(kListPruneCheck, "Remove dead addresses &automatically"), ui::Stretch(),
                     ui::Label("0 members", kListCountLabel)}),
        });
        return t;
    }
    std::vector<ui::TransferField> Transfer() override {
        // The rows of the list view are not part of this transfer; Apply collects them.
        ListMembershipPacket& p = P().membership;
        return {&p.newMember, &p.normal, &p.digest, &p.readOnly, &p.postOnly, &p.autoPrune};
    }
    void SetupWindow(ui::Dialog& page) override {
        // Kept for code that gets no page argument: the column and key callbacks, and Remove,
        // Toggle, Sort and Count. It has to be set before Sort and Count run further down.
        page_ = &page;
        FillAccounts(page, kListMemberCombo, C().accounts, "");
        ui::ListView& v = *page.ListViewOf(kListMemberView);
        v.SetColumns({{"Email Address", 270}, {"Type", 67}});
        v.SetStateImages({1003});
        for (const std::string& m : P().membership.members) {
            // A leading '!', '^' or '$' in a stored entry is the member's mode and not part of the
            // address. It is stripped here, shown as a word in the second column, and turned back
            // into a character by Apply. TypeOf and ModeCharOf must therefore mirror each other,
            // or saving would change modes.
            char mode = !m.empty() && (m[0] == '!' || m[0] == '^' || m[0] == '$') ? m[0] : 0;
            v.InsertRow({mode ? m.substr(1) : m, TypeOf(mode)}, 0, 0);
        }
        Sort(0);
        // Sort flips the direction before sorting, so this second flip restores the value found on
        // entry. Starting from false, the page is sorted ascending and false is left behind;
        // opening the page again does not reverse the order.
        g_memberSortUp = !g_memberSortUp;
        Count();
        v.onColumnClick = [this](int column) { Sort(column); };
        v.onKey = [this](int key) {
            if (key != ui::KeyDelete) return false;
            Remove();
            return true;
        };
        // Members of the Everyone list cannot be added, removed or switched to another mode here;
        // sorting by column still works.
        if (editor_.IsEveryone())
            for (int id : {kListMemberCombo, kListNormalRadio, kListDigestRadio, kListReadOnlyRadio, kListPostOnlyRadio,
                           kListPruneCheck, kListAddButton, kListRemoveButton, kListDefaultButton,
                           kListToDigestButton, kListToReadOnlyButton, kListToPostOnlyButton})
                page.Enable(id, false);
    }
    void OnChange(ui::Dialog& page, int id) override {
        if (id != kListMemberCombo) return;
        // A wildcard entry such as "*@example.com" can be post only and nothing else. The other
        // radio buttons are cleared as well as disabled, since disabling alone would leave one of
        // them checked. When the pattern is deleted they are enabled again, but Post Only stays
        // chosen until the user picks another. Add applies the same rule to the packet.
        const bool wildcard = page.Text(kListMemberCombo).find("*@") != std::string::npos;
        for (int r : {kListNormalRadio, kListDigestRadio, kListReadOnlyRadio}) page.Enable(r, !wildcard);
        if (wildcard) {
            for (int r : {kListNormalRadio, kListDigestRadio, kListReadOnlyRadio}) page.SetChecked(r, false);
            page.SetChecked(kListPostOnlyRadio, true);
        }
    }
    bool OnCommand(ui::Dialog& page, int id) override {
        switch (id) {
        case kListAddButton: Add(page); return true;
        case kListRemoveButton: Remove(); return true;
        case kListToDigestButton: Toggle("Digest"); return true;
        case kListToReadOnlyButton: Toggle("Read only"); return true;
        case kListToPostOnlyButton: Toggle("Post only"); return true;
        case kListDefaultButton: Default(page); return true;
        default: return false;
        }
    }
    void Apply(ui::Dialog& page) override {
        ui::ListView& v = *page.ListViewOf(kListMemberView);
        std::vector<std::string>& members = P().membership.members;
        // Starting from an empty vector is what makes removed rows disappear from the packet. Rows
        // are read from top to bottom, so members are stored in the order shown, and a row without
        // a mode character is stored as the bare address.
        members.clear();
        for (int r = 0; r < v.RowCount(); ++r) {
            char mode = ModeCharOf(v.Cell(r, 1));
            members.push_back(mode ? std::string(1, mode) + v.Cell(r, 0) : v.Cell(r, 0));
        }
    }

private:
    // Reduces the typed entry to a bare address, checks it, and inserts it as the first row with
    // the mode chosen by the radio buttons. The rows change only after the checks have passed, so
    // a refused entry leaves the membership as it was.
    void Add(ui::Dialog& page) {
        ListMembershipPacket& p = P().membership;
        // The packet can lag behind the controls while the page is open, so the address and the
        // mode are fetched first.
        page.TransferFromControls(Transfer());
        std::string candidate = CutFullName(p.newMember);
        // Blank entries, and those that begin with "Quillon" in any letter case, are dropped
        // without a message.
        if (candidate.empty() || HasPrefixNoCase(candidate, "Quillon")) return;
        if (EqualsNoCase(candidate, editor_.Address())) {
            Say(&page, "You can't add that address.");
            return;
        }
        // Cuts at the first space. With no space in the text, find returns npos and substr keeps
        // the whole string.
        candidate = candidate.substr(0, candidate.find(' '));
        if (candidate.find('@') == std::string::npos) {
            Say(&page, std::string(kCompleteAddress));
            return;
        }
        // Shortened before the duplicate test, so that the comparison uses the text that would be
        // stored.
        if (candidate.size() > kListAddressMax) candidate.resize(kListAddressMax);
        if (candidate.find("*@") != std::string::npos) {
            // The type of the new row is read from the packet below, so the rule has to be applied
            // there; the transfer then makes the radio buttons show the same choice.
            p.normal = p.digest = p.readOnly = false;
            p.postOnly = true;
            page.TransferToControls(Transfer());
        }
        ui::ListView& v = *page.ListViewOf(kListMemberView);
        // A duplicate, ignoring letter case, ends the call without a message. The existing row
        // keeps its type even when another mode is chosen now; the mode buttons are the way to
        // change it.
        for (int r = 0; r < v.RowCount(); ++r)
            if (EqualsNoCase(v.Cell(r, 0), candidate)) return;
        // With no radio button set the type falls back to Normal. The words must stay the same as
        // those OnCommand gives to Toggle, which compares them exactly, and those ModeCharOf
        // reads.
        std::string type = p.digest ? "Digest" : p.readOnly ? "Read only" : p.postOnly ? "Post only" : "Normal";
        v.InsertRow({candidate, type}, 0, 0);
        editor_.Welcome(candidate);
        page.SetText(kListMemberCombo, "");
        page.Focus(kListMemberCombo);
        Count();
        if (Sheet()) Sheet()->SetChanged();
    }
    void Remove() {
        // The Delete key also leads here and is not locked for the Everyone list as the Remove
        // button is, so the test is needed in this place.
        if (editor_.IsEveryone() || !page_) return;
        ui::ListView& v = *page_->ListViewOf(kListMemberView);
        std::vector<int> rows = v.Selected();
        // Goes from the last selected row to the first, which with rows in ascending order keeps
        // the remaining indexes valid. With rows 2 and 5 selected, deleting row 2 first would turn
        // row 5 into row 4.
        for (auto it = rows.rbegin(); it != rows.rend(); ++it) v.DeleteRow(*it);
        Count();
        if (!rows.empty() && Sheet()) Sheet()->SetChanged();
    }
    void Toggle(const std::string& type) {
        ui::ListView& v = *page_->ListViewOf(kListMemberView);
        // Each row switches on its own: one that already has the type goes back to Normal, any
        // other takes the type. With a Digest row and a Normal row selected, the digest button
        // swaps the two.
        for (int r : v.Selected()) v.SetCell(r, 1, v.Cell(r, 1) == type ? "Normal" : type);
        if (!v.Selected().empty() && Sheet()) Sheet()->SetChanged();
    }
    // Takes the mode from the radio buttons, not from the selected rows, and changes no existing
    // row. The choice goes into the packet as lower-case words, and the buttons are tested in the
    // same order as in Add.
    void Default(ui::Dialog& page) {
        ListMembershipPacket& p = P().membership;
        page.TransferFromControls(Transfer());
        p.defaultMode = p.digest ? "digest" : p.readOnly ? "read only" : p.postOnly ? "post only" : "normal";
        page.TransferToControls(Transfer());
        Say(&page, "New member default mode has been set to '" + p.defaultMode + "'\r\n\r\nClick OK to continue");
        if (Sheet()) Sheet()->SetChanged();
    }
    // One flag serves both columns, so each call reverses the direction, even when another column
    // is clicked than the time before.
    void Sort(int column) {
        g_memberSortUp = !g_memberSortUp;
        ui::ListView& v = *page_->ListViewOf(kListMemberView);
        const bool up = g_memberSortUp;
        v.Sort([&v, column, up](int a, int b) {
            // Lowered copies make the order ignore letter case in both columns.
            std::string x = LowerAscii(v.Cell(a, column)), y = LowerAscii(v.Cell(b, column));
            int c = x < y ? -1 : x > y ? 1 : 0;
            // Equal cells give 0 in both directions, so the comparison stays consistent when it is
            // negated.
            return up ? c : -c;
        });
    }
    // Has to be called after each change in the number of rows; Toggle and Sort keep that number
    // and do without it. One row gives "1 member", none gives "0 members".
    void Count() {
        int n = page_->ListViewOf(kListMemberView)->RowCount();
        page_->SetText(kListCountLabel, std::to_string(n) + (n == 1 ? " member" : " members"));
    }
    ui::Dialog* page_ = nullptr;
};

// ---------------------------------------------------------------- Routing

class ListRouting : public ListPage {
public:
    using ListPage::ListPage;
    ui::DialogTemplate Template() override {
        ui::DialogTemplate t;
        t.resource = 1697;
        t.caption = "Routing";
        t.body = ui::Column({
            ui::Group(0, "Delivery",
                      {ui::Radio(kListCrackRadio, "&Crack list mail (one copy for each member)"),
                       ui::Radio(kListRouteRadio, "&Route a single copy to a smart host")}),
            ui::Check(kListUniqueIdCheck, "&Unique message ID for each copy"),
            ui::Check(kListIgnoreErrorsCheck, "&Ignore recipient errors"),
            ui::Form({ui::Field("Smart &host:", ui::EditBuf(kListHostEdit, kListHostChars + 1, 260)),
                      ui::Field("Recipients &per message (0 = no limit):",
                                ui::EditBuf(kListLimitEdit, kListLimitChars + 1, 80))}),
            ui::Stretch(),
        });
        return t;
    }
    std::vector<ui::TransferField> Transfer() override {
        ListRoutingPacket& p = P().routing;
        return {&p.crack, &p.route, &p.uniqueId, &p.ignoreErrors, &p.host, &p.limit};
    }
    void SetupWindow(ui::Dialog& page) override {
        // No radio button has been clicked yet, so the rule is applied once for the delivery mode
        // that the controls start with.
        Rule(page, page.Checked(kListCrackRadio));
        if (EqualsNoCase(editor_.Address(), "Everyone")) {
            for (int id : {kListHostEdit, kListLimitEdit, kListRouteRadio}) page.Enable(id, false);
            page.SetChecked(kListIgnoreErrorsCheck, false);
            page.Enable(kListIgnoreErrorsCheck, false);
        }
    }
    bool OnCommand(ui::Dialog& page, int id) override {
        // Whichever of the two was clicked, the state of the crack button decides, because they
        // are alternatives.
        if (id == kListCrackRadio || id == kListRouteRadio) Rule(page, page.Checked(kListCrackRadio));
        return false;
    }
    bool KillActive(ui::Dialog& page) override {
        ListRoutingPacket& p = P().routing;
        // A smart host is required only for routed delivery. The limit below is checked and tidied
        // in both modes.
        if (p.route && p.host.empty()) {
            Say(&page, "You must supply a host name if you wish to route list mail.\r\n\r\nClick OK to continue");
            return false;
        }
        if (!CountOk(&page, p.limit, "number of recipients per message")) return false;
        // An empty or negative limit, or one that reads as zero such as "000", is stored as a
        // plain "0".
        if (p.limit.empty() || IsNegative(p.limit) || DecimalToInt(p.limit) == 0) p.limit = "0";
        page.SetText(kListLimitEdit, p.limit);
        return true;
    }

private:
    // Ties each option to the delivery mode it belongs to: unique message IDs to separate copies;
    // smart host, recipient limit and ignored errors to routing. Check boxes that do not apply are
    // cleared as well as disabled. Host and limit are only disabled, so their text survives
    // switching back and forth.
    static void Rule(ui::Dialog& page, bool crack) {
        page.Enable(kListUniqueIdCheck, crack);
        if (!crack) page.SetChecked(kListUniqueIdCheck, false);
        page.Enable(kListHostEdit, !crack);
        page.Enable(kListLimitEdit, !crack);
        if (crack) page.SetChecked(kListIgnoreErrorsCheck, false);
        page.Enable(kListIgnoreErrorsCheck, !crack);
    }
};

// ---------------------------------------------------------------- (Un/Sub)scribe

class ListSubscribe : public ListPage {
public:
    using ListPage::ListPage;
    ui::DialogTemplate Template() override {
        ui::DialogTemplate t;
        t.resource = 1693;
        t.caption = "(Un/Sub)scribe";
        t.body = ui::Column({
            ui::Group(0, "Subscribing",
                      {ui::Check(kListSubscribeCheck, "&Allow subscribing by mail"),
                       ui::Check(kListAuthSubscribeCheck, "Au&thenticate subscription requests"),
                       ui::Check(kListAuthAutoSubscribeCheck, "Authenticate &subscribers made by auto-responders")}),
            ui::Group(0, "Unsubscribing",
                      {ui::Check(kListUnsubscribeCheck, "Allow &unsubscribing by mail"),
                       ui::Check(kListAuthUnsubscribeCheck, "Authenticate u&nsubscription requests"),
                       ui::Check(kListAuthAutoUnsubscribeCheck,
                                 "Authenticate unsubscribers made by auto-res&ponders")}),
            ui::Form({ui::Field("&Confirmation time to live (minutes, all lists):",
                                ui::EditBuf(kListTtlEdit, kListTtlChars + 1, 80))}),
            ui::Stretch(),
        });
        return t;
    }
    std::vector<ui::TransferField> Transfer() override {
        ListSubscribePacket& p = P().subscribe;
        return {&p.subscribe,       &p.authSubscribe,   &p.authAutoSubscribe, &p.unsubscribe,
                &p.authUnsubscribe, &p.authAutoUnsubscribe, &p.timeToLive};
    }
    void SetupWindow(ui::Dialog& page) override {
        // For the Everyone list the packet is cleared along with the controls, so that settings
        // read from its file cannot be saved again even if this page's controls are not
        // transferred back.
        if (editor_.IsEveryone()) {
            for (int id : {kListSubscribeCheck, kListAuthSubscribeCheck, kListAuthAutoSubscribeCheck,
                           kListUnsubscribeCheck, kListAuthUnsubscribeCheck, kListAuthAutoUnsubscribeCheck}) {
                page.SetChecked(id, false);
                page.Enable(id, false);
            }
            page.Enable(kListTtlEdit, false);
            ListSubscribePacket& p = P().subscribe;
            p.subscribe = p.authSubscribe = p.authAutoSubscribe = false;
            p.unsubscribe = p.authUnsubscribe = p.authAutoUnsubscribe = false;
        }
        SubscribeRule(page);
        UnsubscribeRule(page);
    }
    bool OnCommand(ui::Dialog& page, int id) override {
        if (id == kListSubscribeCheck) SubscribeRule(page);
        if (id == kListUnsubscribeCheck) UnsubscribeRule(page);
        return false;
    }
    bool KillActive(ui::Dialog& page) override {
        ListSubscribePacket& p = P().subscribe;
        if (!CountOk(&page, p.timeToLive, "confirmation time to live")) return false;
        // A negative entry such as "-1" is replaced with "7200", and the control is rewritten
        // below so that it agrees with the packet.
        if (IsNegative(p.timeToLive)) p.timeToLive = "7200";
        page.SetText(kListTtlEdit, p.timeToLive);
        return true;
    }

private:
    // The two authentication options mean something only while subscribing by mail is allowed.
    // They are cleared when it is turned off, so turning it on again starts with both unchecked.
    void SubscribeRule(ui::Dialog& page) {
        bool on = page.Checked(kListSubscribeCheck) && !editor_.IsEveryone();
        for (int id : {kListAuthSubscribeCheck, kListAuthAutoSubscribeCheck}) {
            if (!on) page.SetChecked(id, false);
            page.Enable(id, on);
        }
    }
    void UnsubscribeRule(ui::Dialog& page) {
        bool on = page.Checked(kListUnsubscribeCheck) && !editor_.IsEveryone();
        if (!on) page.SetChecked(kListAuthUnsubscribeCheck, false);
        page.Enable(kListAuthUnsubscribeCheck, on);
    }
};

// ---------------------------------------------------------------- Support files

struct SupportFile {
    // Control ids of one row: the path box, the "..." button and the Edit/Create button.
    int edit, browse, button;
    const char* label;
    // Shown on the button while the path box holds text; createCaption is shown while it is empty.
    const char* editCaption;
    const char* createCaption;
    std::vector<ui::FileFilter> filters;
};

// One entry for each file. Template lays out the rows from this table, and the handlers use it to
// find the row that a control belongs to. The order matters in two places: EditFile chooses the
// starting text by index, and Transfer lists the packet's paths in the same sequence.
const std::vector<SupportFile>& SupportFiles() {
    static const std::vector<SupportFile> files = {
        {kListWelcomeEdit, kListWelcomeBrowse, kListWelcomeEditButton, "&Welcome file:", "&Edit", "&Create",
         {{"Welcome Files *.WEL", "*.WEL"}, {"Text Files *.TXT", "*.TXT"}}},
        {kListKillEdit, kListKillBrowse, kListKillEditButton, "&Suppression file:", "E&dit", "Cre&ate",
         {{"Suppression Files *.SUP", "*.SUP"}, {"Text Files *.TXT", "*.TXT"}}},
        {kListHeaderEdit, kListHeaderBrowse, kListHeaderEditButton, "&Header file:", "Ed&it", "Crea&te",
         {{"Header/Footer Files *.FTR", "*.FTR"}, {"Text Files *.TXT", "*.TXT"}, {"All Files *.*", "*.*"}}},
        {kListFooterEdit, kListFooterBrowse, kListFooterEditButton, "&Footer file:", "Ed&it", "Crea&te",
         {{"Header/Footer Files *.FTR", "*.FTR"}, {"Text Files *.TXT", "*.TXT"}, {"All Files *.*", "*.*"}}},
    };
    return files;
}

class ListSupportFiles : public ListPage {
public:
    using ListPage::ListPage;
    ui::DialogTemplate Template() override {
        ui::DialogTemplate t;
        t.resource = 1699;
        t.caption = "Support Files";
        std::vector<ui::Ctl> rows;
        for (const SupportFile& f : SupportFiles())
            rows.push_back(ui::Field(f.label, ui::Row({ui::EditBuf(f.edit, kListPathChars + 1, 280),
                                                       ui::Button(f.browse, "..."),
                                                       ui::Button(f.button, f.createCaption)})));
        t.body = ui::Column({ui::Form(std::move(rows)),
                             ui::Label("The welcome file goes to every new member; the suppression file lists "
                                       "addresses that may not post or join;\nthe header and footer files are "
                                       "added to every message of the list."),
                             ui::Stretch()});
        return t;
    }
    std::vector<ui::TransferField> Transfer() override {
        ListSupportFilesPacket& p = P().support;
        return {&p.welcome, &p.kill, &p.header, &p.footer};
    }
    void SetupWindow(ui::Dialog& page) override {
        for (const SupportFile& f : SupportFiles()) Caption(page, f);
    }
    void OnChange(ui::Dialog& page, int id) override {
        // Only path boxes lead to a new caption; changes in other controls match no row.
        for (const SupportFile& f : SupportFiles())
            if (f.edit == id) Caption(page, f);
    }
    bool OnCommand(ui::Dialog& page, int id) override {
        for (std::size_t i = 0; i < SupportFiles().size(); ++i) {
            const SupportFile& f = SupportFiles()[i];
            if (id == f.browse) {
                Browse(page, f);
                return true;
            }
            if (id == f.button) {
                EditFile(page, f, i);
                return true;
            }
        }
        return false;
    }
    bool KillActive(ui::Dialog& page) override {
        ListSupportFilesPacket& p = P().support;
        // An empty path means that no file is used, so just a path that has been entered must
        // exist.
        auto bad = [](const std::string& path) { return !path.empty() && !plat::FileExistsAt(path); };
        const char* text = nullptr;
        // With workCopy set, the welcome and suppression files are not looked up; the header and
        // footer files are looked up either way. The tests form a chain, so one message is shown,
        // for the first path that fails.
        if (!C().workCopy && bad(p.welcome))
            text = "The welcome file you have specified doesn't exist or can't be accessed!\r\n\r\nClick OK to continue";
        else if (!C().workCopy && bad(p.kill))
            text = "The suppression file you have specified doesn't exist or can't be accessed!\r\n\r\nClick OK to "
                   "continue";
        else if (bad(p.header) || bad(p.footer))
            text = "The file you've selected to use for your header/footer information cannot be accessed.\r\n\r\n"
                   "Click OK to continue";
        if (!text) return true;
        Say(&page, text);
        return false;
    }

private:
    // Goes by whether the path box is empty, not by whether the file exists, which matches the
    // choice EditFile makes when the button is pressed.
    static void Caption(ui::Dialog& page, const SupportFile& f) {
        page.SetText(f.button, page.Text(f.edit).empty() ? f.createCaption : f.editCaption);
    }
    void Browse(ui::Dialog& page, const SupportFile& f) {
        std::optional<std::string> chosen = ui::Tk().OpenFileName(&page, "Open", f.filters, C().appDir);
        // Nothing was chosen, so the path stays as it is. EditFile notices this by finding the box
        // still empty.
        if (!chosen) return;
        page.SetText(f.edit, *chosen);
        // The change is announced only after the text is in place, because OnChange picks the
        // button's caption by reading the box.
        page.NotifyChanged(f.edit);
    }
    // A path already entered goes straight to the editor. With an empty box the user first picks a
    // name, and if no such file exists one is written with some starting text, so that there is
    // something to open.
    void EditFile(ui::Dialog& page, const SupportFile& f, std::size_t which) {
        if (page.Text(f.edit).empty()) {
            Browse(page, f);
            std::string path = page.Text(f.edit);
            if (path.empty()) return;
            // An existing file picked here is edited as it is; the starting text must not replace
            // its contents.
            if (!plat::FileExistsAt(path)) {
                // The index refers to the order in SupportFiles(): 0 is the welcome file, 1 the
                // suppression file, and the header and footer files share the last text. A new row
                // in the table needs a look at this choice.
                std::string text = which == 0 ? "#Welcome File\r\n" : which == 1 ? KillFileTemplate()
                                                                                  : editor_.HeaderTemplate();
                plat::AtomicReplace(path, text);
            }
        }
        // Reads the box again because Browse may just have filled it.
        if (C().editFile) C().editFile(page.Text(f.edit));
    }
};

// ---------------------------------------------------------------- Notifications

class ListNotifications : public ListPage {
public:
    using ListPage::ListPage;
    ui::DialogTemplate Template() override {
        ui::DialogTemplate t;
        t.resource = 1695;
        t.caption = "Notifications";
        t.body = ui::Column({
            ui::Group(0, "Send a note",
                      {ui::Check(kListSubscribeNoteCheck, "When a member &subscribes"),
                       ui::Check(kListUnsubscribeNoteCheck, "When a member &unsubscribes"),
                       ui::Check(kListTooBigNoteCheck, "When a message is over the si&ze limit")}),
            ui::Check(kListInformCheck, "&Inform non-members that their mail was refused (private lists)"),
            ui::Check(kListStatusCheck, "&Tell requesters the status of their requests"),
            ui::Form({ui::Field("Send &notes to:", ui::ComboEdit(kListNotesToCombo, 300)),
                      ui::Field("Send &returned mail to:", ui::ComboEdit(kListReturnsToCombo, 300))}),
            ui::Stretch(),
        });
        return t;
    }
    std::vector<ui::TransferField> Transfer() override {
        ListNotificationsPacket& p = P().notifications;
        return {&p.subscribeNote, &p.unsubscribeNote, &p.tooBigNote, &p.informNonMember,
                &p.statusMessages, &p.notesTo,        &p.returnsTo};
    }
    void SetupWindow(ui::Dialog& page) override {
        FillAccounts(page, kListNotesToCombo, C().accounts, P().notifications.notesTo);
        FillAccounts(page, kListReturnsToCombo, C().accounts, P().notifications.returnsTo);
    }
    bool KillActive(ui::Dialog& page) override {
        ListNotificationsPacket& p = P().notifications;
        for (const std::string* a : {&p.notesTo, &p.returnsTo})
            if (!a->empty() && a->find('@') == std::string::npos) {
                Say(&page, std::string(kCompleteAddress));
                return false;
            }
        return true;
    }
};

// ---------------------------------------------------------------- Security

class ListModeration : public ListPage {
public:
    using ListPage::ListPage;
    ui::DialogTemplate Template() override {
        ui::DialogTemplate t;
        t.resource = 1694;
        t.caption = "Security";
        t.body = ui::Column({
            ui::Group(0, "Moderation",
                      {ui::Form({ui::Field("&Moderator:", ui::ComboEdit(kListModeratorCombo, 300))}),
                       ui::Check(kListModeratedCheck, "This list is m&oderated")}),
            ui::Check(kListPasswordPostCheck, "&Anyone who knows the list password may post"),
            ui::Form({ui::Field("Member &limit (0 = no limit):",
                                ui::EditBuf(kListMaxMembersEdit, kListMemberLimitChars + 1, 80)),
                      ui::Field("List &password (empty keeps it):", ui::Password(kListPasswordEdit, kListPasswordChars))}),
            ui::Check(kListClearPasswordCheck, "&Remove the stored list password"),
            ui::Stretch(),
        });
        return t;
    }
    std::vector<ui::TransferField> Transfer() override {
        ListModerationPacket& p = P().moderation;
        return {&p.moderator, &p.moderated, &p.passwordPost, &p.maxMembers, &p.password, &p.clearPassword};
    }
    void SetupWindow(ui::Dialog& page) override {
        FillAccounts(page, kListModeratorCombo, C().accounts, P().moderation.moderator);
        // There is something to remove only when a password is already stored; one that was just
        // typed can simply be deleted from its box.
        page.Enable(kListClearPasswordCheck, !P().moderation.storedPassword.empty());
        ModerationRule(page);
        PasswordRule(page);
    }
    bool OnCommand(ui::Dialog& page, int id) override {
        if (id == kListModeratedCheck) ModerationRule(page);
        if (id == kListClearPasswordCheck) PasswordRule(page);
        return false;
    }
    void OnChange(ui::Dialog& page, int id) override {
        if (id == kListPasswordEdit) PasswordRule(page);
    }
    bool KillActive(ui::Dialog& page) override {
        ListModerationPacket& p = P().moderation;
        if (p.moderated) {
            const char* text = nullptr;
            if (p.moderator.empty())
                text = "In order to moderated this list you must enter the email address of the moderator.\r\n\r\n"
                       "Click OK to continue";
            else if (p.moderator.find('@') == std::string::npos)
                text = kCompleteAddress.data();
            else if (EqualsNoCase(CutFullName(p.moderator), editor_.Address()))
                text = "The moderator can't be the list itself.";
            if (text) {
                Say(&page, text);
                return false;
            }
        }
        if (!CountOk(&page, p.maxMembers, "member limit")) return false;
        // Posting by password needs a password. When none is in effect the option is turned off in
        // the packet, and the check box is updated below to match.
        if (p.EffectivePassword().empty()) p.passwordPost = false;
        if (p.maxMembers.empty()) p.maxMembers = "0";
        page.SetChecked(kListPasswordPostCheck, p.passwordPost);
        page.SetText(kListMaxMembersEdit, p.maxMembers);
        return true;
    }

private:
    // The box is disabled but keeps its text, so the address is still there when moderation is
    // turned on again.
    static void ModerationRule(ui::Dialog& page) {
        page.Enable(kListModeratorCombo, page.Checked(kListModeratedCheck));
    }
    void PasswordRule(ui::Dialog& page) {
        // A password counts as present when one is typed now, or when one is stored and not marked
        // for removal. Ticking the remove box with nothing typed therefore turns off posting by
        // password. Typing a new one enables the option again but leaves it unchecked.
        const bool has = !page.Text(kListPasswordEdit).empty() ||
                         (!P().moderation.storedPassword.empty() && !page.Checked(kListClearPasswordCheck));
        if (!has) page.SetChecked(kListPasswordPostCheck, false);
        page.Enable(kListPasswordPostCheck, has);
    }
};

// ---------------------------------------------------------------- Digest

const int kHourChecks[] = {kListNineCheck, kListTwelveCheck, kListThreeCheck, kListSixCheck};

class ListDigest : public ListPage {
public:
    using ListPage::ListPage;
    ui::DialogTemplate Template() override {
        ui::DialogTemplate t;
        t.resource = 1692;
        t.caption = "Digest";
        t.body = ui::Column({
            ui::Form({ui::Field("Archive &catalog:", ui::Combo(kListCatalogCombo, 220, true)),
                      ui::Field("Digest storage &format:",
                                ui::Row({ui::Combo(kListFormatCombo, 220, true),
                                         ui::Button(kListEditMbfButton, "Edit &MBF")}))}),
            ui::Check(kListDigestCheck, "&Enable digests"),
            ui::Check(kListForceCheck, "F&orce every member to digest mode"),
            ui::Check(kListHtmlCheck, "&HTML shortcut links in digests"),
            ui::Check(kListArchiveCheck, "Archive digests into a catalo&g"),
            ui::Group(0, "Send digests at",
                      {ui::Row({ui::Check(kListNineCheck, "&9"), ui::Check(kListTwelveCheck, "&12"),
                                ui::Check(kListThreeCheck, "&3"), ui::Check(kListSixCheck, "&6"),
                                ui::Check(kListAmCheck, "&AM"), ui::Check(kListPmCheck, "&PM")})}),
            ui::Form({ui::Field("Send early after this many &messages (0 = not used):",
                                ui::EditBuf(kListMessageCountEdit, kListCountChars + 1, 80)),
                      ui::Field("Send early after this many &lines (0 = not used):",
                                ui::EditBuf(kListLineCountEdit, kListCountChars + 1, 80))}),
            ui::Stretch(),
        });
        return t;
    }
    std::vector<ui::TransferField> Transfer() override {
        ListDigestPacket& p = P().digest;
        return {&p.catalog, &p.format, &p.enabled, &p.force, &p.html, &p.archive, &p.nine, &p.twelve,
                &p.three,   &p.six,    &p.am,      &p.pm,    &p.maxMessages, &p.maxLines};
    }
    void SetupWindow(ui::Dialog& page) override { Rules(page); }
    bool OnCommand(ui::Dialog& page, int id) override {
        // The archive box counts here too, because the catalog can be chosen only while archiving
        // is on.
        if (id == kListDigestCheck || id == kListArchiveCheck) Rules(page);
        if (id != kListEditMbfButton) return false;
        // Fetches the format selected at this moment; the packet may still hold an earlier choice.
        page.TransferFromControls(Transfer());
        std::string format = P().digest.format.SelectedText();
        // The file is named after the format and found whatever its letter case. The editor opens
        // only if a format is selected, its file is found and the callback is set; otherwise the
        // click does nothing.
        std::optional<std::string> path = plat::FindNoCase(C().appDir, format + ".mbf");
        if (!format.empty() && path && C().editFile) C().editFile(*path);
        return true;
    }
    bool KillActive(ui::Dialog& page) override {
        ListDigestPacket& p = P().digest;
        // Comes before the test for enabled digests, so a malformed count is refused even while
        // digests are off.
        if (!CountOk(&page, p.maxMessages, "message count") || !CountOk(&page, p.maxLines, "line count")) return false;
        if (IsNegative(p.maxMessages)) p.maxMessages = "0";
        if (IsNegative(p.maxLines)) p.maxLines = "0";
        page.SetText(kListMessageCountEdit, p.maxMessages);
        page.SetText(kListLineCountEdit, p.maxLines);
        if (!p.enabled) return true;
        // A schedule needs at least one hour and at least one half of the day: 9 with PM is
        // enough, 9 and 12 without AM or PM are not.
        if (!(p.nine || p.twelve || p.three || p.six) || !(p.am || p.pm)) {
            Say(&page, "You must select at least one delivery hour (9, 12, 3, or 6) and AM or PM\r\n\r\nClick OK to "
                       "continue");
            return false;
        }
        // Archiving without a catalog is switched off without a message instead of being refused,
        // in the packet and in the check box alike.
        if (p.archive && p.catalog.SelectedText().empty()) {
            p.archive = false;
            page.SetChecked(kListArchiveCheck, false);
        }
        return true;
    }

private:
    // Controls are disabled here but not cleared, so turning digests off and on again brings the
    // earlier choices back. The catalog box needs both digests and archiving.
    static void Rules(ui::Dialog& page) {
        const bool on = page.Checked(kListDigestCheck);
        for (int id : {kListForceCheck, kListHtmlCheck, kListArchiveCheck, kListFormatCombo, kListEditMbfButton,
                       kListAmCheck, kListPmCheck, kListMessageCountEdit, kListLineCountEdit})
            page.Enable(id, on);
        for (int id : kHourChecks) page.Enable(id, on);
        page.Enable(kListCatalogCombo, on && page.Checked(kListArchiveCheck));
    }
};

}  // namespace

// Starting text for a new suppression file. It consists of comments and blank lines, examples
// included, so the file names nobody until the user adds an address.
std::string KillFileTemplate() {
    return "# Message Suppression/Kill File\r\n"
           "#\r\n"
           "# Note: Lines beginning with # are comments\r\n"
           "#\r\n"
           "# This file lists email addresses only.  Messages originating from or arriving\r\n"
           "# at the server from individuals named in this list will be summarily deleted.\r\n"
           "#\r\n"
           "# Examples:\r\n"
           "#\r\n"
           "# someone@example.com\r\n"
           "# *@example.com\r\n"
           "# *@*.example.com\r\n"
           "# user?@example.com\r\n"
           "\r\n"
           "\r\n";
}

// An empty address stands for a new list. The packets are read through the members, not the
// parameters, whose contents have been moved away by then.
ListEditor::ListEditor(ListEditorContext context, std::string address, ui::Widget* owner)
    : context_(std::move(context)), address_(std::move(address)), owner_(owner) {
    packets_.Read(context_, address_);
}

// The sheet was given plain pointers to the pages, so it has to go before they do.
ListEditor::~ListEditor() {
    sheet_.reset();
    pages_.clear();
}

// The '@' is part of the comparison, so a list called "Everyone2" is not taken for this one.
// Letter case does not matter.
bool ListEditor::IsEveryone() const { return HasPrefixNoCase(address_, "Everyone@"); }

std::string ListEditor::HeaderTemplate() const {
    std::string line = "--" + address_.substr(0, address_.find('@'));
    // A new list has no address to take the name from, so the name held in the packet is used
    // instead.
    if (address_.empty()) line += packets_.specifics.name;
    if (line.size() < static_cast<std::size_t>(kHeaderLineLength)) line.append(kHeaderLineLength - line.size(), '-');
    return line + "\r\n# Enter your text here.  Lines starting with # are comment lines\r\n\r\n"
                  "--POWERED BY QUILLON!------------------------------------------------\r\n";
}

// Sends the welcome at once when the list already has its .grp file, and otherwise queues the
// member. Save sends the queue after the list has been stored; if that never happens, the queue is
// lost with the editor.
void ListEditor::Welcome(const std::string& member) {
    // A list without its file yet cannot find its welcome file: wait for the save.
    const bool saved = !address_.empty() && plat::FindNoCase(context_.appDir, address_ + ".grp").has_value();
    if (saved && context_.sendWelcome) context_.sendWelcome(member, address_);
    else pendingWelcomes_.push_back(member);
}

// Builds the sheet on the first call and returns the same one afterwards. The editor owns the
// pages and the sheet gets plain pointers to them, so pages_ must not be emptied or its pages
// replaced while the sheet exists.
ui::PropertySheet& ListEditor::Sheet() {
    if (sheet_) return *sheet_;
    pages_.push_back(std::make_unique<ListSpecifics>(*this));
    pages_.push_back(std::make_unique<ListMembership>(*this));
    pages_.push_back(std::make_unique<ListRouting>(*this));
    pages_.push_back(std::make_unique<ListSubscribe>(*this));
    pages_.push_back(std::make_unique<ListSupportFiles>(*this));
    pages_.push_back(std::make_unique<ListNotifications>(*this));
    pages_.push_back(std::make_unique<ListModeration>(*this));
    pages_.push_back(std::make_unique<ListDigest>(*this));
    std::vector<ui::PropertyPage*> pages;
    for (auto& p : pages_) pages.push_back(p.get());
    sheet_ = ui::Tk().CreatePropertySheet("Mailing List Editor - " + address_, pages, owner_, false);
    return *sheet_;
}

int ListEditor::Run() {
    ui::PropertySheet& sheet = Sheet();
    // A save that failed is told and keeps the sheet open with what was typed.
    bool saved = false;
    // The assignment doubles as the return value: the sheet learns whether the save worked, and
    // the flag keeps the outcome of the latest attempt. It stays false if nothing is applied.
    sheet.onApplied = [this, &saved] { return saved = Save(); };
    sheet.Center();
    sheet.RunModal();
    // The callback refers to a local variable, while the sheet lives on in the editor. It has to
    // be removed before Run returns.
    sheet.onApplied = nullptr;
    return saved ? 1 : 0;
}

bool ListEditor::Save() {
    ListPackets& p = packets_;
    // The hook gets the packets themselves and may change them, so it runs before the corrections
    // below, which then cover its changes too.
    if (context_.beforeSave) context_.beforeSave(p);
    // These two settings belong to different pages, so neither page can check the pair by itself.
    // The private flag gives way and moderation stays.
    if (p.specifics.isPrivate && p.moderation.moderated) {
        Say(owner_, "Currently, moderated mailing lists cannot be flagged as private.  Since all mail goes to the "
                    "moderator anyway this should not pose a problem for the mailing list.  Quillon will unselect "
                    "the private flag for this mailing list.\r\n\r\nClick OK to continue");
        p.specifics.isPrivate = false;
    }
    // Member names call for a separate copy for each member, while routing sends a single one. The
    // three TO: settings are alternatives, so the other two are cleared when the list's name is
    // chosen.
    if (p.specifics.toMember && p.routing.route) {
        Say(owner_, "Currently, mailing lists configured for Routed Delivery cannot use member names in the TO: "
                    "field.  Quillon will unselect this setting for this mailing list.\r\n\r\nClick OK to continue");
        p.specifics.toMember = p.specifics.toUnchanged = false;
        p.specifics.toList = true;
    }
    const std::string newAddress = p.NewAddress();
    // The file text is produced after the corrections above, so it includes them. The callback
    // gets the old and the new address and can tell a renamed list from an unchanged one. An unset
    // store callback counts as a failed save.
    if (!context_.store || !context_.store(address_, newAddress, p.FileText())) {
        Say(sheet_ ? static_cast<ui::Widget*>(sheet_.get()) : owner_, kSettingsNotSavedText);
        // Leaves before the steps below, so after a failed save the queued welcomes are still
        // there for the next try.
        return false;
    }
    // The page describes this time as shared by all lists, so it is passed on separately from the
    // file text of this one.
    if (context_.setConfTimeToLive) context_.setConfTimeToLive(p.subscribe.timeToLive);
    // Uses the new address, since this save may have just created or renamed the list.
    if (context_.sendWelcome)
        for (const std::string& m : pendingWelcomes_) context_.sendWelcome(m, newAddress);
    // Emptied so that applying the sheet a second time does not welcome the same members again.
    pendingWelcomes_.clear();
    return true;
}

}  // namespace qn
