// Owns the windows of the rule editor Sifter: the rule list (the main
// dialog, "Content Filter"), the rule wizard ("Create Rule" / "Modify Rule"),
// the search-text and options dialogs and the small dialogs that edit one
// underlined part of a rule description. Built on the window framework
// (platform/ui/ui.h); reads and writes the rule file only through
// server/filter/sifter_rule_file.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "filtereditor/rule_text.h"
#include "platform/ui/ui.h"

namespace qn {

// What the dialogs need from the program's start-up.
struct SifterContext {
    SifterPaths paths;
    std::string domain;   // [Domain] DomainName of the main INI file
};

// Opens the dialog of one link of a rule description and writes what it
// accepts into the rule (Cancel changes nothing). The rename dialog is
// RunRenameRuleDialog. Answers the dialog's result.
int RunLinkDialog(plat::ui::Widget* owner, const SifterContext& ctx, RuleClass& rule, const RuleLink& link);
// The new name, or "" when cancelled.
std::string RunRenameRuleDialog(plat::ui::Widget* owner, const std::string& name);

// The rule wizard on a rule (a new one has no conditions and actions). The
// rule is changed only when the answer is IDOK.
int RunRuleDialog(plat::ui::Widget* owner, const SifterContext& ctx, RuleClass& rule, bool isNew);

// How a second start finds the running editor's window.
constexpr const char* kSifterWindowClass = "Sifter";
constexpr const char* kSifterCaption = "Content Filter";
// The main window's own menu offers the About box under this command.
constexpr int kAboutCommand = 16;
// "About Sifter": the program's name and version, and OK.
int RunAboutDialog(plat::ui::Widget* owner);

class RuleListDialog {
public:
    explicit RuleListDialog(SifterContext ctx);
    ~RuleListDialog();
    // Runs modally: IDOK after the rule file and the semaphore were written.
    int Run();
    plat::ui::Dialog& Window() { return *dialog_; }
    const RuleFile& Rules() const { return file_; }
    std::string ProposedName() const;

    // Commands, as their buttons run them.
    void OnNewRule();
    void OnModifyRule();
    void OnCopyRule();
    void OnDeleteRule();
    void OnRenameRule();
    void OnMoveUp();
    void OnMoveDown();
    void OnEnableEngine();
    bool OnOK();

private:
    void RefillRuleList(int select);
    void OnRuleSelChange();
    void DescribeSelectedRule();
    void ShowDisabled();
    int Selected() const;
    SifterContext ctx_;
    RuleFile file_;
    int described_ = -1;
    bool refilling_ = false;
    std::unique_ptr<plat::ui::Dialog> dialog_;
};

// Control numbers the tests use.
enum SifterControl : int {
    kIdEngine = 1001, kIdRuleList, kIdNewRule, kIdEditRule, kIdCopyRule, kIdDeleteRule, kIdMoveUp, kIdMoveDown,
    kIdRuleLabel, kIdRulePane,
    kIdRuleName = 1101, kIdConditionKinds, kIdActionKinds, kIdWizardPane,
    kIdField1 = 1201, kIdField2, kIdField3, kIdField4, kIdField5, kIdField6, kIdButton1, kIdButton2,
    kIdSearchEntry = 1301, kIdSearchAdd, kIdSearchPane,
    kIdOptionsText = 1401, kIdOptionsOperator, kIdOptionsAny, kIdOptionsAll, kIdOptionsPreview,
};
// Popup commands of the rule list.
enum SifterMenu : int { kCmdModify = 2001, kCmdDelete, kCmdCopy, kCmdRename, kCmdRemoveString, kCmdRemoveAll };

// The wizard's kind lines.
extern const char* const kConditionKindLines[16];
extern const char* const kActionKindLines[19];

}  // namespace qn
