#include "editors/settings/table_file.h"

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "foundation/string_table.h"
#include "platform/files.h"

namespace qn {

std::vector<std::string> TableLines(std::string_view content) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string_view::npos) end = content.size();
        std::string_view line = content.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> TableEntries(std::string_view content, const IsTableEntry& isEntry) {
    std::vector<std::string> entries;
    for (std::string& line : TableLines(content))
        if (isEntry(line)) entries.push_back(std::move(line));
    return entries;
}

std::string RewriteTable(std::string_view oldContent, const std::vector<std::string>& entries,
                         const IsTableEntry& isEntry) {
    std::vector<std::string> lines = TableLines(oldContent);
    // Which of the edited entries were in the file (a duplicate line counts once per copy).
    std::map<std::string, int> oldCount;
    for (const std::string& l : lines)
        if (isEntry(l)) ++oldCount[l];
    std::vector<bool> kept(entries.size(), false);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto it = oldCount.find(entries[i]);
        if (it != oldCount.end() && it->second > 0) {
            --it->second;
            kept[i] = true;
        }
    }
    // The old lines that stay: as many copies of each as were kept.
    std::map<std::string, int> remaining;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (kept[i]) ++remaining[entries[i]];

    std::string out;
    auto put = [&out](std::string_view line) {
        out.append(line);
        out.append("\r\n");
    };
    std::size_t next = 0;   // the next item of entries to place
    // Puts entries[next] (a kept one when slot) and the new ones after it.
    auto putRun = [&](bool slot) {
        if (slot) {
            while (next < entries.size() && !kept[next]) ++next;   // only reached for the lead-in
            if (next < entries.size()) put(entries[next++]);
        }
        while (next < entries.size() && !kept[next]) put(entries[next++]);
    };
    bool leadDone = false;
    for (const std::string& l : lines) {
        if (!isEntry(l)) {
            put(l);
            continue;
        }
        auto it = remaining.find(l);
        if (it == remaining.end() || it->second == 0) continue;   // removed
        --it->second;
        if (!leadDone) {
            putRun(false);   // new entries that come before the first kept one
            leadDone = true;
        }
        putRun(true);
    }
    putRun(false);   // what is left: new entries when no old entry stayed
    return out;
}

std::string TableFileAfterEdit(std::string_view oldContent, const std::vector<std::string>& entries,
                               int firstHeader, int endHeader, const IsTableEntry& isEntry) {
    if (!TableLines(oldContent).empty()) return RewriteTable(oldContent, entries, isEntry);
    std::string text;
    for (int id = firstHeader; id < endHeader; ++id) text += LoadResString(id);
    for (const std::string& e : entries) text += e + "\n";
    std::string crlf;
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    return crlf;
}

bool IsHashTableEntry(std::string_view line) { return !line.empty() && line.front() != '#'; }

std::string ReadTableFile(const std::string& path) {
    std::ifstream in(plat::ResolveNoCase(path), std::ios::binary);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteTableFile(const std::string& path, std::string_view content) {
    return plat::AtomicReplace(plat::ResolveNoCase(path), content);
}

}  // namespace qn
