/*
 * Moves the log settings between setup, a packet of plain values and a modeless dialog. A packet
 * is filled from setup when it is constructed, its fields are copied into the controls, and OK
 * copies them back, checks them and writes them to setup as one change. The afterSave callback
 * runs once that change has been committed, so whoever reacts to it finds the new values in setup.
 */
#include "server/console/log_settings.h"

#include "server/console/editors.h"

#include "foundation/setup.h"
#include "server/sessions/session_kind.h"

namespace qn {
namespace {

namespace ui = plat::ui;

constexpr int kByDay = 3204, kDaily = 3209, kSingle = 3201, kFileName = 3207, kSize = 3206, kDetailed = 3205,
              kSummarized = 3208, kRealTime = 3211, kParsing = 3202, kRas = 3203, kTop = 3210;

}  // namespace

// The name and the size text are cut to the widths of their edit controls, so a longer stored
// value is shortened here and a later Save writes the shortened form back.
LogSettingsPacket::LogSettingsPacket(const Setup& s) {
    byDay = s.GetYesNo(setting::kLogsLogByDay);
    daily = s.GetYesNo(setting::kLogsDailyLogs);
    single = s.GetYesNo(setting::kLogsSingleLog);
    fileName = s.GetServerLogName().substr(0, kLogFileNameWidth);
    size = s.GetServerLog().substr(0, kLogSizeWidth);
    detailed = s.GetYesNo(setting::kLogsDetailedLog);
    summarized = s.GetYesNo(setting::kLogsSummarizedLog);
    realTime = s.GetYesNo(setting::kLogsLogSessionsInRealTime);
    includeParsing = s.GetYesNo(setting::kLogsIncludeParsing);
    includeRas = s.GetYesNo(setting::kLogsIncludeRas);
    includeTop = s.GetYesNo(setting::kLogsIncludeTop);
}

// Opens a change and leaves it open: the overload with an owner commits it, and a caller of this
// one has to do that itself.
void LogSettingsPacket::Save(const Setup& s) const {
    s.BeginChange();
    s.SetYesNo(setting::kLogsLogByDay, byDay);
    s.SetYesNo(setting::kLogsDailyLogs, daily);
    s.SetYesNo(setting::kLogsSingleLog, single);
    s.SetServerLogName(fileName);
    s.SetServerLog(size);
    s.SetYesNo(setting::kLogsDetailedLog, detailed);
    s.SetYesNo(setting::kLogsSummarizedLog, summarized);
    s.SetYesNo(setting::kLogsLogSessionsInRealTime, realTime);
    s.SetYesNo(setting::kLogsIncludeParsing, includeParsing);
    s.SetYesNo(setting::kLogsIncludeRas, includeRas);
    s.SetYesNo(setting::kLogsIncludeTop, includeTop);
}

bool LogSettingsPacket::Save(const Setup& s, plat::ui::Widget* owner) const {
    Save(s);
    return CommitSettingsChange(s, owner);
}

// The list carries no control ids, so its order has to match the order of the radios, edits and
// checks in LogSettingsTemplate. The pointers lead into this packet, which must outlive their use.
std::vector<ui::TransferField> LogSettingsPacket::Fields() {
    return {&byDay,    &daily,      &single,   &fileName,       &size,       &detailed,
            &summarized, &realTime, &includeParsing, &includeRas, &includeTop};
}

ui::DialogTemplate LogSettingsTemplate() {
    ui::DialogTemplate t;
    t.resource = 3299;
    t.caption = "Log File Settings";
    t.body = ui::Column({
        ui::Group(0, "Log File Naming",
                  {ui::Radio(kByDay, "Name the log file by the &date (QNyyyymmdd.log)"),
                   ui::Radio(kDaily, "Name the log file by the &weekday (Monday.log ...)"),
                   ui::Radio(kSingle, "Use &one log file named:"), ui::Edit(kFileName, kLogFileNameWidth, 260),
                   ui::Field("Maximum log file size (in thousands of bytes, 0 for no limit):",
                             ui::Edit(kSize, kLogSizeWidth, 80))}),
        ui::Group(0, "Session Logging",
                  {ui::Radio(kDetailed, "D&etailed session logging"),
                   ui::Radio(kSummarized, "S&ummarized session logging"),
                   ui::Check(kRealTime, "Log sessions in &real time")}),
        ui::Group(0, "Include",
                  {ui::Check(kParsing, "Message &parsing"), ui::Check(kRas, "&Dial-up activity"),
                   ui::Check(kTop, "POP &TOP command responses")}),
        ui::Row({ui::Stretch(), ui::DefButton(ui::IDOK, "&OK"), ui::Button(ui::IDCANCEL, "&Cancel")}),
    });
    return t;
}

LogSettingsEditor::LogSettingsEditor(const Setup& setup, ui::Widget* owner, std::function<void()> afterSave)
    : setup_(setup), packet_(setup), afterSave_(std::move(afterSave)) {
    dialog_ = ui::Tk().CreateDialog(LogSettingsTemplate(), owner);
    // The controls must be filled before EnableName, which reads the state of the kSingle radio.
    dialog_->TransferToControls(packet_.Fields());
    EnableName();
    // For OK and Cancel, true keeps the dialog open and false lets it close.
    dialog_->onCommand = [this](int id) {
        switch (id) {
        case kByDay:
        case kDaily:
        case kSingle: EnableName(); return true;
        case ui::IDOK:
            // Validate comes first because it also loads packet_ from the controls; without it
            // Save would write the old values. When either step fails the dialog stays open with
            // the user's entries.
            if (!Validate() || !packet_.Save(setup_, dialog_.get())) return true;
            if (afterSave_) afterSave_();
            return false;   // closes
        case ui::IDCANCEL:
            // In expert mode Cancel closes without asking.
            if (!setup_.GetExpertMode() &&
                ui::Tk().MessageBox(dialog_.get(),
                                    std::string(TableText(8340, "Cancel editing the log file settings?\r\n\r\nAre you sure?")),
                                    ui::kQuestionCaption,
                                    ui::MbYesNo | ui::MbQuestion) != ui::IDYES)
                return true;
            return false;
        default: return false;
        }
    };
    dialog_->onClosed = [this] {
        if (onClosed) onClosed();
    };
    dialog_->Center();
}

// The file name can be edited only while the single log file is chosen.
void LogSettingsEditor::EnableName() { dialog_->Enable(kFileName, dialog_->Checked(kSingle)); }

// Copies every control into packet_ before checking, so packet_ holds the new entries even when
// the answer is false. Both texts must be non-empty whichever naming is chosen; a size of "0"
// passes, as the content is not examined.
bool LogSettingsEditor::Validate() {
    dialog_->TransferFromControls(packet_.Fields());
    std::string_view text;
    if (packet_.fileName.empty())
        text = TableText(8341, "You must provide a filename for the logfile.\r\n\r\nClick OK to continue");
    else if (packet_.size.empty())
        text = TableText(8342, "You must specify a maximum size (in bytes) for the logfile.\r\n\r\nClick OK to continue");
    else
        return true;
    ui::Tk().MessageBox(dialog_.get(), std::string(text), ui::kInfoCaption, ui::MbOk | ui::MbInfo);
    return false;
}

}  // namespace qn
