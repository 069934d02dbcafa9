#include "remoteconfig/config_client.h"

namespace qn::rc {

ConfigClientWnd::ConfigClientWnd(SessionPane& pane, SessionMode mode, SessionOptions options)
    : pane_(pane), mode_(mode), options_(std::move(options)) {}

ConfigClientWnd::~ConfigClientWnd() = default;

bool ConfigClientWnd::StartSession() { return false; }
bool ConfigClientWnd::PrepareWorkDirectory(const std::string&) { return false; }

plat::LRESULT ConfigClientWnd::WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) {
    return plat::Window::WindowProc(msg, wParam, lParam);
}

}  // namespace qn::rc
