/*
 * Shows the IP screen rules as a tree on a property page and edits them in nodes_, which holds one
 * node per local address. The constructor loads the rules of each section; SetupWindow stores the
 * page, fills the controls and hooks up the tree, and has to run before the other handlers, which
 * work through page_. Add and Remove change nodes_, mark the page changed and rebuild the tree, so
 * that tree and nodes_ keep the same order. Apply saves only a changed page and notes a failure in
 * failed_ until TakeFailure collects it.
 */
#include "editors/settings/ip_screen_editor.h"

#include "editors/settings/list_edit.h"
#include "server/sessions/session_kind.h"

namespace qn {
namespace {

namespace ui = plat::ui;
// Kept as item data in the tree to tell address nodes from rule nodes. The root carries 0 and so
// matches neither.
constexpr std::uintptr_t kLevelLocal = 1, kLevelRule = 2;

}  // namespace

IpScreenEditor::IpScreenEditor(std::string path, std::vector<std::string> localList)
    : path_(std::move(path)), localList_(std::move(localList)) {
    // Walked backwards because the list ends with "All IPs" and the tree is to begin with it. The
    // other addresses come out reversed too: first, second, "All IPs" becomes "All IPs", second,
    // first.
    for (auto it = localList_.rbegin(); it != localList_.rend(); ++it)
        nodes_.push_back({*it, LoadIpScreenRules(path_, *it)});
}

IpScreenEditor::~IpScreenEditor() = default;

ui::DialogTemplate IpScreenEditor::Template() {
    ui::DialogTemplate t;
    t.resource = 2099;
    t.caption = "IP Screening";
    t.body = ui::Column({
        ui::Form({ui::Field("&Local IP:", ui::Combo(kScreenLocalCombo, 200, true)),
                  ui::Field("R&emote IP:", ui::Edit(kScreenRemoteEdit, 19, 200))}),
        ui::Group(0, "New Rule",
                  {ui::Radio(kScreenCanConnect, "&This Remote IP Can Connect"),
                   ui::Radio(kScreenCanNotConnect, "T&his Remote IP Can Not Connect")}),
        ui::Group(0, "Undefined IPs",
                  {ui::Radio(kScreenUndefinedAllowed, "&Undefined IP's Can Connect To This Local IP"),
                   ui::Radio(kScreenUndefinedRefused, "U&ndefined IP's Can Not Connect To This Local IP")}),
        ui::Row({ui::Stretch(), ui::Button(kScreenAddButton, "&Add"), ui::Button(kScreenRemoveButton, "&Remove")}),
        ui::Group(0, "Current IP Screen Settings", {ui::TreeViewCtl(kScreenTree, 380, 200)}),
    });
    return t;
}

void IpScreenEditor::SetupWindow(ui::Dialog& page) {
    page_ = &page;
    ui::ListData locals;
    locals.items = localList_;
    locals.SelectText(kIpScreenAllSection);
    page_->SetList(kScreenLocalCombo, locals);
    page_->SetChecked(kScreenCanConnect, true);
    FillTree();
    ShowDefault();
    // The activated item itself is not used: CmRemove takes the tree's selected item and ignores
    // it unless it is a rule.
    page.TreeViewOf(kScreenTree)->onActivate = [this](ui::TreeView::Item) { CmRemove(); };
    // A node of the tree chooses its entry in the combo box, as choosing it there would.
    page.TreeViewOf(kScreenTree)->onSelect = [this](ui::TreeView::Item item) {
        // OnChange is called directly, so the default buttons follow the new address and the page
        // counts as changed, just as after a choice in the combo box.
        if (ChooseComboFromTree(*page_, kScreenTree, item, kLevelLocal, kScreenLocalCombo)) OnChange(*page_, kScreenLocalCombo);
    };
}

bool IpScreenEditor::OnCommand(ui::Dialog&, int id) {
    switch (id) {
    case kScreenAddButton: CmAdd(); return true;
    case kScreenRemoveButton: CmRemove(); return true;
    case kScreenUndefinedAllowed:
    // The choice stays in the radio buttons, where Save reads it; only the need to write is noted
    // here.
    case kScreenUndefinedRefused: changed_ = true; return true;
    default: return false;
    }
}

void IpScreenEditor::OnChange(ui::Dialog&, int id) {
    // Text typed into the remote address field does not mark the page as changed; it takes effect
    // through Add.
    if (id != kScreenLocalCombo) return;
    ShowDefault();
    // The chosen address's default is written, and a stale "All IPs" one dropped.
    changed_ = true;
}

void IpScreenEditor::Apply(ui::Dialog&) {
    // Apply returns nothing, so the failure is kept for TakeFailure. changed_ stays set after a
    // failed save, and the next Apply tries again.
    if (changed_ && !Save()) failed_ = true;
}

std::string IpScreenEditor::Selected() const { return page_->List(kScreenLocalCombo).SelectedText(); }

void IpScreenEditor::ShowDefault() {
    std::string local = Selected();
    // An empty selection is treated like "All IPs", so the file is not asked for the default of a
    // nameless section.
    bool all = local == kIpScreenAllSection || local.empty();
    // "All IPs" has no default; its stale key goes only when OK writes the file.
    bool allowed = all || ReadIpScreenDefault(path_, local);
    // For "All IPs" both buttons end up disabled and unchecked; for a local address both are
    // enabled and exactly one is checked.
    page_->Enable(kScreenUndefinedAllowed, !all);
    page_->Enable(kScreenUndefinedRefused, !all);
    page_->SetChecked(kScreenUndefinedAllowed, !all && allowed);
    page_->SetChecked(kScreenUndefinedRefused, !all && !allowed);
}

void IpScreenEditor::FillTree() {
    ui::TreeView* tree = page_->TreeViewOf(kScreenTree);
    // Item 0 stands above the visible root, so this empties the whole tree. Item handles taken
    // before the call no longer refer to anything.
    tree->DeleteChildren(0);
    ui::TreeView::Item root = tree->AddItem(0, "IP Addresses", 0, 0);
    for (const IpScreenNode& node : nodes_) {
        ui::TreeView::Item local = tree->AddItem(root, node.section, kLevelLocal, 0);
        for (const IpScreenRule& rule : node.rules) tree->AddItem(local, IpScreenValue(rule), kLevelRule, 0);
        tree->Expand(local, true);
    }
    tree->Expand(root, true);
}

void IpScreenEditor::CmAdd() {
    std::string pattern = page_->Text(kScreenRemoteEdit);
    // Code 0 means the pattern is usable. Any other code is also the number of the message to
    // show, and the typed text stays in place for correction.
    if (int code = ValidateIpPattern(pattern); code != 0) {
        std::string text = code == kMsgIpEmpty
                               ? std::string(TableText(code, "You must enter an IP address of the form "
                                                             "nnn.nnn.nnn.nnn.\r\n\r\nClick OK to continue"))
                               : std::string(TableText(code, "The entry in the IP Address control must be an IP "
                                                             "address of the form aaa.bbb.ccc.ddd.  Wildcards are "
                                                             "allowed.\r\n\r\nClick OK to continue."));
        ui::Tk().MessageBox(page_, text, ui::kInfoCaption, ui::MbOk | ui::MbInfo);
        return;
    }
    std::string local = Selected();
    // Section names and combo box entries both come from localList_, so comparing the texts finds
    // the node. The second value of the rule is true for "Can Connect" and false for "Can Not
    // Connect".
    for (IpScreenNode& node : nodes_)
        if (node.section == local) AddIpScreenRule(node.rules, {pattern, page_->Checked(kScreenCanConnect)});
    changed_ = true;
    FillTree();
    page_->SetText(kScreenRemoteEdit, "");
    page_->Focus(kScreenRemoteEdit);
}

void IpScreenEditor::CmRemove() {
    ui::TreeView* tree = page_->TreeViewOf(kScreenTree);
    ui::TreeView::Item item = tree->Selected();
    // Item 0 means nothing is selected. Address nodes and the root are left alone, since only
    // single rules can be removed.
    if (item == 0 || tree->ItemData(item) != kLevelRule) return;
    // Find the rule by its place under its local address.
    ui::TreeView::Item root = tree->Children(0).empty() ? 0 : tree->Children(0).front();
    std::vector<ui::TreeView::Item> locals = tree->Children(root);
    // The items hold no index, so tree and nodes_ are walked side by side: the third item under
    // the second address is nodes_[1].rules[2]. Testing both sizes keeps each index in range.
    for (std::size_t n = 0; n < locals.size() && n < nodes_.size(); ++n) {
        std::vector<ui::TreeView::Item> rules = tree->Children(locals[n]);
        for (std::size_t r = 0; r < rules.size() && r < nodes_[n].rules.size(); ++r)
            if (rules[r] == item) {
                nodes_[n].rules.erase(nodes_[n].rules.begin() + static_cast<std::ptrdiff_t>(r));
                changed_ = true;
                // Rebuilding the tree invalidates the handles collected above, so the walk has to
                // end right after it.
                FillTree();
                return;
            }
    }
}

bool IpScreenEditor::Save() {
    // The radio button's state belongs to the address chosen in the combo box, so the two are
    // passed together.
    if (!SaveIpScreenEntries(path_, localList_, nodes_, Selected(), page_->Checked(kScreenUndefinedAllowed))) {
        ui::Tk().MessageBox(page_,
                            "The IP screen file " + path_ + " could not be written; nothing was changed.",
                            ui::kErrorCaption, ui::MbOk | ui::MbError);
        return false;
    }
    // Cleared only after a successful write; the early return above leaves the page marked as
    // changed.
    changed_ = false;
    return true;
}

}  // namespace qn
