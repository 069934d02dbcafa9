/*
 * Turns the program's path, the options file and the command line into the settings the pages work
 * with. OptionsFileFor finds the options file, and its path is then passed to the other functions;
 * no option is cached here, so every lookup goes through the INI functions again. WriteBackOptions
 * fills in missing keys, ApplyRemap rewrites directory paths, and ParseStatsCommandLine works on
 * its arguments alone.
 */
#include "admintools/qnstats_core/qnstats_app.h"

#include <cctype>

#include "admintools/qnstats_core/qnstats_text.h"
#include "foundation/setup_defaults.h"
#include "platform/files.h"
#include "platform/ini.h"

namespace qn::stats {

namespace {

// def is stored when the key is missing, so it must agree with the default that readers of the key
// pass to Option.
struct OptionDefault {
    const char* section;
    const char* key;
    const char* def;
};

// In the order they are written back.
const OptionDefault kOptions[] = {
    {"QueueOptions", "Editor", "xdg-open"},
    {"QueueOptions", "LockOnEdit", "No"},
    {"QueueOptions", "AutoRefresh", "0"},
    {"QueueOptions", "ShowDirectories", "Yes"},
    {"UserOptions", "ShowQuota", "Yes"},
    {"LogOptions", "ShowUnknown", "Yes"},
    {"LogOptions", "ShowSmtpInbound", "Yes"},
    {"LogOptions", "ShowPopInbound", "Yes"},
    {"LogOptions", "ShowSmtpOutbound", "Yes"},
    {"LogOptions", "ShowPopOutbound", "Yes"},
    {"LogOptions", "ShowRFC822", "Yes"},
    {"LogOptions", "ShowSmtpHelo", "Yes"},
    {"LogOptions", "IgnoreEmptyPop", "Yes"},
    {"LogOptions", "ShowImap", "Yes"},
};

}  // namespace

std::string OptionsFileFor(const std::string& programPath) {
    return plat::ResolveNoCase(plat::JoinPath(plat::DirOf(programPath), kOptionsFileName));
}

StatsPaths PathsFor(const std::string& appDir, const std::string& optionsFile) {
    StatsPaths p;
    // Cut first, then the slash: the names below are appended directly and need it.
    p.appDir = appDir.substr(0, kAppDirMax);
    AppendIfMissing(p.appDir, '/');
    p.mainIni = plat::ResolveNoCase(p.appDir + std::string(kMainIniName));
    p.sweepboxIni = plat::ResolveNoCase(p.appDir + std::string(kSweepboxIniName));
    p.optionsFile = optionsFile;
    return p;
}

std::string Option(const std::string& optionsFile, const char* section, const char* key, const char* def) {
    return plat::IniGetString(optionsFile, section, key, def, kOptionReadSize);
}

bool OptionYes(const std::string& optionsFile, const char* section, const char* key, const char* def) {
    return IsYesText(Option(optionsFile, section, key, def));
}

void WriteBackOptions(const std::string& optionsFile) {
    // Each value is read before it is written, so a setting the user chose survives and only
    // missing keys receive their default.
    for (const OptionDefault& o : kOptions)
        plat::IniWriteString(optionsFile, o.section, o.key, Option(optionsFile, o.section, o.key, o.def));
    plat::IniWriteSection(optionsFile, "Remap", plat::IniGetSection(optionsFile, "Remap"));
    plat::IniWriteString(optionsFile, "Special", "OnlyOneInstance",
                         Option(optionsFile, "Special", "OnlyOneInstance", "No"));
}

std::string ApplyRemap(const std::string& optionsFile, const std::string& path) {
    std::size_t budget = kRemapReadSize;
    for (const auto& [from, to] : plat::IniGetSection(optionsFile, "Remap")) {
        // An entry costs both lengths plus 2; the first that no longer fits ends the search, and
        // path stays as it is.
        if (from.size() + to.size() + 2 > budget) break;
        budget -= from.size() + to.size() + 2;
        if (from.empty() || from.size() > path.size()) continue;
        // The first match wins, so a longer prefix must stand before a shorter one. With
        // /srv/q=/mnt/q, "/SRV/Q/in" becomes "/mnt/q/in".
        if (plat::EqualNoCaseAscii(path.substr(0, from.size()), from)) return to + path.substr(from.size());
    }
    return path;
}

StatsCommandLine ParseStatsCommandLine(const std::vector<std::string>& args) {
    StatsCommandLine c;
    int files = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--app-dir" && i + 1 < args.size()) {
            // Stepping over the value keeps it from being read as a file name.
            c.appDir = args[++i];
            continue;
        }
        // "/A", "/L", "/LN": short, so that a path from the root stays a file name.
        if (a.size() >= 2 && a.size() <= 3 && (a[0] == '/' || a[0] == '-') && std::isalpha(static_cast<unsigned char>(a[1]))) {
            const char o = a[1];
            if (o == 'A' || o == 'a') c.append = true;
            // "/L" gives 1 and "/LN" or "-ln" gives 2. Other letters are passed over without
            // effect.
            if (o == 'L' || o == 'l') c.logMode = a.size() > 2 && (a[2] == 'N' || a[2] == 'n') ? 2 : 1;
            continue;
        }
        if (a.size() == 1 && a[0] > '0' && a[0] <= '9') {
            c.queue = a[0] - '0';
            continue;
        }
        if (files == 0) c.logFile = a;
        else if (files == 1) c.outputFile = a;
        // Counts on past two, so further names are ignored and do not replace the first ones.
        ++files;
    }
    return c;
}

}  // namespace qn::stats
