/*
 * Reads and writes single INI values, pairing each setter with its getter so that the previous
 * value can be handed back. The setters therefore read before they write; swapping the two steps
 * would return the new value. Defaults are supplied at read time, so a deleted key and one never
 * written look the same.
 */
#include "remoteconfig/my_setup.h"

#include "foundation/codecs.h"
#include "foundation/setup.h"
#include "platform/ini.h"

namespace qn::rc {
namespace {

constexpr const char* kLast = "LastSession";
constexpr std::size_t kPortRead = 260;
constexpr std::size_t kValueRead = 255;

}  // namespace

bool IsYesValue(const std::string& value) { return !value.empty() && (value[0] == 'Y' || value[0] == 'y'); }

std::string MySetup::GetPort() const { return plat::IniGetString(path_, kLast, "Port", "3002", kPortRead); }
std::string MySetup::SetPort(const std::string& port) {
    std::string old = GetPort();
    plat::IniWriteString(path_, kLast, "Port", port);
    return old;
}

std::string MySetup::GetRemoteHost() const { return plat::IniGetString(path_, kLast, "RemoteHost", "", kValueRead); }
std::string MySetup::SetRemoteHost(const std::string& host) {
    std::string old = GetRemoteHost();
    plat::IniWriteString(path_, kLast, "RemoteHost", host);
    return old;
}

// Read without the length limit used for the host, since a scrambled value cut short could not be
// restored in full.
std::string MySetup::GetLogonName() const {
    return UnscrambleValue(plat::IniGetString(path_, kLast, "LogonName", "", plat::kNoReadLimit));
}
std::string MySetup::SetLogonName(const std::string& name) {
    std::string old = GetLogonName();
    plat::IniWriteString(path_, kLast, "LogonName", ScrambleValue(name));
    return old;
}

std::string MySetup::GetLogonPassword() const {
    return UnscrambleValue(plat::IniGetString(path_, kLast, "LogonPassword", "", plat::kNoReadLimit));
}
std::string MySetup::SetLogonPassword(const std::string& password) {
    std::string old = GetLogonPassword();
    plat::IniWriteString(path_, kLast, "LogonPassword", ScrambleValue(password));
    return old;
}

// A missing key counts as "Yes", so the warning is on until it is turned off. Only the first
// letter decides: "yes" and "Y" are on, "No" and "1" are off.
bool MySetup::GetDownloadWarning() const {
    return IsYesValue(plat::IniGetString(path_, "Options", "DownloadWarning", "Yes", kValueRead));
}
bool MySetup::SetDownloadWarning(bool on) {
    bool old = GetDownloadWarning();
    plat::IniWriteString(path_, "Options", "DownloadWarning", on ? "Yes" : "No");
    return old;
}

std::string MySetup::GetLogFontFace() const {
    return ReadSetting(path_, setting::kLogFontFace, kValueRead);
}
// std::atoi gives 0 for text that does not start with a number.
int MySetup::GetLogFontHeight() const { return std::atoi(ReadSetting(path_, setting::kLogFontHeight).c_str()); }
int MySetup::GetLogFontWidth() const { return std::atoi(ReadSetting(path_, setting::kLogFontWidth).c_str()); }

void MySetup::ForgetLogon() {
    plat::IniDeleteKey(path_, kLast, "RemoteHost");
    plat::IniDeleteKey(path_, kLast, "LogonName");
    plat::IniDeleteKey(path_, kLast, "LogonPassword");
}

}  // namespace qn::rc
