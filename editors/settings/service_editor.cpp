/*
 * Shows and changes how the server and its web servers are installed as systemd units, and stores
 * the service name, run switch and dependencies. Index 0 stands for the server and 1 upwards for
 * the web servers, in the control ids as well as in UnitName and CmUnit. A button press goes
 * through OnCommand to CmUnit, which runs the program's own service option or systemctl, appends
 * the answer to the dialog and lets ShowStates look at the unit folder again. The install button
 * writes some settings at once, while the dependencies wait for Save on OK.
 */
#include "editors/settings/service_editor.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "editors/settings/list_edit.h"
#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "server/console/editors.h"
#include "platform/process.h"
#include "platform/service.h"

namespace qn {
namespace {

namespace ui = plat::ui;

void Info(ui::Dialog* d, const std::string& text, std::string_view caption = ui::kInfoCaption) {
    ui::Tk().MessageBox(d, text, caption, ui::MbOk | ui::MbInfo);
}

}  // namespace

// Runs a command to its end and gathers both output streams. When it can't be started, ran stays
// false and status stays -1, and the text carries the reason; an empty argv gives an empty text.
CommandAnswer RunCommand(const std::vector<std::string>& argv, int timeoutMs) {
    CommandAnswer a;
    plat::Process p;
    plat::ProcessOptions o;
    // With no input attached, a command that asks a question can't sit waiting for an answer
    // nobody can type.
    o.in = plat::StdStream::Null;
    o.out = plat::StdStream::Pipe;
    o.err = plat::StdStream::Pipe;
    if (!p.Start(argv, o)) {
        a.text = argv.empty() ? "" : argv[0] + ": could not be started (" + std::strerror(p.Error()) + ")";
        return a;
    }
    std::string out, err;
    p.ReadAllOutput(out, &err, timeoutMs, 64 * 1024);
    // Reading and waiting are each handed the full limit. A command still running after that is
    // killed, and -1 stands in for the status when there is no exit code.
    if (!p.Wait(timeoutMs)) p.Kill();
    a.ran = true;
    a.status = p.ExitCode().value_or(-1);
    a.text = TrimBlanks(out + (err.empty() ? "" : "\n" + err));
    return a;
}

std::string ServiceNameProblem(const std::string& name) {
    if (TrimBlanks(name).empty()) return "The service name is empty.";
    if (name.find_first_of("/\\") != std::string::npos) return "A service name can't contain / or \\ characters.";
    // The bytes are taken as unsigned so that UTF-8 letters pass: 0xC3 is 195 here, but as a
    // signed char it would be -61 and count as a control character.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return "A service name can't contain control characters.";
    return "";
}

bool SystemdRunning() {
    std::error_code ec;
    // systemd creates this folder when it is the running init system. The error_code form answers
    // false instead of throwing when the folder can't be examined.
    return std::filesystem::is_directory("/run/systemd/system", ec);
}

// The context's setup must not be null, since it is read at once. The context is moved into the
// member first, so the unit pointers gathered below refer to the editor's own copy.
ServiceEditor::ServiceEditor(ServiceEditorContext context, ui::Widget* owner) : context_(std::move(context)) {
    const Setup& setup = *context_.setup;
    std::vector<ServiceUnitProgram*> units{&context_.server};
    for (ServiceUnitProgram& w : context_.webServers) units.push_back(&w);
    std::vector<ui::Ctl> rows;
    for (std::size_t i = 0; i < units.size(); ++i) {
        // The row number is added to each base id: the first web server, row 1, gets state 921,
        // install 931, start 941 and stop 951. OnCommand takes three rows per base, and the bases
        // are ten apart.
        const int n = static_cast<int>(i);
        ui::Ctl title = ui::Label(units[i]->title);
        title.width = 190;
        ui::Ctl state = ui::Label("", kSvcUnitState + n);
        state.width = 190;
        rows.push_back(ui::Row({title, state, ui::Stretch(), ui::Button(kSvcUnitInstall + n, "Install Unit"),
                                ui::Button(kSvcUnitStart + n, "Start"), ui::Button(kSvcUnitStop + n, "Stop")}));
    }
    ui::Ctl deps = ui::List(kSvcDependencyList, 90);
    deps.width = 200;
    ui::Ctl answer = ui::MultiEdit(kSvcAnswerEdit);
    answer.readOnly = true;
    answer.height = 80;
    ui::DialogTemplate t;
    t.caption = "Linux System Service Settings";
    t.body = ui::Column({
        ui::Group(0, "Service Options",
                  {ui::Check(kSvcRunCheck, "&Run Quillon as a Linux System Service"),
                   ui::Form({ui::Field("Service &Name (do not use / or \\ characters):", ui::EditBuf(kSvcNameEdit, 50, 200))})}),
        ui::Row({ui::Group(0, "Dependencies",
                           {deps, ui::Form({ui::Field("New Dependency:", ui::EditBuf(kSvcNewDependencyEdit, 50, 160))}),
                            ui::Row({ui::Stretch(), ui::Button(kSvcAddButton, "&Add"),
                                     ui::Button(kSvcRemoveDependencyButton, "R&emove")})}),
                 ui::Column({ui::Group(0, "Start Service",
                                       {ui::Radio(kSvcAutomaticRadio, "A&utomatically"),
                                        ui::Radio(kSvcManualRadio, "&Manually"),
                                        ui::Radio(kSvcDisabledRadio, "&Disabled")}),
                             ui::Button(kSvcInstallButton, "Install Service"), ui::Stretch()})}),
        ui::Group(0, "Units", rows),
        ui::Group(0, "What systemd answered", {answer}),
        ui::Row({ui::Stretch(), ui::DefButton(ui::IDOK, "&OK")}),
    });
    Open(t, owner);
    ui::Dialog& d = *dialog_;
    d.SetChecked(kSvcRunCheck, setup.GetYesNo(setting::kServiceRunAsService));
    std::string name = setup.GetServiceName();
    // Keeps the name within the 50 given to the edit field above.
    if (name.size() > 49) name.resize(49);
    d.SetText(kSvcNameEdit, name);
    ui::ListData list;
    std::string dep;
    // Dependencies are numbered from 1 and reading stops at the first gap, so Save has to write
    // them without holes.
    for (int n = 1; setup.GetDependancy(n, dep) && dep != "/"; ++n) list.items.push_back(dep);
    d.SetList(kSvcDependencyList, list);
    // The start mode is not read from the settings or from an installed unit: the dialog opens on
    // Automatically, and the choice counts only when a unit is installed.
    d.SetChecked(kSvcAutomaticRadio, true);
    // Reads the service name back from its field to find the server's unit, so the name must
    // already be set.
    ShowStates();
    Wire();
    d.Focus(kSvcNewDependencyEdit);
}

bool ServiceEditor::OnCommand(int id) {
    ui::Dialog& dd = *dialog_;
    if (id >= kSvcUnitInstall && id < kSvcUnitInstall + 3) {
        const int n = id - kSvcUnitInstall;
        // The server takes the longer way because its installation also changes the stored name
        // and the run switch. A web server only has its unit installed or removed, whichever the
        // unit folder calls for at the moment of the click.
        if (n == 0) CmInstallServer();
        else CmUnit(n, plat::IsServiceInstalled(context_.unitFolder, UnitName(n)) ? "remove" : "install");
        return true;
    }
    if (id >= kSvcUnitStart && id < kSvcUnitStart + 3) {
        CmUnit(id - kSvcUnitStart, "start");
        return true;
    }
    if (id >= kSvcUnitStop && id < kSvcUnitStop + 3) {
        CmUnit(id - kSvcUnitStop, "stop");
        return true;
    }
    switch (id) {
    case kSvcAddButton: {
        // An empty or already listed entry is ignored and stays in the field; the comparison is
        // case-sensitive. The list is saved only on OK.
        const std::string text = TrimBlanks(dd.Text(kSvcNewDependencyEdit));
        ui::ListData l = dd.List(kSvcDependencyList);
        // "/" reads as a missing key.
        if (text.empty() || text == "/" || std::find(l.items.begin(), l.items.end(), text) != l.items.end())
            return true;
        l.items.push_back(text);
        dd.SetList(kSvcDependencyList, l);
        dd.SetText(kSvcNewDependencyEdit, "");
        dd.Focus(kSvcNewDependencyEdit);
        return true;
    }
    case kSvcRemoveDependencyButton: RemoveSelectedLines(dd, kSvcDependencyList); return true;
    case kSvcInstallButton: CmInstallServer(); return true;
    default: return false;
    }
}

// The server's name is taken live from the dialog, the web servers' names are fixed. Index 1 means
// webServers[0]; the index is not checked, so callers must stay within the units shown.
std::string ServiceEditor::UnitName(int index) const {
    if (index == 0) return TrimBlanks(dialog_->Text(kSvcNameEdit));
    return context_.webServers[static_cast<std::size_t>(index - 1)].serviceName;
}

// Derives every label and enabled state from the unit folder, so it must run after anything that
// may add or remove a unit. It is also the one place that sets serverInstalled_.
void ServiceEditor::ShowStates() {
    ui::Dialog& d = *dialog_;
    const int count = 1 + static_cast<int>(context_.webServers.size());
    for (int n = 0; n < count; ++n) {
        const ServiceUnitProgram& u = n == 0 ? context_.server : context_.webServers[static_cast<std::size_t>(n - 1)];
        const bool installed = plat::IsServiceInstalled(context_.unitFolder, UnitName(n));
        if (n == 0) serverInstalled_ = installed;
        // A missing program takes precedence over an installed unit in the label. Install and
        // remove are then disabled, since the program itself does both, but start and stop depend
        // only on the unit.
        std::string state = u.program.empty() ? "program not found"
                            : installed      ? plat::UnitFileName(UnitName(n)) + " installed"
                                             : "not installed";
        d.SetText(kSvcUnitState + n, state);
        d.SetText(kSvcUnitInstall + n, installed ? "Remove Unit" : "Install Unit");
        d.Enable(kSvcUnitInstall + n, !u.program.empty());
        d.Enable(kSvcUnitStart + n, installed);
        d.Enable(kSvcUnitStop + n, installed);
    }
    d.SetText(kSvcInstallButton, serverInstalled_ ? "Remove Service" : "Install Service");
    // The name is locked while the unit exists so that a later removal, start or stop still finds
    // the unit it was installed under. The run switch is left out and stays editable.
    for (int id : {kSvcNameEdit, kSvcAutomaticRadio, kSvcManualRadio, kSvcDisabledRadio, kSvcNewDependencyEdit,
                   kSvcDependencyList, kSvcAddButton, kSvcRemoveDependencyButton})
        d.Enable(id, !serverInstalled_);
}

// Adds one command's result to the log. The exit status is left out for a command that never
// started, and line ends are converted for the edit control.
void ServiceEditor::Answer(const std::string& what, const CommandAnswer& a) {
    std::string text = what + (a.ran ? " (exit status " + std::to_string(a.status) + ")" : "") + "\r\n" + a.text;
    ReplaceAllNoCase(text, "\n", "\r\n", std::string::npos);
    dialog_->AppendText(kSvcAnswerEdit, text + "\r\n");
}

// Lets a change through for a private unit folder even without systemd. An unset systemdRunning
// counts as not running, and a refusal is both logged and shown in a box.
bool ServiceEditor::MayChange() {
    if (context_.privateUnitFolder || (context_.systemdRunning && context_.systemdRunning())) return true;
    const std::string text = "systemd is not running on this machine, so no service can be installed, removed, "
                             "started or stopped.  Nothing was changed.";
    dialog_->AppendText(kSvcAnswerEdit, text + "\r\n");
    Info(dialog_.get(), text + "\r\n\r\nClick OK to continue");
    return false;
}

void ServiceEditor::CmInstallServer() {
    const Setup& setup = *context_.setup;
    // Asked before any setting is touched. CmUnit asks again because the unit buttons also reach
    // it directly.
    if (!MayChange()) return;
    if (serverInstalled_) {
        setup.SetYesNo(setting::kServiceRunAsService, false);
        dialog_->SetChecked(kSvcRunCheck, false);
        CmUnit(0, "remove");
        return;
    }
    const std::string name = TrimBlanks(dialog_->Text(kSvcNameEdit));
    if (std::string why = ServiceNameProblem(name); !why.empty()) {
        Info(dialog_.get(), why + "\r\n\r\nClick OK to continue");
        return;
    }
    // The program reads the name (and the stored dependencies) from the settings.
    setup.SetServiceName(name);
    CmUnit(0, "install");
    // CmUnit has refreshed serverInstalled_ through ShowStates, so success means the unit is found
    // in the folder, whatever exit status the program gave. Only then is the run switch turned on.
    if (serverInstalled_) {
        Info(dialog_.get(), "Service name space installation successful.");
        setup.SetYesNo(setting::kServiceRunAsService, true);
        dialog_->SetChecked(kSvcRunCheck, true);
    } else {
        Info(dialog_.get(), "Service name space installation FAILURE.\r\n\r\nQuillon could not install the service "
                            "unit; the answer is shown in the dialog.", ui::kErrorCaption);
    }
}

void ServiceEditor::CmUnit(int index, const char* action) {
    if (!MayChange()) return;
    const ServiceUnitProgram& u =
        index == 0 ? context_.server : context_.webServers[static_cast<std::size_t>(index - 1)];
    const std::string act = action;
    const std::string unit = plat::UnitFileName(UnitName(index));
    if (act == "install" || act == "remove") {
        // Removal needs the program as much as installation does, because it is run with its own
        // service option.
        if (u.program.empty()) return;
        std::vector<std::string> argv{u.program};
        // The unit's arguments go before the service option, for example program, --app-dir,
        // folder, --install-service, demand.
        argv.insert(argv.end(), u.arguments.begin(), u.arguments.end());
        if (act == "install") {
            argv.push_back("--install-service");
            // The radios are shared by all units, so a web server is installed with the mode
            // chosen here too. Automatic is the fallback when neither of the others is checked.
            argv.push_back(dialog_->Checked(kSvcManualRadio)     ? "demand"
                           : dialog_->Checked(kSvcDisabledRadio) ? "disabled"
                                                                 : "automatic");
        } else {
            argv.push_back("--remove-service");
        }
        Answer(u.title + ": " + act, RunCommand(argv));
        // systemd keeps unit files in memory and would go on using the old state without a reload.
        // It does not read a private folder, so the reload is skipped there.
        if (!context_.privateUnitFolder) Answer("systemctl daemon-reload", RunCommand({"systemctl", "daemon-reload"}));
    } else if (context_.privateUnitFolder) {
        dialog_->AppendText(kSvcAnswerEdit, "The units are kept in " + context_.unitFolder +
                                                ", which systemd does not read: " + unit + " was not " +
                                                (act == "start" ? "started" : "stopped") + ".\r\n");
    } else {
        Answer("systemctl " + act + " " + unit, RunCommand({"systemctl", act, unit}));
        // Shows the state the unit really reached. is-active exits with a non-zero status for a
        // unit that is not active, so after a stop that is the expected answer.
        Answer("systemctl is-active " + unit, RunCommand({"systemctl", "is-active", unit}));
    }
    ShowStates();
}

// Checks the name before anything is written, so a refused name leaves the stored settings as they
// were and returns false to OnOk.
bool ServiceEditor::Save() {
    const Setup& setup = *context_.setup;
    ui::Dialog& d = *dialog_;
    const std::string name = TrimBlanks(d.Text(kSvcNameEdit));
    if (std::string why = ServiceNameProblem(name); !why.empty()) {
        Info(dialog_.get(), "Service Name: " + why + "\r\n\r\nClick OK to continue");
        return false;
    }
    setup.BeginChange();
    // Clearing the section first drops leftover numbered entries: with three dependencies stored
    // and one left in the list, numbers 2 and 3 would otherwise come back at the next opening.
    // Whatever the section must keep has to be written again below.
    setup.RemoveServiceSection();
    setup.SetYesNo(setting::kServiceRunAsService, d.Checked(kSvcRunCheck));
    setup.SetServiceName(name);
    const std::vector<std::string> deps = d.List(kSvcDependencyList).items;
    for (std::size_t n = 0; n < deps.size(); ++n) setup.SetDependancy(static_cast<int>(n + 1), deps[n]);
    return CommitSettingsChange(setup, dialog_.get());
}

}  // namespace qn
