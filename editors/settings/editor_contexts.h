// Owns what an editor's context holds wherever the editor opens: the console
// opens it on the running server's files, the remote configuration client on
// its work copy, and both fill the same fields from a Setup and the user
// list. Each opener adds only its own part (where lists and aliases are
// looked up, what follows a save). Used by the console's and the work copy's
// editor openers. Never opens a window or writes a file itself.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "editors/settings/alias_editor.h"
#include "editors/settings/auto_response_editor.h"
#include "editors/settings/priority_mail_editor.h"
#include "editors/settings/relay_editor.h"
#include "editors/settings/scheduler_editor.h"
#include "editors/settings/security_settings.h"
#include "editors/settings/translation_editor.h"
#include "platform/ui/ui.h"

namespace qn {

class Setup;

// Where the editors read beyond the setup and the user library: the running
// server's list directory and alias table, or the work copy's lists.
struct EditorSource {
    const Setup* setup = nullptr;
    std::function<bool(std::string_view address)> isList;
    // Null where no alias table is kept (the work copy).
    std::function<bool(std::string_view address)> isAlias;
    // The mailing-list addresses.
    std::function<std::vector<std::string>()> listNames;
    // A copy of another machine's files.
    bool workCopy = false;
};

// The user list as the editors offer it: "address (Full Name)"; empty
// without the user library. Records without an address are left out.
std::vector<std::string> AccountChoices();
// The account addresses alone.
std::vector<std::string> AccountAddresses();
bool IsAccount(std::string_view address);
// The account forwards its mail and keeps no copy.
bool ForwardsWithoutCopy(std::string_view address);
// Opens a text file in the desktop's editor, without waiting.
void EditInDesktopEditor(const std::string& path);

AliasEditorContext AliasContextFor(const EditorSource& source);
AutoResponseContext AutoResponseContextFor(const EditorSource& source);
PriorityMailContext PriorityMailContextFor(const Setup& setup);
TranslationContext TranslationContextFor(const Setup& setup);
SchedulerContext SchedulerContextFor(const Setup& setup, std::time_t now);
RelayEditorContext RelayContextFor(const Setup& setup);
SecuritySettingsContext SecurityContextFor(const Setup& setup);

// The no-cache list edited and, on OK, written: 1 when the file was
// written, 0 on Cancel or a failed write.
int RunNoCacheList(const Setup& setup, plat::ui::Widget* owner);

}  // namespace qn
