// Owns HOST.INI in the work directory: the server the work copy came from,
// written after every completed download and read by every later session of
// another mode. Logon name and password are stored scrambled.
#pragma once

#include <optional>
#include <string>

#include "remoteconfig/config_client.h"

namespace qn::rc {

inline constexpr const char* kHostIniFile = "HOST.INI";

bool WriteHostIni(const std::string& workDir, const LogonInfoSettings& logon);
// nullopt when the file is missing. Port defaults to 3002.
std::optional<LogonInfoSettings> ReadHostIni(const std::string& workDir);

}  // namespace qn::rc
