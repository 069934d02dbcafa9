// Getter calls per second of the configuration store on a full QUILLON.INI:
// unchanged file, and the first read after another process rewrote the file
// (which must see the new value). The other process alternates between a new
// file renamed over the old one and an in-place rewrite of the same size, so
// neither the inode nor the size alone gives the change away.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "foundation/setup.h"

namespace {

namespace fs = std::filesystem;

// The other process: forked once before any timing, it rewrites QUILLON.INI
// on request (one request and one answer byte over pipes), so the figures
// hold no fork costs.
class Rewriter {
public:
    Rewriter(std::string path, std::string text) : path_(std::move(path)), text_(std::move(text)) {
        int cmd[2], ack[2];
        if (::pipe(cmd) != 0 || ::pipe(ack) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(cmd[1]);
            ::close(ack[0]);
            Serve(cmd[0], ack[1]);
            ::_exit(0);
        }
        ::close(cmd[0]);
        ::close(ack[1]);
        cmd_ = cmd[1];
        ack_ = ack[0];
    }
    ~Rewriter() {
        if (cmd_ >= 0) ::close(cmd_);
        if (ack_ >= 0) ::close(ack_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    Rewriter(const Rewriter&) = delete;
    Rewriter& operator=(const Rewriter&) = delete;

    // charset replaces US-ASCII in the file; false when the other process failed.
    bool Rewrite(const std::string& charset, bool inPlace) const {
        Request r{};
        r.inPlace = inPlace;
        charset.copy(r.charset, sizeof(r.charset) - 1);
        char answer = 0;
        return cmd_ >= 0 && ::write(cmd_, &r, sizeof(r)) == static_cast<ssize_t>(sizeof(r)) &&
               ::read(ack_, &answer, 1) == 1 && answer == 1;
    }

private:
    struct Request {
        bool inPlace;
        char charset[32];
    };

    void Serve(int in, int out) const {
        Request r{};
        while (::read(in, &r, sizeof(r)) == static_cast<ssize_t>(sizeof(r))) {
            std::string content = text_;
            const std::string from = "CharSet=US-ASCII";
            content.replace(content.find(from), from.size(), "CharSet=" + std::string(r.charset));
            // In place keeps the inode; otherwise a new file is renamed over the old one.
            const std::string tmp = path_ + ".bench";
            const std::string& target = r.inPlace ? path_ : tmp;
            const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            bool ok = fd >= 0 && ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
            if (fd >= 0) ok = ::close(fd) == 0 && ok;
            if (ok && !r.inPlace) ok = ::rename(tmp.c_str(), path_.c_str()) == 0;
            const char answer = ok ? 1 : 0;
            if (::write(out, &answer, 1) != 1) return;
        }
    }

    std::string path_;
    std::string text_;
    pid_t pid_ = -1;
    int cmd_ = -1;
    int ack_ = -1;
};

struct Installation {
    std::string root;
    std::string app;
    std::unique_ptr<qn::Setup> setup;
    std::string text;  // QUILLON.INI as the start wrote it
    std::unique_ptr<Rewriter> other;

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
        other = std::make_unique<Rewriter>(setup->MainIniPath(), text);
    }
    ~Installation() {
        other.reset();
        setup.reset();
        fs::remove_all(root);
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
        benchmark::DoNotOptimize(setup.GetYesNo(qn::setting::kSpecialValidateSender));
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
        // Values of one length: an in-place rewrite keeps the file's size.
        const std::string expected = (n % 2) ? "ISO-8859-2" : "ISO-8859-1";
        const bool inPlace = (n / 2) % 2 != 0;
        ++n;
        if (!inst.other->Rewrite(expected, inPlace)) {
            state.SkipWithError("the other process could not rewrite the file");
            break;
        }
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
