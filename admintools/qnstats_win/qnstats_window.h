// Owns the windows of QNStats: the property sheet with its queue, user, log
// and report pages, the queue picker and the Text View dialog. Built on the
// window framework (platform/ui/ui.h); reads and writes files only through
// admintools/qnstats_core/. While the sheet is open the queue page follows
// changes of the directory it shows and lists it again.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "admintools/qnstats_core/log_parser.h"
#include "admintools/qnstats_core/qnstats_app.h"
#include "admintools/qnstats_core/queue_store.h"
#include "admintools/qnstats_core/user_report.h"
#include "platform/ui/ui.h"

namespace qn::stats {

enum StatsControl : int {
    kIdQueueGroup = 3001, kIdQueueList, kIdRadioFirst = 3010,   // 3010..3017 the queues, 3018 user folders
    kIdRadioFolders = 3018, kIdFolderList = 3020, kIdCopy, kIdMove, kIdDelete, kIdRefresh,
    kIdLogGroup = 3101, kIdLogList, kIdLogGauge, kIdOpenLog, kIdLogSave,
    kIdUserGroup = 3201, kIdUserList, kIdUserGauge, kIdUserRefresh, kIdUserSave,
    kIdReportGroup = 3301, kIdReportText, kIdReportGauge, kIdReportRefresh, kIdReportSave,
    kIdTextView = 3401, kIdPickList = 3501,
};
enum StatsMenu : int { kCmdCopy = 3601, kCmdMove, kCmdDelete, kCmdSelectAll, kCmdEdit };

// The Text View dialog: title and text, read-only, caret at the end.
void ShowTextView(plat::ui::Widget* owner, const std::string& title, const std::string& text);
// The queue picker: the chosen caption, or "" on Cancel.
std::string PickQueue(plat::ui::Widget* owner, const std::string& caption, const std::vector<std::string>& queues,
                      std::vector<std::string> folders);

class QueuePage;
class UserPage;
class LogPage;
class ReportPage;

class StatsApp {
public:
    StatsApp(StatsPaths paths, StatsCommandLine cmd);
    ~StatsApp();
    // Makes the sheet (the log page in front when a log mode was given).
    void Create();
    // Batch mode: parses the log and writes the output; true when the program may end.
    bool RunBatch();
    // Runs the sheet until it is closed; saves its position.
    int Run();
    plat::ui::PropertySheet* Sheet() { return sheet_.get(); }
    QueuePage& Queues() { return *queue_; }
    UserPage& Users() { return *user_; }
    LogPage& Logs() { return *log_; }
    ReportPage& Report() { return *report_; }
    const StatsPaths& Paths() const { return paths_; }

private:
    StatsPaths paths_;
    StatsCommandLine cmd_;
    std::unique_ptr<QueuePage> queue_;
    std::unique_ptr<UserPage> user_;
    std::unique_ptr<LogPage> log_;
    std::unique_ptr<ReportPage> report_;
    std::unique_ptr<plat::ui::PropertySheet> sheet_;
};

class QueuePage : public plat::ui::PropertyPage {
public:
    QueuePage(const StatsPaths& paths, int queueNumber);
    ~QueuePage() override;
    plat::ui::DialogTemplate Template() override;
    std::vector<plat::ui::TransferField> Transfer() override;
    void SetupWindow(plat::ui::Dialog& page) override;
    bool OnCommand(plat::ui::Dialog& page, int id) override;
    void OnChange(plat::ui::Dialog& page, int id) override;

    void SelectQueue(const std::string& caption);
    void LoadUserFolders();
    void OnUserFolderSelected();
    void ListQueue();
    void OpenMessage(int row);
    void CopyMessages(const std::string& destination, bool move);
    void CopyMessages(bool move);   // asks for the destination
    void OnDelete();
    void ShowUserFolder(const std::string& caption);
    // The directory's change count moved since the last listing: list again.
    void CheckForChanges();
    const std::string& CurrentPath() const { return current_; }
    plat::ui::Dialog* Window() { return page_; }

private:
    friend struct Watcher;
    plat::ui::Widget* page_sheet() { return Sheet(); }
    void EnableButtons();
    void CheckRadio(int id);
    const StatsPaths& paths_;
    int queueNumber_;
    plat::ui::Dialog* page_ = nullptr;
    std::vector<QueueEntry> queues_, folders_;
    bool present_[8] = {};
    std::string current_, base_;
    bool folderMode_ = false;
    bool listing_ = false, cancel_ = false;
    int sortColumn_ = -1;
    bool descending_ = false;
    std::uint64_t seenCount_ = 0;
    bool radios_[9] = {};
    plat::ui::ListData folderList_;
    struct Watcher;
    std::unique_ptr<Watcher> watcher_;
};

class UserPage : public plat::ui::PropertyPage {
public:
    UserPage(const StatsPaths& paths, QueuePage& queues);
    plat::ui::DialogTemplate Template() override;
    std::vector<plat::ui::TransferField> Transfer() override { return {&gauge_}; }
    void SetupWindow(plat::ui::Dialog& page) override;
    bool OnCommand(plat::ui::Dialog& page, int id) override;
    void Refresh();
    void Save();
    void OpenRow(int row);
    plat::ui::Dialog* Window() { return page_; }

private:
    const StatsPaths& paths_;
    QueuePage& queues_;
    plat::ui::Dialog* page_ = nullptr;
    bool busy_ = false, cancel_ = false;
    int gauge_ = 0;
    int sortColumn_ = -1;
    bool descending_ = false;
};

class LogPage : public plat::ui::PropertyPage {
public:
    explicit LogPage(const StatsPaths& paths);
    plat::ui::DialogTemplate Template() override;
    std::vector<plat::ui::TransferField> Transfer() override { return {&gauge_}; }
    void SetupWindow(plat::ui::Dialog& page) override;
    bool OnCommand(plat::ui::Dialog& page, int id) override;
    bool ParseLog(const std::string& path);
    bool WriteRows(const std::string& path, bool commaDelimited, bool append);
    void OnOpenLog();
    void Save();
    void ViewTranscript(int row);
    const LogSummary& Summary() const { return summary_; }
    const std::vector<LogRow>& Rows() const { return rows_; }
    plat::ui::Dialog* Window() { return page_; }

private:
    void ShowRows(std::size_t from);
    void Reset();
    const StatsPaths& paths_;
    plat::ui::Dialog* page_ = nullptr;
    std::vector<std::string> files_;
    std::vector<LogRow> rows_;
    LogSummary summary_;
    std::string lastFolder_;
    bool parsing_ = false, cancel_ = false;
    int gauge_ = 0;
    int sortColumn_ = -1;
    bool descending_ = false;
};

class ReportPage : public plat::ui::PropertyPage {
public:
    explicit ReportPage(const StatsPaths& paths);
    plat::ui::DialogTemplate Template() override;
    std::vector<plat::ui::TransferField> Transfer() override { return {&shown_, &gauge_}; }
    void SetupWindow(plat::ui::Dialog& page) override;
    bool OnCommand(plat::ui::Dialog& page, int id) override;
    void Refresh();
    void Save();
    const std::string& Text() const { return text_; }
    plat::ui::Dialog* Window() { return page_; }

private:
    const StatsPaths& paths_;
    plat::ui::Dialog* page_ = nullptr;
    std::string text_;
    std::string shown_;
    int gauge_ = 0;
};

}  // namespace qn::stats
