// libqnuser.so on a list of 100,000 accounts: QN_GetByEmail lookups per
// second, and the cost of the reload that follows a change made by another
// process (the next lookup after the change pays it).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "foundation/codecs.h"
#include "foundation/qnuser.h"

namespace {

constexpr int kAccounts = 100000;

std::string Pad(const std::string& s, std::size_t width) { return (s + std::string(width, ' ')).substr(0, width); }

std::string Mailbox(int i) { return "user" + std::to_string(i); }

// One application directory with QUILLON.INI and a USERLIST.DAT of kAccounts lines.
const std::string& AppDir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/qnuser-bench-XXXXXX";
        std::string d = std::string(mkdtemp(tmpl)) + "/";
        std::ofstream(d + "QUILLON.INI") << "[Domain]\r\nDomainName=example.com\r\n";
        std::string password = Pad(qn::ScrambleValue("secret"), 20);
        std::ofstream list(d + "USERLIST.DAT", std::ios::binary);
        list << Pad("example.com", 45) << Pad("Quillon", 30) << Pad("Quillon Server", 30) << Pad(d + "Q/", 90)
             << password << "NNYYYNNNNN9999999999\r\n";
        for (int i = 0; i < kAccounts; ++i)
            list << Pad("example.com", 45) << Pad(Mailbox(i), 30) << Pad("User " + std::to_string(i), 30)
                 << Pad(d + "USERS/" + Mailbox(i) + "/", 90) << password << "NNYYYNNNNN9999999999\r\n";
        setenv("QUILLON_HOME", d.c_str(), 1);
        QN_ReloadUsers();
        return d;
    }();
    return dir;
}

void BM_GetByEmail(benchmark::State& state) {
    AppDir();
    std::vector<std::string> addresses;
    std::mt19937 rng(7);
    for (int i = 0; i < 4096; ++i) addresses.push_back(Mailbox(static_cast<int>(rng() % kAccounts)) + "@example.com");
    std::size_t n = 0;
    for (auto _ : state) {
        int idx = QN_GetByEmail(addresses[n++ & 4095].c_str());
        benchmark::DoNotOptimize(idx);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetByEmail);

// Another process changes one account; the timed part is this process's next
// lookup, which sees the moved generation and reloads the whole list.
void BM_ReloadAfterOtherProcessChange(benchmark::State& state) {
    AppDir();
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        pid_t child = fork();
        if (child == 0) {
            int idx = QN_GetByEmail("user500@example.com");
            _exit(QN_SetFullName(idx, ("Changed " + std::to_string(round)).c_str()) ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the other process could not write");
        ++round;
        state.ResumeTiming();
        int idx = QN_GetByEmail("user99999@example.com");
        benchmark::DoNotOptimize(idx);
    }
}
BENCHMARK(BM_ReloadAfterOtherProcessChange)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
