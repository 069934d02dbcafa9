/*
 * Edits the auto-responder settings of one account at a time, with the account's address as the
 * section name in the file. LoadAccount fills the controls from the file and Save writes them
 * back, so choosing another account replaces whatever was not yet applied. Two flags link the
 * steps: removed_ carries a confirmed Remove to the next Save, and saved_ lets Run report a change
 * made with Apply even when the dialog is then cancelled.
 */
#include "editors/settings/auto_response_editor.h"

#include "editors/settings/list_edit.h"
#include "platform/ini.h"
#include "server/responder/auto_responder.h"
#include "server/sessions/session_kind.h"

namespace qn {

namespace ui = plat::ui;

namespace {

// Looks for ".." as a whole step between slashes: "a/../b" and "logs/.." are found, "a..b/c" is
// not. The last step has no slash after it, so the end of the path stands in for one, and the next
// start then lies past the end and stops the loop.
bool HasParentStep(const std::string& path) {
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash - start == 2 && path.compare(start, 2, "..") == 0) return true;
        start = slash + 1;
    }
    return false;
}

// Serves as the limit of both path boxes and as the cut in LoadAccount, so a loaded path is never
// longer than one that can be typed.
constexpr int kPathField = static_cast<int>(kAutoRespPathRead) - 1;

ui::ListData Choices(const std::vector<std::string>& lists) {
    ui::ListData d;
    // The blank first entry lets the user choose no list. Save treats it differently from having
    // nothing selected.
    d.Add("");
    for (const std::string& l : lists) d.Add(l);
    return d;
}

}  // namespace

AutoResponseEditor::AutoResponseEditor(AutoResponseContext context, ui::Widget* owner) : context_(std::move(context)) {
    ui::DialogTemplate t;
    t.resource = 1849;
    t.caption = "Auto Responders";
    t.body = ui::Column({
        ui::Row({ui::Label("A&ccount:"), ui::Combo(kRespAccountCombo, 360), ui::Button(kRespRemoveButton, "Remo&ve"),
                 ui::Stretch()}),
        ui::Group(0, "Mail Back This File",
                  {ui::Row({ui::Edit(kRespFileEdit, kPathField, 380), ui::Button(kRespBrowseFile, "&Browse...")})}),
        ui::Group(0, "Do Not Respond To These Senders",
                  {ui::Row({ui::MultiList(kRespExcludeList, 110, true),
                            ui::Column({ui::Button(kRespDelExclude, "&Del"), ui::Stretch()})}),
                   ui::Form({ui::Field("&New Excluded Address:", ui::Edit(kRespNewExcludeEdit, 255, 240))}),
                   ui::Row({ui::Label("For example mailer@* or *@lists.example.com"), ui::Stretch(),
                            ui::Button(kRespAddExclude, "&Add")})}),
        ui::Group(0, "Run This Process",
                  {ui::Row({ui::Edit(kRespProcessEdit, kPathField, 380), ui::Button(kRespBrowseProcess, "B&rowse...")}),
                   ui::Check(kRespPassCheck, "&Pass Message To Process")}),
        ui::Form({ui::Field("Add &Sender To This Mailing List:", ui::Combo(kRespJoinListCombo, 300)),
                  ui::Field("Remove Sender &From This List:", ui::Combo(kRespRemoveListCombo, 300))}),
        ui::Row({ui::Stretch(), ui::DefButton(ui::IDOK, "OK"), ui::Button(ui::IDCANCEL, "Cancel"),
                 ui::Button(kRespApplyButton, "A&pply")}),
    });
    Open(t, owner);
    ui::ListData accounts;
    accounts.items = context_.accounts;
    // The first account is selected before the list is handed over, and LoadAccount is called
    // directly below, because onChange is not set until later.
    if (!accounts.items.empty()) accounts.SelectIndex(0);
    dialog_->SetList(kRespAccountCombo, accounts);
    LoadAccount();

    dialog_->onChange = [this](int id) {
        if (id == kRespAccountCombo) LoadAccount();
    };
    Wire();
}

bool AutoResponseEditor::OnCommand(int id) {
    switch (id) {
    case kRespRemoveButton: CmRemove(); return true;
    case kRespAddExclude: CmAddExclude(); return true;
    case kRespDelExclude: RemoveSelectedLines(*dialog_, kRespExcludeList); return true;
    case kRespBrowseFile:
        Browse(kRespFileEdit, {{"Response Scripts *.RSP", "*.RSP"}, {"Text Files *.TXT", "*.TXT"}});
        return true;
    case kRespBrowseProcess:
        Browse(kRespProcessEdit, {{"Programs", "*"}, {"Command Files *.sh", "*.sh"}});
        return true;
    case kRespApplyButton:
        // The message tells only of success; when Save refuses a field it has already shown its
        // own text.
        if (Save()) Tell(*dialog_, TableText(8077, "Auto responder installed.\r\n\r\nClick OK to continue"));
        return true;
    default: return false;
    }
}

bool AutoResponseEditor::OnCancel() {
    return ConfirmCancelEdit(*dialog_, context_.setup,
                             TableText(8076, "Cancel editing this Auto Responder?\r\n\r\nAre you sure?"));
}

int AutoResponseEditor::Run() {
    const bool ok = ModalEditor::Run() == 1;
    // Counts an Apply followed by Cancel as saved, since the file has changed by then.
    return ok || saved_ ? 1 : 0;
}

std::string AutoResponseEditor::Account() const {
    std::string entry = dialog_->List(kRespAccountCombo).SelectedText();
    return entry.substr(0, entry.find(' '));
}

void AutoResponseEditor::LoadAccount() {
    // A Remove confirmed for the account shown before must not delete the sections of the one now
    // loaded.
    removed_ = false;
    const std::string a = Account();
    // Without an account the default is returned and the file is not asked for a section with an
    // empty name.
    auto read = [&](std::string_view key, std::string_view def = "") {
        return a.empty() ? std::string(def) : plat::IniGetString(context_.file, a, key, def);
    };
    dialog_->SetText(kRespFileEdit, read("MailBackFile").substr(0, kPathField));
    dialog_->SetText(kRespProcessEdit, read("RunProcess").substr(0, kPathField));
    const std::string pass = read("PassMessage", "No");
    // Only the first letter counts: "Yes" and "y" check the box, anything else leaves it clear.
    dialog_->SetChecked(kRespPassCheck, !pass.empty() && (pass[0] == 'Y' || pass[0] == 'y'));
    // Both list boxes tell a missing key from an empty value: a missing key leaves nothing
    // selected, while an empty value is looked up like any other and matches the blank entry. Save
    // keeps the same difference.
    for (auto [combo, key] : {std::pair{kRespJoinListCombo, "JoinGroup"}, std::pair{kRespRemoveListCombo, "RemoveFrom"}}) {
        ui::ListData lists = Choices(context_.lists);
        const std::optional<std::string> value =
            a.empty() ? std::nullopt : plat::IniFind(context_.file, a, key);
        if (value) lists.SelectText(*value);
        dialog_->SetList(combo, lists);
    }
    ui::ListData excluded;
    // Reads Exclude0, Exclude1 and so on up to the first missing or empty one, so with Exclude0,
    // Exclude1 and Exclude3 in the file two patterns load. Save numbers them without gaps for this
    // reason.
    for (std::size_t n = 0; !a.empty() && n < kAutoRespExcludeMax; ++n) {
        std::string pattern =
            plat::IniGetString(context_.file, a + std::string(kExcludeSuffix), "Exclude" + std::to_string(n), "");
        if (pattern.empty()) break;
        excluded.Add(std::move(pattern));
    }
    dialog_->SetList(kRespExcludeList, excluded);
    // An unset callback means that no account is treated as forwarding without a copy.
    const bool noCopy = !a.empty() && context_.forwardsWithoutCopy && context_.forwardsWithoutCopy(a);
    // Set in both directions, because the account shown before may have left the box disabled.
    // Clearing it below makes Save write "No" for such an account.
    dialog_->Enable(kRespPassCheck, !noCopy);
    if (noCopy) {
        dialog_->SetChecked(kRespPassCheck, false);
        Tell(*dialog_, TableText(8078, "The \"Pass Message To Process\" feature does not work on account's which are "
                                       "forwarding mail and not retaining a local copy."));
    }
}

void AutoResponseEditor::CmAddExclude() {
    const std::string pattern = dialog_->Text(kRespNewExcludeEdit);
    if (pattern.empty()) return;
    AppendUnlessListed(*dialog_, kRespExcludeList, pattern);
    dialog_->SetText(kRespNewExcludeEdit, "");
    dialog_->Focus(kRespNewExcludeEdit);
}

void AutoResponseEditor::CmRemove() {
    // Nothing is written here. Save deletes the sections only if the controls are still empty by
    // then; anything entered after Remove is saved in the usual way.
    if (Account().empty()) return;
    if (!AskYes(*dialog_,
                TableText(8075, "Remove any auto responder which may be set for set for this mailbox?\r\n\r\nAre you sure?"),
                ui::kInfoCaption))
        return;
    // Shown empty now; the sections go on OK or Apply.
    for (int id : {kRespFileEdit, kRespProcessEdit, kRespNewExcludeEdit}) dialog_->SetText(id, "");
    dialog_->SetChecked(kRespPassCheck, false);
    dialog_->SetList(kRespExcludeList, {});
    for (int combo : {kRespJoinListCombo, kRespRemoveListCombo}) dialog_->SetList(combo, Choices(context_.lists));
    removed_ = true;
}

void AutoResponseEditor::Browse(int edit, const std::vector<ui::FileFilter>& filters) {
    std::optional<std::string> path = ui::Tk().OpenFileName(dialog_.get(), "Browse", filters, context_.appDir);
    // No path means the file dialog was cancelled, and the field keeps its text.
    if (path) dialog_->SetText(edit, *path);
}

// Checks the script path first and collects the changes in a batch afterwards, so a refusal leaves
// the file as it was. Returns true only after the batch was committed, which is when OK or Apply
// counts as done.
bool AutoResponseEditor::Save() {
    const std::string a = Account();
    if (a.empty()) return false;
    std::string mailBack = dialog_->Text(kRespFileEdit);
    if (!mailBack.empty()) {
        // The engine answers only with scripts of the application directory tree.
        std::string confined = context_.workCopy ? (HasParentStep(mailBack) ? std::string() : mailBack)
                                                 : ConfinedToAppDir(context_.appDir, mailBack);
        // Both checks report a refusal as an empty string. An empty field never gets here, as it
        // simply means that no script is mailed back.
        if (confined.empty()) {
            Tell(*dialog_, "Mail Back This File: the response script must be an existing file inside the "
                           "application directory " + context_.appDir + ".\r\n\r\nClick OK to continue");
            dialog_->Focus(kRespFileEdit);
            return false;
        }
        // The accepted form replaces what was typed, both in the file and in the box, so the
        // dialog shows what is stored.
        mailBack = confined;
        dialog_->SetText(kRespFileEdit, mailBack);
    }
    const std::string process = dialog_->Text(kRespProcessEdit);
    const std::string exclude = a + std::string(kExcludeSuffix);
    const std::vector<std::string> excluded = dialog_->List(kRespExcludeList).items;
    const std::string join = dialog_->List(kRespJoinListCombo).SelectedText();
    const std::string leave = dialog_->List(kRespRemoveListCombo).SelectedText();
    const bool pass = dialog_->Checked(kRespPassCheck);
    plat::IniBatch batch(context_.file);
    // The flag alone is not enough: every control must still be empty. If the user pressed Remove
    // and then entered a process, the other branch writes that process.
    if (removed_ && mailBack.empty() && process.empty() && excluded.empty() && join.empty() && leave.empty() && !pass) {
        batch.DeleteSection(a);
        batch.DeleteSection(exclude);
    } else {
        batch.Set(a, "MailBackFile", mailBack);
        batch.Set(a, "RunProcess", process);
        const ui::ListData joinList = dialog_->List(kRespJoinListCombo), leaveList = dialog_->List(kRespRemoveListCombo);
        // Nothing selected is passed on as no value, while the blank entry is passed as an empty
        // string, matching how LoadAccount reads the key. The views refer to join and leave, which
        // live until after Commit.
        batch.Set(a, "JoinGroup", joinList.selected.empty() ? std::nullopt : std::optional<std::string_view>(join));
        batch.Set(a, "RemoveFrom", leaveList.selected.empty() ? std::nullopt : std::optional<std::string_view>(leave));
        batch.Set(a, "PassMessage", pass ? "Yes" : "No");
        // Deleted first so that old numbers don't survive: going from five patterns to two would
        // otherwise leave Exclude2 to Exclude4 for the next load to pick up.
        batch.DeleteSection(exclude);
        // This pair is always present, so the section has a line even when no sender is excluded.
        plat::IniPairs pairs{{"Section", "Present"}};
        for (std::size_t n = 0; n < excluded.size() && n < kAutoRespExcludeMax; ++n)
            pairs.emplace_back("Exclude" + std::to_string(n), excluded[n]);
        batch.WriteSection(exclude, pairs);
    }
    // On failure both flags keep their values, so a pending Remove is still carried out by the
    // next successful save.
    if (!batch.Commit()) {
        Tell(*dialog_, "The auto-responder file " + context_.file + " could not be written.\r\n\r\nClick OK to continue");
        return false;
    }
    removed_ = false;
    saved_ = true;
    return true;
}

}  // namespace qn
