// Owns the one door through which the console opens the editors that other
// folders provide (accounts, account defaults, mailing lists, secondary
// domains, gateways, the settings dialogs and sheets): an editor registers
// under its name; opening a name nobody registered says plainly that the
// editor is not available yet. An editor may also register a kept (modeless)
// form, which the console's KeptEditors hold open beside its windows, one of
// a kind. Used by the console's commands and the first-run sequence. Never
// edits anything itself.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace qn {

class Router;
class Setup;

struct EditorRequest {
    // The running engine whose settings and live tables the editor changes
    // (null: none, and the editor does not open).
    Router* router = nullptr;
    std::string name;       // the registry name, e.g. "AccountEditor"
    std::string title;      // what the operator calls it, e.g. "account editor"
    std::string subject;    // the object to edit ("" for a new one)
    plat::ui::Widget* owner = nullptr;
    bool isNew = false;
};

// Answers what the editor's Parts say its opener gets (1 for OK / saved,
// 0 for Cancel, or the editor's own result).
using EditorProvider = std::function<int(const EditorRequest&)>;

void RegisterEditor(const std::string& name, EditorProvider provider);
// Runs the editor, or shows "The <title> is not available yet." and answers 0.
int OpenEditor(const EditorRequest& request);
// The text shown for an editor that is not available.
std::string EditorMissingText(const std::string& title);

// An editor kept open beside the console (modeless): its window, and the
// end to hear of. The editor's own OK and Cancel paths end it (EndModal
// closes a modeless dialog; a sheet closes itself).
class KeptEditor {
public:
    virtual ~KeptEditor() = default;
    virtual plat::ui::Widget& Window() = 0;
    // Shows the window without waiting for it; ended runs once after the
    // window closed, posted by the window framework, so it may free this.
    virtual void Show(std::function<void()> ended) = 0;
};

// Wraps an editor object that has Dialog() or Sheet(); it lives as long as the wrapper.
template <class E>
std::unique_ptr<KeptEditor> Keep(std::unique_ptr<E> editor) {
    class Kept : public KeptEditor {
    public:
        explicit Kept(std::unique_ptr<E> e) : e_(std::move(e)) {}
        plat::ui::Widget& Window() override {
            if constexpr (requires(E& e) { e.Dialog(); }) return e_->Dialog();
            else return e_->Sheet();
        }
        void Show(std::function<void()> ended) override {
            if constexpr (requires(E& e) { e.Dialog(); }) {
                plat::ui::Dialog& d = e_->Dialog();
                d.onClosed = [before = d.onClosed, ended] {
                    if (before) before();
                    ended();
                };
            } else {
                plat::ui::PropertySheet& s = e_->Sheet();
                s.onClosed = [before = s.onClosed, ended](int result) {
                    if (before) before(result);
                    ended();
                };
            }
            Window().Center();
            Window().BringToTop();
        }
    private:
        std::unique_ptr<E> e_;
    };
    return std::make_unique<Kept>(std::move(editor));
}

using KeptEditorProvider = std::function<std::unique_ptr<KeptEditor>(const EditorRequest&)>;
void RegisterKeptEditor(const std::string& name, KeptEditorProvider provider);

// Registers an editor both ways from one maker (null: it does not open):
// modal through OpenEditor (its Run()) and kept through KeptEditors.
template <class E>
void RegisterEditorBothWays(const std::string& name, std::function<std::unique_ptr<E>(const EditorRequest&)> make) {
    RegisterEditor(name, [make](const EditorRequest& request) {
        std::unique_ptr<E> editor = make(request);
        return editor ? editor->Run() : 0;
    });
    RegisterKeptEditor(name, [make](const EditorRequest& request) -> std::unique_ptr<KeptEditor> {
        std::unique_ptr<E> editor = make(request);
        if (!editor) return nullptr;
        return Keep(std::move(editor));
    });
}

// The console's open modeless editors, one per key (two commands may share
// one window, as the security sheet's pages do). Frees an editor once its
// window has ended.
class KeptEditors {
public:
    KeptEditors();
    ~KeptEditors();
    KeptEditors(const KeptEditors&) = delete;
    KeptEditors& operator=(const KeptEditors&) = delete;
    // Brings the open editor of key to the front, or opens request.name kept
    // under key; a name without a kept form runs through OpenEditor.
    void Open(const std::string& key, const EditorRequest& request);
    // The open window of key, or null.
    plat::ui::Widget* Window(const std::string& key) const;
    // Editors held, a closed one until its posted end has run.
    std::size_t Count() const { return open_.size(); }

private:
    struct Entry {
        std::string key;
        std::unique_ptr<KeptEditor> editor;
    };
    std::list<Entry> open_;
    // An end posted after these editors were freed finds nothing to do.
    std::shared_ptr<KeptEditors*> self_;
};

// Renames a domain throughout the server's files (its accounts, the domain
// file, auto-responders, aliases, list files), as the secondary-domain
// editor does; the primary-domain command calls it when the name changed.
// Registered by the folder that owns the secondary-domain editor, with the
// repair that completes or undoes a rename a crash interrupted (answers lines
// for the log; the console runs it before anything reads the files).
using DomainRenamer = std::function<bool(Router& router, const std::string& oldName, const std::string& newName,
                                         plat::ui::Widget* owner)>;
using DomainRenameRepair = std::function<std::vector<std::string>(const std::string& appDir)>;
void RegisterDomainRenamer(DomainRenamer renamer, DomainRenameRepair repair = {});
// What the registered repair answers (nothing when none is registered).
std::vector<std::string> RepairInterruptedEdits(const std::string& appDir);
// False when nobody registered a renamer or the rename failed.
bool RenameDomainEverywhere(Router& router, const std::string& oldName, const std::string& newName,
                            plat::ui::Widget* owner);

// An editor's settings are saved whole or not at all. For a sheet: its
// pages' writes through setup become one change, begun before the first page
// applies (OK or Apply) and written after the last; a failed write is told
// and keeps the sheet open with every file as it was. For a dialog:
// BeginChange, its writes, then CommitSettingsChange, which tells a failure
// (false) and leaves every file as it was.
void SaveSheetAsOneChange(plat::ui::PropertySheet& sheet, const Setup& setup, plat::ui::Widget* owner);
bool CommitSettingsChange(const Setup& setup, plat::ui::Widget* owner);
// What a failed save says.
inline constexpr const char* kSettingsNotSavedText =
    "The settings could not be saved (is the disk full?).  Every file was left as it was.\r\n\r\nClick OK to "
    "continue";

}  // namespace qn
