#include "foundation/mbf.h"

#include <fstream>

#include "foundation/helpers.h"
#include "platform/files.h"

namespace qn {

MBF::MBF(const std::string& appDir, std::string_view formatName) {
    const std::string path = plat::ResolveNoCase(appDir + std::string(formatName) + ".MBF");
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kMbfLineLimit) line.resize(kMbfLineLimit);
        if (!line.empty() && line.front() == ';') ReadLine(std::string_view(line).substr(1));
    }
}

void MBF::ReadLine(std::string_view line) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    const std::size_t lastEq = line.rfind('=');
    if (lastEq == std::string_view::npos) return;
    std::string_view key = line.substr(0, lastEq);
    key = key.substr(0, key.find(' '));
    std::string_view value = line.substr(line.find('=') + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    value = value.substr(0, value.find(' '));

    if (EqualsNoCase(key, "msg-prefix")) msgPrefix_ = value.substr(0, kMbfPrefixMax);
    else if (EqualsNoCase(key, "msg-ext")) msgExt_ = value.substr(0, kMbfExtensionMax);
    else if (EqualsNoCase(key, "attach-prefix")) attachPrefix_ = value.substr(0, kMbfPrefixMax);
    else if (EqualsNoCase(key, "attach-ext")) attachExt_ = value.substr(0, kMbfExtensionMax);
}

}  // namespace qn
