// Owns what QNStats learns at start-up: its options file QNSTATS.INI (beside
// the program), the server's application directory and settings files, the
// [Remap] rewriting of directory paths, and the command line with its batch
// mode. Used by the program's start-up and by every page. Never writes the
// server's files.
#pragma once

#include <string>
#include <vector>

namespace qn::stats {

inline constexpr const char* kOptionsFileName = "QNSTATS.INI";
inline constexpr const char* kSheetCaption = "Quillon Queue/Stats Manager v3.0";
constexpr std::size_t kAppDirMax = 259;
constexpr std::size_t kOptionReadSize = 3584;
constexpr std::size_t kRemapReadSize = 3328;

// The process-wide paths every page reads.
struct StatsPaths {
    std::string appDir;        // ends with '/'
    std::string mainIni;       // appDir + QUILLON.INI (as spelled on disk)
    std::string sweepboxIni;   // appDir + SWEEPBOX.INI
    std::string optionsFile;   // QNSTATS.INI
};

// The options file of a program at programPath: QNSTATS.INI in its directory.
std::string OptionsFileFor(const std::string& programPath);
// The paths for an application directory ('/' added when missing).
StatsPaths PathsFor(const std::string& appDir, const std::string& optionsFile);
// Reads every option with its default and writes it back, so that after the
// first run the options file lists them all ([Remap] kept whole).
void WriteBackOptions(const std::string& optionsFile);
// An option of the options file (the default when missing).
std::string Option(const std::string& optionsFile, const char* section, const char* key, const char* def);
bool OptionYes(const std::string& optionsFile, const char* section, const char* key, const char* def);

// Rewrites path by the first [Remap] entry <from>=<to> whose <from> is a
// case-insensitive prefix of it; unchanged when none is.
std::string ApplyRemap(const std::string& optionsFile, const std::string& path);

// The command line (arguments after the program name).
struct StatsCommandLine {
    int queue = 0;          // 1..8 choose the queue page's first queue; other values: Remote
    int logMode = 0;        // 1: comma-delimited, 2: plain text with summary
    bool append = false;
    std::string logFile, outputFile;
    std::string appDir;     // --app-dir DIR
};
StatsCommandLine ParseStatsCommandLine(const std::vector<std::string>& args);

}  // namespace qn::stats
