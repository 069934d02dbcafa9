// A stand-in for the two web server programs in tests: registers its window
// of class "Gantrel" (titled after the name it was started under) in the
// installation named by QUILLON_HOME, appends its process id to
// <program>.pids, and ends on WM_CLOSE after writing <program>.closed.
// QN_FAKE_WEB_DELAY_MS holds back the window, as a slow start would.
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/window.h"
#include "platform/xwindow.h"

namespace {

class WebWindow : public plat::Window {
public:
    explicit WebWindow(std::string self) : self_(std::move(self)) {}
    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM w, plat::LPARAM l) override {
        if (msg == plat::WM_CLOSE) {
            std::ofstream(self_ + ".closed") << "closed\n";
            plat::PostQuitMessage(0);
            return 0;
        }
        return plat::Window::WindowProc(msg, w, l);
    }

private:
    std::string self_;
};

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    const char* home = std::getenv("QUILLON_HOME");
    if (!home) return 2;
    std::string appDir = home;
    if (appDir.back() != '/') appDir += '/';
    const std::string self = argv[0];
    std::string name = self.substr(self.rfind('/') + 1);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string title = name == "helmsite" ? "Helmsite" : name == "tidewell" ? "Tidewell Pro" : "Tidewell Standard";
    std::ofstream(self + ".pids", std::ios::app) << ::getpid() << "\n";
    if (const char* delay = std::getenv("QN_FAKE_WEB_DELAY_MS")) ::usleep(static_cast<useconds_t>(std::atoi(delay)) * 1000);
    WebWindow w(self);
    if (!w.Create(0) || !plat::RegisterTopLevelWindow(appDir, w.Handle(), "Gantrel", title)) return 3;
    const int code = plat::RunMessageLoop();
    plat::ReleaseCrossHandle(w.Handle());
    return code;
}
