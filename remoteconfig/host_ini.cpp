/*
 * Stores one logon record as keys of a single INI section in the work directory and rebuilds it
 * from there. Both directions share the section and key names, and name and password must pass
 * through matching scramble and unscramble steps.
 */
#include "remoteconfig/host_ini.h"

#include "foundation/codecs.h"
#include "platform/files.h"
#include "platform/ini.h"

namespace qn::rc {
namespace {
constexpr const char* kSection = "ThisSession";
}

bool WriteHostIni(const std::string& workDir, const LogonInfoSettings& logon) {
    const std::string path = plat::JoinPath(workDir, kHostIniFile);
    // The && chain stops at the first failed write, so a false result can leave earlier keys new
    // and later ones old.
    return plat::IniWriteString(path, kSection, "RemoteHost", logon.host) &&
           plat::IniWriteString(path, kSection, "LogonName", ScrambleValue(logon.name)) &&
           plat::IniWriteString(path, kSection, "LogonPassword", ScrambleValue(logon.password)) &&
           plat::IniWriteString(path, kSection, "Port", logon.port);
}

std::optional<LogonInfoSettings> ReadHostIni(const std::string& workDir) {
    const std::string path = plat::JoinPath(workDir, kHostIniFile);
    if (!plat::FileExistsAt(path)) return std::nullopt;
    LogonInfoSettings logon;
    logon.host = plat::IniGetString(path, kSection, "RemoteHost", "", 255);
    logon.name = UnscrambleValue(plat::IniGetString(path, kSection, "LogonName", ""));
    logon.password = UnscrambleValue(plat::IniGetString(path, kSection, "LogonPassword", ""));
    logon.port = plat::IniGetString(path, kSection, "Port", "3002", 10);
    return logon;
}

}  // namespace qn::rc
