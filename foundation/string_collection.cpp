/*
 * Loads string lists from line-based text files or numbered INI keys, holds them as an ordered
 * set, and writes lists back. Both loaders pass their entries through Add, which drops repeats,
 * and remember the path in path_ for the later save. The save methods write the list the caller
 * passes, not strings_, so changes to the members reach the disk only if the caller hands them
 * over.
 */
#include "foundation/string_collection.h"

#include <algorithm>
#include <fstream>

#include "foundation/app.h"
#include "foundation/string_table.h"
#include "platform/files.h"
#include "platform/ini.h"

namespace qn {

std::vector<std::string> ReadListFile(const std::string& path) {
    std::vector<std::string> entries;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    // A last line without a line end is read too: a list edited by hand
    // must not lose its final entry.
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The cut comes after the CR is dropped, so a CR never counts towards the 255.
        if (line.size() > kListLineMax) line.resize(kListLineMax);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        entries.push_back(line);
    }
    return entries;
}

bool WriteListFile(const std::string& path, int firstHeaderId, int endHeaderId,
                   const std::vector<std::string>& entries) {
    std::string content;
    for (int id = firstHeaderId; id < endHeaderId; ++id) {
        for (char c : ResString(id)) {
            // Header texts must use bare LF, since a CR already there would be doubled.
            if (c == '\n') content += '\r';
            content += c;
        }
    }
    for (const std::string& entry : entries) {
        content += entry;
        content += "\r\n";
    }
    // Some of these files hold tokens or credentials (authlst.dat, the
    // collection accounts): private whatever mode they had.
    return plat::AtomicReplace(path, content, true, kListFileMode, false);
}

StringCollection StringCollection::LoadLines(std::string_view fileName, const std::string& dir) {
    StringCollection c;
    // The two parts are joined as they are, so dir must end with its separator.
    c.path_ = plat::ResolveNoCase(dir + std::string(fileName));
    for (const std::string& line : ReadListFile(c.path_)) c.Add(line);
    return c;
}

StringCollection StringCollection::LoadLines(std::string_view fileName) {
    return LoadLines(fileName, Startup().AppDir);
}

StringCollection StringCollection::LoadIniList(const std::string& iniPath, std::string_view section) {
    StringCollection c;
    c.path_ = iniPath;
    // A gap ends the list: with keys 0, 1 and 3, the last is never read.
    for (int i = 0;; ++i) {
        std::string value = plat::IniGetString(iniPath, section, std::to_string(i), "", kListLineMax + 1);
        if (value.empty()) break;
        c.Add(value);
    }
    return c;
}

bool StringCollection::Contains(std::string_view text) const {
    return std::find(strings_.begin(), strings_.end(), text) != strings_.end();
}

void StringCollection::Add(std::string_view text) {
    if (!Contains(text)) strings_.emplace_back(text);
}

void StringCollection::Remove(std::string_view text) {
    auto it = std::find(strings_.begin(), strings_.end(), text);
    if (it != strings_.end()) strings_.erase(it);
}

void StringCollection::RemoveAt(int index) {
    if (index >= 0 && static_cast<std::size_t>(index) < strings_.size()) strings_.erase(strings_.begin() + index);
}

void StringCollection::RetainOnly(const std::vector<std::string>& list) {
    // Walking backwards, an erase shifts only members already checked. The test precedes the
    // decrement, so three members give 2, 1, 0 and an empty list gives no pass.
    for (std::size_t i = strings_.size(); i-- > 0;)
        if (std::find(list.begin(), list.end(), strings_[i]) == list.end()) strings_.erase(strings_.begin() + static_cast<std::ptrdiff_t>(i));
}

bool StringCollection::SaveLines(const std::vector<std::string>& list) const {
    return WriteListFile(path_, kCollectionHeaderFirst, kCollectionHeaderEnd, list);
}

bool StringCollection::SaveIniList(const std::vector<std::string>& list, std::string_view section) const {
    plat::IniBatch batch(path_);
    // Without this, saving two entries over five would leave keys 2 to 4 for LoadIniList to pick
    // up.
    batch.DeleteSection(section);
    for (std::size_t i = 0; i < list.size(); ++i) batch.Set(section, std::to_string(i), std::string_view(list[i]));
    return batch.Commit();
}

}  // namespace qn
