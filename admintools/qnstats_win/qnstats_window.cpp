/*
 * Builds the property sheet with its queue, user, log and report pages and turns clicks, keys and
 * timers into calls on the core functions. StatsApp creates the pages and the sheet, then either
 * finishes in RunBatch or shows the sheet in Run. A page describes its controls in Template, keeps
 * the dialog pointer it gets in SetupWindow and answers button ids in OnCommand. Long work pumps
 * events from a progress callback; on the queue, user and log pages a busy flag turns a second
 * click on the start button into a cancel. The user page also drives the queue page to show an
 * account's folder.
 */
#include "admintools/qnstats_win/qnstats_window.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "admintools/qnstats_core/config_report.h"
#include "admintools/qnstats_core/qnstats_text.h"
#include "foundation/route_file.h"
#include "foundation/setup.h"
#include "platform/dir_watch.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/process.h"
#include "platform/window.h"

namespace qn::stats {

namespace ui = plat::ui;

namespace {

// Both timers run on the Watcher's window and arrive as the same message, so their ids must
// differ.
constexpr unsigned kWatchTimer = 1, kAutoTimer = 2;
constexpr unsigned kWatchIntervalMs = 1000;
constexpr int kMinWidth = 626, kMinHeight = 424;
// A spare received file is made ahead for a message still to come.
const std::string kSpareText = "Not a message (an empty file made ahead for incoming mail) : ";

ui::Ctl ReadOnlyText(int id) {
    ui::Ctl c = ui::MultiEdit(id, true);
    c.readOnly = true;
    return c;
}

ui::Ctl Sized(ui::Ctl c, int w, int h) {
    c.width = w;
    c.height = h;
    return c;
}

// The bottom band of the log, user and report pages.
ui::Ctl GaugeRow(int gauge, int first, const char* firstText, int second) {
    return ui::Row({ui::Gauge(gauge), Sized(ui::Button(first, firstText), 76, 24), Sized(ui::Button(second, "Save"), 76, 24)});
}

void Error(ui::Dialog* owner, const std::string& text, const char* caption = "Error") {
    ui::Tk().MessageBox(owner, text, caption, ui::MbOk | ui::MbError);
}

void Info(ui::Dialog* owner, const std::string& text, const char* caption) {
    ui::Tk().MessageBox(owner, text, caption, ui::MbOk | ui::MbInfo);
}

// Sorts a list view by a column's text; keys of right-aligned columns are
// padded so that numbers sort by value.
void SortBy(ui::ListView& v, int column, int& last, bool& descending, std::initializer_list<int> numeric,
            std::size_t keyMax) {
    // A second click on the same column turns the order round; another column starts ascending.
    // Pages set last to -1 after refilling a list, so the next click counts as a new column.
    descending = column == last ? !descending : false;
    last = column;
    const bool num = std::find(numeric.begin(), numeric.end(), column) != numeric.end();
    auto key = [&](int row) {
        std::string k = v.Cell(row, column).substr(0, keyMax);
        // Eleven characters hold any 32-bit count: "950" gets eight blanks in front and "1200"
        // seven, so 950 sorts before 1200, which plain text order would reverse.
        if (num && k.size() < 11) k.insert(0, 11 - k.size(), ' ');
        return k;
    };
    const bool desc = descending;
    v.Sort([&](int a, int b) { return SortCompare(key(a), key(b), desc); });
}

const std::vector<ui::FileFilter> kTextFilters = {{"Text files (*.txt)", "*.txt"}, {"All files (*.*)", "*"}};

// Yes, No or Cancel for the save format.
int AskSaveFormat(ui::Dialog* owner) {
    // The callers go on only for Yes (comma delimited) or No (plain text) and take any other
    // answer as a cancelled save.
    return ui::Tk().MessageBox(owner,
                               "Would you like the file saved in comma delimited format?  \nSummary information will not "
                               "be recorded in a comma-delimited file.  \n\n(Clicking \"No\" will save the information "
                               "as a normal text file.)  \n\n",
                               "Save format?", ui::MbYesNoCancel | ui::MbQuestion);
}

std::string WithTxt(std::string path) {
    // Looks at the file name alone, so a dot in a folder's name does not count: "/a.b/report" gets
    // ".txt" added, "report.log" stays as it is.
    if (plat::BaseOf(path).find('.') == std::string::npos) path += ".txt";
    return path;
}

}  // namespace

// ---------------------------------------------------------------- small dialogs

void ShowTextView(ui::Widget* owner, const std::string& title, const std::string& text) {
    ui::DialogTemplate t;
    t.resource = 131;
    t.caption = title;
    t.body = ui::Column({ReadOnlyText(kIdTextView)});
    t.width = 640;
    t.height = 480;
    auto d = ui::Tk().CreateDialog(t, owner);
    std::string shown = text;
    // NUL bytes are taken out of a copy, which leaves the caller's text untouched.
    shown.erase(std::remove(shown.begin(), shown.end(), '\0'), shown.end());
    // The last line's end would leave the caret on an empty line below the text and scroll the view by one.
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
    d->SetText(kIdTextView, "");
    d->AppendText(kIdTextView, shown);
    d->Focus(kIdTextView);
    // Comes back only when the viewer is closed; OpenMessage relies on that to keep its lock file
    // in place while the message is shown.
    d->RunModal();
}

std::string PickQueue(ui::Widget* owner, const std::string& caption, const std::vector<std::string>& queues,
                      std::vector<std::string> folders) {
    ui::DialogTemplate t;
    t.resource = 134;
    t.caption = caption;
    t.body = ui::Column({ui::List(kIdPickList, 260),
                         ui::Row({ui::Stretch(), ui::DefButton(ui::IDOK, "OK"), ui::Button(ui::IDCANCEL, "Cancel")})});
    t.width = 320;
    auto d = ui::Tk().CreateDialog(t, owner);
    // folders came by value, so sorting does not disturb the caller's list. The queues keep their
    // given order and stand above the sorted folders.
    std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
        return SortCompare(a, b, false) < 0;
    });
    ui::ListData data;
    for (const std::string& q : queues) data.Add(q);
    for (const std::string& f : folders) data.Add(f);
    d->SetList(kIdPickList, data);
    // The handler gets a plain pointer; d owns the dialog until this function returns, so the
    // pointer stays valid for the whole modal run.
    ui::Dialog* dialog = d.get();
    // The double click selected its line first.
    d->ListBoxOf(kIdPickList)->onActivate = [dialog](int) { dialog->Click(ui::IDOK); };
    // An empty result means that nothing is to be done: the dialog was cancelled, or OK was
    // pressed with no line selected.
    if (d->RunModal() != ui::IDOK) return {};
    return d->List(kIdPickList).SelectedText();
}

// ---------------------------------------------------------------- the queue page

struct QueuePage::Watcher : plat::Window {
    // Starts the change check at once; SetupWindow adds the automatic refresh to the same window
    // only when the options ask for it.
    explicit Watcher(QueuePage& p) : page(p) {
        Create();
        plat::SetTimer(Handle(), kWatchTimer, kWatchIntervalMs);
    }
    ~Watcher() override {
        if (Handle()) plat::DestroyWindow(Handle());
    }
    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM w, plat::LPARAM l) override {
        if (msg != plat::WM_TIMER) return plat::Window::WindowProc(msg, w, l);
        if (w == kWatchTimer) page.CheckForChanges();
        // Refreshes only while the sheet itself is the active modal window. OnDelete, for
        // instance, holds row numbers while its question is open, and a new listing would make
        // them stand for other messages.
        if (w == kAutoTimer && ui::Tk().ActiveModal() == page.page_sheet()) page.ListQueue();
        return 0;
    }
    QueuePage& page;
};

QueuePage::QueuePage(const StatsPaths& paths, int queueNumber) : paths_(paths), queueNumber_(queueNumber) {}
// Defined here because Watcher is complete only in this file, and the unique_ptr to it needs the
// full type to delete it.
QueuePage::~QueuePage() = default;

ui::DialogTemplate QueuePage::Template() {
    ui::DialogTemplate t;
    t.resource = 130;
    t.caption = "Queues";
    std::vector<ui::Ctl> left, right;
    // The ids run on from kIdRadioFirst in the order of kQueueDefs, so id minus kIdRadioFirst is
    // the queue's index; OnCommand and SetupWindow depend on this. The first four go left, the
    // rest right.
    for (int i = 0; i < 8; ++i) (i < 4 ? left : right).push_back(ui::Radio(kIdRadioFirst + i, kQueueDefs[i].button));
    right.push_back(ui::Radio(kIdRadioFolders, "User Folders"));
    left.push_back(ui::Stretch());
    t.body = ui::Column({
        ui::Group(kIdQueueGroup, "Queue", {ui::ListViewCtl(kIdQueueList, 600, 240)}),
        ui::Row({ui::Group(0, "Message Queues", {ui::Row({ui::Column(left), ui::Column(right)})}),
                 ui::List(kIdFolderList, 120, true),
                 ui::Column({ui::Button(kIdCopy, "&Copy"), ui::Button(kIdMove, "&Move"),
                             ui::Button(kIdDelete, "&Delete"), ui::Button(kIdRefresh, "&Refresh")})}),
    });
    return t;
}

std::vector<ui::TransferField> QueuePage::Transfer() {
    std::vector<ui::TransferField> f;
    // Taken by reference, so the addresses stored are those of the members and not of a loop copy.
    for (bool& r : radios_) f.push_back(&r);
    f.push_back(&folderList_);
    return f;
}

void QueuePage::SetupWindow(ui::Dialog& page) {
    page_ = &page;
    ui::ListView& v = *page.ListViewOf(kIdQueueList);
    v.SetColumns({{"Filename", 140}, {"From", 105}, {"To", 105}, {"Deliver-To", 105}, {"Subject", 115},
                  {"Size", 50}, {"Date", 112}});
    v.onActivate = [this](int row) { OpenMessage(row); };
    v.onSelectionChanged = [this] { EnableButtons(); };
    v.onKey = [this](int key) {
        if (key != ui::KeyDelete) return false;
        OnDelete();
        return true;
    };
    // Column 5, the size, is the one column sorted by value.
    v.onColumnClick = [this, &v](int column) { SortBy(v, column, sortColumn_, descending_, {5}, 63); };
    v.onContextMenu = [this, &v](int, int x, int y) {
        // Decides which commands the menu offers: without a selection only "Select all" can be
        // chosen.
        const bool any = !v.Selected().empty();
        auto item = [](const char* text, int command) {
            ui::MenuItem m;
            m.text = text;
            m.command = command;
            return m;
        };
        int cmd = ui::Tk().TrackPopupMenu({item("&Copy", kCmdCopy), item("&Move", kCmdMove), item("&Delete", kCmdDelete),
                                           item("Select &all", kCmdSelectAll), item("&Edit", kCmdEdit)},
                                          x, y, [any](int c) { return ui::CommandState{c == kCmdSelectAll || any}; });
        if (cmd == kCmdCopy) CopyMessages(false);
        if (cmd == kCmdMove) CopyMessages(true);
        if (cmd == kCmdDelete) OnDelete();
        if (cmd == kCmdSelectAll)
            for (int r = 0; r < v.RowCount(); ++r) v.Select(r, true);
        // Edit opens just the first of the selected rows; any guards front(), which must not be
        // called on an empty selection.
        if (cmd == kCmdEdit && any) OpenMessage(v.Selected().front());
    };
    // Fills present_ as well, which decides below which queue buttons can be used.
    queues_ = LoadQueues(paths_, present_);
    for (int i = 0; i < 8; ++i) page.Enable(kIdRadioFirst + i, present_[i]);
    EnableButtons();
    // A number outside 1..8 falls back to the first queue. Queue 3 checks the button kIdRadioFirst
    // + 2 and selects kQueueDefs[2].
    const int number = queueNumber_ >= 1 && queueNumber_ <= 8 ? queueNumber_ : 1;
    CheckRadio(kIdRadioFirst + number - 1);
    SelectQueue(kQueueDefs[number - 1].caption);
    // Made after the first listing, which has set the folder and the count that the watcher's
    // checks compare against.
    watcher_ = std::make_unique<Watcher>(*this);
    // The option is in seconds, so 30 becomes 30000 ms. Zero, a negative value or text that is not
    // a number, which atol reads as 0, leaves the automatic refresh off.
    const long every = std::atol(Option(paths_.optionsFile, "QueueOptions", "AutoRefresh", "0").c_str());
    if (every > 0) plat::SetTimer(watcher_->Handle(), kAutoTimer, static_cast<unsigned>(every * 1000));
}

void QueuePage::CheckRadio(int id) {
    for (int r = kIdRadioFirst; r <= kIdRadioFolders; ++r) page_->SetChecked(r, r == id);
    if (id != kIdRadioFolders) {
        // Choosing a queue clears the folder list's selection, so the list does not point at a
        // folder that is no longer shown.
        ui::ListData d = page_->List(kIdFolderList);
        d.selected.clear();
        page_->SetList(kIdFolderList, d);
    }
}

void QueuePage::EnableButtons() {
    // There is no page before SetupWindow has run.
    if (!page_) return;
    const bool any = !page_->ListViewOf(kIdQueueList)->Selected().empty();
    for (int id : {kIdCopy, kIdMove, kIdDelete}) page_->Enable(id, any);
}

bool QueuePage::OnCommand(ui::Dialog&, int id) {
    // The User Folders button is left out of this range because it has no entry in kQueueDefs.
    if (id >= kIdRadioFirst && id < kIdRadioFolders) {
        CheckRadio(id);
        SelectQueue(kQueueDefs[id - kIdRadioFirst].caption);
        return true;
    }
    if (id == kIdRadioFolders) {
        CheckRadio(id);
        // Loaded afresh at every click, while the copy and move commands reuse a list already
        // loaded. With no folders nothing gets selected, and OnUserFolderSelected then leaves the
        // present listing alone.
        LoadUserFolders();
        ui::ListData d = page_->List(kIdFolderList);
        if (!d.items.empty()) {
            d.SelectIndex(0);
            page_->SetList(kIdFolderList, d);
        }
        OnUserFolderSelected();
        return true;
    }
    if (id == kIdRefresh) {
        // While a listing runs this button reads "Cancel". The click gets here through the events
        // that ListQueue pumps, and its callback picks up the flag at the next call.
        if (listing_) cancel_ = true;
        else ListQueue();
        return true;
    }
    if (id == kIdCopy || id == kIdMove) {
        CopyMessages(id == kIdMove);
        return true;
    }
    if (id == kIdDelete) {
        OnDelete();
        return true;
    }
    return false;
}

void QueuePage::OnChange(ui::Dialog&, int id) {
    if (id == kIdFolderList) OnUserFolderSelected();
}

// A caption that was not loaded changes nothing: the present folder and its listing stay.
void QueuePage::SelectQueue(const std::string& caption) {
    for (const QueueEntry& q : queues_)
        if (q.caption == caption) {
            // Both start at the queue's path; OpenMessage then moves current_ while browsing and
            // leaves base_ where the browsing began.
            current_ = base_ = q.path;
            folderMode_ = false;
            ListQueue();
            return;
        }
}

void QueuePage::LoadUserFolders() {
    // The full name is needed: a plain LoadUserFolders would mean this member and not the core
    // function.
    folders_ = qn::stats::LoadUserFolders(paths_);
    ui::ListData d;
    for (const QueueEntry& f : folders_) d.Add(f.caption);
    if (page_) page_->SetList(kIdFolderList, d);
}

void QueuePage::OnUserFolderSelected() {
    const std::string chosen = page_->List(kIdFolderList).SelectedText();
    // No line is selected after CheckRadio has cleared the list, and that must not start a
    // listing.
    if (chosen.empty()) return;
    for (const QueueEntry& f : folders_)
        if (f.caption == chosen) {
            // A folder can be clicked in the list while a queue's button is still checked, so the
            // buttons are brought into line here.
            page_->SetChecked(kIdRadioFolders, true);
            for (int r = kIdRadioFirst; r < kIdRadioFolders; ++r) page_->SetChecked(r, false);
            current_ = base_ = f.path;
            folderMode_ = true;
            ListQueue();
            return;
        }
}

void QueuePage::ListQueue() {
    // The callback below pumps events, so a timer or a click can call this again in mid-listing; a
    // second run would clear the list under the first.
    if (!page_ || listing_) return;
    ui::ListView& v = *page_->ListViewOf(kIdQueueList);
    v.Clear();
    page_->SetText(kIdQueueGroup, current_);
    if (current_.empty()) return;
    // Taken before the directory is read, so a change that happens during the listing still
    // differs from this count and brings a new listing at the next check.
    seenCount_ = plat::DirWatch::Shared().Count(current_).value_or(0);
    listing_ = true;
    cancel_ = false;
    page_->SetText(kIdRefresh, "Cancel");
    // Sub-directories are offered only inside a user folder, never in a queue.
    const bool dirs = folderMode_ && OptionYes(paths_.optionsFile, "QueueOptions", "ShowDirectories", "Yes");
    // True stops the listing here, the reverse of the user and log pages' callbacks, where true
    // means go on.
    Listing l = ListDirectory(current_, base_, dirs, [this] {
        ui::Tk().ProcessEvents();
        return cancel_;
    });
    // The 1 stored with a directory's row is what OpenMessage later reads back to tell it from a
    // message.
    for (const MessageRow& r : l.rows)
        v.InsertRow({r.name, r.from, r.to, r.deliverTo, r.subject, r.size, r.date}, r.isDir ? 1 : 0, 0);
    char caption[400];
    // The size limit cuts the caption of a very long path instead of writing past the buffer.
    std::snprintf(caption, sizeof caption, "%s  (%d messages, %llu bytes) ", current_.c_str(), l.files,
                  static_cast<unsigned long long>(l.bytes));
    page_->SetText(kIdQueueGroup, caption);
    page_->SetText(kIdRefresh, "&Refresh");
    listing_ = false;
    // The rows stand in listing order again, so the next click on any column sorts ascending.
    sortColumn_ = -1;
    EnableButtons();
}

void QueuePage::CheckForChanges() {
    if (!page_ || listing_ || current_.empty()) return;
    // Not while a dialog of this page is open over it.
    if (ui::Tk().ActiveModal() != page_sheet()) return;
    auto count = plat::DirWatch::Shared().Count(current_);
    // Any difference counts, not only a higher value. ListQueue stores the new count, so one
    // change leads to one new listing; without a count nothing happens.
    if (count && *count != seenCount_) ListQueue();
}

// Enters the directory of a directory row; for a message it shows the deciphered text if it is
// enciphered and otherwise starts the editor.
void QueuePage::OpenMessage(int row) {
    ui::ListView& v = *page_->ListViewOf(kIdQueueList);
    if (row < 0 || row >= v.RowCount()) return;
    const std::string name = v.Cell(row, 0);
    if (v.Data(row) == 1) {
        // Directory rows carry their name in angle brackets, so "<old>" gives "old" and "<..>"
        // gives "..".
        const std::string dir = name.substr(1, name.size() - 2);
        if (dir == "..") {
            // Going up from "/q/a/b/" first drops the last slash and then everything behind the
            // one before it, which leaves "/q/a/" with the closing slash that current_ must keep.
            std::string p = current_.substr(0, current_.size() - 1);
            current_ = p.substr(0, p.rfind('/') + 1);
        } else {
            current_ += dir + "/";
        }
        ListQueue();
        return;
    }
    const std::string path = current_ + name;
    const bool lockOnEdit = OptionYes(paths_.optionsFile, "QueueOptions", "LockOnEdit", "No");
    const std::string lock = CompanionLock(path);
    // True only when this call made the lock file. One that was there before is not removed at the
    // end, since it belongs to someone else.
    const bool locked = lockOnEdit && plat::CreateExclusive(lock, "Locked", 0600);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::string text = "Could not open file : " + path + "  \n";
        // The list may be older than the folder, so a file that has gone since gets the hint to
        // refresh.
        if (!plat::FileExistsAt(path)) text += "\nThe file does not exist.  Try refreshing the queue display.\n";
        Error(page_, text);
        if (locked) std::remove(lock.c_str());
        return;
    }
    char head[kEncryptedSignatureSize] = {};
    in.read(head, sizeof head);
    // Only the bytes really read are tested, since a file can be shorter than the signature.
    if (LooksEnciphered(std::string_view(head, static_cast<std::size_t>(in.gcount())))) {
        ShowTextView(page_sheet(), "Encrypted Message Viewer - " + path, DecipherForView(path));
    } else {
        const std::string editor = Option(paths_.optionsFile, "QueueOptions", "Editor", "xdg-open");
        // The editor and the file are separate arguments: no shell reads the name.
        plat::Process editorRun;
        if (!editorRun.Start({editor, path})) {
            // The editor is waited for only when its lock must outlive it. Waiting in steps of 100
            // ms and pumping events in between keeps the windows alive meanwhile.
            Error(page_, "Could not execute editor :  \n\n" + editor + " " + path + "  \n");
        } else if (lockOnEdit) {
            while (!editorRun.Wait(100)) ui::Tk().ProcessEvents();
        }
    }
    if (locked) std::remove(lock.c_str());
}

void QueuePage::CopyMessages(bool move) {
    // The folders are loaded on first need, because the user may never have opened the folder
    // list.
    if (folders_.empty()) LoadUserFolders();
    std::vector<std::string> queues, folders;
    for (const QueueEntry& q : queues_) queues.push_back(q.caption);
    for (const QueueEntry& f : folders_) folders.push_back(f.caption);
    const std::string chosen = PickQueue(page_sheet(), move ? "Move Message(s)" : "Copy Message(s)", queues, folders);
    if (!chosen.empty()) CopyMessages(chosen, move);
}

void QueuePage::CopyMessages(const std::string& destination, bool move) {
    if (folders_.empty()) LoadUserFolders();
    // These names hold for the ordinary queues; the RAW queue changes the extension, and
    // FolderNaming can replace both for a user folder.
    std::string dir, prefix = "QN", ext = "MSG";
    for (const QueueEntry& q : queues_)
        if (q.caption == destination) {
            dir = q.path;
            if (plat::EqualNoCaseAscii(destination, "RAW Queue")) ext = "RAW";
        }
    // Folders are searched only when no queue has that caption, so a queue wins over a folder of
    // the same name.
    if (dir.empty())
        for (const QueueEntry& f : folders_)
            if (f.caption == destination) {
                dir = f.path;
                FolderNaming(paths_, destination, prefix, ext);
            }
    if (dir.empty()) return;
    ui::ListView& v = *page_->ListViewOf(kIdQueueList);
    // A message that fails is reported and the loop goes on with the next. The rows stay in place
    // meanwhile, since the list is read again only after the loop.
    for (int row : v.Selected()) {
        const std::string name = v.Cell(row, 0);
        // Directory rows, known by their bracket, are passed over; only messages are copied.
        if (name.empty() || name[0] == '<') continue;
        switch (CopyMessage(current_, name, dir, prefix, ext, move)) {
        case CopyResult::Locked: Error(page_, "Input message file is locked  \n"); break;
        case CopyResult::CannotOpen: Error(page_, "Could not open input message file  \n"); break;
        case CopyResult::CannotCreate: Error(page_, "Could not create output message file  \n"); break;
        case CopyResult::NotAMessage: Error(page_, kSpareText + current_ + name + "  \n"); break;
        case CopyResult::Done: break;
        }
    }
    // A copy leaves the listed folder as it was, unless it was itself the destination, and then
    // the watcher notices the change.
    if (move) ListQueue();
}

void QueuePage::OnDelete() {
    ui::ListView& v = *page_->ListViewOf(kIdQueueList);
    std::vector<int> rows = v.Selected();
    if (rows.empty()) return;
    const std::string text = "Are you sure you want to delete " + std::to_string(rows.size()) + " " +
                             (rows.size() == 1 ? "message" : "messages") + "?  \n";
    if (ui::Tk().MessageBox(page_, text, "Delete Confirmation", ui::MbYesNo | ui::MbQuestion) != ui::IDYES) return;
    // The loop works on names instead of rows, so that a name can be blanked below to drop it from
    // the rest of the work.
    std::vector<std::string> names;
    for (int r : rows) names.push_back(v.Cell(r, 0));
    int deleted = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        if (name.empty() || name[0] == '<') continue;
        bool routeGone = false;
        switch (DeleteMessage(current_, name, routeGone)) {
        // This continue goes on with the next name of the loop, so a failed message is not counted
        // as deleted.
        case DeleteResult::Locked: Error(page_, "Input file is locked : " + current_ + name + "  \n"); continue;
        case DeleteResult::Failed: Error(page_, "Could not delete : " + current_ + name + "  \n"); continue;
        case DeleteResult::NotAMessage: Error(page_, kSpareText + current_ + name + "  \n"); continue;
        case DeleteResult::Done: break;
        }
        ++deleted;
        if (!routeGone) continue;
        // The route file's own row, selected too, is gone with it.
        const std::string route = ReplaceExtension(name, ".rte");
        // Only later names need the search, as earlier ones have had their turn. Without the
        // blanking, the loop would try to delete "A.RTE" after "A.MSG" had taken it along, and
        // report an error.
        for (std::size_t k = i + 1; k < names.size(); ++k)
            if (plat::EqualNoCaseAscii(names[k], route)) {
                names[k].clear();
                break;
            }
    }
    if (deleted) ListQueue();
}

// Called by the user page. An account without a folder leaves the queue page as it was.
void QueuePage::ShowUserFolder(const std::string& caption) {
    if (folders_.empty()) LoadUserFolders();
    for (const QueueEntry& f : folders_)
        if (f.caption == caption) {
            // Unlike the queue buttons, this one leaves the folder list's selection alone; the
            // account's line is selected next.
            CheckRadio(kIdRadioFolders);
            ui::ListData d = page_->List(kIdFolderList);
            d.SelectText(caption);
            page_->SetList(kIdFolderList, d);
            current_ = base_ = f.path;
            folderMode_ = true;
            ListQueue();
            return;
        }
}

// ---------------------------------------------------------------- the user page

UserPage::UserPage(const StatsPaths& paths, QueuePage& queues) : paths_(paths), queues_(queues) {}

ui::DialogTemplate UserPage::Template() {
    ui::DialogTemplate t;
    t.resource = 132;
    t.caption = "Users";
    t.body = ui::Column({ui::Group(kIdUserGroup, "User Information", {ui::ListViewCtl(kIdUserList, 600, 300)}),
                         GaugeRow(kIdUserGauge, kIdUserRefresh, "Refresh", kIdUserSave)});
    return t;
}

void UserPage::SetupWindow(ui::Dialog& page) {
    page_ = &page;
    ui::ListView& v = *page.ListViewOf(kIdUserList);
    v.onActivate = [this](int row) { OpenRow(row); };
    // Columns 4 and 5, the count and the disk space, sort by value.
    v.onColumnClick = [this, &v](int column) { SortBy(v, column, sortColumn_, descending_, {4, 5}, 63); };
    page.Enable(kIdUserSave, false);
    Refresh();
}

bool UserPage::OnCommand(ui::Dialog&, int id) {
    if (id == kIdUserRefresh) {
        // The button reads "Cancel" while accounts are read, and the click arrives through the
        // events pumped in Refresh.
        if (busy_) cancel_ = true;
        else Refresh();
        return true;
    }
    if (id == kIdUserSave) {
        Save();
        return true;
    }
    return false;
}

void UserPage::Refresh() {
    ui::ListView& v = *page_->ListViewOf(kIdUserList);
    v.Clear();
    // Set again at every refresh because the count column's heading follows the ShowQuota option,
    // which also decides how files are counted.
    v.SetColumns({{"Full Name", 120}, {"Mailbox", 82}, {"Domain", 200}, {"Mail Format", 86},
                  {CountHeading(paths_), 76}, {"Disk Space", 76}, {"Forwarding Address", 130}, {"Last Access", 100}});
    busy_ = true;
    cancel_ = false;
    page_->SetText(kIdUserRefresh, "Cancel");
    page_->SetGauge(kIdUserGauge, 0, 256);
    std::vector<UserRow> rows = ReadUserRows(paths_, [this](int read, int expected) {
        // expected is only an estimate from the file's size, so the value is capped at the gauge's
        // end. With 30 of 120 accounts read it stands at 64 of 256.
        page_->SetGauge(kIdUserGauge, std::min(256, read * 256 / expected), 256);
        ui::Tk().ProcessEvents();
        return !cancel_;
    });
    // After a cancel, the accounts read so far are still shown and can be saved.
    for (const UserRow& r : rows) {
        auto c = r.Columns();
        v.InsertRow(std::vector<std::string>(c.begin(), c.end()), 0, 0);
    }
    page_->SetGauge(kIdUserGauge, 0, 256);
    // Without this, a list already sorted by name would be taken for a second click on column 0
    // and come out descending after a refresh.
    sortColumn_ = -1;
    SortBy(v, 0, sortColumn_, descending_, {}, 63);
    page_->Enable(kIdUserSave, true);
    page_->SetText(kIdUserRefresh, "Refresh");
    page_->SetText(kIdUserGroup, "User Information  (" + std::to_string(v.RowCount()) + " users) ");
    busy_ = false;
}

void UserPage::Save() {
    auto path = ui::Tk().SaveFileName(page_, "Save", kTextFilters, "");
    if (!path) return;
    const int answer = AskSaveFormat(page_);
    if (answer != ui::IDYES && answer != ui::IDNO) return;
    ui::ListView& v = *page_->ListViewOf(kIdUserList);
    std::string text;
    // Reads the cells of the list, so the file has the rows in the order the user has sorted them.
    for (int r = 0; r < v.RowCount(); ++r) {
        std::array<std::string, 8> c;
        for (int k = 0; k < 8; ++k) c[k] = v.Cell(r, k);
        text += FormatUserRow(c, answer == ui::IDYES);
    }
    if (WriteOutputFile(WithTxt(*path), text, false)) Info(page_, "User information file saved.  \n", "File Saved");
    else Error(page_, "Could not write output file!  \n", "Error!");
}

void UserPage::OpenRow(int row) {
    ui::ListView& v = *page_->ListViewOf(kIdUserList);
    if (row < 0 || row >= v.RowCount()) return;
    const std::string caption = v.Cell(row, 1).substr(0, 31) + "@" + v.Cell(row, 2).substr(0, 47);
    // Page 0 is the queue page by the order given in StatsApp::Create; the two must change
    // together.
    if (Sheet()) Sheet()->SelectPage(0);
    queues_.ShowUserFolder(caption);
}

// ---------------------------------------------------------------- the log page

LogPage::LogPage(const StatsPaths& paths) : paths_(paths) {}

ui::DialogTemplate LogPage::Template() {
    ui::DialogTemplate t;
    t.resource = 129;
    t.caption = "Logs";
    t.body = ui::Column({ui::Group(kIdLogGroup, "Log File", {ui::ListViewCtl(kIdLogList, 600, 300)}),
                         GaugeRow(kIdLogGauge, kIdOpenLog, "Open Log", kIdLogSave)});
    return t;
}

void LogPage::SetupWindow(ui::Dialog& page) {
    page_ = &page;
    ui::ListView& v = *page.ListViewOf(kIdLogList);
    v.SetColumns({{"Type", 90}, {"Host", 100}, {"From", 105}, {"To", 105}, {"Subject", 115}, {"Bytes", 50},
                  {"Date", 115}, {"Success", 55}});
    v.onActivate = [this](int row) { ViewTranscript(row); };
    v.onColumnClick = [this, &v](int column) { SortBy(v, column, sortColumn_, descending_, {5}, 51); };
    // A log can have been parsed before the page had its window. Its rows waited in rows_, so they
    // are shown now and Save is open from the start.
    page.Enable(kIdLogSave, !rows_.empty());
    ShowRows(0);
}

bool LogPage::OnCommand(ui::Dialog&, int id) {
    if (id == kIdOpenLog) {
        if (parsing_) cancel_ = true;
        else OnOpenLog();
        return true;
    }
    if (id == kIdLogSave) {
        Save();
        return true;
    }
    return false;
}

void LogPage::ShowRows(std::size_t from) {
    if (!page_) return;
    ui::ListView& v = *page_->ListViewOf(kIdLogList);
    for (std::size_t i = from; i < rows_.size(); ++i) {
        auto c = rows_[i].Columns();
        // The index into rows_ travels with the row, so ViewTranscript finds the right entry after
        // the list has been sorted.
        v.InsertRow(std::vector<std::string>(c.begin(), c.end()), i, 0);
    }
}

// All three are cleared together: rows hold indexes into files_, and the summary belongs to the
// same logs.
void LogPage::Reset() {
    files_.clear();
    rows_.clear();
    summary_.Reset();
    if (page_) {
        page_->ListViewOf(kIdLogList)->Clear();
        page_->Enable(kIdLogSave, false);
    }
}

bool LogPage::ParseLog(const std::string& path) {
    // Marks where the new rows begin, so that an appended log adds only its own rows to the list.
    const std::size_t before = rows_.size();
    parsing_ = true;
    cancel_ = false;
    if (page_) {
        page_->SetText(kIdOpenLog, "Cancel");
        page_->SetText(kIdLogGroup, path);
    }
    // Pushed before the parse because the rows carry the file's index: 0 for the first log, 1 for
    // one appended to it.
    files_.push_back(path);
    const bool ok = qn::stats::ParseLog(
        path, static_cast<int>(files_.size() - 1), ReadLogOptions(paths_.optionsFile), summary_,
        [this](LogRow&& r) { rows_.push_back(std::move(r)); },
        [this](int value) {
            // Without a window there is no gauge to move and nobody to cancel, so the parse runs
            // on.
            if (!page_) return true;
            page_->SetGauge(kIdLogGauge, value, kLogProgressMax);
            ui::Tk().ProcessEvents();
            return !cancel_;
        });
    // Takes back the entry of a log that could not be parsed, so that the next one gets the index
    // again.
    if (!ok) files_.pop_back();
    parsing_ = false;
    if (page_) {
        page_->SetGauge(kIdLogGauge, 0, kLogProgressMax);
        page_->SetText(kIdOpenLog, "Open Log");
        if (ok) page_->Enable(kIdLogSave, true);
    }
    ShowRows(before);
    return ok;
}

bool LogPage::WriteRows(const std::string& path, bool commaDelimited, bool append) {
    // With a window the list is the source, in its present sort order; without one, as can happen
    // in batch work, the parsed rows are written in log order.
    ui::ListView* v = page_ ? page_->ListViewOf(kIdLogList) : nullptr;
    const int count = v ? v->RowCount() : static_cast<int>(rows_.size());
    std::string text;
    for (int r = 0; r < count; ++r) {
        std::array<std::string, 8> c;
        if (v) for (int k = 0; k < 8; ++k) c[k] = v->Cell(r, k);
        else c = rows_[static_cast<std::size_t>(r)].Columns();
        text += FormatLogRow(c, commaDelimited);
    }
    // The summary goes only into the plain text form, as the question in AskSaveFormat says.
    if (!commaDelimited) text += FormatLogSummary(summary_);
    return WriteOutputFile(path, text, append);
}

void LogPage::OnOpenLog() {
    // The first dialog opens in the server's log directory, later ones in the folder of the last
    // log chosen.
    if (lastFolder_.empty())
        lastFolder_ = ApplyRemap(paths_.optionsFile, ReadSetting(paths_.mainIni, setting::kDirLogFiles, "", 260));
    auto path = ui::Tk().OpenFileName(page_, "Open Log",
                                      {{"Log files (*.log;*.old)", "*.log;*.old"}, {"All files (*.*)", "*"}}, lastFolder_);
    if (!path) return;
    lastFolder_ = plat::DirOf(*path);
    if (!rows_.empty()) {
        const int a = ui::Tk().MessageBox(page_,
                                          "Would you like you append this log file's data to the existing data?  \n\n"
                                          "(Clicking \"No\" will overwrite the current data)  \n\n",
                                          "Append Log Data?", ui::MbYesNoCancel | ui::MbQuestion);
        if (a != ui::IDYES && a != ui::IDNO) return;
        // Yes keeps the files, rows and summary, and ParseLog then adds to them.
        if (a == ui::IDNO) Reset();
    }
    if (!ParseLog(*path)) {
        Error(page_, "Could not open file!  \n");
        return;
    }
    Info(page_, LogSummaryBoxText(summary_), "Log Summary");
}

void LogPage::Save() {
    auto path = ui::Tk().SaveFileName(page_, "Save", kTextFilters, "");
    if (!path) return;
    const int answer = AskSaveFormat(page_);
    if (answer != ui::IDYES && answer != ui::IDNO) return;
    if (WriteRows(WithTxt(*path), answer == ui::IDYES, false)) Info(page_, "Log information file saved.  \n", "File Saved");
    else Error(page_, "Could not create output file!  \n");
}

void LogPage::ViewTranscript(int row) {
    ui::ListView& v = *page_->ListViewOf(kIdLogList);
    if (row < 0 || row >= v.RowCount()) return;
    // Row numbers change with sorting, so the entry is found through the index that ShowRows
    // stored with the row.
    const LogRow& r = rows_.at(v.Data(row));
    const std::string& file = files_.at(static_cast<std::size_t>(r.file));
    // The transcript is read from the log itself and not kept in memory, so nothing can be shown
    // once the log is gone.
    if (!plat::FileExistsAt(file)) return;
    ShowTextView(Sheet(), "Log Viewer - " + file, ReadTranscript(file, r.offset));
}

// ---------------------------------------------------------------- the report page

ReportPage::ReportPage(const StatsPaths& paths) : paths_(paths) {}

ui::DialogTemplate ReportPage::Template() {
    ui::DialogTemplate t;
    t.resource = 133;
    t.caption = "Report";
    t.body = ui::Column({ui::Group(kIdReportGroup, "Report", {Sized(ReadOnlyText(kIdReportText), 600, 300)}),
                         GaugeRow(kIdReportGauge, kIdReportRefresh, "Refresh", kIdReportSave)});
    return t;
}

void ReportPage::SetupWindow(ui::Dialog& page) {
    page_ = &page;
    page.Enable(kIdReportSave, false);
    Refresh();
}

bool ReportPage::OnCommand(ui::Dialog&, int id) {
    if (id == kIdReportRefresh) {
        Refresh();
        return true;
    }
    if (id == kIdReportSave) {
        Save();
        return true;
    }
    return false;
}

void ReportPage::Refresh() {
    page_->SetGauge(kIdReportGauge, 0, 256);
    text_ = BuildConfigReport(paths_, [this](int done) {
        // The last section brings the gauge to exactly 256. This callback has no result, so a
        // report once begun runs to its end.
        page_->SetGauge(kIdReportGauge, done * 256 / kReportSections, 256);
        ui::Tk().ProcessEvents();
    });
    page_->SetText(kIdReportText, text_);
    page_->SetGauge(kIdReportGauge, 0, 256);
    page_->Enable(kIdReportSave, true);
}

void ReportPage::Save() {
    auto path = ui::Tk().SaveFileName(page_, "Save", kTextFilters, "");
    if (!path) return;
    // Saves what the text box holds, not text_, and so has to restore the line ends below.
    std::string text = page_->Text(kIdReportText);
    // Lines end in CR LF in the file whatever the text box gives back.
    std::string out;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t lf = text.find('\n', at);
        std::string line = text.substr(at, lf == std::string::npos ? std::string::npos : lf - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Text that ends in a line feed leaves an empty rest, which is no line: "a\n" gives one
        // line, not two. Blank lines in the middle do have their line feed and are kept.
        if (lf == std::string::npos && line.empty()) break;
        // A line is cut at 4095 characters before its new end is added.
        out += line.substr(0, 4095) + "\r\n";
        if (lf == std::string::npos) break;
        at = lf + 1;
    }
    if (WriteOutputFile(WithTxt(*path), out, false)) Info(page_, "Report file saved.  \n", "File Saved");
    else Error(page_, "Could not write output file!  \n");
}

// ---------------------------------------------------------------- the application

StatsApp::StatsApp(StatsPaths paths, StatsCommandLine cmd) : paths_(std::move(paths)), cmd_(std::move(cmd)) {}

// The sheet was given plain pointers to the pages, so it is taken down while they still exist.
StatsApp::~StatsApp() { sheet_.reset(); }

void StatsApp::Create() {
    // The queue page comes first because the user page is built with a reference to it.
    queue_ = std::make_unique<QueuePage>(paths_, cmd_.queue);
    user_ = std::make_unique<UserPage>(paths_, *queue_);
    log_ = std::make_unique<LogPage>(paths_);
    report_ = std::make_unique<ReportPage>(paths_);
    // The order sets the page numbers: log mode opens page 2, the logs, and anything else page 0,
    // the queues.
    sheet_ = ui::Tk().CreatePropertySheet(kSheetCaption, {queue_.get(), user_.get(), log_.get(), report_.get()},
                                          nullptr, false, cmd_.logMode ? 2 : 0);
    const auto at = sheet_->Geometry();
    const long left = plat::IniGetInt(paths_.optionsFile, "ScreenPos", "Left", at.x);
    const long top = plat::IniGetInt(paths_.optionsFile, "ScreenPos", "Top", at.y);
    const long right = plat::IniGetInt(paths_.optionsFile, "ScreenPos", "Right", 0);
    const long bottom = plat::IniGetInt(paths_.optionsFile, "ScreenPos", "Bottom", 0);
    sheet_->Move(static_cast<int>(left), static_cast<int>(top));
    // Right and Bottom default to 0, so with no saved place the difference is zero or less and the
    // minimum size applies. Left 100 and Right 900 give a width of 800.
    sheet_->Resize(std::max<int>(kMinWidth, static_cast<int>(right - left)),
                   std::max<int>(kMinHeight, static_cast<int>(bottom - top)));
    if (OptionYes(paths_.optionsFile, "ScreenPos", "Maximized", "No")) sheet_->Show(ui::ShowState::Maximized);
}

// True means that the output is written and main can end without showing the sheet. In every other
// case the sheet opens, with the log's rows in it if the log could be parsed.
bool StatsApp::RunBatch() {
    if (!cmd_.logMode || cmd_.logFile.empty()) return false;
    if (!log_->ParseLog(cmd_.logFile)) return false;
    if (cmd_.outputFile.empty()) return false;
    // Log mode 1 writes the comma-delimited form.
    return log_->WriteRows(cmd_.outputFile, cmd_.logMode == 1, cmd_.append);
}

int StatsApp::Run() {
    const int result = sheet_->RunModal();
    // Read after the modal run, so it is the place where the user left the sheet.
    const auto g = sheet_->Geometry();
    const std::string& o = paths_.optionsFile;
    // Left and top are held at 0 or more while the right edge is stored as it is: x = -20 with a
    // width of 800 saves 0 and 780, and the next start is 780 wide.
    plat::IniWriteString(o, "ScreenPos", "Left", std::to_string(std::max(0, g.x)));
    plat::IniWriteString(o, "ScreenPos", "Right", std::to_string(g.x + g.width));
    plat::IniWriteString(o, "ScreenPos", "Top", std::to_string(std::max(0, g.y)));
    plat::IniWriteString(o, "ScreenPos", "Bottom", std::to_string(g.y + g.height));
    plat::IniWriteString(o, "ScreenPos", "Maximized", sheet_->State() == ui::ShowState::Maximized ? "Yes" : "No");
    return result;
}

}  // namespace qn::stats
