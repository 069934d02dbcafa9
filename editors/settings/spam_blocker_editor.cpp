/*
 * Edits the spam blocker's two switches, its blacklist hosts with their messages, and its IP
 * exceptions. The constructor fills the dialog from Setup; Add and Remove change only the list
 * control, and Save writes the list file first and the switches after it, putting the old file
 * back if the switches can't be stored. The exceptions go their own way: CmExceptions writes their
 * file as soon as the sub-dialog closes with OK and then runs the callback, so cancelling the main
 * dialog does not take them back.
 */
#include "editors/settings/spam_blocker_editor.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>

#include "editors/settings/list_edit.h"
#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "server/console/editors.h"
#include "platform/files.h"
#include "server/policy/ip_screen.h"

namespace qn {
namespace {

namespace ui = plat::ui;

constexpr const char* kSpamWarning =
    "WARNING:  Use of the Spam Blocker feature, although it can eliminate the spam problem completely in most "
    "circumstances, can have negative effects on overall system performance.  To mitigate performance drains you "
    "should not use this feature on slow dialup type connections or without a local DNS server running on your "
    "LAN.  If Spam Blocker cannot reach a local DNS server it may cause Quillon to stop responding. Please consult "
    "the Quillon manual for a more detailed discussion.\r\n\r\nClick OK to continue";

void Info(ui::Dialog* d, const std::string& text) {
    ui::Tk().MessageBox(d, text, ui::kInfoCaption, ui::MbOk | ui::MbInfo);
}

}  // namespace

// Checks the name in one pass, with label counting the characters since the last dot. A count of 0
// at a dot or at the end means an empty part, so "a..b", ".a" and "a." are all refused. The first
// problem found is the one returned, as text ready to show.
std::string BlacklistZoneProblem(const std::string& zone) {
    if (zone.empty()) return "The blacklist host is empty.";
    // The limit lies below the 253 characters DNS allows for a written name: 200 passes, 201 is
    // refused.
    if (zone.size() > 200) return "The blacklist host " + zone + " is longer than a DNS name may be.";
    std::size_t label = 0;
    for (char c : zone) {
        if (c == '.') {
            if (label == 0) return "The blacklist host " + zone + " has an empty part between dots.";
            label = 0;
            continue;
        }
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // can hold for bytes above 127.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
            return "The blacklist host " + zone + " may only hold letters, digits, '-' and dots.";
        // DNS allows 63 characters in one part. The count is raised before the test, so the 63rd
        // character passes and the 64th is refused.
        if (++label > 63) return "A part of the blacklist host " + zone + " is longer than 63 characters.";
    }
    if (label == 0) return "The blacklist host " + zone + " ends with a dot.";
    return "";
}

// Open comes before the lines that fill dialog_, and EnableControls comes after the enable box is
// set, since it reads that box to decide which controls are usable.
SpamBlockerEditor::SpamBlockerEditor(const Setup& setup, ui::Widget* owner, std::function<void()> exceptionsSaved)
    : setup_(setup), exceptionsSaved_(std::move(exceptionsSaved)) {
    ui::DialogTemplate t;
    t.caption = "Spam Blocker";
    ui::Ctl hosts = ui::MultiList(kSpamHostList, 150, true);
    hosts.width = 460;
    t.body = ui::Column({
        ui::Check(kSpamEnableCheck, "Enable Spam Blocker Engine"),
        ui::Check(kSpamWarnOnlyCheck, "&Flag Messages From Blacklisted Sites But Go Ahead And Accept Them"),
        ui::Group(0, "Spam Blocker Hosts", {hosts}),
        ui::Form({ui::Field("New &Host:", ui::EditBuf(kSpamNewHostEdit, 256, 300)),
                  ui::Field("&Message:", ui::EditBuf(kSpamMessageEdit, 256, 300))}),
        ui::Row({ui::Stretch(), ui::DefButton(kSpamAddButton, "&Add"), ui::Button(kSpamRemoveButton, "&Remove"),
                 ui::Button(kSpamExceptionsButton, "&Exceptions")}),
        ui::Row({ui::Link(kSpamLink1, "Spamhaus block lists"), ui::Stretch(),
                 ui::Link(kSpamLink2, "SpamCop blocking list")}),
        ui::Row({ui::Stretch(), ui::Button(ui::IDOK, "&Ok"), ui::Button(ui::IDCANCEL, "&Cancel")}),
    });
    Open(t, owner);
    dialog_->SetChecked(kSpamEnableCheck, setup_.GetYesNo(setting::kSpamBlockerEnableSpamBlocker));
    dialog_->SetChecked(kSpamWarnOnlyCheck, setup_.GetYesNo(setting::kSpamBlockerWarnOnly));
    ui::ListData list;
    list.items = setup_.LoadSpamBlocker();
    dialog_->SetList(kSpamHostList, list);
    dialog_->SetLinkTarget(kSpamLink1, "https://www.spamhaus.org/");
    dialog_->SetLinkTarget(kSpamLink2, "https://www.spamcop.net/");
    EnableControls();
    Wire();
}

bool SpamBlockerEditor::OnCommand(int id) {
    switch (id) {
    case kSpamEnableCheck:
        EnableControls();
        // The box already has its new state here, so the warning appears on switching the engine
        // on and not on switching it off.
        if (dialog_->Checked(kSpamEnableCheck)) Info(dialog_.get(), kSpamWarning);
        return true;
    case kSpamAddButton: CmAdd(); return true;
    case kSpamRemoveButton: RemoveSelectedLines(*dialog_, kSpamHostList); return true;
    case kSpamExceptionsButton: CmExceptions(); return true;
    default: return false;
    }
}

// The flag option, the host list and the two edit fields follow the engine switch. The buttons are
// not touched, so the exceptions can be edited while the engine is off.
void SpamBlockerEditor::EnableControls() {
    const bool on = dialog_->Checked(kSpamEnableCheck);
    for (int id : {kSpamWarnOnlyCheck, kSpamHostList, kSpamNewHostEdit, kSpamMessageEdit}) dialog_->Enable(id, on);
}

// Changes only the list control; the file is written by Save. An empty host is ignored without a
// message, while a refused one is explained and left in its field to be corrected.
void SpamBlockerEditor::CmAdd() {
    const std::string host = TrimBlanks(dialog_->Text(kSpamNewHostEdit));
    if (host.empty()) return;
    if (std::string why = BlacklistZoneProblem(host); !why.empty()) {
        Info(dialog_.get(), why + "\r\n\r\nClick OK to continue");
        dialog_->Focus(kSpamNewHostEdit);
        return;
    }
    // Host and message share one line: "bl.example.org" with "Refused" becomes "bl.example.org,
    // Refused". An empty message still leaves the comma and the blank after the host.
    const std::string entry = host + ", " + TrimBlanks(dialog_->Text(kSpamMessageEdit));
    ui::ListData list = dialog_->List(kSpamHostList);
    // The whole line is compared, case included, so the same host with another message is added as
    // a second entry. An exact duplicate is skipped, but the fields are cleared all the same.
    if (std::find(list.items.begin(), list.items.end(), entry) == list.items.end()) {
        list.items.push_back(entry);
        list.selected.clear();
        dialog_->SetList(kSpamHostList, list);
    }
    dialog_->SetText(kSpamNewHostEdit, "");
    dialog_->SetText(kSpamMessageEdit, "");
    dialog_->Focus(kSpamNewHostEdit);
}

// Works on a local copy loaded from the file. Cancel drops that copy, and a failed write reports
// the file and skips the callback, so the running server is not told of a change that did not
// reach the disk.
void SpamBlockerEditor::CmExceptions() {
    const std::string file = setup_.GetFilesSpamExceptions();
    UnlessPacket list(file, setup_.AppDir());
    if (!RunSpamExceptionsEditor(dialog_.get(), list)) return;
    if (!SaveUnlessList(setup_.AppDir() + file, list, kSpamExceptionHeaderFirst, kSpamExceptionHeaderEnd)) {
        Info(dialog_.get(), "The exception file " + setup_.AppDir() + file + " could not be written.");
        return;
    }
    if (exceptionsSaved_) exceptionsSaved_();
}

bool SpamBlockerEditor::Save() {
    std::vector<std::string> hosts = dialog_->List(kSpamHostList).items;
    const std::string listFile = plat::ResolveNoCase(setup_.AppDir() + setup_.GetFilesSpamBlocker());
    // Must be read before SaveSpamBlocker replaces the file, as it is the only copy for going
    // back. No value stands for no earlier file, and going back then means removing the new one.
    const std::optional<std::string> oldList = plat::ReadFile(listFile);
    if (!setup_.SaveSpamBlocker(hosts)) {
        Info(dialog_.get(), "The blacklist file " + setup_.GetFilesSpamBlocker() + " could not be written; nothing "
                            "was changed.");
        return false;
    }
    // Both switches are set inside one change and take effect together at the commit. The list is
    // written before them because it can be restored from oldList if the commit fails.
    setup_.BeginChange();
    setup_.SetYesNo(setting::kSpamBlockerEnableSpamBlocker, dialog_->Checked(kSpamEnableCheck));
    setup_.SetYesNo(setting::kSpamBlockerWarnOnly, dialog_->Checked(kSpamWarnOnlyCheck));
    if (CommitSettingsChange(setup_, dialog_.get())) return true;
    // The switches stayed as they were: so does the list.
    if (oldList) plat::AtomicReplace(listFile, *oldList);
    else std::remove(listFile.c_str());
    return false;
}

// Edits the entries in the list control alone and copies them into the caller's packet only on OK,
// so Cancel leaves the packet as it was. Writing the file is up to the caller.
bool RunSpamExceptionsEditor(ui::Widget* owner, UnlessPacket& list) {
    ui::DialogTemplate t;
    t.caption = "Spam Blocker Exceptions";
    ui::Ctl entries = ui::MultiList(kUnlessEntryList, 160, true);
    entries.width = 300;
    ui::Ctl text = ui::Label("Wildcards of the for 192.168.0.* are accepted.  These IP addresses will not be "
                             "subject to Spam Blocker lookups.");
    text.width = 300;
    text.height = 40;
    t.body = ui::Column({
        ui::Form({ui::Field("&IP Address:", ui::Edit(kUnlessEntryEdit, 15, 160))}),
        text,
        ui::Group(0, "Exempt These IP's From Spam Blocker Lookups", {entries}),
        ui::Row({ui::DefButton(kUnlessAddButton, "&Add"), ui::Button(kUnlessRemoveButton, "&Remove"), ui::Stretch(),
                 ui::Button(ui::IDOK, "&OK"), ui::Button(ui::IDCANCEL, "&Cancel")}),
    });
    std::unique_ptr<ui::Dialog> d = ui::Tk().CreateDialog(t, owner);
    ui::ListData data;
    data.items = list.Entries();
    d->SetList(kUnlessEntryList, data);
    // Capturing d by reference works because the dialog runs modally inside this function and d
    // lives until it returns. Ids other than Add and Remove return false, so OK and Cancel are not
    // consumed here.
    d->onCommand = [&d](int id) {
        if (id == kUnlessRemoveButton) {
            RemoveSelectedLines(*d, kUnlessEntryList);
            return true;
        }
        if (id != kUnlessAddButton) return false;
        const std::string ip = TrimBlanks(d->Text(kUnlessEntryEdit));
        if (ip.empty()) return true;
        // A result other than 0 means the pattern is not accepted; the text stays in the field for
        // correction.
        if (ValidateIpPattern(ip) != 0) {
            Info(d.get(), "The entry " + ip + " must be an IP address of the form aaa.bbb.ccc.ddd.  Wildcards are "
                          "allowed.\r\n\r\nClick OK to continue.");
            return true;
        }
        ui::ListData items = d->List(kUnlessEntryList);
        if (std::find(items.items.begin(), items.items.end(), ip) == items.items.end()) {
            items.items.push_back(ip);
            items.selected.clear();
            d->SetList(kUnlessEntryList, items);
        }
        d->SetText(kUnlessEntryEdit, "");
        d->Focus(kUnlessEntryEdit);
        return true;
    };
    d->Center();
    if (d->RunModal() != ui::IDOK) return false;
    list.Entries() = d->List(kUnlessEntryList).items;
    return true;
}

}  // namespace qn
