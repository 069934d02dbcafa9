// Owns the log settings (`LogSettingsPacket`, the [Logs] section) and their
// dialog (`LogSettingsEditor`, resource 3299): naming of the log file, its
// roll-over size, how much session detail is written. Used by the console's
// "Log file..." command; the Router reads the same keys when it writes. Never
// renames a log file itself: after OK the Router's log switches its name.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace qn {

class Setup;

constexpr std::size_t kLogFileNameWidth = 255;
constexpr std::size_t kLogSizeWidth = 29;

struct LogSettingsPacket {
    bool byDay = false;          // 3204 LogByDay
    bool daily = false;          // 3209 DailyLogs
    bool single = true;          // 3201 SingleLog
    std::string fileName;        // 3207 ServerLogName
    std::string size;            // 3206 ServerLog
    bool detailed = true;        // 3205 DetailedLog
    bool summarized = false;     // 3208 SummarizedLog
    bool realTime = false;       // 3211 LogSessionsInRealTime
    bool includeParsing = true;  // 3202 IncludeParsing
    bool includeRas = true;      // 3203 IncludeRas
    bool includeTop = false;     // 3210 IncludeTop

    explicit LogSettingsPacket(const Setup& setup);
    // Begins a change of setup and writes the values into it.
    void Save(const Setup& setup) const;
    // The same as one change: false when it could not be written (told to owner).
    bool Save(const Setup& setup, plat::ui::Widget* owner) const;
    std::vector<plat::ui::TransferField> Fields();
};

plat::ui::DialogTemplate LogSettingsTemplate();

// The modeless dialog on a packet; afterSave runs after OK saved it (the
// Router's log then checks its name).
class LogSettingsEditor {
public:
    LogSettingsEditor(const Setup& setup, plat::ui::Widget* owner, std::function<void()> afterSave);
    plat::ui::Dialog& Window() { return *dialog_; }
    // The checks of OK; false (with a message box) keeps the dialog open.
    bool Validate();
    std::function<void()> onClosed;

private:
    void EnableName();

    const Setup& setup_;
    LogSettingsPacket packet_;
    std::unique_ptr<plat::ui::Dialog> dialog_;
    std::function<void()> afterSave_;
};

}  // namespace qn
