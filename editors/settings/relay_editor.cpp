/*
 * Lets the user edit the relay switches and the trusted domains and addresses, with the dialog's
 * controls as the only working copy. The constructor fills them from the relay file and the
 * settings, Add and Remove change just the lists on screen, and Packet() takes a new snapshot
 * whenever a command needs the values. CmOk() writes the table file first and commits the switches
 * second, putting the file back if that commit fails. The saved callback runs only after both have
 * succeeded.
 */
#include "editors/settings/relay_editor.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "editors/settings/address_patterns.h"
#include "editors/settings/list_edit.h"
#include "editors/settings/table_file.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "server/console/editors.h"
#include "server/sessions/session_kind.h"

namespace qn {
namespace {

namespace ui = plat::ui;

bool IsRelayEntry(std::string_view line) { return !line.empty() && line.front() != '#'; }

ui::ListData Items(const std::vector<std::string>& items) {
    ui::ListData data;
    data.items = items;
    return data;
}

}  // namespace

RelayEditor::RelayEditor(RelayEditorContext context, ui::Widget* owner) : context_(std::move(context)) {
    const int field = static_cast<int>(kRelayFieldMax);
    ui::DialogTemplate t;
    t.resource = 4049;
    t.caption = "Relay Control";
    t.body = ui::Column({
        ui::Check(kRelayRefuseCheck, "&This Server Does Not Relay Mail For Foreign Domains"),
        ui::Check(kRelayVerifyCheck, "Re&fuse To Accept Mail For Nonexistent Local Users"),
        ui::Check(kRelayAliasedCheck, "It's OK To Relay Mail For Aliases That Include Foreign Domains"),
        ui::Row({
            ui::Group(0, "Trusted Domains",
                      {ui::MultiList(kRelayDomainList, 180), ui::Label("New Trusted Domain:"),
                       ui::Edit(kRelayNewDomainEdit, field, 240),
                       ui::Row({ui::Stretch(), ui::Button(kRelayAddDomainButton, "&Add"),
                                ui::Button(kRelayRemoveDomainButton, "&Remove")})}),
            ui::Group(0, "Trusted IP Addresses",
                      {ui::MultiList(kRelayIpList, 180), ui::Label("New Trusted IP Address:"),
                       ui::Edit(kRelayNewIpEdit, field, 240),
                       ui::Row({ui::Stretch(), ui::Button(kRelayAddIpButton, "A&dd"),
                                ui::Button(kRelayRemoveIpButton, "Re&move")})}),
        }),
        ui::Row({ui::Stretch(), ui::DefButton(ui::IDOK, "OK"), ui::Button(ui::IDCANCEL, "Cancel")}),
    });
    Open(t, owner);
    const RelayPacket packet = LoadRelayPacket(context_.relayFile, *context_.setup);
    dialog_->SetChecked(kRelayRefuseCheck, packet.refuseToRelay);
    dialog_->SetChecked(kRelayVerifyCheck, packet.verifyLocalAccounts);
    dialog_->SetChecked(kRelayAliasedCheck, packet.relayAliasedMail);
    dialog_->SetList(kRelayDomainList, Items(packet.trustedDomains));
    dialog_->SetList(kRelayIpList, Items(packet.trustedIps));
    // The enabled state is worked out from the refuse check box, so this has to follow the
    // SetChecked() calls above.
    EnableLists();
    Wire();
}

bool RelayEditor::OnCommand(int id) {
    switch (id) {
    case kRelayRefuseCheck: EnableLists(); return true;
    case kRelayAddDomainButton: CmAddDomain(); return true;
    case kRelayRemoveDomainButton: RemoveSelectedLines(*dialog_, kRelayDomainList); return true;
    case kRelayAddIpButton: CmAddIp(); return true;
    case kRelayRemoveIpButton: RemoveSelectedLines(*dialog_, kRelayIpList); return true;
    default: return false;
    }
}

// Reads the controls without looking at whether they are enabled, so lists that are greyed out
// still reach the file on OK. The two "New" fields come along too: the Add commands take their
// input from them, and CmOk() checks that they are empty.
RelayPacket RelayEditor::Packet() const {
    RelayPacket p;
    p.refuseToRelay = dialog_->Checked(kRelayRefuseCheck);
    p.verifyLocalAccounts = dialog_->Checked(kRelayVerifyCheck);
    p.relayAliasedMail = dialog_->Checked(kRelayAliasedCheck);
    p.trustedDomains = dialog_->List(kRelayDomainList).items;
    p.trustedIps = dialog_->List(kRelayIpList).items;
    p.newDomain = dialog_->Text(kRelayNewDomainEdit);
    p.newIp = dialog_->Text(kRelayNewIpEdit);
    return p;
}

// The trusted lists are exceptions to the refusal, so with the refuse box unticked these nine
// controls are greyed. Their contents are left alone, and ticking the box again brings them back
// as they were. The aliased mail box is not in the list and stays usable either way.
void RelayEditor::EnableLists() {
    const bool on = dialog_->Checked(kRelayRefuseCheck);
    for (int id : {kRelayDomainList, kRelayIpList, kRelayNewDomainEdit, kRelayNewIpEdit, kRelayAddDomainButton,
                   kRelayRemoveDomainButton, kRelayAddIpButton, kRelayRemoveIpButton, kRelayVerifyCheck})
        dialog_->Enable(id, on);
}

void RelayEditor::Say(const std::string& text) {
    ui::Tk().MessageBox(dialog_.get(), text, ui::kInfoCaption, ui::MbOk | ui::MbInfo);
}

// Adds to a snapshot and shows the list again only if AddTrustedDomain() reports a change. A
// refused name stays in the field for correction; otherwise the field is emptied, even when
// nothing was added.
void RelayEditor::CmAddDomain() {
    RelayPacket p = Packet();
    // The file would read such a line back as a comment or an address.
    if (!p.newDomain.empty() && (p.newDomain.front() == '#' || p.newDomain.front() == '%' ||
                                 p.newDomain.find_first_of(" \t") != std::string::npos)) {
        Say("New Trusted Domain: \"" + p.newDomain +
            "\" cannot be used; a domain name has no blanks and does not begin with '#' or '%'.\r\n\r\n"
            "Click OK to continue");
        return;
    }
    if (AddTrustedDomain(p, p.newDomain)) dialog_->SetList(kRelayDomainList, Items(p.trustedDomains));
    dialog_->SetText(kRelayNewDomainEdit, "");
    dialog_->Focus(kRelayNewDomainEdit);
}

void RelayEditor::CmAddIp() {
    RelayPacket p = Packet();
    // Text without exactly three dots stays in the field without a word.
    if (std::count(p.newIp.begin(), p.newIp.end(), '.') != 3) return;
    // An empty answer means the pattern is usable; otherwise the text is the reason, placed in the
    // middle of the message. "10.0.0" never gets this far, since it has two dots and not three.
    if (std::string why = OctetPatternProblem(p.newIp); !why.empty()) {
        Say("New Trusted IP Address: \"" + p.newIp + "\" can never match a client: " + why +
            ".\r\n\r\nClick OK to continue");
        return;
    }
    // As with domains, the field is cleared whether or not the list grew, and nothing reaches the
    // file before OK.
    if (AddTrustedIp(p, p.newIp)) dialog_->SetList(kRelayIpList, Items(p.trustedIps));
    dialog_->SetText(kRelayNewIpEdit, "");
    dialog_->Focus(kRelayNewIpEdit);
}

// Returning false keeps the dialog open with its contents. Checks come before the first write, so
// a leftover in a "New" field leaves both the file and the settings untouched.
bool RelayEditor::CmOk() {
    const RelayPacket p = Packet();
    // Text left in a "New" field was never added (Add may have refused it): OK would drop it without a word.
    for (const auto& [field, text] : {std::pair<const char*, std::string>{"New Trusted Domain", p.newDomain},
                                      std::pair<const char*, std::string>{"New Trusted IP Address", p.newIp}})
        if (!text.empty()) {
            Say(std::string(field) + ": \"" + text + "\" has not been added to the list.  Add it, or empty the "
                "field, before OK.\r\n\r\nClick OK to continue");
            return false;
        }
    const std::string old = ReadTableFile(context_.relayFile);
    // The rollback below works on this resolved path, so that it restores the file that exists
    // under a different letter case and does not create a second one beside it.
    const std::string relayFile = plat::ResolveNoCase(context_.relayFile);
    // Keeps the whole content for the rollback. No value means there was nothing to keep, and the
    // rollback then removes the file.
    const std::optional<std::string> before = plat::ReadFile(relayFile);
    const Setup& s = *context_.setup;
    // The switches go as one change after the list: a failure of either leaves both as they were.
    s.BeginChange();
    bool written;
    // With no lines in the old table there are no notes to preserve, so SaveRelaySettings() writes
    // the file and the switches in one go. The other branch must set the same three switches
    // itself.
    if (TableLines(old).empty()) {
        written = SaveRelaySettings(context_.relayFile, s, p);
    } else {
        // Notes written by hand stay where they are.
        std::vector<std::string> entries = p.trustedDomains;
        for (const std::string& ip : p.trustedIps) entries.push_back("%" + ip);
        written = WriteTableFile(context_.relayFile, RewriteTable(old, entries, IsRelayEntry));
        s.SetYesNo(setting::kDomainRefuseToRelayMail, p.refuseToRelay);
        s.SetYesNo(setting::kSpecialVerifyLocalAccounts, p.verifyLocalAccounts);
        s.SetYesNo(setting::kSpecialRelayAliasedMail, p.relayAliasedMail);
    }
    if (!written) {
        // The switches may already have been set within the open change, so it has to be dropped
        // here or they would stay pending.
        s.DropChange();
        Say("The relay settings could not be written to " + context_.relayFile +
            ".\r\n\r\nClick OK to continue");
        return false;
    }
    if (!CommitSettingsChange(s, dialog_.get())) {
        // The new list is already on disk at this point. Without this step the old switches would
        // be left working with the new list.
        if (before) plat::AtomicReplace(relayFile, *before);
        else std::remove(relayFile.c_str());
        return false;
    }
    // The callback is optional, and it comes last because a reload any earlier could pick up a
    // list that is then rolled back.
    if (context_.saved) context_.saved();
    return true;
}

bool RelayEditor::OnCancel() {
    return ConfirmCancelEdit(*dialog_, context_.setup,
                             TableText(8390, "Cancel editing the relay settings?\r\n\r\nAre you sure?"));
}

}  // namespace qn
