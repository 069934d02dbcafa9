/*
 * Lets the user edit each domain's suppressed address patterns and two options on a page of a
 * property sheet. The patterns live in nodes_, a working copy: CmAdd and CmRemove change it and
 * draw the tree anew, and Save writes it to the domain file with the options of the selected
 * domain. changed_ tells Apply whether there is anything to write, and failed_ holds a failed
 * write until TakeFailure asks. SetupWindow has to run before the commands, since it sets the
 * page_ pointer they use.
 */
#include "editors/settings/suppress_editor.h"

#include "foundation/helpers.h"
#include "editors/settings/list_edit.h"
#include "server/sessions/session_kind.h"

namespace qn {
namespace {

namespace ui = plat::ui;
// Tags stored with the tree items so the handlers can tell a domain from a pattern; the root
// "Domains" item carries 0 and matches neither.
constexpr std::uintptr_t kLevelDomain = 1, kLevelPattern = 2;

}  // namespace

// domainList_ is built from context_.domains after the context was moved in, which relies on
// context_ being declared before domainList_ in the class.
SuppressEditor::SuppressEditor(SuppressEditorContext context)
    : context_(std::move(context)), domainList_(SuppressDomainList(context_.domains)) {
    // Walks the list backwards, so "All Domains", last in the combo box, comes first in the tree:
    // a, b, All Domains gives the nodes All Domains, b, a.
    for (auto it = domainList_.rbegin(); it != domainList_.rend(); ++it)
        nodes_.push_back({*it, LoadSuppressPatterns(context_.domainsFile, *it)});
}

SuppressEditor::~SuppressEditor() = default;

ui::DialogTemplate SuppressEditor::Template() {
    ui::DialogTemplate t;
    t.resource = 5099;
    t.caption = "Address Suppression";
    t.body = ui::Column({
        ui::Form({ui::Field("Domain &Name:", ui::Combo(kSuppressDomainCombo, 260, true)),
                  ui::Field("&Email Address:",
                            ui::Edit(kSuppressAddressEdit, static_cast<int>(kSuppressPatternRead - 1), 260)),
                  ui::Field("", ui::Label("Wildcards '*' and '?' are allowed here."))}),
        ui::Check(kSuppressRefuseCheck, "Re&fuse To Accept Mail During SMTP Session"),
        ui::Check(kSuppressInformCheck, "&Inform Sender When Their Mail Is Rejected"),
        ui::Row({ui::Stretch(), ui::Button(kSuppressAddButton, "&Add"), ui::Button(kSuppressRemoveButton, "&Remove")}),
        ui::Group(0, "Currently Suppressed Addresses", {ui::TreeViewCtl(kSuppressTree, 400, 220)}),
    });
    return t;
}

void SuppressEditor::SetupWindow(ui::Dialog& page) {
    page_ = &page;
    ui::ListData domains;
    domains.items = domainList_;
    domains.SelectText(kAllDomainsSection);
    page_->SetList(kSuppressDomainCombo, domains);
    FillTree();
    ShowOptions();
    page.TreeViewOf(kSuppressTree)->onActivate = [this](ui::TreeView::Item) { CmRemove(); };
    // A node of the tree chooses its entry in the combo box, as choosing it there would.
    page.TreeViewOf(kSuppressTree)->onSelect = [this](ui::TreeView::Item item) {
        // When the tree selection leads to a choice in the combo box, OnChange is called directly,
        // so the option boxes follow the tree too.
        if (ChooseComboFromTree(*page_, kSuppressTree, item, kLevelDomain, kSuppressDomainCombo)) OnChange(*page_, kSuppressDomainCombo);
    };
}

bool SuppressEditor::OnCommand(ui::Dialog&, int id) {
    switch (id) {
    case kSuppressAddButton: CmAdd(); return true;
    case kSuppressRemoveButton: CmRemove(); return true;
    case kSuppressRefuseCheck:
        ApplyDependency();
        changed_ = true;
        return true;
    case kSuppressInformCheck: changed_ = true; return true;
    default: return false;
    }
}

void SuppressEditor::OnChange(ui::Dialog&, int id) {
    if (id != kSuppressDomainCombo) return;
    ShowOptions();
    // The chosen domain's options are written, and stale "All Domains" ones dropped.
    changed_ = true;
}

// Apply has no result to return, so a failed write is noted in failed_ for the owner of the page
// to ask about.
void SuppressEditor::Apply(ui::Dialog&) {
    if (changed_ && !Save()) failed_ = true;
}

std::string SuppressEditor::Selected() const { return page_->List(kSuppressDomainCombo).SelectedText(); }

// Loads the two boxes for the selected domain from Setup. An empty selection is treated like "All
// Domains": both boxes are cleared and disabled.
void SuppressEditor::ShowOptions() {
    const std::string domain = Selected();
    const bool all = domain.empty() || EqualsNoCase(domain, kAllDomainsSection);
    // "All Domains" has no options; its stale keys go only when OK writes the file.
    SuppressOptions o{false, false};
    if (!all && context_.setup)
        o = {GetRefuseDuringSMTP(*context_.setup, domain), GetInformSuppressedAddresses(*context_.setup, domain)};
    page_->SetChecked(kSuppressRefuseCheck, o.refuseDuringSmtp);
    page_->SetChecked(kSuppressInformCheck, o.informSuppressedAddresses);
    page_->Enable(kSuppressRefuseCheck, !all);
    page_->Enable(kSuppressInformCheck, !all);
    // Has to come after the Enable calls, which would otherwise make the inform box usable again
    // while refusing is on.
    if (!all) ApplyDependency();
}

void SuppressEditor::ApplyDependency() {
    // A sender refused during the session already knows.
    const bool refuse = page_->Checked(kSuppressRefuseCheck);
    // Ticking refuse clears the inform box and disables it; unticking refuse enables it again but
    // does not bring the old tick back.
    if (refuse) page_->SetChecked(kSuppressInformCheck, false);
    page_->Enable(kSuppressInformCheck, !refuse);
}

// Rebuilds the whole tree in the order of nodes_ and of the patterns within each node. CmRemove
// finds its entry by position and depends on that order. Item handles obtained before this call
// must not be used after it.
void SuppressEditor::FillTree() {
    ui::TreeView* tree = page_->TreeViewOf(kSuppressTree);
    tree->DeleteChildren(0);
    ui::TreeView::Item root = tree->AddItem(0, "Domains", 0, 0);
    for (const SuppressNode& node : nodes_) {
        ui::TreeView::Item domain = tree->AddItem(root, node.section, kLevelDomain, 0);
        for (const std::string& pattern : node.patterns) tree->AddItem(domain, pattern, kLevelPattern, 1);
        tree->Expand(domain, true);
    }
    tree->Expand(root, true);
}

void SuppressEditor::CmAdd() {
    const std::string domain = Selected();
    for (SuppressNode& node : nodes_) {
        if (!EqualsNoCase(node.section, domain)) continue;
        // A result other than 0 means nothing was added; the message is shown and the method
        // returns before changed_ is set.
        if (AddSuppressPattern(node.patterns, page_->Text(kSuppressAddressEdit)) != 0) {
            ui::Tk().MessageBox(page_,
                                std::string(TableText(kMsgSuppressEmpty, "You must enter an address to add to the "
                                                                         "list first.\r\n\r\nClick OK to continue")),
                                ui::kInfoCaption, ui::MbOk | ui::MbInfo);
            return;
        }
    }
    changed_ = true;
    FillTree();
    page_->SetText(kSuppressAddressEdit, "");
    page_->Focus(kSuppressAddressEdit);
}

// Tree items hold no link to nodes_, so the entry is found by position: pattern p under domain n
// is nodes_[n].patterns[p]. A selected domain or root item is ignored. The size checks keep both
// indexes inside the vectors.
void SuppressEditor::CmRemove() {
    ui::TreeView* tree = page_->TreeViewOf(kSuppressTree);
    ui::TreeView::Item item = tree->Selected();
    if (item == 0 || tree->ItemData(item) != kLevelPattern) return;
    ui::TreeView::Item root = tree->Children(0).empty() ? 0 : tree->Children(0).front();
    std::vector<ui::TreeView::Item> domains = tree->Children(root);
    for (std::size_t n = 0; n < domains.size() && n < nodes_.size(); ++n) {
        std::vector<ui::TreeView::Item> patterns = tree->Children(domains[n]);
        for (std::size_t p = 0; p < patterns.size() && p < nodes_[n].patterns.size(); ++p)
            if (patterns[p] == item) {
                nodes_[n].patterns.erase(nodes_[n].patterns.begin() + static_cast<std::ptrdiff_t>(p));
                changed_ = true;
                // The redraw makes the item lists held here stale, so the method must return at
                // once instead of going on with the loops.
                FillTree();
                return;
            }
    }
}

// On failure changed_ stays set, so a later Apply tries again. The saved callback runs only after
// the file was written, because the engine rebuilds its list at that point.
bool SuppressEditor::Save() {
    const SuppressOptions options{page_->Checked(kSuppressRefuseCheck), page_->Checked(kSuppressInformCheck)};
    if (!SaveSuppressEntries(context_.domainsFile, domainList_, nodes_, Selected(), options)) {
        ui::Tk().MessageBox(page_,
                            "The domain file " + context_.domainsFile + " could not be written; nothing was changed.",
                            ui::kErrorCaption, ui::MbOk | ui::MbError);
        return false;
    }
    changed_ = false;
    if (context_.saved) context_.saved();
    return true;
}

}  // namespace qn
