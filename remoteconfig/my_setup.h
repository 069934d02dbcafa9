// Owns QNCONFIG.INI, the remote configuration client's own settings beside
// the program: the last session's server and logon, the download warning and
// the log list's font. Caches nothing: every getter reads the file. The logon
// name and password are stored scrambled, never in the clear.
#pragma once

#include <string>

namespace qn::rc {

inline constexpr const char* kMySetupFile = "QNCONFIG.INI";

class MySetup {
public:
    explicit MySetup(std::string path) : path_(std::move(path)) {}
    const std::string& Path() const { return path_; }

    // Each setter answers the old value.
    std::string GetPort() const;
    std::string SetPort(const std::string& port);
    std::string GetRemoteHost() const;
    std::string SetRemoteHost(const std::string& host);
    std::string GetLogonName() const;
    std::string SetLogonName(const std::string& name);
    std::string GetLogonPassword() const;
    std::string SetLogonPassword(const std::string& password);
    bool GetDownloadWarning() const;
    bool SetDownloadWarning(bool on);
    std::string GetLogFontFace() const;
    int GetLogFontHeight() const;
    int GetLogFontWidth() const;
    // Clears RemoteHost, LogonName and LogonPassword (Port stays).
    void ForgetLogon();

private:
    std::string path_;
};

// "Yes" or anything beginning with Y or y.
bool IsYesValue(const std::string& value);

}  // namespace qn::rc
