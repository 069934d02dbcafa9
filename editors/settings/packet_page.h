// Owns the shape most settings pages share: a packet that reads its keys
// from the settings when the page is made, that the sheet copies into the
// controls and back, that may correct itself or refuse when the page is
// left, and that writes every key on OK or Apply. A simple page is its
// packet and one line, `using ThreadSettings = PacketPage<ThreadSettingsPacket>;`;
// a page with more to do derives from its PacketPage. Used by the primary
// domain sheet. Never touches a control beyond the packet's fields and its
// switch.
#pragma once

#include <vector>

#include "platform/ui/ui.h"

namespace qn {

class Setup;

// A check box that enables other controls of the page while it is checked.
template <class P>
struct PageSwitch {
    int id = 0;                  // the check box
    bool P::*on = nullptr;       // its field in the packet
    std::vector<int> controls;   // what it enables
};

// What the packet P offers:
//   explicit P(const Setup&);                       reads the settings
//   std::vector<plat::ui::TransferField> Fields();  in the controls' creation order
//   static plat::ui::DialogTemplate Template(const Setup&);   caption = the tab
//   void Save(const Setup&) const;                  writes every key
// and where the page needs them:
//   void Correct(const Setup&);   leaving the page and before Save: fills in
//                                 and mends what was typed (the buffer only)
//   bool Leave(plat::ui::Dialog& page, const Setup&);   leaving the page in
//                                 place of Correct: false keeps the page
//   static PageSwitch<P> Switch();
template <class P>
class PacketPage : public plat::ui::PropertyPage {
public:
    explicit PacketPage(const Setup& s) : setup_(s), packet_(s) {}
    plat::ui::DialogTemplate Template() override { return P::Template(setup_); }
    std::vector<plat::ui::TransferField> Transfer() override { return packet_.Fields(); }
    void SetupWindow(plat::ui::Dialog& page) override { EnableSwitched(page); }
    bool OnCommand(plat::ui::Dialog& page, int id) override {
        if constexpr (kHasSwitch) {
            if (id == P::Switch().id) {
                EnableSwitched(page);
                page.NotifyChanged(id);
                return true;
            }
        }
        return false;
    }
    // The sheet copies the fields again before Apply, so Apply corrects too.
    bool KillActive(plat::ui::Dialog& page) override {
        if constexpr (requires { packet_.Leave(page, setup_); }) {
            return packet_.Leave(page, setup_);
        } else {
            Correct();
            return true;
        }
    }
    void Apply(plat::ui::Dialog&) override {
        Correct();
        packet_.Save(setup_);
    }
    P& Packet() { return packet_; }

protected:
    static constexpr bool kHasSwitch = requires { P::Switch(); };
    void Correct() {
        if constexpr (requires { packet_.Correct(setup_); }) packet_.Correct(setup_);
    }
    void EnableSwitched(plat::ui::Dialog& page) {
        if constexpr (kHasSwitch) {
            const PageSwitch<P> s = P::Switch();
            page.TransferFromControls(packet_.Fields());
            for (int id : s.controls) page.Enable(id, packet_.*s.on);
        }
    }

    const Setup& setup_;
    P packet_;
};

}  // namespace qn
