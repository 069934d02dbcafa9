// Owns the "Linux System Service Settings" dialog: whether the server runs
// as a systemd service, its service name and dependencies ([Service]), and
// the units of the server and the two web servers, installed and removed
// through each program's own --install-service / --remove-service and
// started and stopped through systemctl; the dialog shows what they
// answered. Where systemd is not running (and no private unit folder is set)
// it says so and changes nothing. Used by the console's Service Settings command.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/modal_editor.h"
#include "platform/ui/ui.h"

namespace qn {

class Setup;

constexpr int kSvcRunCheck = 901, kSvcNameEdit = 902, kSvcNewDependencyEdit = 903, kSvcAutomaticRadio = 904,
              kSvcManualRadio = 905, kSvcDisabledRadio = 906, kSvcDependencyList = 907, kSvcAddButton = 908,
              kSvcRemoveDependencyButton = 909, kSvcInstallButton = 910, kSvcAnswerEdit = 911;
// Per unit (server, web mail, web configuration): state label, install/remove, start, stop.
constexpr int kSvcUnitState = 920, kSvcUnitInstall = 930, kSvcUnitStart = 940, kSvcUnitStop = 950;

struct ServiceUnitProgram {
    std::string title;         // "Quillon server"
    std::string program;       // the program's path ("" when not installed on this machine)
    std::vector<std::string> arguments;   // before the service option (the server's --app-dir)
    std::string serviceName;   // fixed for the web servers; the server's comes from the dialog
};

struct ServiceEditorContext {
    const Setup* setup = nullptr;
    ServiceUnitProgram server;
    std::vector<ServiceUnitProgram> webServers;
    std::string unitFolder;             // where the unit files are
    bool privateUnitFolder = false;     // a folder that is no business of systemd's (tests, packaging)
    std::function<bool()> systemdRunning;
};

// What a command answered: its exit status and its output.
struct CommandAnswer {
    bool ran = false;
    int status = -1;
    std::string text;
};
CommandAnswer RunCommand(const std::vector<std::string>& argv, int timeoutMs = 30000);
// Why a service name can't be used ("" when it can).
std::string ServiceNameProblem(const std::string& name);
bool SystemdRunning();

class ServiceEditor : public plat::ui::ModalEditor {
public:
    ServiceEditor(ServiceEditorContext context, plat::ui::Widget* owner);

    void CmInstallServer();
    void CmUnit(int index, const char* action);   // "install", "remove", "start", "stop"
    bool Save();

private:
    bool OnCommand(int id) override;
    bool OnOk() override { return Save(); }
    std::string UnitName(int index) const;
    void ShowStates();
    void Answer(const std::string& what, const CommandAnswer& a);
    bool MayChange();

    ServiceEditorContext context_;
    bool serverInstalled_ = false;
};

}  // namespace qn
