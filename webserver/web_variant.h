// Owns the literals that make one web server source into two programs: the
// web mail server TWStandard and the web configuration server Helmsite
// (settings file, window title, service name, default port and folders, log
// names, banner name, client check and CGI rules). Used by every module of
// webserver/; the program entry picks one. Holds no code beyond the table.
#pragma once

#include <string_view>

namespace qn::web {

// Same in both programs.
inline constexpr std::string_view kWindowClass = "Gantrel";
inline constexpr std::string_view kServerHeader = "Server: Gantrel/3.0.1";
// The only base under which TWStandard runs a program CGI.
inline constexpr std::string_view kTwProgramCgiBase = "/Helmsite.cgi";

enum class ClientCheck { IpScreen, ConfigIp };

struct WebVariant {
    std::string_view iniName;        // settings file beside the program
    std::string_view title;          // window title, message caption, service display name
    std::string_view serviceName;
    int defaultPort;
    std::string_view defaultFolder;  // program-relative defaults live under the program's folder
    std::string_view serverLogName;
    std::string_view accessLogName;
    std::string_view bannerName;     // in the log file banners
    ClientCheck clientCheck;
    bool anyProgramCgi;              // program CGIs under any base (else only kTwProgramCgiBase)
    bool needsLibraryCgi;            // start fails without a library CGI
    bool hasCgiDirectory;            // CgiAlias / CgiDir
};

inline constexpr WebVariant kTwStandard{
    "Tidewell.ini", "Tidewell Standard", "TWStandard", 3000, "TWStandard", "Gantrel.log", "http.log",
    "Tidewell Standard Server 3.0.1", ClientCheck::IpScreen, false, true, false};

inline constexpr WebVariant kHelmsite{
    "Helmsite.ini", "Helmsite", "Helmsite", 3001, "Helmsite", "Helmsite.log", "http-helmsite.log",
    "Helmsite Server 3.0.1", ClientCheck::ConfigIp, true, false, true};

}  // namespace qn::web
