// Owns the web server's settings file (Tidewell.ini or Helmsite.ini beside
// the program): its keys with their defaults for each build, read at each
// use, and the written-back form that makes the file list them. Also the
// paths the server takes from the mail server's files (QUILLON.INI, the
// domains file, the client screen). Default folders are those of a standard
// installation: the program's own folder (HTML/, Temp/, cgi-bin/) and,
// beside it, the mail server's application folder App/ and the Logs/ folder.
// Used by the start-up, the connection and the CGI table; never caches a
// value (another program may edit the file while the server runs).
#pragma once

#include <string>
#include <string_view>

#include "webserver/web_variant.h"

namespace qn::web {

constexpr std::size_t kDirReadSize = 260;
constexpr std::size_t kDefHtmlReadSize = 32;
constexpr std::size_t kCgiBase1ReadSize = 64;
constexpr int kMinThreadsDefault = 3;
constexpr int kMaxThreadsDefault = 96;
constexpr int kThreadTimeoutDefault = 15000;
constexpr int kThreadTimeoutMin = 500;
// Seconds a CGI may run before it is ended and the client gets 504.
constexpr int kCgiTimeLimitDefault = 60;
// Seconds a client has to send its whole request head.
constexpr int kHeadTimeoutDefault = 30;
// Seconds a client has from the accept to send its whole request, body included.
constexpr int kRequestTimeoutDefault = 120;
// Largest request body taken for a CGI, in thousands of bytes (10 MB).
constexpr long kMaxBodyKbDefault = 10000;

// Yes/No: true when the first character is '1', 'T', 'Y', 't' or 'y'.
bool IsTrueText(std::string_view value);

class WebSettings {
public:
    // programDir ends with '/'; iniPath is the settings file in it.
    WebSettings(const WebVariant& variant, std::string programDir, std::string iniPath);

    const WebVariant& Variant() const { return variant_; }
    const std::string& IniPath() const { return iniPath_; }
    const std::string& ProgramDir() const { return programDir_; }

    std::string ReadString(std::string_view section, std::string_view key, std::string_view def,
                           std::size_t readSize = kDirReadSize) const;
    bool WriteString(std::string_view section, std::string_view key, std::string_view value) const;
    long ReadInt(std::string_view section, std::string_view key, long def) const;
    bool ReadBool(std::string_view section, std::string_view key, bool def) const;

    // The folders, each ending with '/', read and (with writeBack) written back.
    std::string QuillonAppDir(bool writeBack = false) const;
    std::string TempDir(bool writeBack = false) const;
    std::string LogDir(bool writeBack = false) const;
    std::string BaseDir(bool writeBack = false) const;
    std::string HtmlDir() const;
    std::string CgiDir() const;
    std::string CgiAlias() const;
    std::string DefHtmlFile() const;
    int Port() const;
    bool LocalAuth() const;
    int CgiTimeLimitSeconds() const;
    int HeadTimeoutSeconds() const;
    int RequestTimeoutSeconds() const;
    long long MaxBodyBytes() const;

    // Writes back Port, DefHtmlFile, HtmlDir, CgiAlias and CgiDir (Helmsite),
    // Auth, LocalAuth, HeadTimeout, RequestTimeout, CgiTimeLimit and
    // MaxRequestBody.
    void WriteBackServerKeys() const;

    // QUILLON.INI in the application folder.
    std::string MainIniPath() const;

private:
    std::string Dir(std::string_view key, const std::string& def, bool writeBack) const;
    const WebVariant& variant_;
    std::string programDir_;
    std::string iniPath_;
};

}  // namespace qn::web
