// Parse rate of the message-file reader: the MIME part tree of a 10 MB
// multipart message (text parts and Base64 attachments, CR LF lines), and a
// plain line-by-line pass over the same file for comparison.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "foundation/message_file.h"

namespace {

// A generated multipart message is written to a temporary file once, then read over and over in
// two ways: parsed into a tree of parts, and read line by line. Both benchmarks share the file and
// report bytes per second over the same size, so their rates compare directly.
constexpr std::size_t kMessageBytes = 10 * 1024 * 1024;

class TenMegMessage {
public:
    TenMegMessage() {
        // mkstemp overwrites the six X characters in place, so tmpl holds the real file name
        // afterwards.
        std::string tmpl = (std::filesystem::temp_directory_path() / "qn-bench-msg-XXXXXX").string();
        int fd = ::mkstemp(tmpl.data());
        // Only the reserved name is needed; the stream below opens the file again by path.
        if (fd >= 0) ::close(fd);
        path_ = tmpl;
        std::string m =
            "From: Ann <ann@example.com>\r\nTo: bob@example.org\r\nSubject: bench\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"=_bench_\"\r\n\r\npreamble\r\n";
        const std::string b64Line = std::string(76, 'Q') + "\r\n";
        const std::string textLine = "The quick brown fox jumps over the lazy dog, again and again.\r\n";
        // The size is checked before each part, so the message ends somewhat above the limit. Even
        // parts are text, odd ones Base64; a Base64 body is 4000 lines of 78 bytes, 312000 in all.
        for (int part = 0; m.size() < kMessageBytes; ++part) {
            m += "--=_bench_\r\n";
            if (part % 2 == 0) {
                m += "Content-Type: text/plain; charset=us-ascii\r\n\r\n";
                for (int i = 0; i < 200; ++i) m += textLine;
            } else {
                m += "Content-Type: application/octet-stream; name=\"f" + std::to_string(part) +
                     ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
                for (int i = 0; i < 4000; ++i) m += b64Line;
            }
        }
        m += "--=_bench_--\r\n";
        // Taken after the closing boundary, so the size passed to the readers covers the whole
        // file.
        size_ = m.size();
        std::ofstream(path_, std::ios::binary) << m;
    }
    ~TenMegMessage() { std::remove(path_.c_str()); }
    const std::string& Path() const { return path_; }
    std::uint32_t Size() const { return static_cast<std::uint32_t>(size_); }

private:
    std::string path_;
    std::size_t size_ = 0;
};

const TenMegMessage& Message() {
    // Built on the first call and removed at process exit. Callers fetch it before their timed
    // loop, which keeps the generation out of the figures.
    static TenMegMessage m;
    return m;
}

void BM_ParsePartTree(benchmark::State& state) {
    const TenMegMessage& msg = Message();
    for (auto _ : state) {
        // A new root for each pass, so no parts from the previous parse remain in the tree.
        qn::message root;
        bool ok = root.Parse(msg.Path(), 0, msg.Size());
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(root.children.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * msg.Size());
}
BENCHMARK(BM_ParsePartTree)->Unit(benchmark::kMillisecond);

void BM_ReadLines(benchmark::State& state) {
    const TenMegMessage& msg = Message();
    std::string line;
    for (auto _ : state) {
        // Opened anew for each pass, so every count starts at the first line; the opening is part
        // of the measured time.
        qn::MessageFile file(msg.Path(), 0, msg.Size());
        std::size_t lines = 0;
        while (file.ReadLine(line, qn::kPartLineLimit + 1)) ++lines;
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * msg.Size());
}
BENCHMARK(BM_ReadLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
