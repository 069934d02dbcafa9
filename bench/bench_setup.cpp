// Getter calls per second of the configuration store on a full QUILLON.INI:
// unchanged file, and the first read after another program replaced the file
// (which must see the new value).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "foundation/setup.h"

namespace {

namespace fs = std::filesystem;

struct Installation {
    std::string root;
    std::string app;
    std::unique_ptr<qn::Setup> setup;
    std::string text;  // QUILLON.INI as the start wrote it

    Installation() {
        char tmpl[] = "/tmp/qn_bench_setup_XXXXXX";
        root = mkdtemp(tmpl) ? std::string(tmpl) + "/" : std::string("/tmp/");
        app = root + "app/";
        fs::create_directories(app);
        const auto cwd = fs::current_path();
        setup = std::make_unique<qn::Setup>(app, "Quillon v3.0.1");
        setup->NormalizeYesNoKeys();
        fs::current_path(cwd);
        std::ifstream in(setup->MainIniPath(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    ~Installation() {
        setup.reset();
        fs::remove_all(root);
    }
    // What another program does: a new file renamed over the old one, not
    // through this process's INI layer.
    void ReplaceCharSet(const std::string& charset) const {
        std::string content = text;
        const std::string from = "CharSet=US-ASCII";
        content.replace(content.find(from), from.size(), "CharSet=" + charset);
        const std::string tmp = setup->MainIniPath() + ".bench";
        std::ofstream(tmp, std::ios::binary) << content;
        ::rename(tmp.c_str(), setup->MainIniPath().c_str());
    }
};

Installation& Shared() {
    static Installation inst;
    return inst;
}

void BM_GetterUnchangedFile(benchmark::State& state) {
    const qn::Setup& setup = *Shared().setup;
    for (auto _ : state) {
        benchmark::DoNotOptimize(setup.GetPortsSmtpInInt());
        benchmark::DoNotOptimize(setup.GetCharSet());
        benchmark::DoNotOptimize(setup.GetYesNo("Special", "ValidateSender", "No"));
        benchmark::DoNotOptimize(setup.GetFilesAlias());
    }
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_GetterUnchangedFile);

void BM_GetterAfterRewrite(benchmark::State& state) {
    Installation& inst = Shared();
    const qn::Setup& setup = *inst.setup;
    std::int64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string expected = (n++ % 2) ? "UTF-8" : "ISO-8859-1";
        inst.ReplaceCharSet(expected);
        state.ResumeTiming();
        const std::string got = setup.GetCharSet();
        if (got != expected) {
            state.SkipWithError("a getter after a rewrite did not see the new value");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    std::ofstream(setup.MainIniPath(), std::ios::binary) << inst.text;
}
BENCHMARK(BM_GetterAfterRewrite);

}  // namespace
