// A session host for tests: the settings it is given, each log line handed
// to onLog, no Router window, no session list.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "server/sessions/session_kind.h"

namespace qn::testing {

struct FakeSessionHost final : SessionHost {
    const Setup* SessionSetup() const override { return setup; }
    plat::HWND RouterWindow() const override { return 0; }
    void WriteLog(std::string_view text, bool, bool) override {
        if (onLog) onLog(text);
    }
    SessionList* Sessions() const override { return nullptr; }
    void SetLogRedraw(bool) override {}
    std::string ResolverConf() const override { return resolverConf; }

    const Setup* setup = nullptr;
    std::function<void(std::string_view)> onLog;
    std::string resolverConf = std::string(kSystemResolverConf);
};

}  // namespace qn::testing
