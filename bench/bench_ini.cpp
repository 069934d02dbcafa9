// INI key reads per second on a 500-key file, with and without the parsed-file
// cache. The cached read (one stat per read) must be at least 20 times the
// uncached one (read and parse the whole file per read); BM_IniCacheSpeedup
// fails the run when it is not.
#include "platform/ini.h"

#include "platform/files.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kKeys = 500;
constexpr int kSections = 10;
constexpr double kRequiredSpeedup = 20.0;

struct Key { std::string section, key; };

// A QUILLON.INI-like file: 10 sections of 50 keys with comments, written once per process.
class Fixture {
public:
    Fixture() {
        char tmpl[] = "/tmp/qn-bench-ini-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) std::abort();
        dir_ = tmpl;
        path_ = dir_ + "/QUILLON.INI";
        std::string text = "; generated for the benchmark\r\n";
        for (int s = 0; s < kSections; ++s) {
            std::string section = "Section" + std::to_string(s);
            text += "[" + section + "]\r\n; keys of " + section + "\r\n";
            for (int k = 0; k < kKeys / kSections; ++k) {
                std::string key = "SettingNumber" + std::to_string(k);
                text += key + "=value of " + key + " in " + section + " with some length\r\n";
                keys_.push_back({section, key});
            }
            text += "\r\n";
        }
        if (!plat::AtomicReplace(path_, text, false)) std::abort();
        // An old file: the cache trusts its parse at once.
        timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
        ::utimensat(AT_FDCWD, path_.c_str(), times, 0);
    }
    ~Fixture() { std::filesystem::remove_all(dir_); }

    const std::string& Path() const { return path_; }
    const Key& At(std::size_t i) const { return keys_[i % keys_.size()]; }

private:
    std::string dir_, path_;
    std::vector<Key> keys_;
};

const Fixture& File() {
    static Fixture fixture;
    return fixture;
}

void ReadKeys(benchmark::State& state, bool cached) {
    const Fixture& f = File();
    plat::IniSetCacheEnabled(cached);
    std::size_t i = 0;
    for (auto _ : state) {
        const Key& k = f.At(i++ * 7);
        benchmark::DoNotOptimize(plat::IniGetString(f.Path(), k.section, k.key, "", 256));
    }
    state.SetItemsProcessed(state.iterations());
    plat::IniSetCacheEnabled(true);
}

void BM_IniReadCached(benchmark::State& state) { ReadKeys(state, true); }
void BM_IniReadUncached(benchmark::State& state) { ReadKeys(state, false); }

// Reads per second of a fixed run of reads.
double ReadsPerSecond(bool cached, int reads) {
    const Fixture& f = File();
    plat::IniSetCacheEnabled(cached);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < reads; ++i) {
        const Key& k = f.At(static_cast<std::size_t>(i) * 7);
        benchmark::DoNotOptimize(plat::IniGetString(f.Path(), k.section, k.key, "", 256));
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    plat::IniSetCacheEnabled(true);
    return reads / took.count();
}

void BM_IniCacheSpeedup(benchmark::State& state) {
    double cached = 0, uncached = 0;
    for (auto _ : state) {
        uncached = ReadsPerSecond(false, 500);
        cached = ReadsPerSecond(true, 20'000);
    }
    state.counters["cached_reads_per_s"] = cached;
    state.counters["uncached_reads_per_s"] = uncached;
    state.counters["speedup"] = cached / uncached;
    if (cached < kRequiredSpeedup * uncached) state.SkipWithError("cached INI reads are less than 20x the uncached ones");
}

BENCHMARK(BM_IniReadCached);
BENCHMARK(BM_IniReadUncached);
BENCHMARK(BM_IniCacheSpeedup)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
