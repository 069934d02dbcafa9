// Fuzz target for the remote-configuration protocol reader: the input is a
// client's byte stream (first byte: bare line feeds and the size of each
// read). Its lines go through the line cutter and the command parser; then
// the bytes go through the upload reader read by read and in one piece, and
// both must find the same data and end; the data is read as a package, and
// each embedded file written back into a package must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// The readers are pure and need nothing else of their library.
#include "server/config/config_package.cpp"
#include "server/config/config_protocol.cpp"
#include "server/sessions/session_kind.cpp"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

struct Read {
    std::string data;
    bool ended = false;
    std::size_t used = 0;
};

Read ReadUpload(std::string_view bytes, bool bareLf, std::size_t piece) {
    qn::UploadReader reader(bareLf);
    Read r;
    while (r.used < bytes.size() && !reader.Ended()) {
        std::string_view next = bytes.substr(r.used, piece);
        std::size_t n = reader.Feed(next, r.data);
        Check(n <= next.size());
        r.used += n;
        if (!reader.Ended()) Check(n == next.size());
    }
    Check(reader.Count() == r.data.size());
    r.ended = reader.Ended();
    return r;
}

// Every LF after a CR, no other CR, and the text ends with its line end.
bool CrLfText(std::string_view t) {
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\r' && (i + 1 == t.size() || t[i + 1] != '\n')) return false;
        if (t[i] == '\n' && (i == 0 || t[i - 1] != '\r')) return false;
    }
    return t.empty() || t.back() == '\n';
}

// One kind of line end throughout (CR LF or LF; the last line may lack it),
// no CR elsewhere, no "." or ".." line: the file's size and the "+JOINED"
// ranges pick a reading that gives it back.
bool UniformText(std::string_view t) {
    int kind = 0;   // 1 LF, 2 CR LF
    for (std::size_t at = 0; at < t.size();) {
        std::size_t lf = t.find('\n', at);
        std::string_view line = t.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
        if (lf != std::string_view::npos) {
            const int k = !line.empty() && line.back() == '\r' ? 2 : 1;
            if (k == 2) line.remove_suffix(1);
            if (kind != 0 && kind != k) return false;
            kind = k;
        }
        if (line.find('\r') != std::string_view::npos || line == "." || line == "..") return false;
        at = lf == std::string_view::npos ? t.size() : lf + 1;
    }
    return true;
}

// A file written into a download and restored from its pieces and size.
void RestoreFile(std::string_view text) {
    std::string package;
    qn::AppendPackageLines(text, package);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < package.size();) {
        const std::size_t end = package.find("\r\n", at);
        Check(end != std::string::npos);
        lines.emplace_back(package.substr(at, end - at));
        at = end + 2;
    }
    const std::vector<qn::PackageJoinRange> joins = qn::PackageJoins(text);
    const std::string back = qn::RestorePackageFile(lines, text.size(), qn::kPackageLinePiece, &joins);
    if (UniformText(text)) Check(back.size() == text.size());
    if (UniformText(text) && CrLfText(text)) Check(back == text);
}

void ReadPackage(std::string_view data) {
    qn::ConfigPackageReader reader(data);
    for (int guard = 0; guard < 1000000; ++guard) {
        std::optional<qn::PackageItem> item = reader.Next();
        if (!item) return;
        if (item->kind != qn::PackageItem::Kind::kFile) continue;
        const std::string& name = item->name;
        if (qn::ReceiveFileAllowed(name, qn::kAccessAdministrator, {}))
            Check(name.find('/') == std::string::npos && name != "..");
        if (name.find_first_of("\r\n") != std::string::npos) continue;
        // Only CR LF text with short lines comes back as it was: a longer line
        // is cut into pieces, a lone "." goes out stuffed (".."), and other
        // line ends may have more than one reading of the same size.
        bool plainLines = CrLfText(item->content);
        for (std::size_t at = 0, lf; plainLines && at < item->content.size(); at = lf + 1) {
            lf = item->content.find('\n', at);
            std::string_view text(item->content.data() + at, lf - 1 - at);
            plainLines = text.size() <= qn::kPackageLinePiece && text != ".";
        }
        if (!plainLines) continue;
        std::string again;
        qn::AppendPackageFile(name, item->content, again);
        qn::ConfigPackageReader back(again);
        std::optional<qn::PackageItem> copy = back.Next();
        Check(copy && copy->kind == qn::PackageItem::Kind::kFile && copy->complete);
        Check(copy->name == name && copy->content == item->content);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const unsigned options = data[0];
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool bareLf = options & 1;
    const std::size_t piece = 1 + (options >> 1) * 37;

    std::string pending(bytes), line;
    while (qn::TakeConfigLine(pending, line)) {
        Check(line.size() <= qn::kConfigLineMax && line.find_first_of("\r\n") == std::string::npos);
        qn::ConfigCommand command = qn::ParseConfigLine(line);
        Check(command.value.size() <= command.argument.size());
        if (command.verb == qn::ConfigVerb::kPass) Check(qn::ConfigLogLine(command) == "PASS ******");
    }

    Read pieces = ReadUpload(bytes, bareLf, piece);
    Read whole = ReadUpload(bytes, bareLf, bytes.size() + 1);
    Check(pieces.data == whole.data && pieces.ended == whole.ended && pieces.used == whole.used);
    ReadPackage(pieces.data);
    RestoreFile(bytes);
    return 0;
}
