/*
 * Shows the accounts of the user database in a dialog, filtered and a page at a time, and hands
 * each change to the commands its owner supplied. The filter choices travel from Setup into the
 * packet, from there to the controls, and back into the packet at each LoadList, which walks the
 * database and rebuilds the rows. Later steps read domain and mailbox from the row cells, so the
 * column order is shared by loading, editing and deleting. While deleting_ is set, the controls
 * are off and no reload may touch the rows.
 */
#include "server/console/account_manager.h"

#include <cstdio>

#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "server/console/small_dialogs.h"
#include "server/sessions/session_kind.h"

namespace qn {
namespace {

namespace ui = plat::ui;

constexpr int kDelete = 5000, kEdit = 5001, kNew = 5002, kList = 5004, kDomain = 5005, kShowMore = 5006, kTop = 5007,
              kGroup = 5008, kImport = 5009, kDefaults = 5010, kMatch = 5011, kField = 5012, kPattern = 5013,
              kGo = 5014;
constexpr int kPatternWidth = 127;
// Serves both as an entry of the domain list and as the mark for "no domain filter" in LoadList,
// and is stored in Setup as it stands.
inline constexpr const char* kAllDomains = "All Domains";

// Folds A to Z only; other bytes keep their values in comparisons.
std::string Folded(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

AccountListPacket::AccountListPacket(const Setup& s) {
    for (const std::string& d : s.LoadDomainNames()) domain.Add(d);
    domain.Add(kAllDomains);
    // A remembered domain that has since been removed is not found in the list; the view then
    // opens on all domains.
    if (!domain.SelectText(s.GetAccountManagerDomain())) domain.SelectText(kAllDomains);
    // LoadList compares with "do not match" and with the real name text below, and Setup stores
    // these words. A change of wording has to be made in all those places.
    match.items = {"match", "do not match"};
    if (!match.SelectText(s.GetAccountManagerMatch())) match.SelectIndex(0);
    field.items = {"in the mailbox field", "in the real name field"};
    if (!field.SelectText(s.GetAccountManagerField())) field.SelectIndex(0);
}

// Pointers into this packet, used for both directions of transfer. They carry no control numbers;
// their order is that of the match, pattern, field and domain controls in the dialog template.
std::vector<ui::TransferField> AccountListPacket::Fields() { return {&match, &pattern, &field, &domain}; }

AccountListEditor::AccountListEditor(const Setup& setup, ui::Widget* owner, AccountCommands commands, bool& ascending)
    : setup_(setup), commands_(std::move(commands)), ascending_(ascending), packet_(setup) {
    // A setting of 20 still gives pages of 100, a setting of 750 gives 750.
    pageSize_ = std::max<int>(setup.GetMaxAccountManagerEntries(), kAccountManagerMinPage);
    ui::DialogTemplate t;
    t.resource = 5049;
    t.caption = "Account Manager";
    t.width = 860;
    t.height = 520;
    t.body = ui::Column({
        ui::Group(kGroup, "Account List",
                  {ui::Row({ui::Label("Only Show Accounts Which"), ui::Combo(kMatch, 120),
                            ui::Edit(kPattern, kPatternWidth, 140), ui::Combo(kField, 170), ui::Button(kGo, "&Go!"),
                            ui::Stretch()}),
                   ui::ListViewCtl(kList, 780, 300),
                   ui::Row({ui::Label("Show Only Accounts From This Domain"), ui::Combo(kDomain, 200), ui::Stretch()})}),
        ui::Row({ui::Button(kNew, "&New"), ui::DefButton(kEdit, "&Edit"), ui::Button(kDelete, "&Delete"),
                 ui::Button(kShowMore, "&Show More Accounts"), ui::Button(kTop, "&Top"), ui::Button(kImport, "&Import"),
                 ui::Button(kDefaults, "New &Account Defaults"), ui::Stretch(), ui::Button(ui::IDOK, "&OK")}),
    });
    dialog_ = ui::Tk().CreateDialog(t, owner);
    // Has to come before the first LoadList, which reads the controls back and would otherwise
    // overwrite the remembered choices with empty ones.
    dialog_->TransferToControls(packet_.Fields());
    ui::ListView& v = *dialog_->ListViewOf(kList);
    v.SetColumns({{"Domain", 220}, {"Mailbox", 100}, {"Real Name", 120}, {"Mail Directory", 320}});
    v.SetStateImages({1003});
    v.onColumnClick = [this](int c) { SortByColumn(c); };
    v.onActivate = [this](int) { dialog_->Click(kEdit); };
    v.onSelectionChanged = [this] { EnableControls(); };
    v.onKey = [this](int key) {
        if (key != ui::KeyDelete) return false;
        CmDelete();
        return true;
    };
    dialog_->onChange = [this](int id) {
        // A new domain takes effect at once, while the pattern and its two choices wait for Go.
        // During a deletion a reload would clear the rows that CmDelete still has to visit.
        if (id == kDomain && !deleting_) LoadList();
    };
    dialog_->onCommand = [this](int id) {
        switch (id) {
        case kNew:
            if (commands_.newAccount) commands_.newAccount();
            LoadList();
            return true;
        case kEdit: {
            auto sel = dialog_->ListViewOf(kList)->Selected();
            if (sel.empty()) return true;
            ui::ListView& lv = *dialog_->ListViewOf(kList);
            std::string address = lv.Cell(sel[0], 1) + "@" + lv.Cell(sel[0], 0);
            // The reload moves the selection to the first row, so it is left out when nothing was
            // saved.
            if (commands_.editAccount && commands_.editAccount(address)) LoadList();
            return true;
        }
        case kDelete: CmDelete(); return true;
        case kShowMore: start_ += pageSize_; LoadList(); return true;
        case kTop: start_ = 0; LoadList(); return true;
        case kImport:
            if (commands_.importTextFile) commands_.importTextFile();
            LoadList();
            return true;
        case kDefaults:
            if (commands_.accountDefaults) commands_.accountDefaults();
            return true;
        case kGo: LoadList(); return true;
        case ui::IDOK:
            dialog_->TransferFromControls(packet_.Fields());
            setup_.SetAccountManagerDomain(packet_.domain.SelectedText().empty() ? kAllDomains
                                                                                 : packet_.domain.SelectedText());
            setup_.SetAccountManagerMatch(packet_.match.SelectedText().empty() ? "match"
                                                                               : packet_.match.SelectedText());
            setup_.SetAccountManagerField(packet_.field.SelectedText().empty() ? "in the mailbox field"
                                                                               : packet_.field.SelectedText());
            return false;
        default: return false;
        }
    };
    dialog_->onClosed = [this] {
        if (onClosed) onClosed();
    };
    LoadList();
    // SortByColumn flips the flag before it sorts. From false it becomes true, the mailboxes are
    // sorted upwards, and the line below sets it back to false, so the first click sorts upwards
    // again.
    SortByColumn(1);
    ascending_ = !ascending_;   // the set-up's sort does not count for later clicks
    dialog_->Center();
}

void AccountListEditor::LoadList() {
    ui::ListView& v = *dialog_->ListViewOf(kList);
    v.Clear();
    dialog_->TransferFromControls(packet_.Fields());
    std::string domain = packet_.domain.SelectedText();
    bool exclude = packet_.match.SelectedText() == "do not match";
    bool byName = packet_.field.SelectedText() == "in the real name field";
    if (!IsUserLibraryLoaded()) return;
    const UserDbApi& db = UserDb();
    Progress progress(dialog_.get());
    progress.SetRange(pageSize_);
    progress.SetText("Building account list.  Please wait.");
    int added = 0;
    int pos = db.QN_GetFirstUser();
    // start_ counts accounts of the database before any filter, while the page limit below counts
    // only the rows shown.
    for (int skip = 0; pos != -1 && skip < start_; ++skip) pos = db.QN_GetNextUser(pos);
    // All the getters write into this one buffer, so each result is copied into a string before
    // the next call.
    char buf[QN_FWD_ADDRESS_SIZE];
    for (; pos != -1 && added < pageSize_; pos = db.QN_GetNextUser(pos)) {
        std::string d = db.QN_GetDomain(pos, buf);
        if (domain != kAllDomains && !EqualsNoCase(d, domain)) {
            progress.SetPosition(added);
            continue;
        }
        std::string mailbox = db.QN_GetMailbox(pos, buf);
        std::string name = db.QN_GetFullName(pos, buf);
        std::string dir = db.QN_GetMailDir(pos, buf);
        bool matches = MatchWildcard(packet_.pattern, byName ? name : mailbox);
        // The two flags must differ for a row to appear. With the pattern "sales*", the mailbox
        // sales1 is shown under "match" and hidden under "do not match".
        if (matches != exclude) {
            v.InsertRow({d, mailbox, name, dir}, 0, 0);
            ++added;
        }
        progress.SetPosition(added);
    }
    if (v.RowCount() > 0) v.Select(0, true);
    EnableControls();
    SetCaption();
}

void AccountListEditor::SetCaption() {
    char text[128];
    long total = IsUserLibraryLoaded() ? UserDb().QN_UserCount() : 0;
    std::snprintf(text, sizeof text, "Account List - %ld total, %ld displayed", total,
                  static_cast<long>(dialog_->ListViewOf(kList)->RowCount()));
    dialog_->SetText(kGroup, text);
}

void AccountListEditor::EnableControls() {
    bool idle = !deleting_;
    for (int id : {kNew, kDomain, kDefaults, kTop, kImport, ui::IDOK}) dialog_->Enable(id, idle);
    long total = IsUserLibraryLoaded() ? UserDb().QN_UserCount() : 0;
    // With 1,200 accounts and pages of 500 the button is on at 0 and 500 (700 are left) and off at
    // 1000, where only 200 remain.
    dialog_->Enable(kShowMore, idle && total - start_ > pageSize_);
    bool chosen = !dialog_->ListViewOf(kList)->Selected().empty();
    dialog_->Enable(kEdit, idle && chosen);
    dialog_->Enable(kDelete, idle && chosen);
}

void AccountListEditor::CmDelete() {
    ui::ListView& v = *dialog_->ListViewOf(kList);
    auto sel = v.Selected();
    if (sel.empty() || deleting_) return;
    deleting_ = true;
    EnableControls();
    MessageWnd busy(dialog_.get(), false);
    bool ask = true, stop = false;
    // Back to front, so that with rows in rising order a deleted row does not shift the ones still
    // to come.
    for (auto it = sel.rbegin(); it != sel.rend() && !busy.Cancelled(); ++it) {
        std::string mailbox = v.Cell(*it, 1), domain = v.Cell(*it, 0), name = v.Cell(*it, 2);
        std::string address = mailbox + "@" + domain;
        // Compared in lower case and only at the start, which covers this mailbox in every domain.
        if (Folded(address).rfind("quillon@", 0) == 0) {
            ui::Tk().MessageBox(dialog_.get(),
                                std::string(TableText(9308, "You can't delete this account.\r\n\r\nClick OK to continue.")),
                                ui::kInfoCaption, ui::MbOk | ui::MbInfo);
            continue;
        }
        if (!IsUserLibraryLoaded() || UserDb().QN_GetByEmail(address.c_str()) < 0) continue;
        // Both flags live outside the loop: a "yes to all" clears ask for the accounts that
        // follow, and stop ends the run.
        bool deleted = commands_.deleteAccount && commands_.deleteAccount(address, ask, stop);
        if (deleted) v.DeleteRow(*it);
        if (stop) break;
        if (!ask) {
            busy.SetText("Deleting " + name + ", " + address);
            busy.Show();
        }
        // Lets a click on Cancel arrive between two accounts. It also lets other events in, which
        // is why deleting_ guards this method against a second start.
        ui::Tk().ProcessEvents();
    }
    deleting_ = false;
    EnableControls();
    SetCaption();
}

void AccountListEditor::SortByColumn(int column) {
    ascending_ = !ascending_;
    bool up = ascending_;
    ui::ListView& v = *dialog_->ListViewOf(kList);
    v.Sort([&v, column, up](int a, int b) {
        int c = Folded(v.Cell(a, column)).compare(Folded(v.Cell(b, column)));
        // Reduced to -1, 0 or 1 so that the negation below cannot overflow.
        c = c < 0 ? -1 : c > 0 ? 1 : 0;
        return up ? c : -c;
    });
}

}  // namespace qn
