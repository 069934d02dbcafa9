/*
 * Shows a modal picker that moves addresses between a chosen and an available list. The list
 * controls hold the state: Chosen() reads the chosen list back from the dialog, while accounts_ is
 * filled once and stays the sorted source of the available list. The commands change the chosen
 * list first, then call LoadAccounts to rebuild the available one without the chosen entries, then
 * UpdateCount. The text in the address box serves both as the filter for LoadAccounts and as the
 * input of CmAddAddress.
 */
#include "editors/accounts/user_selection.h"

#include <algorithm>

#include "editors/accounts/account_editor.h"
#include "editors/settings/editor_contexts.h"
#include "editors/settings/list_edit.h"
#include "foundation/helpers.h"

namespace qn {

namespace ui = plat::ui;

namespace {

bool HasNoCase(const std::vector<std::string>& list, std::string_view text) {
    return std::any_of(list.begin(), list.end(), [text](const std::string& s) { return EqualsNoCase(s, text); });
}

// The cast to unsigned char is needed because std::tolower is undefined for negative char values.
// Entries that differ only in case compare as equal and may end up in either order.
void SortNoCase(std::vector<std::string>& list) {
    std::sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
        });
    });
}

}  // namespace

UserSelection::UserSelection(ui::Widget* owner, std::vector<std::string> accounts) {
    // Filtered and sorted once here; LoadAccounts walks accounts_ in order, so the available list
    // comes out sorted without another sort.
    for (std::string& a : accounts)
        if (!IsSystemAccount(a)) accounts_.push_back(std::move(a));
    SortNoCase(accounts_);
    ui::DialogTemplate t;
    t.resource = 3949;
    t.caption = "User Selection";
    t.body = ui::Column({
        ui::Row({
            ui::Column({ui::Label("Selected Users"), ui::MultiList(kSelChosen, 220, true),
                        ui::Row({ui::Label("Count:"), ui::Label("", kSelCount), ui::Stretch()})}),
            ui::Column({ui::Stretch(), ui::Button(kSelAddSelected, "&<<"), ui::Button(kSelRemoveButton, "&>>"),
                        ui::Stretch()}),
            ui::Column({ui::Label("Available Local Users"), ui::MultiList(kSelAvailable, 220, true)}),
        }),
        ui::Group(0, "Add This Address",
                  {ui::Row({ui::ComboEdit(kSelAddress, 380), ui::DefButton(kSelAddButton, "&Add")})}),
        ui::Row({ui::Stretch(), ui::Button(ui::IDOK, "&OK"), ui::Button(ui::IDCANCEL, "&Cancel")}),
    });
    dialog_ = ui::Tk().CreateDialog(t, owner);
    ui::ListData combo;
    combo.items = accounts_;
    dialog_->SetList(kSelAddress, combo);
    // With the box empty, the LoadAccounts call below applies no filter and lists every account.
    dialog_->SetText(kSelAddress, "");
    LoadAccounts();
    // The handlers are set after the first fill, so they see only later events. Returning false
    // leaves ids such as OK and Cancel to the dialog.
    dialog_->onCommand = [this](int id) {
        switch (id) {
        case kSelAddButton: CmAddAddress(); return true;
        case kSelAddSelected: CmAddSelected(); return true;
        case kSelRemoveButton: CmRemoveSelected(); return true;
        default: return false;
        }
    };
    // A double click moves the entry, as the button between the lists does.
    dialog_->ListBoxOf(kSelAvailable)->onActivate = [this](int) { CmAddSelected(); };
    dialog_->ListBoxOf(kSelChosen)->onActivate = [this](int) { CmRemoveSelected(); };
    // The available list narrows to the accounts that hold what is typed.
    dialog_->onChange = [this](int id) {
        if (id == kSelAddress) LoadAccounts();
    };
    dialog_->Center();
}

UserSelection::~UserSelection() = default;

std::vector<std::string> UserSelection::Run() {
    // An empty result also comes from OK with nothing chosen, so a caller can't tell that from
    // Cancel.
    if (dialog_->RunModal() != ui::IDOK) return {};
    return Chosen();
}

std::vector<std::string> UserSelection::Chosen() const { return dialog_->List(kSelChosen).items; }

void UserSelection::SetChosen(std::vector<std::string> chosen) {
    SortNoCase(chosen);
    ui::ListData list;
    list.items = std::move(chosen);
    dialog_->SetList(kSelChosen, list);
}

void UserSelection::LoadAccounts() {
    std::string typed = dialog_->Text(kSelAddress);
    TrimSpace(typed);
    std::vector<std::string> chosen = Chosen();
    ui::ListData list;
    for (const std::string& a : accounts_)
        if (!HasNoCase(chosen, a) && (typed.empty() || ContainsNoCase(a, typed))) list.Add(a);
    dialog_->SetList(kSelAvailable, list);
}

void UserSelection::UpdateCount() { dialog_->SetText(kSelCount, std::to_string(Chosen().size())); }

void UserSelection::CmAddSelected() {
    ui::ListData available = dialog_->List(kSelAvailable);
    if (available.selected.empty()) return;
    std::vector<std::string> chosen = Chosen();
    // The indices belong to the copy read above, so they stay valid while chosen grows. Testing
    // against the growing list also stops two selected entries that differ only in case from both
    // being added.
    for (int i : available.selected)
        if (i >= 0 && i < static_cast<int>(available.items.size()) && !HasNoCase(chosen, available.items[i]))
            chosen.push_back(available.items[i].substr(0, 127));
    SetChosen(std::move(chosen));
    LoadAccounts();
    UpdateCount();
}

void UserSelection::CmRemoveSelected() {
    if (dialog_->List(kSelChosen).selected.empty()) return;
    // An address that was typed in and is no local account disappears altogether, since
    // LoadAccounts draws only from accounts_.
    RemoveSelectedLines(*dialog_, kSelChosen);
    // A local account goes back to the available list.
    LoadAccounts();
    UpdateCount();
}

void UserSelection::CmAddAddress() {
    std::string text = dialog_->Text(kSelAddress).substr(0, 255);
    if (text.empty()) return;
    // Text that is empty after the cut skips both the message and the insertion, but the box is
    // still cleared below. A refused address stays in the box to be corrected.
    CutAtChar(text, ' ');
    if (!text.empty() && text.find('@') == std::string::npos) {
        ui::Tk().MessageBox(dialog_.get(), "Please use a complete email address.", ui::kInfoCaption,
                            ui::MbOk | ui::MbInfo);
        return;
    }
    std::vector<std::string> chosen = Chosen();
    if (!text.empty() && !HasNoCase(chosen, text)) {
        chosen.push_back(text);
        SetChosen(std::move(chosen));
    }
    // Cleared before LoadAccounts, which would otherwise still filter the available list by the
    // address just added.
    dialog_->SetText(kSelAddress, "");
    LoadAccounts();
    UpdateCount();
}

}  // namespace qn
