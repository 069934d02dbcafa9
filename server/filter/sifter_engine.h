// Owns the content-filter engine `Sifter`: it applies the rules of
// SIFTER.INI to one queued message file at a time (the header and body
// tests on the first 10239 bytes, then the actions of the rules that
// matched) and answers one report line per action carried out; and
// RunContentFilter, the entry point of local delivery (queue 0) and the
// outbound sessions (queue 1), which marks a filtered file by the first
// letter 'p' of its name. Used by the Router through its delivery hooks.
// Never deletes or moves a message unless a rule's action says so; a
// message it cannot read or rewrite stays where it is and the report says
// so. A "run process" action never blocks the caller: the message is held
// (its lock companion exists) until the program has ended or its bounded
// wait is over, and the remaining actions then run on the message loop.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/filter/sifter_rules.h"

namespace qn {

constexpr std::size_t kSifterReportSize = 2048;   // report text and its terminator
constexpr std::size_t kFilterReadBytes = 10239;   // bytes of a message that are evaluated
constexpr std::size_t kSifterPathMax = 259;
constexpr std::size_t kSifterSettingMax = 255;    // DomainName, DomainIp, IDString
constexpr std::size_t kHeaderReadLine = 4095;     // header lines while splitting
constexpr std::size_t kHeaderUnfoldMax = 4095;    // an unfolded header line stays below 4096
constexpr std::size_t kEvaluateLineMax = 2047;    // header lines as the tests read them
constexpr std::size_t kBodyLineMax = 4095;        // body lines as the tests read them
constexpr std::size_t kHeaderValueMax = 1023;     // a header value taken by a macro
constexpr std::size_t kCopyAddressMax = 99;       // each address of copy to
constexpr std::size_t kProcessOptionsMax = 300;
constexpr std::size_t kProcessCommandMax = 2048;
constexpr std::size_t kSmsParameterMax = 1031;
constexpr std::size_t kSmsHostMax = 511;
constexpr int kFilteredPriority = 50;             // copies, moved files and notes
constexpr int kDefaultProcessWaitSeconds = 30;    // a run without its own positive wait

inline constexpr std::string_view kFilteredPrefix = "PN";
inline constexpr std::string_view kNotePrefix = "SF";
inline constexpr std::string_view kSifterSemaphore = "SIFTER.SEM";

// Results of RunContentFilter.
enum SifterResult : int {
    kSifterOff = 0,        // no engine, or the filter is switched off
    kSifterNoPath = 1,     // the path names no directory
    kSifterAlready = 2,    // the file was filtered before (its name begins with 'p')
    kSifterFiltered = 3,   // filtered; the caller's path now names the 'p' file
    kSifterGone = 4,       // deleted or moved by an action, or unreadable: not the caller's this run
    kSifterHeld = 5,       // held by a running program (or locked by another): leave it for now
};

// What the engine needs of the server; each may be empty.
struct SifterEnvironment {
    // Report of a message whose filtering finished after a held wait
    // (path: the file's final name), logged by the server.
    std::function<void(const std::string& path, const std::string& report)> heldDone;
    // Copies, notes or a released message wait in the queues: run them soon.
    std::function<void()> requestQueueRun;
    // Seconds a "run process" without a positive wait of its own may run
    // before it is ended; 0 or less: kDefaultProcessWaitSeconds.
    std::function<int()> processWaitSeconds;
    // True when the address is in a domain served here (a copy goes to the
    // local queue); empty: none is.
    std::function<bool(const std::string& address)> isLocalDomain;
};

struct SifterSettings;
class FilterRun;

class Sifter {
public:
    // Builds the engine for the application directory (ends with '/').
    // result: -1 when QUILLON.INI is missing or BadMessages, Raw or
    // SmtpInbound is empty; 0 when [ContentFilter] EnableAll (default Yes) is
    // not Yes (no rules loaded); else the number of enabled rules.
    Sifter(const std::string& appDir, int& result, SifterEnvironment env = {});
    ~Sifter();
    Sifter(const Sifter&) = delete;
    Sifter& operator=(const Sifter&) = delete;

    // Runs every rule on one message (queue 0 local, else remote); report gets
    // the lines of the actions carried out, each kept only while report and
    // the line fit in reportSize - 1 bytes. Answers 0, 2 when the file cannot
    // be opened, or kSifterHeld when a program runs: the rest of the actions
    // follow on the message loop, and onHeldEnd then gets whether the message
    // still exists and the report lines added after the hold (without it the
    // hold is simply released).
    int FilterMessage(const std::string& path, int queue, std::string& report,
                      std::size_t reportSize = kSifterReportSize,
                      std::function<void(bool exists, const std::string& laterLines)> onHeldEnd = {});

    const std::vector<RuleClass>& Rules() const;
    const std::string& RuleFilePath() const;
    const std::string& AppDir() const;
    const SifterEnvironment& Environment() const;

private:
    std::shared_ptr<const SifterSettings> settings_;
    std::shared_ptr<const std::vector<RuleClass>> rules_;
};

// True when the filter is switched on (RunContentFilter would look at messages).
bool ContentFilterEnabled(const Sifter* engine);

// The entry point of local delivery and outbound sessions (see SifterResult).
// path is replaced by the filtered file's name on kSifterFiltered.
int RunContentFilter(Sifter* engine, std::string& path, std::string& report, int queue,
                     std::size_t reportSize = kSifterReportSize);

// The name a filtered file takes: its first letter replaced by 'p'.
std::string FilteredName(const std::string& path);

// True while a program started by a rule holds the message at path.
bool IsHeldByFilter(const std::string& path);

}  // namespace qn
