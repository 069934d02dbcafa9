/*
 * Keeps a list view in step with the running sessions and turns clicks, keys and menu choices on
 * it into actions on them. Sessions push their state in through UpdateSession and RemoveSession,
 * which find the row by its label; the row's data holds the session's window handle. The
 * constructor wires the view's events to the sort, the commands and the context menu. The commands
 * read the selection when they run, and reach a session through its handle or the owner's
 * callbacks.
 */
#include "server/console/session_window.h"

#include <algorithm>

#include "foundation/helpers.h"
#include "server/console/menus.h"
#include "server/sessions/tcp_wnd.h"

namespace qn {
namespace {

constexpr std::size_t kSessionSortWidth = 4;
constexpr std::size_t kWebMailIdWidth = 8;

const char* const kColumnTitles[] = {"Session", "Domain",    "Type",          "PR",        "From",
                                     "To",      "Remote host", "Remote IP", "Transfer rate", "Time left"};

// Folds only A to Z, so other bytes compare exactly and the result does not depend on the locale.
std::string Folded(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Matches both texts SessionKindType gives kind 9 by their shared start; a new wording there must
// keep it, or Terminate and the menu stop recognising these rows.
bool IsWebMailRow(const std::string& type) { return Folded(type).rfind("tidewell", 0) == 0; }

}  // namespace

int SessionKindImage(int kind) {
    switch (kind) {
    case 1: return 3;
    case 2: return 4;
    case 3: return 5;
    case 4: return 1;
    case 5: return 2;
    case 7: return 0;
    case 8: return 6;
    case 9: return 7;
    default: return 8;
    }
}

std::string SessionKindType(int kind, bool tidewellPro) {
    switch (kind) {
    case 1: return "POP";
    case 2: return "Roundfetch";
    case 3: return "Sweepbox";
    case 4: return "SMTP Rcv";
    case 5: return "SMTP Send";
    case 7: return "DeQueue";
    case 8: return "IMAP";
    case 9: return tidewellPro ? "Tidewell Pro" : "Tidewell Std";
    default: return "N/A";
    }
}

// For column 0, "AB12-7" and "ab12-3" both become "ab12" and give 0; in another column the same
// texts give 1.
int CompareSessionCells(int column, std::string_view a, std::string_view b) {
    std::string x = Folded(column == 0 ? a.substr(0, kSessionSortWidth) : a);
    std::string y = Folded(column == 0 ? b.substr(0, kSessionSortWidth) : b);
    int c = x.compare(y);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

SessionWindow::SessionWindow(plat::ui::ListView& view) : view_(view) {
    std::vector<plat::ui::ListView::Column> columns;
    // Titles and widths pair by index, so both arrays need the same order and length.
    for (std::size_t i = 0; i < std::size(kColumnTitles); ++i) columns.push_back({kColumnTitles[i], kSessionColumnWidths[i]});
    view_.SetColumns(columns);
    // SessionKindImage returns 0 to 8 for these nine entries, so the order here and the numbers
    // there must change together.
    view_.SetStateImages({1045, 1040, 1041, 1042, 1043, 1015, 1052, 1053, 1033});
    view_.onColumnClick = [this](int column) { SortByColumn(column); };
    view_.onActivate = [this](int) {
        auto sel = view_.Selected();
        if (!sel.empty() && view_.Data(sel.front()) && showSession)
            showSession(static_cast<plat::HWND>(view_.Data(sel.front())));
    };
    view_.onKey = [this](int key) {
        if (key == plat::ui::KeyDelete) {
            CmTerminate();
            return true;
        }
        return false;
    };
    view_.onContextMenu = [this](int row, int x, int y) { OnContextMenu(row, x, y); };
}

int SessionWindow::FindSession(std::string_view label) const {
    std::string want = Folded(label);
    for (int r = 0; r < view_.RowCount(); ++r)
        if (Folded(view_.Cell(r, 0)) == want) return r;
    return -1;
}

// An unknown label gets a new row. Its type, icon and window are set then and stay, whatever kind
// and window later calls pass. The other columns follow the mask: with just kColRate set, column 8
// changes and the rest keep their text.
void SessionWindow::UpdateSession(plat::HWND window, const SessionEntryStruct& e, unsigned mask, int kind) {
    int row = FindSession(e.label);
    if (row < 0) {
        std::vector<std::string> cells(10);
        cells[0] = e.label;
        cells[2] = SessionKindType(kind, tidewellPro);
        row = view_.InsertRow(cells, window, SessionKindImage(kind));
    }
    struct Col {
        unsigned bit;
        int column;
        const std::string* text;
    };
    const Col cols[] = {{kColDomain, 1, &e.domain},       {kColPriority, 3, &e.priority},
                        {kColFrom, 4, &e.from},           {kColTo, 5, &e.to},
                        {kColHost, 6, &e.remoteHost},     {kColAddress, 7, &e.remoteAddress},
                        {kColRate, 8, &e.transferRate},   {kColTimeLeft, 9, &e.timeLeft}};
    for (const Col& c : cols)
        if (mask & c.bit) view_.SetCell(row, c.column, *c.text);
}

void SessionWindow::RemoveSession(const SessionEntryStruct& row) {
    int at = FindSession(row.label);
    if (at >= 0) view_.DeleteRow(at);
}

// The columns share one direction: a first click on Domain sorts ascending, and a click on From
// after it sorts descending.
void SessionWindow::SortByColumn(int column) {
    ascending_ = !ascending_;
    bool up = ascending_;
    view_.Sort([this, column, up](int a, int b) {
        int c = CompareSessionCells(column, view_.Cell(a, column), view_.Cell(b, column));
        return up ? c : -c;
    });
}

void SessionWindow::CmTerminate() {
    auto sel = view_.Selected();
    if (sel.empty()) return;
    int answer = plat::ui::Tk().MessageBox(
        nullptr, "This action may disconnect active connections.\r\n\r\nAre you sure about this?",
        plat::ui::kQuestionCaption, plat::ui::MbYesNo | plat::ui::MbQuestion);
    if (answer != plat::ui::IDYES) return;
    for (auto it = sel.rbegin(); it != sel.rend(); ++it) {
        // Rows may have gone while the question was open, so an index past the end is skipped.
        if (*it >= view_.RowCount()) continue;
        if (plat::HWND h = static_cast<plat::HWND>(view_.Data(*it))) {
            plat::PostMessage(h, WM_SESSIONEND);
        } else if (IsWebMailRow(view_.Cell(*it, 2)) && killWebMailSession) {
            killWebMailSession(view_.Cell(*it, 0).substr(0, kWebMailIdWidth));
        }
    }
}

void SessionWindow::CmProperties() {
    auto sel = view_.Selected();
    for (auto it = sel.rbegin(); it != sel.rend(); ++it)
        if (plat::HWND h = static_cast<plat::HWND>(view_.Data(*it)); h && showSession) showSession(h);
}

void SessionWindow::OnContextMenu(int row, int x, int y) {
    auto sel = view_.Selected();
    bool singleWebMail = sel.size() == 1 && IsWebMailRow(view_.Cell(sel.front(), 2));
    // Both commands work on the selection, not on the clicked row, so with nothing selected the
    // clicked row has to become the selection.
    if (sel.empty() && row >= 0) view_.Select(row, true);
    int command = plat::ui::Tk().TrackPopupMenu(SessionMenu(), x, y, [singleWebMail](int cmd) {
        plat::ui::CommandState s;
        if (cmd == CM_SESSIONPROPERTIES && singleWebMail) s.enabled = false;
        return s;
    });
    if (command == CM_SESSIONTERMINATE) CmTerminate();
    if (command == CM_SESSIONPROPERTIES) CmProperties();
}

}  // namespace qn
