// Owns the "Address Suppression" dialog (5099): the suppressed sender
// patterns of every domain and of "All Domains" from the domain file in a
// tree, Add and Remove, and the chosen domain's two options. OK writes the
// file in one atomic rewrite and lets the engine rebuild its run-time list;
// Cancel and the close box write nothing (choosing "All Domains" deletes its
// stale options only on OK). Used by the console's Address Suppression command.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ui.h"
#include "server/sessions/suppression.h"

namespace qn {

class Setup;

constexpr int kSuppressInformCheck = 5050, kSuppressRefuseCheck = 5051, kSuppressAddButton = 5052,
              kSuppressRemoveButton = 5053, kSuppressTree = 5054, kSuppressDomainCombo = 5055,
              kSuppressAddressEdit = 5056;

struct SuppressEditorContext {
    std::string domainsFile;            // full path of domains.dat
    std::vector<std::string> domains;   // Setup::LoadDomainNames
    const Setup* setup = nullptr;       // the options' readers
    std::function<void()> saved;        // after OK wrote the file: the engine rebuilds its list
};

class SuppressEditor {
public:
    SuppressEditor(SuppressEditorContext context, plat::ui::Widget* owner);
    ~SuppressEditor();
    plat::ui::Dialog& Dialog() { return *dialog_; }
    int Run();   // 1 saved, 0 cancelled

    void CmAdd();
    void CmRemove();
    bool CmOk();
    const std::vector<SuppressNode>& Nodes() const { return nodes_; }

private:
    void ShowOptions();
    void ApplyDependency();
    void FillTree();
    std::string Selected() const;

    SuppressEditorContext context_;
    std::vector<std::string> domainList_;   // the domains, then "All Domains"
    std::vector<SuppressNode> nodes_;       // tree order: "All Domains" first
    std::unique_ptr<plat::ui::Dialog> dialog_;
};

}  // namespace qn
