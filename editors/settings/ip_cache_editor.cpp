/*
 * Edits the IP cache in a modal dialog, on a packet copied from the live cache or, without one,
 * loaded from the file. The constructor fills the controls from that packet and raises the live
 * cache's editorOpen flag; Run and the destructor lower it again. Manual Add, Remove and Clear
 * change only the controls. CmOk checks the fields, gathers them into packet_, saves the file and
 * the setup value, and last hands the packet to the live cache.
 */
#include "editors/settings/ip_cache_editor.h"

#include <algorithm>

#include "editors/settings/address_patterns.h"
#include "editors/settings/list_edit.h"
#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "server/sessions/session_kind.h"

namespace qn {
namespace {

namespace ui = plat::ui;

// A positive decimal number, else -1.
long PositiveNumber(const std::string& text) {
    // Nine digits at most keep the value below 1,000,000,000, so stol cannot overflow even a
    // 32-bit long. Signs, blanks and decimal points fail the digit test: "007" gives 7, while "0",
    // "-5" and "1h" give -1.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
    long n = std::stol(text);
    return n > 0 ? n : -1;
}

}  // namespace

IpCacheEditor::IpCacheEditor(IpCacheEditorContext context, ui::Widget* owner) : context_(std::move(context)) {
    packet_ = context_.live ? context_.live->packet : IpCachePacket::Load(context_.path);
    if (context_.workCopy) {
        // The text itself is searched because the packet's flag cannot tell a missing line from
        // one that turns caching off. A file that cannot be read counts as lacking the line.
        const auto text = plat::ReadFile(context_.path);
        if (!text || !ContainsNoCase(*text, "; AutoCache =")) packet_.autoCache = true;
    }
    ui::DialogTemplate t;
    t.resource = 3099;
    t.caption = "IP Cache";
    t.body = ui::Column({
        ui::Form({ui::Field("Ho&st Name:", ui::EditBuf(kCacheHostEdit, 256, 300)),
                  ui::Field("I&P Address:", ui::EditBuf(kCacheIpEdit, 256, 300))}),
        ui::Row({ui::Stretch(), ui::Button(kCacheAddButton, "&Manual Add"), ui::Button(kCacheRemoveButton, "&Remove"),
                 ui::Button(kCacheClearButton, "Cl&ear Cache"), ui::Button(kCacheNoCacheButton, "&NoCache")}),
        ui::MultiList(kCacheList, 200),
        ui::Form({ui::Field("Ma&ximum Cached Entries:", ui::EditBuf(kCacheMaxEdit, 30, 80)),
                  ui::Field("Default &Time To Live (In Minutes):", ui::EditBuf(kCacheTtlEdit, 5, 80)),
                  ui::Field("", ui::Label("(Enter 9999 and entry will not expire)"))}),
        ui::Check(kCacheClearCheck, "C&lear Cache At Each Processing Interval"),
        ui::Check(kCacheAutoCheck, "&Automatically Cache Uncached Domains "),
        ui::Row({ui::Stretch(), ui::DefButton(ui::IDOK, "&OK"), ui::Button(ui::IDCANCEL, "&Cancel")}),
    });
    Open(t, owner);
    ui::ListData entries;
    entries.items = packet_.entries;
    dialog_->SetList(kCacheList, entries);
    dialog_->SetText(kCacheMaxEdit, packet_.maxEntries);
    // With a setup, its time to live is shown and the packet's own value is passed over. CmOk
    // stores the same minutes in both, so they agree after a successful OK.
    dialog_->SetText(kCacheTtlEdit, context_.setup ? context_.setup->GetTimeoutsTimeToLive() : packet_.timeToLive);
    dialog_->SetChecked(kCacheClearCheck, packet_.clearCache);
    dialog_->SetChecked(kCacheAutoCheck, packet_.autoCache);
    dialog_->Enable(kCacheClearButton, !entries.items.empty());
    dialog_->Enable(kCacheNoCacheButton, static_cast<bool>(context_.editNoCache));
    // The minute tick would age entries behind the dialog's back.
    EditorOpen(true);
    Wire();
}

bool IpCacheEditor::OnCommand(int id) {
    switch (id) {
    case kCacheAddButton: CmManualAdd(); return true;
    case kCacheRemoveButton: CmRemove(); return true;
    case kCacheClearButton: CmClearCache(); return true;
    case kCacheNoCacheButton:
        // The button is disabled when there is no callback; the test remains because calling an
        // empty std::function throws.
        if (context_.editNoCache) context_.editNoCache(dialog_.get());
        return true;
    default: return false;
    }
}

// Covers a dialog destroyed without Run having finished. After a normal Run the flag is already
// down and is merely set to false again.
IpCacheEditor::~IpCacheEditor() { EditorOpen(false); }

void IpCacheEditor::EditorOpen(bool open) {
    if (context_.live) context_.live->editorOpen = open;
}

int IpCacheEditor::Run() {
    // The flag drops as soon as the dialog has closed, not when the editor object goes, so ageing
    // does not wait for the owner to destroy it.
    const int saved = ModalEditor::Run();
    EditorOpen(false);
    return saved;
}

void IpCacheEditor::Say(const std::string& text) {
    ui::Tk().MessageBox(dialog_.get(), text, ui::kInfoCaption, ui::MbOk | ui::MbInfo);
}

// A usable number comes back exactly as typed, leading zeros included; an empty field, "0" or "1h"
// gives "60".
std::string IpCacheEditor::Minutes() const {
    const std::string text = dialog_->Text(kCacheTtlEdit);
    return PositiveNumber(text) > 0 ? text : "60";
}

void IpCacheEditor::CmManualAdd() {
    ui::ListData list = dialog_->List(kCacheList);
    const long max = PositiveNumber(dialog_->Text(kCacheMaxEdit));
    // A full list turns the entry away without a message and leaves the fields as typed: with a
    // maximum of 2 and two entries, 2 >= 2 returns. A maximum that is not a positive number reads
    // as -1 and sets no limit here; CmOk refuses it later.
    if (max > 0 && static_cast<long>(list.items.size()) >= max) return;
    const std::string host = dialog_->Text(kCacheHostEdit), ip = dialog_->Text(kCacheIpEdit);
    if (host.empty() || ip.empty()) return;
    // The entry is read back at its '=' and blanks; the ageing drops names with brackets.
    if (host.find_first_of(" \t=[]") != std::string::npos) {
        Say("Host Name: \"" + host + "\" cannot be cached; a host name has no blanks, '=', '[' or ']'."
            "\r\n\r\nClick OK to continue");
        return;
    }
    // The shared octet check is written for patterns, so the star is refused separately: a cached
    // host needs one definite address. An empty result from OctetPatternProblem means it found
    // nothing wrong.
    if (ip.find('*') != std::string::npos || !OctetPatternProblem(ip).empty()) {
        Say("IP Address: \"" + ip + "\" is not an address of the form 192.0.2.10.\r\n\r\nClick OK to continue");
        return;
    }
    const std::string entry = host + " = " + ip + " for [" + Minutes() + "] more minutes.";
    // Whole lines are compared, so the same host with another address, or with other minutes left,
    // counts as a new entry. The minutes come from the time-to-live field as it stands at this
    // moment.
    if (std::find(list.items.begin(), list.items.end(), entry) == list.items.end()) {
        list.items.push_back(entry);
        list.selected.clear();
        dialog_->SetList(kCacheList, list);
    }
    // Holds for a duplicate as well, since the list then has at least the entry that matched.
    dialog_->Enable(kCacheClearButton, true);
    dialog_->SetText(kCacheHostEdit, "");
    dialog_->SetText(kCacheIpEdit, "");
    dialog_->Focus(kCacheHostEdit);
}

void IpCacheEditor::CmRemove() {
    RemoveSelectedLines(*dialog_, kCacheList);
    dialog_->Enable(kCacheClearButton, !dialog_->List(kCacheList).items.empty());
}

void IpCacheEditor::CmClearCache() {
    if (ui::Tk().MessageBox(dialog_.get(),
                            std::string(TableText(8271, "Remove all cached domains now?\r\n\r\nAre you sure?")),
                            ui::kQuestionCaption, ui::MbYesNo | ui::MbQuestion) != ui::IDYES)
        return;
    // Only the control is emptied. packet_ keeps its entries until CmOk reads the list back, which
    // is why a cancel still loses nothing.
    dialog_->SetList(kCacheList, ui::ListData{});
    dialog_->Enable(kCacheClearButton, false);
}

bool IpCacheEditor::CmOk() {
    const std::string max = dialog_->Text(kCacheMaxEdit);
    if (PositiveNumber(max) < 0) {
        Say("Maximum Cached Entries: \"" + max + "\" is not a number of entries above 0.\r\n\r\nClick OK to continue");
        dialog_->Focus(kCacheMaxEdit);
        return false;
    }
    // Unlike the maximum, an unusable time to live is replaced, not refused. The field is set to
    // the value used, so "abc" turns into "60" before anything is saved.
    const std::string minutes = Minutes();
    dialog_->SetText(kCacheTtlEdit, minutes);
    packet_.entries = dialog_->List(kCacheList).items;
    packet_.maxEntries = max;
    packet_.timeToLive = minutes;
    packet_.clearCache = dialog_->Checked(kCacheClearCheck);
    packet_.autoCache = dialog_->Checked(kCacheAutoCheck);
    packet_.version = kIpCacheVersion;
    // The order matters: when the file cannot be written, || stops before the setup is touched.
    // Without a setup the file alone decides.
    if (!SaveIpCache(context_.path, packet_) ||
        (context_.setup && !context_.setup->SetTimeoutsTimeToLive(minutes))) {
        Say("The IP cache could not be written to " + context_.path + ".\r\n\r\nClick OK to continue");
        return false;
    }
    // Reached only after the writes above succeeded, so a failed save leaves the running cache
    // with the entries it had.
    if (context_.live) context_.live->packet = packet_;
    return true;
}

bool IpCacheEditor::OnCancel() {
    return ConfirmCancelEdit(*dialog_, context_.setup,
                             TableText(8270, "Cancel editing the IP Cache settings?\r\n\r\nAre you sure?"));
}

}  // namespace qn
