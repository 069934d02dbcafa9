// Owns the session list of the router pane (`SessionWindow`): one row per
// live session, keyed by its label, with the kind's state icon and type
// text; the header sort with one program-wide direction flag; Terminate
// (posting the session 913) and Properties (showing its child window).
// Used by the console view, which the sessions reach through SessionList.
// Never ends a session itself: the session closes on its own message.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/ui.h"
#include "server/sessions/session_list.h"

namespace qn {

// Column widths in pixels, in column order.
inline constexpr int kSessionColumnWidths[] = {50, 100, 85, 30, 125, 125, 100, 100, 120, 80};

// The kind's state-image index and type text.
int SessionKindImage(int kind);
std::string SessionKindType(int kind, bool tidewellPro);

// Compares two cell texts as the header sort does: case-insensitive text,
// the Session column (0) by its first four characters; -1, 0 or 1.
int CompareSessionCells(int column, std::string_view a, std::string_view b);

class SessionWindow : public SessionList {
public:
    explicit SessionWindow(plat::ui::ListView& view);

    void UpdateSession(plat::HWND window, const SessionEntryStruct& row, unsigned mask, int kind) override;
    void RemoveSession(const SessionEntryStruct& row) override;
    // -1 when no row has the label (compared without regard to case).
    int FindSession(std::string_view label) const;

    void SortByColumn(int column);
    void CmTerminate();
    void CmProperties();

    // Shows and raises the window that hosts a session (Properties).
    std::function<void(plat::HWND session)> showSession;
    // Ends a web mail session through the web mail library (when loaded).
    std::function<void(const std::string& id)> killWebMailSession;
    bool tidewellPro = false;

    plat::ui::ListView& View() { return view_; }

private:
    void OnContextMenu(int row, int x, int y);

    plat::ui::ListView& view_;
    bool ascending_ = false;   // flipped before every sort: the first sort ascends
};

}  // namespace qn
