// The "IP Screening" page (2099) of the security settings sheet: the screen
// rules of ipscreen.dat per local address and for "All IPs" in a tree, Add
// and Remove with the engine's checks, the default for addresses no rule
// names. OK or Apply writes the file in one atomic rewrite when the page was
// changed (the sessions read it at every connection); Cancel and the close
// box write nothing, the "All IPs" default included.
#pragma once

#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "platform/ui/ui.h"
#include "server/policy/ip_screen.h"

namespace qn {

constexpr int kScreenCanConnect = 2050, kScreenCanNotConnect = 2051, kScreenAddButton = 2052,
              kScreenRemoveButton = 2055, kScreenTree = 2056, kScreenLocalCombo = 2057, kScreenRemoteEdit = 2058,
              kScreenUndefinedRefused = 2059, kScreenUndefinedAllowed = 2060;

class IpScreenEditor : public plat::ui::PropertyPage {
public:
    // localList: the domains' addresses then "All IPs" (IpScreenLocalList).
    IpScreenEditor(std::string path, std::vector<std::string> localList);
    ~IpScreenEditor() override;

    plat::ui::DialogTemplate Template() override;
    std::vector<plat::ui::TransferField> Transfer() override {
        return {&buffer_.locals, &buffer_.remote, &buffer_.canConnect, &buffer_.canNotConnect,
                &buffer_.undefinedAllowed, &buffer_.undefinedRefused};
    }
    void SetupWindow(plat::ui::Dialog& page) override;
    bool OnCommand(plat::ui::Dialog& page, int id) override;
    void OnChange(plat::ui::Dialog& page, int id) override;
    void Apply(plat::ui::Dialog& page) override;

    void CmAdd();
    void CmRemove();
    bool Save();   // false: the file could not be written (told)
    // The last Apply could not write the file; cleared by asking.
    bool TakeFailure() { return std::exchange(failed_, false); }

private:
    void ShowDefault();
    void FillTree();
    std::string Selected() const;

    std::string path_;
    std::vector<std::string> localList_;
    std::vector<IpScreenNode> nodes_;   // tree order: "All IPs" first
    // The controls' transfer buffer; the page works on the controls themselves.
    struct Buffer {
        plat::ui::ListData locals;
        std::string remote;
        bool canConnect = true, canNotConnect = false, undefinedAllowed = false, undefinedRefused = false;
    } buffer_;
    plat::ui::Dialog* page_ = nullptr;
    bool changed_ = false, failed_ = false;
};

}  // namespace qn
