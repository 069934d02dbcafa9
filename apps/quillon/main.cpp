// The server program. Until the engine lands: take the application directory
// and wait for SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
}

int main(int argc, char** argv) {
    std::string appDir;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--app-dir") == 0 && i + 1 < argc) appDir = argv[++i];
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::printf("Quillon running on %s (Ctrl-C stops)\n", appDir.c_str());
    while (!g_stop) pause();
    std::printf("Quillon stopped\n");
    return 0;
}
