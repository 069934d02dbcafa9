/*
 * Keeps name-to-maker tables for modal and kept editors, plus one slot for the domain renamer and
 * its repair, and runs what was registered there. Opening looks a name up when asked, so
 * registration must come first. KeptEditors owns the modeless editors and drops each one when its
 * end callback arrives.
 */
#include "server/console/editors.h"

#include <map>

#include "foundation/setup.h"

namespace qn {
namespace {

// A function-local static is built on first use, so registering works even while other files'
// globals are still being initialized.
std::map<std::string, EditorProvider>& Registry() {
    static std::map<std::string, EditorProvider> registry;
    return registry;
}

std::map<std::string, KeptEditorProvider>& KeptRegistry() {
    static std::map<std::string, KeptEditorProvider> registry;
    return registry;
}

struct DomainRename {
    DomainRenamer rename;
    DomainRenameRepair repair;
};

DomainRename& Rename() {
    static DomainRename rename;
    return rename;
}

DomainRenamer& Renamer() { return Rename().rename; }

}  // namespace

void RegisterDomainRenamer(DomainRenamer renamer, DomainRenameRepair repair) {
    Rename() = {std::move(renamer), std::move(repair)};
}

std::vector<std::string> RepairInterruptedEdits(const std::string& appDir) {
    return Rename().repair ? Rename().repair(appDir) : std::vector<std::string>{};
}

bool RenameDomainEverywhere(Router& router, const std::string& oldName, const std::string& newName,
                            plat::ui::Widget* owner) {
    // The first test matters because calling an empty std::function throws; with no renamer the
    // answer is simply false.
    return Renamer() && Renamer()(router, oldName, newName, owner);
}

void RegisterEditor(const std::string& name, EditorProvider provider) { Registry()[name] = std::move(provider); }

std::string EditorMissingText(const std::string& title) {
    return "The " + title + " is not available yet in this version of Quillon.\r\n\r\nClick OK to continue";
}

int OpenEditor(const EditorRequest& request) {
    auto it = Registry().find(request.name);
    if (it != Registry().end()) return it->second(request);
    plat::ui::Tk().MessageBox(request.owner, EditorMissingText(request.title), plat::ui::kInfoCaption,
                              plat::ui::MbOk | plat::ui::MbInfo);
    return 0;
}

void RegisterKeptEditor(const std::string& name, KeptEditorProvider provider) {
    KeptRegistry()[name] = std::move(provider);
}

KeptEditors::KeptEditors() : self_(std::make_shared<KeptEditors*>(this)) {}

// The shared cell is nulled before the editors are freed, so an end that runs during the clearing
// returns early; later ones find the weak pointer expired.
KeptEditors::~KeptEditors() {
    *self_ = nullptr;
    open_.clear();
}

plat::ui::Widget* KeptEditors::Window(const std::string& key) const {
    // A window that has closed waits for its posted end: it no longer counts.
    for (const Entry& e : open_)
        if (e.key == key && e.editor->Window().IsVisible()) return &e.editor->Window();
    return nullptr;
}

void KeptEditors::Open(const std::string& key, const EditorRequest& request) {
    if (plat::ui::Widget* open = Window(key)) {
        open->BringToTop();
        return;
    }
    auto it = KeptRegistry().find(request.name);
    if (it == KeptRegistry().end()) {
        OpenEditor(request);
        return;
    }
    std::unique_ptr<KeptEditor> editor = it->second(request);
    if (!editor) return;
    KeptEditor* raw = editor.get();
    // The entry is stored before Show so that the end callback can find it. That callback matches
    // by pointer, not key, because a closed editor may still be listed beside a new one under the
    // same key.
    open_.push_back({key, std::move(editor)});
    std::weak_ptr<KeptEditors*> owner = self_;
    raw->Show([owner, raw] {
        auto self = owner.lock();
        if (!self || !*self) return;
        (*self)->open_.remove_if([raw](const Entry& e) { return e.editor.get() == raw; });
    });
}

bool CommitSettingsChange(const Setup& setup, plat::ui::Widget* owner) {
    if (setup.CommitChange()) return true;
    plat::ui::Tk().MessageBox(owner, kSettingsNotSavedText, plat::ui::kInfoCaption,
                              plat::ui::MbOk | plat::ui::MbInfo);
    return false;
}

void SaveSheetAsOneChange(plat::ui::PropertySheet& sheet, const Setup& setup, plat::ui::Widget* owner) {
    // Both callbacks keep setup by reference, and the second keeps owner, so these must stay alive
    // as long as the sheet can apply.
    sheet.onApplyBegin = [&setup] { setup.BeginChange(); };
    sheet.onApplied = [&setup, owner] { return CommitSettingsChange(setup, owner); };
}

}  // namespace qn
