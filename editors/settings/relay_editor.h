// Owns the "Relay Control" dialog (4049): the three relay switches, the
// trusted domains and trusted client addresses of relay.dat, Add and Remove
// for each list. It works on its own copy: OK writes the file and the
// switches (SaveRelaySettings) and then lets the engine rebuild its live
// table; Cancel and the close box write nothing. Used by the console's
// Relay Control command.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/modal_editor.h"
#include "platform/ui/ui.h"
#include "server/policy/relay_rules.h"

namespace qn {

class Setup;

constexpr int kRelayRefuseCheck = 4000, kRelayRemoveIpButton = 4001, kRelayAddIpButton = 4002,
              kRelayNewIpEdit = 4003, kRelayRemoveDomainButton = 4004, kRelayAddDomainButton = 4005,
              kRelayNewDomainEdit = 4006, kRelayIpList = 4007, kRelayDomainList = 4008,
              kRelayVerifyCheck = 4009, kRelayAliasedCheck = 4010;

struct RelayEditorContext {
    std::string relayFile;          // full path of relay.dat
    const Setup* setup = nullptr;   // the switches and expert mode
    std::function<void()> saved;    // after OK wrote everything: the engine reloads
};

class RelayEditor : public plat::ui::ModalEditor {
public:
    RelayEditor(RelayEditorContext context, plat::ui::Widget* owner);

    void CmAddDomain();
    void CmAddIp();
    bool CmOk();
    // The controls read into a packet.
    RelayPacket Packet() const;

private:
    bool OnCommand(int id) override;
    bool OnOk() override { return CmOk(); }
    bool OnCancel() override;
    void EnableLists();
    void Say(const std::string& text);

    RelayEditorContext context_;
};

}  // namespace qn
