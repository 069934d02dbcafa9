/*
 * Keeps what the console displays as plain text and rows, so that it can be read with or without
 * windows. The engine's calls format counts into finished lines, and StatusTree and
 * RemoteStatusLines put those lines together on request. Session rows are identified by their
 * label, while the window handle only serves as a quicker way to find them.
 */
#include "server/console/console_model.h"

#include <algorithm>

#include "server/queue/mail_run.h"

namespace qn {
namespace {

std::string Counted(const char* label, long value) { return std::string(label) + std::to_string(value); }

// Copies just the columns named in mask; the others keep what an earlier update gave them.
void TakeColumns(SessionEntryStruct& to, const SessionEntryStruct& from, unsigned mask) {
    if (mask & kColDomain) to.domain = from.domain;
    if (mask & kColPriority) to.priority = from.priority;
    if (mask & kColFrom) to.from = from.from;
    if (mask & kColTo) to.to = from.to;
    if (mask & kColHost) to.remoteHost = from.remoteHost;
    if (mask & kColAddress) to.remoteAddress = from.remoteAddress;
    if (mask & kColRate) to.transferRate = from.transferRate;
    if (mask & kColTimeLeft) to.timeLeft = from.timeLeft;
}

}  // namespace

std::string QueueLineText(int kind, long count) {
    const char* label = "";
    switch (kind) {
    case kQueueRemote: label = "Remote Queue: "; break;
    case kQueueLocal: label = "Local Queue: "; break;
    case kQueueRetry: label = "Retry Queue: "; break;
    case kQueueLan: label = "LAN Queue: "; break;
    case kQueueRaw: label = "RAW Queue: "; break;
    case kQueueBad: label = "Bad Queue: "; break;
    default: return {};
    }
    return count < 0 ? std::string(label) + "N/A" : Counted(label, count);
}

// At least one line is kept: with a limit of 0 the loop in AddLogLine would take the front of an
// empty deque. StatusTree reads the queue lines with at(), which throws for a missing key, so they
// are put in before any count arrives.
ConsoleModel::ConsoleModel(std::size_t maxLogLines) : maxLogLines_(std::max<std::size_t>(maxLogLines, 1)) {
    for (int kind = kQueueRemote; kind <= kQueueBad; ++kind) queueLines_[kind] = QueueLineText(kind, 0);
}

void ConsoleModel::AddLogLine(const std::string& line) {
    // A full log reuses the oldest line's room for the newest.
    std::string kept;
    while (log_.size() >= maxLogLines_) {
        kept = std::move(log_.front());
        log_.pop_front();
    }
    // Room for any whole log line: a reused slot never grows again.
    constexpr std::size_t kLineRoom = 256;
    if (kept.capacity() < kLineRoom) kept.reserve(kLineRoom);
    kept.assign(line);
    log_.push_back(std::move(kept));
}

void ConsoleModel::SetQueueCount(int kind, long count) {
    std::string text = QueueLineText(kind, count);
    // An unknown kind gives an empty text and is dropped, so it adds no entry to the map.
    if (!text.empty()) queueLines_[kind] = text;
}

void ConsoleModel::SetSessionCount(int line, long value, long second) {
    switch (line) {
    case 1:
        received_ = Counted("SMTP/POP Rcvd: ", value);
        sent_ = Counted("SMTP Sent: ", second);
        break;
    case 2: popSessions_ = Counted("POP Sessions: ", value); break;
    case 3: rawMessages_ = Counted("RAW Messages: ", value); break;
    case 4: imapSessions_ = Counted("IMAP Sessions: ", value); break;
    default: break;
    }
}

void ConsoleModel::SetAccountCount(int used) { accounts_ = Counted("Accounts Used: ", used); }

bool ConsoleModel::ServerActive(int node) const {
    auto it = servers_.find(node);
    return it != servers_.end() && it->second;
}

std::vector<std::string> ConsoleModel::RemoteStatusLines() const {
    const std::vector<std::string> tree = StatusTree();
    // The tree holds six statistics and then six queue lines. Entries 0 to 4 are taken, the uptime
    // stands in place of entry 5 (the IMAP sessions), and the queue lines follow from entry 6.
    std::vector<std::string> lines(tree.begin(), tree.begin() + std::min<std::size_t>(5, tree.size()));
    lines.push_back(Bar().uptime);
    if (tree.size() > 6) lines.insert(lines.end(), tree.begin() + 6, tree.end());
    return lines;
}

std::vector<std::string> ConsoleModel::StatusTree() const {
    std::vector<std::string> out = {accounts_, received_, sent_, popSessions_, rawMessages_, imapSessions_};
    for (int kind : {kQueueRemote, kQueueLocal, kQueueRetry, kQueueBad, kQueueLan, kQueueRaw})
        out.push_back(queueLines_.at(kind));
    return out;
}

void ConsoleModel::UpdateSession(plat::HWND window, const SessionEntryStruct& row, unsigned mask, int kind) {
    const auto sameLabel = [&](const SessionRow& r) { return r.entry.label == row.label; };
    // A session updates its row many times: its window finds the row without a text compare per row.
    auto it = std::find_if(rows_.begin(), rows_.end(), [&](const SessionRow& r) { return r.window == window; });
    // A window whose row has another label is not a match, so the label decides. A row found by
    // label keeps the window and kind it was created with.
    if (it == rows_.end() || !sameLabel(*it)) it = std::find_if(rows_.begin(), rows_.end(), sameLabel);
    if (it == rows_.end()) {
        SessionRow fresh;
        fresh.window = window;
        fresh.kind = kind;
        fresh.entry.label = row.label;
        rows_.push_back(std::move(fresh));
        it = rows_.end() - 1;
    }
    TakeColumns(it->entry, row, mask);
}

void ConsoleModel::RemoveSession(const SessionEntryStruct& row) {
    // Goes by label alone, and a label that is not listed is ignored.
    auto it = std::find_if(rows_.begin(), rows_.end(), [&](const SessionRow& r) { return r.entry.label == row.label; });
    if (it != rows_.end()) rows_.erase(it);
}

}  // namespace qn
