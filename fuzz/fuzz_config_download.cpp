// Fuzz target for the configuration client's unpacking of a downloaded
// package: the input is the package. It is unpacked into a scratch work
// directory line piece by line piece; every file written must hold what the
// in-memory reading of its block gives (its lines and its size), and no file
// may appear outside the work directory.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

// The unpacker and the package reading need nothing else of their libraries.
#include "remoteconfig/upload_package.cpp"
#include "server/config/config_package.cpp"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

struct Block {
    std::string name;
    std::vector<std::string> lines;
    std::optional<std::uint64_t> size;
    std::optional<std::vector<qn::PackageJoinRange>> joins;   // its "+JOINED" ranges, when it had any
};

// The package read as the unpacker must: lines end in LF, one CR before it
// dropped; a block ends at "+CUT HERE" or at the end.
std::vector<Block> Blocks(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string line(text.substr(0, lf));
        text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
    }
    std::vector<Block> blocks;
    std::optional<std::vector<qn::PackageJoinRange>> joins;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (qn::HasPrefixNoCase(lines[i], qn::kPackageJoinedLine)) {
            if (!joins) joins.emplace();
            qn::ReadPackageJoins(lines[i], *joins);
            continue;
        }
        if (!qn::HasPrefixNoCase(lines[i], "+FILE ")) continue;
        // A line longer than the reader looks at names no file: its block is passed by.
        std::optional<qn::PackageItem> item = lines[i].size() <= qn::rc::LineReader::kHead
                                                  ? qn::ClassifyPackageLine(lines[i])
                                                  : std::nullopt;
        Block b;
        b.joins = std::move(joins);
        joins.reset();
        if (item) b.name = item->name, b.size = item->size;
        for (++i; i < lines.size() && !qn::EqualsNoCase(lines[i], qn::kPackageCutLine); ++i) b.lines.push_back(lines[i]);
        blocks.push_back(std::move(b));
    }
    return blocks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16) return 0;
    namespace fs = std::filesystem;
    static const std::string root = [] {
        std::string t = (fs::temp_directory_path() / "qn_fuzz_download_XXXXXX").string();
        Check(::mkdtemp(t.data()) != nullptr);
        return t + "/";
    }();
    const std::string work = root + "work/";
    fs::remove_all(work);
    fs::create_directories(work);
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string package = root + "package.tmp";
    std::ofstream(package, std::ios::binary | std::ios::trunc) << text;

    const qn::rc::UnpackResult r = qn::rc::UnpackPackage(package, work);
    const std::vector<Block> blocks = Blocks(text);
    for (const std::string& name : r.written) {
        Check(qn::IsPlainFileName(name));
        // The last block of that name wins, as the files are written in order.
        const Block* last = nullptr;
        for (const Block& b : blocks)
            if (b.name == name) last = &b;
        Check(last != nullptr);
        std::ifstream in(work + name, std::ios::binary);
        const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Check(got == qn::RestorePackageFile(last->lines, last->size, qn::kPackageLinePiece,
                                            last->joins ? &*last->joins : nullptr));
    }
    // Nothing beside the work directory but the package itself.
    for (const auto& e : fs::directory_iterator(root))
        Check(e.path().filename() == "work" || e.path().filename() == "package.tmp");
    return 0;
}
