// Owns the remote configuration client's two small dialogs: the logon
// dialog `LogonInfo` ("Connect To Quillon") that fills a session's logon
// record, and the confirmation dialog `WarningDialog` shown after a
// download. Used by the configuration pane. The password is only ever shown
// masked.
#pragma once

#include <string>

#include "platform/ui/ui.h"
#include "remoteconfig/config_client.h"

namespace qn::rc {

class MySetup;

constexpr int kLogonPassword = 1100;
constexpr int kLogonName = 1101;
constexpr int kLogonHost = 1102;
constexpr int kLogonPort = 1103;
constexpr int kLogonSave = 1104;
constexpr int kWarningText = 3840;
constexpr int kWarningNever = 3841;

inline constexpr const char* kLogonCaption = "Connect To Quillon";
inline constexpr const char* kWarningCaption = "Confirmation Required";

// What is wrong with the dialog's values ("" when they can be used).
std::string LogonProblem(const LogonInfoSettings& logon);

// Runs LogonInfo modally on the record: true on OK (the record then holds
// what was typed). With "Save These Settings" off, OK forgets the saved
// server and logon of setup (when given); saving them when it is on is the
// caller's job.
bool RunLogonInfo(LogonInfoSettings& logon, MySetup* setup, plat::ui::Widget* owner);

// Runs WarningDialog with the text; answers 1 when it closed with OK and
// "Don't ever show me this screen again!" checked, 0 with OK and the box
// off, -1 when it was closed otherwise.
int RunWarningDialog(const std::string& text, plat::ui::Widget* owner);

}  // namespace qn::rc
