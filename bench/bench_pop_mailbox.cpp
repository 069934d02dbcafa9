// The POP3 logon's work on a large folder whose listing is kept: the listing,
// the session's table and the lookup of the last retrieved message.
#include "server/mailstore/pop_mailbox.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace {

// A folder of n small message files, made once per size and removed at exit.
const std::string& Folder(int n) {
    struct Made {
        std::string dir;
        ~Made() {
            if (!dir.empty()) std::filesystem::remove_all(dir);
        }
    };
    static std::map<int, Made> made;
    Made& m = made[n];
    if (m.dir.empty()) {
        char tmpl[] = "/tmp/qn-bench-pop-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        m.dir = std::string(tmpl) + "/";
        for (int i = 1; i <= n; ++i) std::ofstream(m.dir + "qn" + std::to_string(i) + ".msg") << "Subject: x\r\n\r\nbody\r\n";
    }
    return m.dir;
}

void BM_LogonTable(benchmark::State& state) {
    const std::string& dir = Folder(static_cast<int>(state.range(0)));
    qn::SharedListing first = qn::ListMaildrop(dir);   // made and kept
    const std::string retrieved = first->Messages().back().path;    // the mark after a client fetched everything
    for (auto _ : state) {
        qn::MessageTable table(qn::ListMaildrop(dir));
        benchmark::DoNotOptimize(table.FindPath(retrieved));
        benchmark::DoNotOptimize(table.TotalSize());
    }
}
BENCHMARK(BM_LogonTable)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
