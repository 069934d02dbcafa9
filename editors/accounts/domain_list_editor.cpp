/*
 * Shows the secondary domains in a list and carries out additions, renames and removals through
 * the callbacks of the context. The buttons pass the entry fields through Check, which leaves the
 * cleaned values in name_, ip_ and bind_, and the list changes only after the callback has agreed.
 * Those callbacks act at once, so Cancel doesn't take them back. Addresses and bindings live in
 * the list rows until CmOk writes them to the domain file in one batch.
 */
#include "editors/accounts/domain_list_editor.h"

#include <algorithm>

#include "foundation/helpers.h"
#include "platform/ini.h"
#include "server/console/editors.h"

namespace qn {
namespace {

namespace ui = plat::ui;

constexpr const char* kDefaultIp = "127.0.0.1";
bool g_domainSortUp = false;   // the list's sort direction, for the whole run

}  // namespace

DomainListEditor::DomainListEditor(DomainEditorContext context, ui::Widget* owner) : context_(std::move(context)) {
    ui::DialogTemplate t;
    t.resource = 4949;
    t.caption = "Secondary Domains";
    t.body = ui::Column({
        ui::Row({ui::ListViewCtl(kDomainListView, 300, 200),
                 ui::Column({ui::Form({ui::Field("Domain &Name:", ui::EditBuf(kDomainNameEdit, kDomainNameChars + 1, 220)),
                                       ui::Field("&IP Address:", ui::EditBuf(kDomainIpEdit, kDomainIpChars + 1, 140))}),
                             ui::Check(kDomainBindCheck, "&Bind To This IP"),
                             ui::Row({ui::DefButton(kDomainAddButton, "&Add"),
                                      ui::Button(kDomainReplaceButton, "Re&place"),
                                      ui::Button(kDomainRemoveButton, "&Remove")}),
                             ui::Stretch()})}),
        ui::Label("Creating a new secondary domain bound to a specific IP, changing the binding status of an existing\n"
                  "secondary domain, or changing the IP address of a bound secondary domain will require a restart\n"
                  "of Quillon before such changes can be applied."),
        ui::Row({ui::Stretch(), ui::Button(ui::IDOK, "&OK"), ui::Button(ui::IDCANCEL, "&Cancel")}),
    });
    // The dialog must be open before View() is used, since the list belongs to it.
    Open(t, owner);
    ui::ListView& v = View();
    v.SetColumns({{"Domain Name", 120}, {"IP", 100}, {"Bind", 52}});
    v.SetStateImages({1050});
    for (const std::string& name : context_.domainNames) {
        // The primary domain may be among the names but is not edited here.
        if (EqualsNoCase(name, context_.primaryDomain)) continue;
        std::string ip = plat::IniGetString(context_.domainFile, name, "IP", kDefaultIp);
        std::string bind = plat::IniGetString(context_.domainFile, name, "Bind", "No");
        v.InsertRow({name, ip, bind}, 0, 0);
    }
    Sort(0);
    // Sort flips the direction before using it, so this flips it back and opening the dialog
    // leaves the remembered one alone. From false, the opening sorts upwards and restores false,
    // and the first header click sorts upwards again.
    g_domainSortUp = !g_domainSortUp;
    v.onColumnClick = [this](int column) { Sort(column); };
    v.onItemChanged = [this](int row) {
        // The row is looked up among the selected ones, so a change that leaves it unselected
        // doesn't overwrite the entry fields.
        std::vector<int> rows = View().Selected();
        if (std::find(rows.begin(), rows.end(), row) != rows.end()) ShowRow(row);
    };
    v.onKey = [this](int key) {
        if (key != ui::KeyDelete) return false;
        CmRemove();
        return true;
    };
    Wire();
    dialog_->Focus(kDomainNameEdit);
}

bool DomainListEditor::OnCommand(int id) {
    switch (id) {
    case kDomainAddButton: CmAdd(); return true;
    case kDomainReplaceButton: CmReplace(); return true;
    case kDomainRemoveButton: CmRemove(); return true;
    default: return false;
    }
}

ui::ListView& DomainListEditor::View() { return *dialog_->ListViewOf(kDomainListView); }

void DomainListEditor::Say(const std::string& text) {
    ui::Tk().MessageBox(dialog_.get(), text, ui::kInfoCaption, ui::MbOk | ui::MbInfo);
}

bool DomainListEditor::Ask(const std::string& text) {
    return ui::Tk().MessageBox(dialog_.get(), text, ui::kQuestionCaption, ui::MbYesNo | ui::MbQuestion) == ui::IDYES;
}

// Each call turns the one direction shared by all columns, whichever column is given.
void DomainListEditor::Sort(int column) {
    g_domainSortUp = !g_domainSortUp;
    ui::ListView& v = View();
    const bool up = g_domainSortUp;
    v.Sort([&v, column, up](int a, int b) {
        std::string x = LowerAscii(v.Cell(a, column)), y = LowerAscii(v.Cell(b, column));
        int c = x < y ? -1 : x > y ? 1 : 0;
        return up ? c : -c;
    });
}

void DomainListEditor::ShowRow(int row) {
    ui::ListView& v = View();
    dialog_->SetText(kDomainNameEdit, v.Cell(row, 0));
    dialog_->SetText(kDomainIpEdit, v.Cell(row, 1));
    // Any value starting with Y or y counts as bound; Check applies the same test when it looks
    // for conflicts.
    dialog_->SetChecked(kDomainBindCheck, HasPrefixNoCase(v.Cell(row, 2), "Y"));
}

void DomainListEditor::ClearEntries() {
    dialog_->SetText(kDomainNameEdit, "");
    dialog_->SetText(kDomainIpEdit, "");
    dialog_->Focus(kDomainNameEdit);
}

// Reads the fields into name_, ip_ and bind_ and shows the reason when it refuses. An empty
// oldName means a new domain; otherwise it names the row being replaced, which must not clash with
// itself. The members are overwritten even when the answer is false, so use them only after true.
bool DomainListEditor::Check(const std::string& oldName) {
    name_ = TrimBlanks(dialog_->Text(kDomainNameEdit));
    ip_ = TrimBlanks(dialog_->Text(kDomainIpEdit));
    bind_ = dialog_->Checked(kDomainBindCheck);
    if (name_.empty()) {
        Say("The domain name field doesn't contain a valid value.");
        return false;
    }
    // The name becomes a section of the domain file and part of file names.
    if (name_.find_first_of("[]=;/\\:@ \t") != std::string::npos) {
        Say("A domain name can't contain blanks or the characters [ ] = ; / \\ : @.");
        return false;
    }
    // Without an address there is nothing to bind to, so the binding is switched off too, and both
    // fields are updated to show what will be stored.
    if (ip_.empty()) {
        ip_ = kDefaultIp;
        bind_ = false;
        dialog_->SetText(kDomainIpEdit, ip_);
        dialog_->SetChecked(kDomainBindCheck, false);
    }
    // An unchanged name, or one changed only in case, isn't asked about, because the server
    // already serves it and would report it as in use.
    if ((oldName.empty() || !EqualsNoCase(name_, oldName)) && context_.inUse && context_.inUse(name_)) {
        Say("That domain name is already in use.  It could be the primary domain, a secondary domain, a gateway "
            "domain, or a LAN domain.");
        return false;
    }
    ui::ListView& v = View();
    for (int r = 0; r < v.RowCount(); ++r) {
        const std::string row = v.Cell(r, 0);
        if (!oldName.empty() && EqualsNoCase(row, oldName)) continue;
        if (EqualsNoCase(row, name_)) {
            Say("That domain name is already a defined secondary domain.");
            return false;
        }
        if (bind_ && EqualsNoCase(v.Cell(r, 1), ip_) && HasPrefixNoCase(v.Cell(r, 2), "Y")) {
            Say("That IP address is already bound to " + row + ".  Only one domain can bind to any IP address.  "
                "You can either uncheck the \"Bind to this IP\" checkbox and share the IP with " + row +
                " or you can select another IP address for " + name_ + ".\r\n\r\nClick OK to continue");
            return false;
        }
    }
    return true;
}

// Meant for use right after a failed rename or removal, while pending still describes that
// attempt. Without that callback the answer is that nothing changed.
std::string DomainListEditor::Aftermath() const {
    if (context_.pending && context_.pending())
        return "not every file could be put back yet. Quillon puts them back at its next start.";
    return "every file was left as it was.";
}

// The callback runs at once, but the address and binding reach the domain file only on OK. The
// fields are cleared after success and kept after a refusal, so the user can correct them.
void DomainListEditor::CmAdd() {
    if (!Check("")) return;
    ToLowerAscii(name_);
    // The domain is listed only once its aliases are on disk.
    if (context_.added && !context_.added(name_)) {
        Say(kSettingsNotSavedText);
        return;
    }
    View().InsertRow({name_, ip_, bind_ ? "Yes" : "No"}, 0, 0, 0);
    ClearEntries();
}

void DomainListEditor::CmReplace() {
    ui::ListView& v = View();
    std::vector<int> rows = v.Selected();
    if (rows.empty()) return;
    // With several rows selected only the first is replaced.
    const int row = rows.front();
    const std::string oldName = v.Cell(row, 0);
    if (!Check(oldName)) return;
    // A change of case, address or binding needs no server-wide rename and only updates the row. A
    // real rename takes effect here, before OK.
    if (!EqualsNoCase(name_, oldName)) {
        if (!Ask("You have changed a secondary domain name.  Quillon will need to update several files including the "
                 "account database in order for this change to take effect. These updates could take from a few "
                 "seconds to several minutes depending on the speed of your computer and the number of accounts you "
                 "have defined.\r\n\r\nIs it ok to make these changes?"))
            return;
        if (context_.rename && !context_.rename(oldName, name_)) {
            Say("The domain " + oldName + " could not be renamed; " + Aftermath());
            return;
        }
    }
    // The new row goes in at the old position and pushes the old one down: replacing row 2 puts
    // the new entry at 2 and deletes 3.
    v.InsertRow({name_, ip_, bind_ ? "Yes" : "No"}, 0, 0, row);
    v.DeleteRow(row + 1);
    v.Select(row, true);
}

void DomainListEditor::CmRemove() {
    ui::ListView& v = View();
    std::vector<int> rows = v.Selected();
    if (rows.empty()) return;
    // Rows are only collected during the loop, because deleting one at once would shift the
    // numbers still waiting in rows.
    std::vector<int> removed;
    for (int row : rows) {
        const std::string name = v.Cell(row, 0);
        bool yes = Ask(name + "\r\n\r\nRemove this domain?\r\n\r\nAll accounts and mailing lists using this domain will "
                              "be deleted.\r\n\r\nAre you sure about this?");
        if (yes && context_.remove && !context_.remove(name)) {
            Say("The domain " + name + " could not be removed; " + Aftermath());
            yes = false;
        }
        // A No or a failed removal ends the whole run; domains removed before it stay removed and
        // still leave the list below.
        if (!yes) break;
        removed.push_back(row);
    }
    // Works backwards through the collected rows: with 1 and 3 gathered in that order, 3 goes
    // first and 1 still names the right row.
    for (auto it = removed.rbegin(); it != removed.rend(); ++it) v.DeleteRow(*it);
    // After a partial run the entry fields keep their text.
    if (removed.size() == rows.size()) ClearEntries();
}

// Writes the two values of each listed row, changed or not. Removed domains have no row left, so
// nothing is written for them. On failure the list keeps its rows, so OK can be tried again.
bool DomainListEditor::CmOk() {
    plat::IniBatch batch(context_.domainFile);
    ui::ListView& v = View();
    for (int r = 0; r < v.RowCount(); ++r) {
        batch.Set(v.Cell(r, 0), "IP", v.Cell(r, 1));
        batch.Set(v.Cell(r, 0), "Bind", v.Cell(r, 2));
    }
    if (batch.Commit()) return true;
    Say(kSettingsNotSavedText);
    return false;
}

}  // namespace qn
