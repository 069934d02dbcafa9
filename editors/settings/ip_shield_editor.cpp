/*
 * Edits the IP shield entries and the sender checks in a modal dialog. The constructor loads a
 * packet and copies it into the controls, which hold the state from then on; CmAdd and CmOk each
 * build a fresh packet from them. CmAdd turns away entries that could not match. CmOk checks the
 * minutes, saves the packet and, where the file had lines before, writes it again from its old
 * text with the new entries put in.
 */
#include "editors/settings/ip_shield_editor.h"

#include <algorithm>

#include "editors/settings/address_patterns.h"
#include "editors/settings/list_edit.h"
#include "editors/settings/table_file.h"
#include "foundation/setup.h"
#include "server/policy/ip_shield.h"
#include "server/sessions/session_kind.h"

namespace qn {
namespace {

namespace ui = plat::ui;

// Separates entries from empty lines and from notes, which have '#' as their first character. CmOk
// gives it to RewriteTable to tell which lines the new entries replace.
bool IsShieldEntry(std::string_view line) { return !line.empty() && line.front() != '#'; }

}  // namespace

IpShieldEditor::IpShieldEditor(std::string path, const Setup& setup, ui::Widget* owner)
    : path_(std::move(path)), setup_(setup) {
    ui::DialogTemplate t;
    t.resource = 4599;
    t.caption = "IP Shielding";
    t.body = ui::Column({
        ui::Form({ui::Field("Domain &Name:", ui::EditBuf(kShieldDomainEdit, 256, 260)),
                  ui::Field("IP A&ddress:", ui::EditBuf(kShieldIpEdit, 20, 160))}),
        ui::Row({ui::Label("Wildcards of the form 192.168.0.* can be used."), ui::Stretch(),
                 ui::Button(kShieldAddButton, "&Add"), ui::Button(kShieldRemoveButton, "&Remove")}),
        ui::MultiList(kShieldList, 200),
        ui::Check(kShieldValidateCheck, "&Insure Sender's Address Is Valid If It Claims To Be From One Of Our Domains"),
        ui::Row({ui::Check(kShieldForceCheck, "&Local Sender Must Have Accessed MailBox Within Last"),
                 ui::EditBuf(kShieldMinutesEdit, 5, 60), ui::Label("Minutes"), ui::Stretch()}),
        ui::Row({ui::Stretch(), ui::DefButton(ui::IDOK, "OK"), ui::Button(ui::IDCANCEL, "Cancel")}),
    });
    Open(t, owner);
    IpShieldPacket packet = LoadIpShieldPacket(path_, setup_);
    ui::ListData entries;
    entries.items = packet.entries;
    dialog_->SetList(kShieldList, entries);
    dialog_->SetChecked(kShieldValidateCheck, packet.validateSender);
    dialog_->SetChecked(kShieldForceCheck, packet.forcePopCheck);
    dialog_->SetText(kShieldMinutesEdit, packet.popCheckInterval);
    // Has to follow the SetChecked calls, because it derives the enabled state from the two boxes.
    EnableChecks();
    Wire();
}

bool IpShieldEditor::OnCommand(int id) {
    switch (id) {
    case kShieldValidateCheck:
    // Either box can change what the other controls allow, so both lead to the same refresh.
    case kShieldForceCheck: EnableChecks(); return true;
    case kShieldAddButton: CmAdd(); return true;
    case kShieldRemoveButton: RemoveSelectedLines(*dialog_, kShieldList); return true;
    default: return false;
    }
}

void IpShieldEditor::Say(const std::string& text) {
    ui::Tk().MessageBox(dialog_.get(), text, ui::kInfoCaption, ui::MbOk | ui::MbInfo);
}

// The controls form a chain: the mailbox check needs the sender check, and the minutes need both.
// Only enabling is changed here; CmOk reads the box and the minutes whether or not they are
// enabled.
void IpShieldEditor::EnableChecks() {
    const bool validate = dialog_->Checked(kShieldValidateCheck);
    dialog_->Enable(kShieldForceCheck, validate);
    dialog_->Enable(kShieldMinutesEdit, validate && dialog_->Checked(kShieldForceCheck));
}

void IpShieldEditor::CmAdd() {
    const std::string domain = dialog_->Text(kShieldDomainEdit), address = dialog_->Text(kShieldIpEdit);
    if (address.empty()) {
        Say(std::string(TableText(8110, "You must enter an IP address of the form nnn.nnn.nnn.nnn.\r\n\r\nClick OK to "
                                        "continue")));
        return;
    }
    // Three dots mean four parts: "192.168.0.*" passes, while "192.168.*" has two dots and gets
    // the general message on the form. The parts themselves are judged by the next check, which
    // can name the exact problem.
    if (std::count(address.begin(), address.end(), '.') != 3) {
        Say(std::string(TableText(8112, "The entry in the IP Address control must be an IP address of the form "
                                        "aaa.bbb.ccc.ddd.  Wildcards are allowed.\r\n\r\nClick OK to continue.")));
        return;
    }
    if (std::string why = OctetPatternProblem(address); !why.empty()) {
        Say("IP Address: \"" + address + "\" can never match a client: " + why + ".\r\n\r\nClick OK to continue");
        return;
    }
    // The line is split at its commas: a domain holding one would never match.
    if (domain.empty() || domain.find_first_of(", \t") != std::string::npos) {
        Say("Domain Name: \"" + domain + "\" cannot be used; enter the domain the senders claim, without blanks or "
            "commas.\r\n\r\nClick OK to continue");
        return;
    }
    // Only the entries are filled in, as the other settings play no part in adding. The list
    // control is replaced only when AddIpShieldEntry returns true; the fields are cleared either
    // way.
    IpShieldPacket packet;
    packet.entries = dialog_->List(kShieldList).items;
    if (AddIpShieldEntry(packet, domain, address)) {
        ui::ListData entries;
        entries.items = packet.entries;
        dialog_->SetList(kShieldList, entries);
    }
    dialog_->SetText(kShieldDomainEdit, "");
    dialog_->SetText(kShieldIpEdit, "");
    dialog_->Focus(kShieldIpEdit);
}

bool IpShieldEditor::CmOk() {
    IpShieldPacket packet;
    packet.entries = dialog_->List(kShieldList).items;
    packet.validateSender = dialog_->Checked(kShieldValidateCheck);
    packet.forcePopCheck = dialog_->Checked(kShieldForceCheck);
    packet.popCheckInterval = dialog_->Text(kShieldMinutesEdit);
    // An empty field is stored as "0". The digit test below would let empty text through, since it
    // finds no wrong character in it, so the replacement has to be made here.
    if (packet.popCheckInterval.empty()) packet.popCheckInterval = "0";
    // The sessions read the minutes as a number; other text would count as none.
    if (packet.popCheckInterval.find_first_not_of("0123456789") != std::string::npos) {
        Say("Minutes: \"" + packet.popCheckInterval + "\" is not a number of minutes.\r\n\r\nClick OK to continue");
        dialog_->Focus(kShieldMinutesEdit);
        return false;
    }
    // Read before SaveIpShield is given the same path, because the handwritten notes are taken
    // from this text afterwards.
    const std::string old = ReadTableFile(path_);
    // The rewrite below runs only when this save succeeded and the old text had lines. For a new
    // or empty file, what SaveIpShield wrote is left as it is.
    bool ok = SaveIpShield(path_, setup_, packet);
    // Notes written by hand stay where they were.
    if (ok && !TableLines(old).empty()) ok = WriteTableFile(path_, RewriteTable(old, packet.entries, IsShieldEntry));
    // ok carries the result of the last write made, so a failure in either the save or the rewrite
    // ends here with a message and false.
    if (!ok) {
        Say("The IP shield settings could not be written to " + path_ + ".\r\n\r\nClick OK to continue");
        return false;
    }
    return true;
}

bool IpShieldEditor::OnCancel() {
    return ConfirmCancelEdit(*dialog_, &setup_,
                             TableText(8113, "Cancel editing the IP Shield settings?\r\n\r\nAre you sure?"));
}

}  // namespace qn
