/*
 * Answers each question about the web server's settings by reading the ini file at that moment and
 * applying a default that depends on the program's folder or its variant. The object holds only
 * the variant and two paths. Folder getters for the Directories section go through Dir, which can
 * also store the value it settled on. WriteBackServerKeys runs the other getters and stores their
 * results, so the file ends up with the values in force, including defaults put in place of
 * unusable numbers.
 */
#include "webserver/web_settings.h"

#include <cstdlib>
#include <filesystem>

#include "foundation/app.h"
#include "foundation/setup_defaults.h"
#include "foundation/helpers.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/registry.h"

namespace qn::web {
namespace {

// The folder that holds the program's folder (the installation's root).
std::string InstallRoot(const std::string& programDir) {
    std::filesystem::path p(programDir);
    // The first parent_path only drops the trailing slash: "/opt/q/Web/" gives "/opt/q/Web", then
    // "/opt/q". Without that slash the result would be one level too high.
    p = p.parent_path().parent_path();   // programDir ends with '/'
    return WithTrailingSlash(p.string());
}

}  // namespace

// Only the first character counts, so "on" is false and "10" is true. The empty test must come
// first because value[0] needs a character.
bool IsTrueText(std::string_view value) {
    return !value.empty() && std::string_view("1TYty").find(value[0]) != std::string_view::npos;
}

// The variant is kept by reference and must outlive this object. The slash is ensured here because
// the default folders are built by plain appending.
WebSettings::WebSettings(const WebVariant& variant, std::string programDir, std::string iniPath)
    : variant_(variant), programDir_(WithTrailingSlash(std::move(programDir))), iniPath_(std::move(iniPath)) {}

std::string WebSettings::ReadString(std::string_view section, std::string_view key, std::string_view def,
                                    std::size_t readSize) const {
    return plat::IniGetString(iniPath_, section, key, def, readSize);
}

bool WebSettings::WriteString(std::string_view section, std::string_view key, std::string_view value) const {
    return plat::IniWriteString(iniPath_, section, key, value);
}

long WebSettings::ReadInt(std::string_view section, std::string_view key, long def) const {
    return plat::IniGetInt(iniPath_, section, key, def);
}

bool WebSettings::ReadBool(std::string_view section, std::string_view key, bool def) const {
    return IsTrueText(ReadString(section, key, def ? "Yes" : "No", 8));
}

// A key that is present but blank also gets the default. The write-back comes before the slash is
// added, so a folder entered as "/srv/x" stays so in the file while callers get "/srv/x/".
std::string WebSettings::Dir(std::string_view key, const std::string& def, bool writeBack) const {
    std::string value = ReadString("Directories", key, def);
    if (value.empty()) value = def;
    if (writeBack) WriteString("Directories", key, value);
    return WithTrailingSlash(value);
}

std::string WebSettings::QuillonAppDir(bool writeBack) const {
    // Until the file names it: the installation the environment or the
    // registry names, else App/ beside the program's folder.
    std::string def = InstallRoot(programDir_) + "App/";
    // A variable that is set but empty counts as unset, and the registry is then tried.
    if (const char* env = std::getenv(kAppDirEnv); env && *env)
        def = env;
    else if (std::optional<std::string> reg = plat::RegistryGet(kAppRegistryKey, plat::kAppPathValue); reg && !reg->empty())
        def = *reg;
    return Dir("QuillonAppDir", WithTrailingSlash(def), writeBack);
}
std::string WebSettings::TempDir(bool writeBack) const { return Dir("TempDir", programDir_ + "Temp/", writeBack); }
std::string WebSettings::LogDir(bool writeBack) const {
    return Dir("LogDir", InstallRoot(programDir_) + "Logs/", writeBack);
}
std::string WebSettings::BaseDir(bool writeBack) const { return Dir("BaseDir", programDir_, writeBack); }

std::string WebSettings::HtmlDir() const {
    return WithTrailingSlash(ReadString("WebServer", "HtmlDir", programDir_ + "HTML/"));
}
std::string WebSettings::CgiDir() const {
    return WithTrailingSlash(ReadString("WebServer", "CgiDir", programDir_ + "cgi-bin/"));
}
std::string WebSettings::CgiAlias() const { return ReadString("WebServer", "CgiAlias", "/cgi-bin"); }
std::string WebSettings::DefHtmlFile() const {
    return ReadString("WebServer", "DefHtmlFile", "index.html", kDefHtmlReadSize);
}
int WebSettings::Port() const { return static_cast<int>(ReadInt("WebServer", "Port", variant_.defaultPort)); }
bool WebSettings::LocalAuth() const { return ReadBool("WebServer", "LocalAuth", false); }
// Zero and negative values give the default, so the limit cannot be switched off with 0.
int WebSettings::CgiTimeLimitSeconds() const {
    const long v = ReadInt("WebServer", "CgiTimeLimit", kCgiTimeLimitDefault);
    return v > 0 ? static_cast<int>(v) : kCgiTimeLimitDefault;
}
int WebSettings::HeadTimeoutSeconds() const {
    const long v = ReadInt("WebServer", "HeadTimeout", kHeadTimeoutDefault);
    return v > 0 ? static_cast<int>(v) : kHeadTimeoutDefault;
}
int WebSettings::RequestTimeoutSeconds() const {
    const long v = ReadInt("WebServer", "RequestTimeout", kRequestTimeoutDefault);
    return v > 0 ? static_cast<int>(v) : kRequestTimeoutDefault;
}
long long WebSettings::MaxBodyBytes() const {
    const long v = ReadInt("WebServer", "MaxRequestBody", kMaxBodyKbDefault);
    // The factor is long long so that large values do not overflow where long has 32 bits; 3000000
    // gives 3000000000.
    return (v > 0 ? v : kMaxBodyKbDefault) * 1000LL;
}

// Values pass through the getters first, so HeadTimeout=0 is replaced in the file by 30.
void WebSettings::WriteBackServerKeys() const {
    WriteString("WebServer", "Port", std::to_string(Port()));
    WriteString("WebServer", "DefHtmlFile", DefHtmlFile());
    WriteString("WebServer", "HtmlDir", HtmlDir());
    if (variant_.hasCgiDirectory) {
        WriteString("WebServer", "CgiAlias", CgiAlias());
        WriteString("WebServer", "CgiDir", CgiDir());
    }
    WriteString("WebServer", "Auth", ReadString("WebServer", "Auth", "", 256));
    WriteString("WebServer", "LocalAuth", LocalAuth() ? "Yes" : "No");
    WriteString("WebServer", "HeadTimeout", std::to_string(HeadTimeoutSeconds()));
    WriteString("WebServer", "RequestTimeout", std::to_string(RequestTimeoutSeconds()));
    WriteString("WebServer", "CgiTimeLimit", std::to_string(CgiTimeLimitSeconds()));
    // Dividing by 1000 returns to the file's unit; otherwise the value would grow a thousandfold
    // with each write-back.
    WriteString("WebServer", "MaxRequestBody", std::to_string(MaxBodyBytes() / 1000));
}

std::string WebSettings::MainIniPath() const {
    const std::string app = QuillonAppDir();
    // The name may differ in case on disk. If nothing matches, the returned path names a file that
    // was not found.
    if (std::optional<std::string> found = plat::FindNoCase(app, kMainIniName)) return *found;
    return app + std::string(kMainIniName);
}

}  // namespace qn::web
