// Test helpers shared by the utilities' test programs: a scratch folder,
// whole-file reads and writes, and user-list records of the library's layout.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qn::util::test {

// A new empty folder under the system's temp folder, with '/' at its end ("" on failure).
inline std::string MakeScratchDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
    return ::mkdtemp(tmpl.data()) ? tmpl + "/" : std::string();
}

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes content, making the folders on the way.
inline void WriteAll(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string Pad(std::string s, std::size_t width) {
    s.resize(width, ' ');
    return s;
}

// A user-list record of 235 characters.
inline std::string UserRecord(const std::string& mailbox, const std::string& mailDir, const std::string& fullName = "Name",
                              const std::string& numbers = "0000000000") {
    return Pad("d.test", 45) + Pad(mailbox, 30) + Pad(fullName, 30) + Pad(mailDir, 90) + Pad("secret", 20) +
           "NNYNNNNNNN" + numbers;
}

}  // namespace qn::util::test
