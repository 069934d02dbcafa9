// Owns the "Secondary Domains" dialog (4949): the secondary domains of the
// domain file with their address and binding, Add (with the domain's
// system-account aliases), Replace (a renaming runs the server's domain
// rename at once), Remove (the domain, its accounts and lists go at once),
// and on OK the addresses and bindings written into the domain file. Used
// by the console's secondary-domains command and the domain chooser.
// Writes nothing into the domain file on Cancel.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/modal_editor.h"
#include "platform/ui/ui.h"

namespace qn {

constexpr int kDomainBindCheck = 4900, kDomainIpEdit = 4901, kDomainNameEdit = 4902, kDomainListView = 4903,
              kDomainAddButton = 4904, kDomainRemoveButton = 4905, kDomainReplaceButton = 4906;
constexpr int kDomainNameChars = 44, kDomainIpChars = 19;

struct DomainEditorContext {
    std::string domainFile;                  // full path
    std::string primaryDomain;
    std::vector<std::string> domainNames;    // primary first (Setup::LoadDomainNames)
    // The server serves the name already (primary, secondary, gateway or LAN domain).
    std::function<bool(const std::string& name)> inUse;
    // A new domain's system-account aliases are added and the table
    // reloaded; false when the alias file could not be written (nothing changed).
    std::function<bool(const std::string& domain)> added;
    // The server-wide rename and removal; false when undone.
    std::function<bool(const std::string& from, const std::string& to)> rename;
    std::function<bool(const std::string& domain)> remove;
    // After a false from either: a file could not be put back yet (the next
    // start puts it back).
    std::function<bool()> pending;
};

class DomainListEditor : public plat::ui::ModalEditor {
public:
    DomainListEditor(DomainEditorContext context, plat::ui::Widget* owner);

    void CmAdd();
    void CmReplace();
    void CmRemove();
    bool CmOk();   // false when the domain file could not be written (the dialog stays)

private:
    bool OnCommand(int id) override;
    bool OnOk() override { return CmOk(); }
    bool Check(const std::string& oldName);
    void Say(const std::string& text);
    bool Ask(const std::string& text);
    std::string Aftermath() const;   // what a failed rename or removal left
    void Sort(int column);
    void ShowRow(int row);
    void ClearEntries();
    plat::ui::ListView& View();

    DomainEditorContext context_;
    std::string name_, ip_;
    bool bind_ = false;
};

}  // namespace qn
