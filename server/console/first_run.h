// Owns the first-run sequence the Router starts when it finds no usable
// configuration (information boxes, the domain configuration sheet, the new
// account defaults, the miscellaneous options) and the domain configuration
// sheet with its "Domain/ISP" page (`DomainSettings`, `DomainSettingsPacket`).
// Used by the console view through the Router's first-run hook and by the
// primary-domain command. A new primary domain name goes into the server's
// files through the renamer the accounts' editors register (editors.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace qn {

class EditorHost;
class Setup;

constexpr std::size_t kDomainNameWidth = 127;
constexpr std::size_t kDomainIpWidth = 19;
constexpr std::size_t kGatewayNameWidth = 127;

struct DomainSettingsPacket {
    std::string domainName;      // [Domain] DomainName
    std::string heloDomain;      // [Domain] HeloDomainName
    std::string domainIp;        // [Domain] DomainIp
    std::string gatewayName;     // [Domain] GatewayName
    bool bindToIp = false;       // [Domain] BindToIp
    bool spoolAll = false;       // [Domain] SpoolAllMail
    bool spoolUndeliverable = false;   // [Domain] SpoolUndeliverableMail
    bool requeue = false;        // [Domain] RequeueUndeliverables

    explicit DomainSettingsPacket(const Setup& setup);
    void Save(const Setup& setup) const;
    std::vector<plat::ui::TransferField> Fields();
};

// The "Domain/ISP" page.
class DomainSettings : public plat::ui::PropertyPage {
public:
    // isLocalDomain: whether an address belongs to any local domain
    // (secondary, gateway or LAN); retry: opens the retry settings over the page.
    DomainSettings(const Setup& setup, std::function<bool(const std::string& address)> isLocalDomain,
                   std::function<void(plat::ui::Widget* owner)> retry);
    plat::ui::DialogTemplate Template() override;
    std::vector<plat::ui::TransferField> Transfer() override { return packet_.Fields(); }
    void SetupWindow(plat::ui::Dialog& page) override;
    bool KillActive(plat::ui::Dialog& page) override;
    void Apply(plat::ui::Dialog& page) override { packet_.Save(setup_); }
    bool OnCommand(plat::ui::Dialog& page, int id) override;
    DomainSettingsPacket& Packet() { return packet_; }

private:
    const Setup& setup_;
    DomainSettingsPacket packet_;
    std::function<bool(const std::string&)> isLocalDomain_;
    std::function<void(plat::ui::Widget*)> retry_;
};

// The other pages of the sheet: each belongs to the settings editors.
std::vector<std::string> DomainSheetPageTitles();

// The settings editors hand the sheet its nine pages after "Domain/ISP", in
// sheet order; without them those tabs say that they are not available yet.
// host: the running server the pages act on (null: none).
using DomainPagesFactory = std::function<std::vector<std::unique_ptr<plat::ui::PropertyPage>>(EditorHost*, const Setup&)>;
void RegisterDomainSheetPages(DomainPagesFactory factory);

// Runs the domain configuration sheet modally; answers > 0 when settings
// were saved. host: the running server whose settings these are (null: none).
int RunDomainSheet(EditorHost* host, const Setup& setup, const std::string& title, plat::ui::Widget* owner,
                   std::function<bool(const std::string&)> isLocalDomain);

// The domain sheet over the running engine (the primary-domain command and
// the first run): a new primary domain name saved there renames the domain
// throughout the server's files, as its question promised (a failure is
// logged). Answers as RunDomainSheet.
int RunPrimaryDomainSheet(EditorHost& host, const std::string& title, plat::ui::Widget* owner,
                          std::function<bool(const std::string&)> isLocalDomain);

// The first-run sequence. cancelled runs when the domain sheet was cancelled
// (it ends the program).
struct FirstRunHooks {
    plat::ui::Widget* owner = nullptr;
    std::function<bool(const std::string&)> isLocalDomain;
    std::function<void()> updateTip;
    std::function<void()> cancelled;
};
void RunFirstRunSetup(EditorHost& host, const FirstRunHooks& hooks);

}  // namespace qn
