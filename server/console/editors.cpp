#include "server/console/editors.h"

#include <map>

#include "foundation/setup.h"

namespace qn {
namespace {

std::map<std::string, EditorProvider>& Registry() {
    static std::map<std::string, EditorProvider> registry;
    return registry;
}

DomainRenamer& Renamer() {
    static DomainRenamer renamer;
    return renamer;
}

}  // namespace

void RegisterDomainRenamer(DomainRenamer renamer) { Renamer() = std::move(renamer); }

bool RenameDomainEverywhere(Router& router, const std::string& oldName, const std::string& newName,
                            plat::ui::Widget* owner) {
    return Renamer() && Renamer()(router, oldName, newName, owner);
}

void RegisterEditor(const std::string& name, EditorProvider provider) { Registry()[name] = std::move(provider); }

bool EditorAvailable(const std::string& name) { return Registry().count(name) != 0; }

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

bool CommitSettingsChange(const Setup& setup, plat::ui::Widget* owner) {
    if (setup.CommitChange()) return true;
    plat::ui::Tk().MessageBox(owner, kSettingsNotSavedText, plat::ui::kInfoCaption,
                              plat::ui::MbOk | plat::ui::MbInfo);
    return false;
}

void SaveSheetAsOneChange(plat::ui::PropertySheet& sheet, const Setup& setup, plat::ui::Widget* owner) {
    sheet.onApplyBegin = [&setup] { setup.BeginChange(); };
    sheet.onApplied = [&setup, owner] { return CommitSettingsChange(setup, owner); };
}

}  // namespace qn
