// Owns the "IP Screening" dialog (2099): the screen rules of ipscreen.dat per
// local address and for "All IPs" in a tree, Add and Remove with the
// engine's checks, the default for addresses no rule names; OK writes the
// file in one atomic rewrite (the sessions read it at every connection).
// Used by the console's IP Screening command. Cancel
// and the close box write nothing, the "All IPs" default included.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ui.h"
#include "server/sessions/ip_screen.h"

namespace qn {

constexpr int kScreenCanConnect = 2050, kScreenCanNotConnect = 2051, kScreenAddButton = 2052,
              kScreenRemoveButton = 2055, kScreenTree = 2056, kScreenLocalCombo = 2057, kScreenRemoteEdit = 2058,
              kScreenUndefinedRefused = 2059, kScreenUndefinedAllowed = 2060;

class IpScreenEditor {
public:
    // localList: the domains' addresses then "All IPs" (IpScreenLocalList).
    IpScreenEditor(std::string path, std::vector<std::string> localList, plat::ui::Widget* owner);
    ~IpScreenEditor();
    plat::ui::Dialog& Dialog() { return *dialog_; }
    int Run();   // 1 saved, 0 cancelled

    void CmAdd();
    void CmRemove();
    bool CmOk();
    const std::vector<IpScreenNode>& Nodes() const { return nodes_; }

private:
    void ShowDefault();
    void FillTree();
    std::string Selected() const;

    std::string path_;
    std::vector<std::string> localList_;
    std::vector<IpScreenNode> nodes_;   // tree order: "All IPs" first
    std::unique_ptr<plat::ui::Dialog> dialog_;
};

}  // namespace qn
