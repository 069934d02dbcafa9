// The server program. Until the engine lands: the start-up (application
// directory, registry, single-instance guard, program or service), the server
// log with its minute size check, and the message loop until SIGINT or
// SIGTERM. A second start knocks on this one, which logs the knock.
#include <cstdio>
#include <filesystem>
#include <memory>

#include "foundation/app.h"
#include "foundation/log.h"
#include "foundation/setup.h"
#include "foundation/time_manager.h"

namespace {

constexpr unsigned kFiveSecondTick = 953;
constexpr unsigned kMinuteTick = 954;
constexpr const char* kActivationText = "A second start of Quillon asked this instance to come to the front";

// Stands in for the engine window: flushes the log every five seconds and
// checks its size every minute.
class PlaceholderEngine : public plat::Window {
public:
    explicit PlaceholderEngine(qn::ServerLog& log) : log_(log) {}
    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) override {
        if (msg == kFiveSecondTick && log_.File()) log_.File()->Flush();
        if (msg == kMinuteTick && log_.File()) log_.File()->CheckSize();
        return plat::Window::WindowProc(msg, wParam, lParam);
    }

private:
    qn::ServerLog& log_;
};

qn::LogFileSettings ReadLogSettings(const qn::Setup& setup) {
    qn::LogFileSettings s;
    s.dir = setup.GetLogFiles();
    s.byDay = setup.GetYesNo("Logs", "LogByDay", "No");
    s.daily = setup.GetYesNo("Logs", "DailyLogs", "No");
    s.fileName = setup.GetServerLogName();
    s.sizeText = setup.GetServerLog();
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    std::unique_ptr<qn::Setup> setup;
    std::unique_ptr<qn::TimeManager> timers;
    std::unique_ptr<PlaceholderEngine> engine;
    qn::ServerLog log;

    qn::AppHooks hooks;
    hooks.buildEngine = [&](plat::HWND mainWindow) {
        const qn::StartupState& s = qn::Startup();
        setup = std::make_unique<qn::Setup>(s.AppDir, s.ServerIdString, qn::SetupHooks{}, qn::Setup::Start::AccessOnly);
        const qn::Setup* store = setup.get();
        std::error_code ec;
        std::filesystem::create_directories(ReadLogSettings(*store).dir, ec);
        log.SetWindowSink([](const std::string& line) { std::printf("%s\n", line.c_str()); std::fflush(stdout); });
        log.AttachFile(std::make_unique<qn::LogFile>([store] { return ReadLogSettings(*store); }, s.ServerIdString));

        engine = std::make_unique<PlaceholderEngine>(log);
        timers = std::make_unique<qn::TimeManager>();
        if (!engine->Create(mainWindow) || !timers->Start(engine->Handle())) return false;
        qn::SetTimeManager(timers.get());
        timers->AddTimer(engine->Handle(), kFiveSecondTick, 5);
        timers->AddTimer(engine->Handle(), kMinuteTick, 60);
        log.WriteLog(s.ServerIdString + " running in " + s.AppDir);
        log.WriteLog(qn::kLogGroupEnd);
        return true;
    };
    hooks.onActivate = [&] {
        log.WriteLog(kActivationText);
        log.WriteLog(qn::kLogGroupEnd);
    };
    hooks.destroyEngine = [&] {
        timers.reset();
        engine.reset();
        log.CloseFile();   // the trailer of a clean stop
        setup.reset();
    };
    return qn::AppMain(argc, argv, hooks);
}
