// Test helper: runs a function inside one message-loop turn of the calling
// thread, where the per-turn caches (CurrentLoopTurn) apply.
#pragma once

#include <functional>

#include <gtest/gtest.h>

#include "platform/window.h"

namespace plat_test {

inline void InLoopTurn(const std::function<void()>& fn) {
    struct Task : plat::Window {
        std::function<void()> run;
        plat::LRESULT WindowProc(unsigned msg, plat::WPARAM w, plat::LPARAM l) override {
            if (msg == plat::WM_USER) {
                run();
                return 0;
            }
            return plat::Window::WindowProc(msg, w, l);
        }
    } task;
    task.run = fn;
    ASSERT_TRUE(task.Create());
    ASSERT_TRUE(plat::PostMessage(task.Handle(), plat::WM_USER));
    ASSERT_TRUE(plat::MessageLoop::Current().RunOnce(1000));
    plat::DestroyWindow(task.Handle());
}

}  // namespace plat_test
