// Test helpers for the caches kept per message-loop turn (CurrentLoopTurn):
// running code inside one turn of the calling thread, and checking that a
// reader sees each change of a file when it must.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

// Writes text over path in place, as an editor or another program would.
inline void WriteInPlace(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// One change of a file and what a reader must see after it. own: made by
// this process through the helpers; unseenByTheDirectory: made through a
// name the file's directory does not see (a hard link elsewhere).
template <class T>
struct ChangeStep {
    const char* what;
    bool own;
    bool unseenByTheDirectory;
    std::function<void()> change;
    T want;
};

// Each step in turn: inside one loop turn the reader reads (so that the cache
// holds the state before), the change is made, the reader reads again and a
// thread without a loop reads; then the next turn reads. The change must show
// at once for this process's own change and on the thread without a loop, and
// from the next turn on (within ten seconds where the directory is not told).
template <class T>
void ExpectEachChangeSeen(const std::vector<ChangeStep<T>>& steps, const std::function<T()>& read) {
    for (const ChangeStep<T>& s : steps) {
        SCOPED_TRACE(s.what);
        T sameTurn{}, noLoop{}, nextTurn{};
        InLoopTurn([&] {
            read();
            s.change();
            sameTurn = read();
            std::thread([&] { noLoop = read(); }).join();
        });
        InLoopTurn([&] { nextTurn = read(); });
        if (s.own) {
            EXPECT_EQ(sameTurn, s.want);
        }
        EXPECT_EQ(noLoop, s.want);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (s.unseenByTheDirectory && nextTurn != s.want && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            InLoopTurn([&] { nextTurn = read(); });
        }
        EXPECT_EQ(nextTurn, s.want);
    }
}

}  // namespace plat_test
