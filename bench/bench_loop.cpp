// Posted messages per second through the message loop: posted and dispatched
// on the loop's own thread in batches, and posted by a worker thread (the way
// fsync completions come back) while the loop waits in epoll.
#include "platform/window.h"

#include <benchmark/benchmark.h>

#include <thread>

namespace {

constexpr unsigned kBenchMsg = plat::WM_USER + 100;

class Counter : public plat::Window {
public:
    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) override {
        if (msg == kBenchMsg) {
            ++count;
            if (quitAt != 0 && count == quitAt) plat::PostQuitMessage(0);
            return 0;
        }
        return Window::WindowProc(msg, wParam, lParam);
    }
    long count = 0;
    long quitAt = 0;
};

void BM_PostAndDispatch(benchmark::State& state) {
    plat::MessageLoop loop;
    Counter w;
    w.Create();
    const long batch = state.range(0);
    for (auto _ : state) {
        w.count = 0;
        for (long i = 0; i < batch; ++i) plat::PostMessage(w.Handle(), kBenchMsg, static_cast<plat::WPARAM>(i));
        while (w.count < batch) loop.RunOnce(0);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PostAndDispatch)->Arg(1)->Arg(64)->Arg(1024);

void BM_PostFromWorkerThread(benchmark::State& state) {
    plat::MessageLoop loop;
    Counter w;
    w.Create();
    const long batch = state.range(0);
    const plat::HWND h = w.Handle();
    for (auto _ : state) {
        w.count = 0;
        w.quitAt = batch;
        std::thread worker([h, batch] {
            for (long i = 0; i < batch; ++i) plat::PostMessage(h, kBenchMsg, static_cast<plat::WPARAM>(i));
        });
        loop.Run();
        worker.join();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PostFromWorkerThread)->Arg(10000)->UseRealTime();

}  // namespace
