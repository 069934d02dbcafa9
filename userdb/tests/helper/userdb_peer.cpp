// A second process for the cross-process tests of libqnuser.so: loads the
// library with dlopen (QUILLON_HOME names the application directory) and runs
// one command:
//   setname <address> <full name>   change an account's full name
//   add <prefix> <n>                add accounts <prefix>0 .. <prefix><n-1>; prints the failures
//   forward <prefix> <n>            set a forwarding address (in forward.dat) for accounts
//                                   <prefix>0 .. <prefix><n-1>; prints the failures
//   listen <n> <ms> <ready-file>    register a window, create ready-file, print the next n
//                                   notices ("code email new-address") or stop after ms
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/dynlib.h"
#include "platform/window.h"
#include "platform/xwindow.h"
#include "foundation/qnuser.h"

namespace {

plat::DynLib g_lib;
#define QN(name) (g_lib.Function<decltype(&::name)>(#name))

class Listener : public plat::Window {
public:
    int received = 0;
    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) override {
        if (msg == WM_USERDB_NOTIFY && wParam != UDN_LOADING) {
            QN_UserRecord* rec = QN(QN_GetSharedUserInfo)();
            std::printf("%d %s %s\n", static_cast<int>(wParam), rec->Email, rec->Reserved);
            std::fflush(stdout);
            ++received;
            return 0;
        }
        return plat::Window::WindowProc(msg, wParam, lParam);
    }
};

int Listen(int count, int ms, const char* readyFile) {
    const char* home = std::getenv("QUILLON_HOME");
    Listener w;
    if (!home || !w.Create()) return 2;
    plat::XHWND x = plat::AcquireCrossHandle(home, w.Handle());
    if (x == 0 || !QN(QN_RegisterWindow)(x)) return 3;
    std::ofstream(readyFile) << "ready";
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (w.received < count && std::chrono::steady_clock::now() < end) plat::MessageLoop::Current().RunOnce(50);
    QN(QN_UnregisterWindow)(x);
    plat::ReleaseCrossHandle(w.Handle());
    return w.received == count ? 0 : 4;
}

int AddMany(const char* prefix, int n) {
    const char* home = std::getenv("QUILLON_HOME");
    int failures = 0;
    for (int i = 0; i < n; ++i) {
        QN_UserRecord rec;
        QN(QN_InitUserInfo)(&rec);
        std::snprintf(rec.Mailbox, sizeof(rec.Mailbox), "%s%d", prefix, i);
        std::snprintf(rec.FullName, sizeof(rec.FullName), "User %s%d", prefix, i);
        std::snprintf(rec.Password, sizeof(rec.Password), "pw");
        std::snprintf(rec.MailDir, sizeof(rec.MailDir), "%sUSERS/%s%d/", home, prefix, i);
        if (QN(QN_AddUser)(&rec, 0) != 0) ++failures;
    }
    std::printf("%d\n", failures);
    return failures == 0 ? 0 : 1;
}

int ForwardMany(const char* prefix, int n) {
    int failures = 0;
    for (int i = 0; i < n; ++i) {
        std::string mailbox = prefix + std::to_string(i);
        std::string target = mailbox + "@else.org";
        int idx = QN(QN_GetByEmail)(mailbox.c_str());
        if (idx < 0 || !QN(QN_SetForwardingInfo)(idx, target.c_str(), "", "", "")) ++failures;
    }
    std::printf("%d\n", failures);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (!g_lib.Open(QN_USERDB_LIB) || argc < 2) return 2;
    std::string cmd = argv[1];
    if (cmd == "setname" && argc == 4) {
        int idx = QN(QN_GetByEmail)(argv[2]);
        return QN(QN_SetFullName)(idx, argv[3]) ? 0 : 1;
    }
    if (cmd == "add" && argc == 4) return AddMany(argv[2], std::atoi(argv[3]));
    if (cmd == "forward" && argc == 4) return ForwardMany(argv[2], std::atoi(argv[3]));
    if (cmd == "listen" && argc == 5) return Listen(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    return 2;
}
