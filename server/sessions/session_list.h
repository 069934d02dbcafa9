// Owns one row of the console's session list (`SessionEntryStruct`) and the
// interface through which a session shows it (`SessionList`). Used by TcpWnd,
// which owns its row, and implemented by the console's session-list model.
// Never draws anything: the view is the console's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/window.h"

namespace qn {

// Column widths of a row (characters kept of each field).
constexpr std::size_t kRowDomainWidth = 128;
constexpr std::size_t kRowPriorityWidth = 2;
constexpr std::size_t kRowFromWidth = 60;
constexpr std::size_t kRowToWidth = 60;
constexpr std::size_t kRowHostWidth = 60;
constexpr std::size_t kRowAddressWidth = 16;
constexpr std::size_t kRowRateWidth = 60;
constexpr std::size_t kRowTimeLeftWidth = 30;

// Column bits of SessionList::UpdateSession.
constexpr unsigned kColFrom = 2;
constexpr unsigned kColTo = 4;
constexpr unsigned kColHost = 8;
constexpr unsigned kColAddress = 16;
constexpr unsigned kColRate = 32;
constexpr unsigned kColTimeLeft = 64;
constexpr unsigned kColPriority = 128;
constexpr unsigned kColDomain = 256;
constexpr unsigned kColAll = 510;

struct SessionEntryStruct {
    std::string label = "-1";   // the session number as decimal text
    std::string domain = "N/A";
    std::string priority = "50";
    std::string from = "N/A";
    std::string to = "N/A";
    std::string remoteHost = "N/A";
    std::string remoteAddress = "N/A";
    std::string transferRate = "N/A";
    std::string timeLeft = "N/A";
};

// Sets field to text cut to width, unless text is empty (a row field is
// changed only by a non-empty text). True when it was set.
bool SetRowField(std::string& field, std::string_view text, std::size_t width);

class SessionList {
public:
    virtual ~SessionList() = default;
    // Inserts the row when no row has its label yet (item data = window), then
    // takes the columns whose bit is set in mask.
    virtual void UpdateSession(plat::HWND window, const SessionEntryStruct& row, unsigned mask, int kind) = 0;
    // Deletes the row with this label; nothing when there is none.
    virtual void RemoveSession(const SessionEntryStruct& row) = 0;
};

}  // namespace qn
