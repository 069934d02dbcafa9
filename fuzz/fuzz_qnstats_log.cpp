// Fuzz target for QNStats' log parser: the input is a server log (peers'
// commands and replies end up in it). Every row's fields stay within their
// bound, every transcript within its limit, and the fixed-width row writer
// keeps its columns.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "admintools/qnstats_core/log_parser.cpp"
#include "admintools/qnstats_core/qnstats_app.cpp"
#include "admintools/qnstats_core/qnstats_text.cpp"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = "/tmp/qn_fuzz_log_" + std::to_string(::getpid());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    qn::stats::LogSummary summary;
    qn::stats::LogOptions options;
    options.ignoreEmptyPop = (size & 1) != 0;
    qn::stats::ParseLog(path, 0, options, summary, [&](qn::stats::LogRow&& r) {
        for (const std::string* f : {&r.host, &r.from, &r.to, &r.subject})
            Check(f->size() <= qn::stats::kLogPieceMax);
        Check(r.date.size() <= 19);
        Check(r.offset <= size);
        Check(qn::stats::ReadTranscript(path, r.offset).size() < qn::stats::kTranscriptMax);
        Check(qn::stats::FormatLogRow(r.Columns(), false).size() == 16 + 30 + 40 + 40 + 40 + 10 + 20 + 4 + 2);
    });
    return 0;
}
