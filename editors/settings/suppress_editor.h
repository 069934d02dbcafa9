// The "Address Suppression" page (5099) of the security settings sheet: the
// suppressed sender patterns of every domain and of "All Domains" from the
// domain file in a tree, Add and Remove, and the chosen domain's two options.
// OK or Apply writes the file in one atomic rewrite when the page was changed
// and lets the engine rebuild its run-time list; Cancel and the close box
// write nothing (choosing "All Domains" deletes its stale options only then).
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "platform/ui/ui.h"
#include "server/policy/suppression.h"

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

class SuppressEditor : public plat::ui::PropertyPage {
public:
    explicit SuppressEditor(SuppressEditorContext context);
    ~SuppressEditor() override;

    plat::ui::DialogTemplate Template() override;
    std::vector<plat::ui::TransferField> Transfer() override {
        return {&buffer_.domains, &buffer_.address, &buffer_.refuse, &buffer_.inform};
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
    void ShowOptions();
    void ApplyDependency();
    void FillTree();
    std::string Selected() const;

    SuppressEditorContext context_;
    std::vector<std::string> domainList_;   // the domains, then "All Domains"
    std::vector<SuppressNode> nodes_;       // tree order: "All Domains" first
    // The controls' transfer buffer; the page works on the controls themselves.
    struct Buffer {
        plat::ui::ListData domains;
        std::string address;
        bool refuse = false, inform = false;
    } buffer_;
    plat::ui::Dialog* page_ = nullptr;
    bool changed_ = false, failed_ = false;
};

}  // namespace qn
