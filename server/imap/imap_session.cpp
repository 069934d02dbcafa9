/*
 * Runs one IMAP connection: bytes given to HandleInput go through the parser, and each complete
 * command goes to Execute, which first brings the selected folder up to date and then calls the
 * handler. Handlers turn folder names into directories with FolderPath, open them as ImapMailbox
 * objects and answer through Reply or Tagged. The session state moves from not authenticated to
 * authenticated to selected and is handed to the parser before every step. Long answers are given
 * to BeginSteps as a step function, and input then waits. The first part holds the helpers for
 * directories and dates.
 */
#include "server/imap/imap_session.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "foundation/dates.h"
#include "foundation/helpers.h"
#include "foundation/queue_names.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "server/policy/logon_guard.h"
#include "server/sessions/transcript.h"

namespace qn {

namespace {

constexpr std::string_view kInbox = "INBOX";
constexpr std::string_view kSubscribedSection = "ImapSubscribed";
// CollectBelow starts at depth 0 and stops above this value, so 33 levels are read at most and a
// deeper tree is cut off there.
constexpr int kFolderDepthMax = 32;

// One text for the whole process, empty until the first LOGOUT. LastImapSessionTime hands out a
// reference to it, so a caller that keeps the reference sees later logouts too.
std::string& LastSessionTime() {
    static std::string text;
    return text;
}

std::string Upper(std::string_view s) {
    std::string out(s);
    // toupper is undefined for a negative char, so each byte goes through unsigned char first. The
    // length never changes, which Login relies on when it uses a position found in the upper-cased
    // text.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
    // The sizes are compared first: without that, the subtraction would wrap for a text shorter
    // than the suffix.
    return s.size() >= suffix.size() && EqualsNoCase(s.substr(s.size() - suffix.size()), suffix);
}

// A real directory, not a link: a folder linked elsewhere is no folder.
bool IsDir(const std::string& path) { return plat::IsPlainDir(path); }

// A folder DELETE kept for the folders below it.
bool IsNoselect(const std::string& dir) { return plat::IsPlainFile(dir + std::string(kImapNoselectFileName)); }
// A folder that can be selected, appended to and asked for its status.
bool IsSelectable(const std::optional<std::string>& dir) { return dir && IsDir(*dir) && !IsNoselect(*dir); }

// Whether a folder has folders below it.
bool HasChildren(const std::string& dir) {
    // A directory that cannot be opened counts as having no children. The caller passes dir with
    // its final slash, because names are appended to it directly.
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return false;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        // Names with a leading dot are passed over, so the ".deleted-" directories Delete moves
        // aside do not count as children.
        if (name.empty() || name[0] == '.' || !EndsWithNoCase(name, kImapFolderSuffix)) continue;
        if ((found = IsDir(dir + name))) break;
    }
    ::closedir(d);
    return found;
}

// Removes the plain files of dir (never a folder below it), but keep.
void RemoveFiles(const std::string& dir, std::string_view keep = {}) {
    // A directory that cannot be opened is left as it is, and no failure is reported to the
    // caller.
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> files;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || (!keep.empty() && name == keep)) continue;
        struct stat st {};
        // lstat looks at the link itself, so a link to a directory is not taken for a directory:
        // the link is removed and what it points to stays.
        if (::lstat((dir + name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) files.push_back(dir + name);
    }
    ::closedir(d);
    // Removal waits until the listing is closed, so the directory does not change while readdir
    // walks it.
    for (const auto& f : files) std::remove(f.c_str());
}


// Adds the names of all folders below dir to out, parents before their children. prefix is the
// client's name of dir with a slash at its end: the folder "Old" found with prefix "Work/" becomes
// "Work/Old", and its own children are read with prefix "Work/Old/".
void CollectBelow(const std::string& dir, const std::string& prefix, int depth, std::vector<std::string>& out) {
    if (depth > kFolderDepthMax) return;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.' || !EndsWithNoCase(name, kImapFolderSuffix)) continue;
        struct stat st {};
        // Only real directories: a link could lead out of the mail directory.
        if (::lstat((dir + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        names.push_back(name);
    }
    ::closedir(d);
    // readdir gives no useful order. Sorting each level by its bytes makes the listing the same on
    // every call.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        std::string folder = name.substr(0, name.size() - kImapFolderSuffix.size());
        std::string full = prefix + folder;
        // The top-level INBOX directory only holds the children of INBOX, whose own messages lie
        // in the mail directory itself. It is therefore not added as a folder, since List puts
        // INBOX first by itself, but its children are listed with the prefix "INBOX/" in capitals.
        bool inboxChildren = prefix.empty() && EqualsNoCase(folder, kInbox);
        if (!inboxChildren) out.push_back(full);
        CollectBelow(dir + name + "/", (inboxChildren ? std::string(kInbox) : full) + "/", depth + 1, out);
    }
}

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Gives 0 for January to 11 for December and -1 for anything else. CivilDay takes the month in
// this form.
int MonthIndex(std::string_view m) {
    for (int i = 0; i < 12; ++i)
        if (EqualsNoCase(m, kMonths[i])) return i;
    return -1;
}

// Days since 1970 of a calendar date, negative before.
std::int64_t DaysFromCivil(int y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end. For 1 January 1970 y becomes 1969.
    y -= m <= 2;
    // Division in C++ rounds toward zero; taking off 399 first makes a negative year round down.
    // January of year 0 gives y = -1 and so era -1 with yoe 399.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March counts as month 0 and February as 11. The -3 is converted to unsigned and wraps, but
    // the sum wraps back to the right value. 1 January gives (153 * 10 + 2) / 5 = 306 days since 1
    // March.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1 January 1970: era 4 gives 584388, and doe is 134685 + 92 - 3 + 306 = 135080. Together
    // they make 719468, so the result is 0.
    return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// DaysFromCivil of a day that exists (month 0 for January, a year of four
// digits at most); nullopt for "31-Apr" and the like.
std::optional<std::int64_t> CivilDay(unsigned year, int month, unsigned day) {
    static constexpr unsigned kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested before it is used as an index below, which also covers the -1 of
    // MonthIndex.
    if (year > 9999 || month < 0 || month > 11 || day < 1) return std::nullopt;
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    // Only February of a leap year gets the extra day: 29 February passes for 2000 and 2024 but
    // not for 1900 or 2023.
    if (day > kMonthDays[month] + (month == 1 && leap ? 1u : 0u)) return std::nullopt;
    return DaysFromCivil(static_cast<int>(year), static_cast<unsigned>(month + 1), day);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Takes min to max digits from the start of s; no digit may follow them.
bool TakeNumber(std::string_view& s, std::size_t min, std::size_t max, unsigned& value) {
    // On failure s stays as it was, though value may already hold the digits read. With max 2,
    // "12-" gives 12 and leaves "-", while "123" is refused rather than split. The callers ask for
    // four digits at most, so value cannot overflow.
    std::size_t n = 0;
    value = 0;
    while (n < s.size() && n < max && IsDigit(s[n])) value = value * 10 + static_cast<unsigned>(s[n++] - '0');
    if (n < min || (n < s.size() && IsDigit(s[n]))) return false;
    s.remove_prefix(n);
    return true;
}

bool TakeChar(std::string_view& s, char c) {
    // Nothing is taken when the character does not match, so callers can try one character after
    // another.
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
}

// Takes a month name ("Jun", any case) from the start of s: its index, -1 when none.
int TakeMonth(std::string_view& s) {
    if (s.size() < 3) return -1;
    // Only three letters are looked at. "June" is taken as "Jun" and leaves the "e", which then
    // fails the callers' test for what must follow the month.
    const int month = MonthIndex(s.substr(0, 3));
    if (month >= 0) s.remove_prefix(3);
    return month;
}

// Takes an IMAP date "d-Mon-yyyy" (a blank may stand for a first digit)
// from the start of s: its day.
std::optional<std::int64_t> TakeImapDay(std::string_view& s) {
    // Handles the form " 1-Jun-2025". When a later part fails, the text already taken stays taken,
    // so callers give up on the whole text instead of trying it another way.
    if (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    unsigned day = 0, year = 0;
    if (!TakeNumber(s, 1, 2, day) || !TakeChar(s, '-')) return std::nullopt;
    const int month = TakeMonth(s);
    if (month < 0 || !TakeChar(s, '-') || !TakeNumber(s, 4, 4, year)) return std::nullopt;
    return CivilDay(year, month, day);
}

// Takes "hh:mm:ss +zzzz" from the start of s: seconds to add to its day's midnight.
std::optional<std::int64_t> TakeTimeOfDay(std::string_view& s, bool blanksFree) {
    // blanksFree is the looser reading for mail headers: a one-digit hour, tabs as well as blanks,
    // and several of them before the zone. Without it exactly one blank and a two-digit hour are
    // required.
    unsigned h = 0, mi = 0, sec = 0, zone = 0;
    if (!TakeNumber(s, blanksFree ? 1 : 2, 2, h) || !TakeChar(s, ':') || !TakeNumber(s, 2, 2, mi) ||
        !TakeChar(s, ':') || !TakeNumber(s, 2, 2, sec))
        return std::nullopt;
    if (!TakeChar(s, ' ') && !(blanksFree && TakeChar(s, '\t'))) return std::nullopt;
    while (blanksFree && (TakeChar(s, ' ') || TakeChar(s, '\t'))) {
    }
    // The zero character stands for an exhausted text and fails the sign test, so front is not
    // called on an empty view. Zones given as names, such as "GMT", fail here too.
    const char sign = s.empty() ? '\0' : s.front();
    if (sign != '+' && sign != '-') return std::nullopt;
    s.remove_prefix(1);
    if (!TakeNumber(s, 4, 4, zone)) return std::nullopt;
    // Second 60 is let through for a leap second and simply counts as the first second of the next
    // minute.
    if (h > 23 || mi > 59 || sec > 60 || zone % 100 > 59) return std::nullopt;
    const std::int64_t offset = (zone / 100) * 3600 + (zone % 100) * 60;
    // A zone east of UTC is ahead of it, so its offset is subtracted. "01:30:00 +0200" gives 5400
    // - 7200 = -1800, which is 23:30 UTC on the day before; a negative result is therefore normal.
    return static_cast<std::int64_t>(h) * 3600 + mi * 60 + sec - (sign == '-' ? -offset : offset);
}

// Takes "[Wdy,] d Mon yyyy" of an RFC 822 date from the start of s: its
// day. Years of two or three digits are read as RFC 2822 4.3 says.
std::optional<std::int64_t> TakeRfc822Day(std::string_view& s) {
    auto blanks = [&] {
        while (TakeChar(s, ' ') || TakeChar(s, '\t')) {
        }
    };
    // In "Mon, 2 Jun 2025" the comma stands at index 3 and the weekday is dropped unread. In "2
    // Jun 2025, noon" the comma is at index 10, but the digits before it keep the date from being
    // thrown away.
    blanks();
    // The weekday, when there is one: letters up to a comma.
    if (const std::size_t comma = s.find(','); comma != std::string_view::npos && comma < 12 &&
                                               s.substr(0, comma).find_first_of("0123456789") == std::string_view::npos)
        s.remove_prefix(comma + 1);
    blanks();
    unsigned day = 0, year = 0;
    if (!TakeNumber(s, 1, 2, day)) return std::nullopt;
    blanks();
    const int month = TakeMonth(s);
    // A blank must follow the month, so a full name such as "June" and a form such as "Jun-2025"
    // are refused.
    if (month < 0 || s.empty() || (s.front() != ' ' && s.front() != '\t')) return std::nullopt;
    blanks();
    const std::size_t before = s.size();
    if (!TakeNumber(s, 2, 4, year)) return std::nullopt;
    // The number of digits decides how the year is read, and the value alone cannot show it:
    // "0025" stays year 25 while "25" becomes 2025.
    const std::size_t length = before - s.size();
    // "49" becomes 2049, "50" becomes 1950 and a three-digit "103" becomes 2003.
    if (length == 2) year += year < 50 ? 2000 : 1900;
    else if (length == 3) year += 1900;
    return CivilDay(year, month, day);
}

}  // namespace

const std::string& LastImapSessionTime() { return LastSessionTime(); }

std::int64_t LocalUtcOffsetSeconds() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // This is the offset in force now, daylight saving included, in seconds east of UTC.
    return local.tm_gmtoff;
}

std::string FormatInternalDate(std::int64_t utcSeconds) {
    std::time_t t = static_cast<std::time_t>(utcSeconds);
    std::tm local{};
    ::localtime_r(&t, &local);
    long offsetMinutes = LocalUtcOffsetSeconds() / 60;
    // The month comes from the fixed English table rather than from the C library, so the locale
    // of the process cannot change it.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02d-%s-%04d %02d:%02d:%02d %+03ld%02ld", local.tm_mday, kMonths[local.tm_mon],
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, offsetMinutes / 60,
                  std::labs(offsetMinutes % 60));
    return buf;
}

std::optional<std::int64_t> ParseImapDay(std::string_view text) {
    const auto day = TakeImapDay(text);
    // TakeImapDay has removed the date from text by now, so anything left over makes the whole
    // text invalid.
    return day && text.empty() ? day : std::nullopt;
}

std::optional<std::int64_t> ParseInternalDate(std::string_view text) {
    const auto day = TakeImapDay(text);
    if (!day) return std::nullopt;
    // A date without a time is accepted and means midnight UTC of that day.
    if (text.empty()) return *day * kDaySeconds;
    if (!TakeChar(text, ' ')) return std::nullopt;
    const auto time = TakeTimeOfDay(text, false);
    if (!time || !text.empty()) return std::nullopt;
    // "01-Jan-1970 01:00:00 +0100" gives day 0 and 3600 - 3600 seconds, so the result is 0.
    return *day * kDaySeconds + *time;
}

// Text after the year is not looked at, so a header with an unreadable time or zone still gives
// its day.
std::optional<std::int64_t> Rfc822Day(std::string_view text) { return TakeRfc822Day(text); }

std::optional<std::int64_t> ParseRfc822Date(std::string_view text) {
    const auto day = TakeRfc822Day(text);
    // The short-circuit takes one blank or tab, which must be there; the loop below takes the
    // rest.
    if (!day || !(TakeChar(text, ' ') || TakeChar(text, '\t'))) return std::nullopt;
    while (TakeChar(text, ' ') || TakeChar(text, '\t')) {
    }
    const auto time = TakeTimeOfDay(text, true);
    // What follows the zone, such as a comment in brackets, is ignored here, whereas
    // ParseInternalDate refuses trailing text.
    if (!time) return std::nullopt;
    return *day * kDaySeconds + *time;
}

// ---- folder names ----

std::optional<std::string> ImapSession::FolderPath(const std::string& mailDir, std::string_view name) {
    // Turns a client's folder name into a directory path that ends in a slash. Each level gets the
    // folder suffix, and INBOX is the mail directory itself. A result only says that the name is
    // acceptable: the directory need not exist, so callers test it with IsDir or IsSelectable.
    // Before a logon mailDir is empty and no name gives a path.
    if (name.empty() || name.size() > kImapFolderNameMax || name.front() == '/' || mailDir.empty()) return std::nullopt;
    std::string dir = mailDir;
    if (dir.back() != '/') dir += '/';
    if (EqualsNoCase(name, kInbox)) return dir;
    std::size_t start = 0;
    bool first = true;
    // The test is "<=" so that a trailing slash is noticed: for "Work/" a last round starts at 5,
    // finds an empty part and refuses the name. For "Work" the next start is 5 with size 4, and
    // the loop ends.
    while (start <= name.size()) {
        std::size_t slash = name.find('/', start);
        if (slash == std::string_view::npos) slash = name.size();
        std::string_view part = name.substr(start, slash - start);
        // Names starting with a dot would be hidden folders (never listed), "." and ".." worse.
        if (part.empty() || part.front() == '.') return std::nullopt;
        for (char c : part) {
            unsigned char u = static_cast<unsigned char>(c);
            // Control characters, backslash and colon are refused at every level. Bytes from 128
            // up pass unchanged.
            if (u < 32 || u == 127 || c == '\\' || c == ':') return std::nullopt;
        }
        // Children of INBOX always live below INBOX.IMAP, whatever case the client wrote.
        dir += first && EqualsNoCase(part, kInbox) ? std::string(kInbox) : std::string(part);
        dir += kImapFolderSuffix;
        // A level that exists must be a real directory: a link could lead
        // into another account's folders.
        struct stat st {};
        // The test runs before the slash is added, because lstat on a path with a final slash
        // would follow the link. A level that does not exist passes, which Create and Rename need.
        if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return std::nullopt;
        dir += '/';
        first = false;
        start = slash + 1;
    }
    return dir;
}

std::vector<std::string> ImapSession::CollectFolderNames(const std::string& mailDir) {
    std::vector<std::string> out;
    // INBOX itself is not in the result. mailDir must end in a slash, as Login makes sure for the
    // session's own.
    CollectBelow(mailDir, "", 0, out);
    return out;
}

// ---- the session ----

ImapSession::ImapSession(const Setup* setup, ImapSessionIo io, std::string sessionDomain, std::string clientIp,
                         std::string localIp)
    : setup_(setup), io_(std::move(io)), domain_(std::move(sessionDomain)), clientIp_(std::move(clientIp)),
      localIp_(std::move(localIp)), parser_(kImapAppendFallbackMax) {
    // The configured message size also bounds an APPEND literal. Zero or less leaves the fallback
    // limit given to the parser above.
    if (setup_) {
        std::int64_t limit = setup_->GetMaxSmtpMessageSizeBytes();
        // This replaces the whole parser, so it has to come before SetLineLog; afterwards it would
        // throw the log function away.
        if (limit > 0) parser_ = ImapParser(static_cast<std::uint64_t>(limit));
    }
    owner_.ending = io_.ending;
    // The function keeps a pointer to this session, so the object has to stay at its address while
    // the parser can log.
    parser_.SetLineLog([this](std::string_view line) {
        if (io_.log) io_.log(line);
    });
}

ImapSession::~ImapSession() {
    CloseMailbox();
    // An upload cut off by the end of the connection leaves its work file behind; it is removed
    // here.
    DropAppendFile();
}

void ImapSession::DropAppendFile() {
    // The stream is closed before its file is removed. Clearing the path makes a second call do
    // nothing, and Append clears it as well once the message has been stored.
    if (appendFile_.is_open()) appendFile_.close();
    if (!appendPath_.empty()) std::remove(appendPath_.c_str());
    appendPath_.clear();
}

std::string ImapSession::HiwaterPath() const {
    // A file already there under another spelling of its case is used, so the account does not end
    // up with two. The default name serves when none is found.
    return plat::FindNoCase(mailDir_, kHiwaterFileName).value_or(mailDir_ + std::string(kHiwaterFileName));
}

void ImapSession::Send(std::string_view bytes) {
    // Unlike Reply this writes nothing to the transcript; ExpungeMarked uses it for a long run of
    // lines.
    if (io_.send) io_.send(bytes);
}

void ImapSession::Reply(std::string_view text) {
    // The client gets the full text. Only the transcript copy is cut to its limit and stripped of
    // its line end.
    if (io_.send) io_.send(text);
    if (io_.log) {
        std::string_view shown = text.substr(0, std::min(text.size(), kImapTranscriptLineMax));
        while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.remove_suffix(1);
        // The reply to a line logged as its verb alone echoes its tag or words: only its status shows.
        if (parser_.VerbOnlyLogged() && state_ == ImapSessionState::kNotAuthenticated)
            return io_.log(LoggedVerbOnly(shown, true));
        io_.log(shown);
    }
}

void ImapSession::Tagged(const ImapCommand& c, std::string_view rest) {
    Reply(c.tag + " " + std::string(rest) + "\r\n");
}

void ImapSession::Completed(const ImapCommand& c) { Tagged(c, "OK " + c.name + " completed"); }

void ImapSession::Start(int liveSessions, int serverSessions) {
    if (setup_ && serverSessions > 0) {
        // The POP limit applies unless IMAP has a value of its own. Zero, a negative number or
        // text that atoi cannot read means no limit. With a limit of 10, a serverSessions of 10 is
        // let in and 11 is turned away.
        int limit = setup_->GetMaxInboundPopInt();
        std::string own = setup_->GetKey(setting::kMaxInboundImap, 0);
        if (!own.empty()) limit = std::atoi(own.c_str());
        if (limit > 0 && serverSessions > limit) {
            // Set before the answer, so that HandleInput takes no command from this connection
            // even if bytes still arrive.
            state_ = ImapSessionState::kLogout;
            Reply("* BYE server too busy right now, try again later\r\n");
            if (io_.end) io_.end();
            return;
        }
    }
    std::string id = setup_ ? setup_->GetIdString().substr(0, kImapIdStringMax) : std::string("Quillon");
    Reply("* OK " + domain_ + " IMAP4rev1 server ready [" + std::to_string(liveSessions) + "] using " + id + "\r\n");
    parser_.SetSessionState(state_);
}

void ImapSession::HandleInput(std::string& input) {
    std::string chunk;
    // The loop also ends while a response is being streamed, while a refused logon waits for its
    // answer and after LOGOUT. What the client has already sent stays in input for a later call.
    while (!input.empty() && !parser_.Responding() && !waiting_ && state_ != ImapSessionState::kLogout) {
        if (owner_.Ending()) return;
        // One buffer may hold several commands, and the one before may have changed the state: a
        // SELECT sent right behind LOGIN is allowed only because the new state is passed on here.
        parser_.SetSessionState(state_);
        switch (parser_.Step(input, chunk)) {
        case ImapParseEvent::kNeedMore:
            return;
        case ImapParseEvent::kReply:
            Reply(parser_.ReplyText());
            break;
        case ImapParseEvent::kContinue:
            Reply(kImapContinueText);
            break;
        case ImapParseEvent::kAppendStart:
            // The work file is opened before the client is told to send. On failure BeginAppend
            // has already answered, so the parser is only put back.
            if (BeginAppend(parser_.Command())) {
                parser_.AcceptAppend();
                Reply(kImapAppendContinueText);
            } else {
                parser_.RefuseAppend();
            }
            break;
        case ImapParseEvent::kAppendData:
            // A failed write is not reported at once: the stream keeps its error state and Append
            // tests it when the literal is complete.
            appendFile_.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            break;
        case ImapParseEvent::kCommand: {
            ImapCommand c = parser_.Command();
            Execute(c);
            // A handler that called BeginSteps leaves the parser responding. Resetting it here
            // would let the next command run before that answer is finished.
            if (!parser_.Responding()) parser_.Reset();
            break;
        }
        }
    }
}

// The result goes to Sync and says whether messages that are gone may be announced with this
// command. NOOP, CHECK and the sync after APPEND do not ask here but pass true themselves, and
// ExpungeMarked passes false.
bool ImapSession::MayReportExpunges(const ImapCommand& c) {
    switch (c.id) {
    // The client's sequence numbers name messages as it last saw them: a
    // renumbering sent before the command ran would make them name others
    // (RFC 3501 7.4.1). Messages gone meanwhile keep their places until a
    // command that may report them.
    case ImapCommandId::kFetch:
    case ImapCommandId::kStore:
    case ImapCommandId::kCopy:
        return c.uid;
    // Search keys may be sequence numbers even in UID SEARCH.
    case ImapCommandId::kSearch:
        return false;
    // Reported with the deleted messages it removes: gone ones carry \Deleted.
    case ImapCommandId::kExpunge:
        return false;
    default:
        return true;
    }
}

// Brings the selected folder up to date and sends what changed. False means that the folder is
// gone and the session is back in the authenticated state; any other failure returns true, and the
// command goes on.
bool ImapSession::SyncSelected(const ImapCommand& c) {
    if (!selected_) return true;
    std::vector<std::string> lines;
    bool noop = c.id == ImapCommandId::kNoop || c.id == ImapCommandId::kCheck;
    bool ok = true;
    if (noop) {
        // A second object of the folder rescans the directory under our lock.
        ok = selected_->Lock();
        if (ok) {
            {
                // The scope ends this second object before the selected one is synchronised, so
                // the selected one reads what the scan has stored.
                ImapMailbox scan(owner_, selected_->Dir());
                scan.ShareHeldLock();
                scan.Load();
            }
            // Without this Sync could take the folder for recently scanned and pass over what the
            // other object has just found.
            selected_->ClearScanTime();
            ok = selected_->Sync(lines, true);
            selected_->Unlock();
        }
    } else {
        ok = selected_->Sync(lines, MayReportExpunges(c));
    }
    for (const auto& l : lines) Reply(l);
    // The directory is looked at only after a failed sync or for NOOP and CHECK, so ordinary
    // commands do not pay for the extra test.
    if ((!ok || noop) && !IsDir(selected_->Dir())) {
        selected_.reset();
        state_ = ImapSessionState::kAuthenticated;
        Reply("* NO Selected mailbox no longer exists\r\n");
        return false;
    }
    return true;
}

void ImapSession::Execute(const ImapCommand& c) {
    if (owner_.Ending()) return;
    // Any other command ends a run of NOOPs, so the next NOOP may set the short timeout again.
    if (c.id != ImapCommandId::kNoop) noopMode_ = false;
    // LOGOUT and CLOSE leave the folder anyway, so no changes are sent for them. CLOSE still
    // synchronises inside ExpungeMarked when it removes messages.
    if (state_ == ImapSessionState::kSelected && c.id != ImapCommandId::kLogout && c.id != ImapCommandId::kClose) {
        if (!SyncSelected(c)) {
            // The parser allowed the command while a folder was still selected. Those that need
            // one are refused now, while commands such as LIST or STATUS go on without it.
            switch (c.id) {
            case ImapCommandId::kCheck: case ImapCommandId::kExpunge: case ImapCommandId::kSearch:
            case ImapCommandId::kFetch: case ImapCommandId::kStore: case ImapCommandId::kCopy:
                Tagged(c, "BAD Bad state for " + c.name);
                return;
            default:
                break;
            }
        }
    }
    switch (c.id) {
    case ImapCommandId::kLogin: return Login(c);
    case ImapCommandId::kCapability:
        // UIDPLUS: a client learns the UID of what it appended or copied
        // without searching for it (some clients cannot search for it).
        Reply("* CAPABILITY IMAP4rev1 UIDPLUS\r\n");
        return Completed(c);
    case ImapCommandId::kNoop:
    case ImapCommandId::kCheck: return Noop(c);
    case ImapCommandId::kLogout: return Logout(c);
    case ImapCommandId::kSelect:
    case ImapCommandId::kExamine: return Select(c);
    case ImapCommandId::kCreate: return Create(c);
    case ImapCommandId::kDelete: return Delete(c);
    case ImapCommandId::kRename: return Rename(c);
    case ImapCommandId::kSubscribe: return Subscribe(c, true);
    case ImapCommandId::kUnsubscribe: return Subscribe(c, false);
    case ImapCommandId::kList:
    case ImapCommandId::kLsub: return List(c);
    case ImapCommandId::kStatus: return Status(c);
    case ImapCommandId::kAppend: return Append(c);
    case ImapCommandId::kClose:
        // Messages marked deleted go silently (none in a folder opened read-only).
        if (selected_ && !readOnly_) ExpungeMarked(false);
        // CLOSE completes even when the marked messages could not be removed; they then keep their
        // marks in the folder.
        CloseMailbox();
        state_ = ImapSessionState::kAuthenticated;
        return Completed(c);
    case ImapCommandId::kExpunge: return Expunge(c);
    case ImapCommandId::kSearch: return Search(c);
    case ImapCommandId::kFetch: return Fetch(c);
    case ImapCommandId::kStore: return Store(c);
    case ImapCommandId::kCopy: return Copy(c);
    default:
        Tagged(c, "BAD Invalid command: " + c.name);
    }
}

void ImapSession::Login(const ImapCommand& c) {
    std::string user = c.arg1.substr(0, kImapLogonMax);
    std::string delimiter = setup_ ? setup_->GetPOPLogonDelimiter() : std::string("$");
    if (!delimiter.empty()) {
        std::string upperUser = Upper(user);
        std::size_t p = upperUser.find(Upper(delimiter));
        if (p != std::string::npos) user.replace(p, delimiter.size(), "@");
    }
    auto refuse = [&](std::string_view why) { RefuseLogon(c, user, why); };
    if (!IsUserLibraryLoaded()) return refuse("user database not available");
    const UserDbApi& db = UserDb();
    // A name with "@" is looked up as a full address; a bare name is looked up as a mailbox of
    // this session's domain.
    int idx = user.find('@') != std::string::npos ? db.QN_GetByEmail(user.c_str())
                                                   : db.QN_GetByMailbox(user.c_str(), domain_.c_str());
    if (idx < 0) return refuse("unknown account");
    std::string exempt = setup_ ? setup_->GetAlwaysAllowPOPFromIP() : std::string();
    // A client at the configured address may use an account whose access is switched off, but its
    // password is still tested below. An empty setting matches no client.
    if (!db.QN_GetAllowAccess(idx) && !(!exempt.empty() && EqualsNoCase(exempt, clientIp_)))
        return refuse("access not allowed");
    if (!db.QN_ValidateUser(idx, c.arg2.c_str())) return refuse("wrong password");
    char dir[QN_MAILDIR_SIZE] = {};
    db.QN_GetMailDir(idx, dir);
    std::string mailDir = dir;
    if (mailDir.empty()) return refuse("account has no mail directory");
    // FolderPath, HiwaterPath and the INBOX object append names directly to this path, so it has
    // to end in a slash.
    if (mailDir.back() != '/') mailDir += '/';
    // A linked folder would serve the files of wherever it points.
    if (plat::IsLinkAt(mailDir)) return refuse("mail directory " + mailDir + " is a link");
    // The account's share of sessions is full: no guess, so no delay and no
    // failure counted; the sessions already open go on undisturbed.
    if (std::string why = io_.accountRefusal ? io_.accountRefusal(mailDir) : std::string(); !why.empty()) {
        // The password has been accepted by now, so this answer can give its reason, unlike the
        // one from RefuseLogon.
        std::string line = "IMAP logon refused for <" + LoggablePeerText(user) + "> from [" + clientIp_ + "]: " + why;
        if (io_.log) io_.log(line);
        if (io_.writeLog) io_.writeLog(line);
        return Tagged(c, "NO [LIMIT] " + c.name + " refused: " + why);
    }
    MakeDirPath(mailDir);
    char fullName[QN_FULLNAME_SIZE] = {};
    db.QN_GetFullName(idx, fullName);
    // The session gets its directory only after the last test that can refuse the logon, so a
    // refused client has none.
    mailDir_ = mailDir;
    encryptMail_ = db.QN_GetEncryptMail(idx);
    // The name is kept as the client typed it, before the delimiter was replaced; it is used for
    // display and for the summary line.
    account_ = c.arg1 + " (" + fullName + ")";
    if (io_.setFrom) io_.setFrom(account_);
    std::string stamp = MakeShortStamp();
    while (!stamp.empty() && stamp.back() == ' ') stamp.pop_back();
    plat::IniWriteString(HiwaterPath(), "LastAccess", "Date", stamp);
    if (setup_ && setup_->GetYesNo(setting::kSpecialForcePopCheck))
        plat::IniWriteString(setup_->AppDir() + "RECENT.DAT", clientIp_, "Time", std::to_string(std::time(nullptr)));
    NoteLogonSuccess(clientIp_, user);
    logonFailures_ = 0;
    state_ = ImapSessionState::kAuthenticated;
    Completed(c);
}

void ImapSession::RefuseLogon(const ImapCommand& c, const std::string& user, std::string_view why) {
    // The reason goes to the logs alone. The client reads the same "NO ... failed" for an unknown
    // account as for a wrong password.
    std::string line = "IMAP logon refused for <" + LoggablePeerText(user) + "> from [" + clientIp_ + "]: " +
                       std::string(why);
    if (io_.log) io_.log(line);
    if (io_.writeLog) io_.writeLog(line);
    // Guessing costs time: the answer waits, longer with each failure from
    // the address, and a few failures end the connection.
    int waitMs = NoteLogonFailure(clientIp_, user);
    // The count is raised before the comparison, so this failure is included. A successful logon
    // sets it back to zero.
    bool last = ++logonFailures_ >= kLogonFailuresPerConnection;
    // The answer may run long after this call has returned, when c no longer exists, so it holds
    // its own copy.
    ImapCommand command = c;
    auto answer = [this, command, last] {
        // Cleared when the answer is given, so that HandleInput takes commands again unless this
        // was the last attempt allowed.
        waiting_ = false;
        Tagged(command, "NO " + command.name + " failed");
        if (last) {
            state_ = ImapSessionState::kLogout;
            Reply("* BYE too many failed logons\r\n");
            if (io_.end) io_.end();
        }
    };
    if (!io_.delay) return answer();
    // Set before the delay is asked for: if the hook ran the answer at once, setting it afterwards
    // would leave the session waiting for good.
    waiting_ = true;
    io_.delay(waitMs, answer);
}

void ImapSession::Noop(const ImapCommand& c) {
    if (owner_.Ending()) return;
    // The countdown is set at the first NOOP of a run only. Later ones leave it alone, so a client
    // that sends nothing else cannot extend its time with each NOOP.
    if (c.id == ImapCommandId::kNoop && !noopMode_ && setup_ && setup_->GetYesNo(setting::kSpecialIMAPNoopTimeout)) {
        noopMode_ = true;
        if (io_.setCountdown) io_.setCountdown(kImapNoopTimeoutSeconds);
    }
    Completed(c);
}

void ImapSession::Logout(const ImapCommand& c) {
    // The answer goes first; the folder is released as the session ends.
    state_ = ImapSessionState::kLogout;
    // Both lines go out in one piece, before io_.end is called.
    Reply("* BYE IMAP engine signing off (no errors)\r\n" + c.tag + " OK " + c.name + " completed\r\n");
    LastSessionTime() = MakeRfc822Date();
    // account_ is filled by a successful logon, so a client that leaves without one adds no line
    // to the summary.
    if (setup_ && setup_->GetYesNo(setting::kLogsSummarizedLog) && io_.addSummary && !account_.empty())
        io_.addSummary(account_ + " checked mail from " + clientIp_ + " using IMAP");
    if (io_.end) io_.end();
}

void ImapSession::CloseMailbox() {
    if (!selected_) return;
    // The messages it showed as recent were taken when it saw them.
    selected_.reset();
    readOnly_ = false;
}

void ImapSession::Select(const ImapCommand& c) {
    // The old folder is given up before the new name is looked at. A failed SELECT therefore
    // leaves no folder selected, and the client is back in the authenticated state.
    CloseMailbox();
    state_ = ImapSessionState::kAuthenticated;
    auto dir = FolderPath(mailDir_, c.arg1);
    if (!IsSelectable(dir)) return Tagged(c, "NO Mailbox does not exist");
    // The folder stays in a local object until everything has been sent, and any early return
    // drops it.
    auto box = std::make_unique<ImapMailbox>(owner_, *dir);
    if (!box->Load()) return Tagged(c, "NO " + LoadFailure(*dir));
    readOnly_ = c.id == ImapCommandId::kExamine;
    // The first session to see a message takes it as recent, and only a
    // read-write one (RFC 3501 2.3.2, 6.3.2); whatever another one took
    // meanwhile is no longer recent here.
    if (!readOnly_) {
        // Has to come before the counts below, so that the RECENT number shows what this session
        // took. The flags are written only when there is something to record.
        box->TakeRecent();
        if (box->CountRecent() > 0) box->SaveFlags();
    }
    Reply("* FLAGS (\\Seen \\Answered \\Flagged \\Deleted \\Draft \\Recent)\r\n");
    Reply("* " + std::to_string(box->MessageCount()) + " EXISTS\r\n");
    Reply("* " + std::to_string(box->CountRecent()) + " RECENT\r\n");
    // Zero means that no message is unseen, and the line is then left out.
    if (std::uint32_t unseen = box->FindFirstUnseen())
        Reply("* OK [UNSEEN " + std::to_string(unseen) + "] first unseen\r\n");
    Reply("* OK [UIDVALIDITY " + std::to_string(static_cast<std::uint32_t>(box->Header().uidValidity)) +
          "] UIDs valid\r\n");
    Reply("* OK [UIDNEXT " + std::to_string(static_cast<std::uint32_t>(box->Header().nextUid)) +
          "] Predicted next UID\r\n");
    if (readOnly_) Reply("* OK [PERMANENTFLAGS ()] No permanent flags permitted\r\n");
    else Reply("* OK [PERMANENTFLAGS (\\Seen \\Answered \\Flagged \\Deleted \\Draft)] Limited\r\n");
    selected_ = std::move(box);
    state_ = ImapSessionState::kSelected;
    Tagged(c, std::string(readOnly_ ? "OK [READ-ONLY] " : "OK [READ-WRITE] ") + c.name + " completed");
}

void ImapSession::Create(const ImapCommand& c) {
    std::string name = c.arg1;
    // A client may end the name with the separator to announce that children will follow.
    // FolderPath would refuse the empty last level, so one slash is dropped.
    if (!name.empty() && name.back() == '/') name.pop_back();
    // The whole name is tested before anything is made. Every level below is a leading part of it
    // and meets the same rules, which is why the loop uses the result of FolderPath directly.
    if (!FolderPath(mailDir_, name)) return Tagged(c, "NO Could not create mailbox");
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = name.find('/', start);
        bool whole = slash == std::string::npos;
        // Missing parents are made on the way: "a/b/c" is handled as "a", then "a/b", then
        // "a/b/c". Parents already made stay even when a later level fails.
        std::string level = whole ? name : name.substr(0, slash);
        std::string dir = *FolderPath(mailDir_, level);
        if (IsDir(dir) && whole && IsNoselect(dir)) {
            // Kept for its children: selectable again, with a new UIDVALIDITY.
            ImapMailbox fresh(owner_, dir);
            // The new header is written before the marker goes, so a failed write leaves the
            // folder \Noselect as it was.
            if (!fresh.WriteHeader(true) || std::remove((dir + std::string(kImapNoselectFileName)).c_str()) != 0)
                return Tagged(c, "NO Could not create mailbox");
        } else if (IsDir(dir)) {
            if (whole) return Tagged(c, "NO Mailbox already exists");
            // INBOX as a parent is the mail directory, which exists already. Its children live in
            // a directory of their own, and that is made here when the first child is created.
            if (EqualsNoCase(level, kInbox)) MakeDirPath(mailDir_ + std::string(kInbox) + std::string(kImapFolderSuffix) + "/");
        } else {
            ImapMailbox fresh(owner_, dir);
            if (::mkdir(dir.c_str(), 0700) != 0 || !fresh.WriteHeader(true))
                return Tagged(c, "NO Could not create mailbox");
        }
        if (whole) break;
        start = slash + 1;
    }
    Completed(c);
}

void ImapSession::Delete(const ImapCommand& c) {
    if (EqualsNoCase(c.arg1, kInbox)) return Tagged(c, "NO Cannot delete Inbox");
    auto dir = FolderPath(mailDir_, c.arg1);
    // IsDir and not IsSelectable, so that a \Noselect folder whose children have since gone can be
    // deleted too.
    if (!dir || !IsDir(*dir)) return Tagged(c, "NO Mailbox does not exist");
    if (HasChildren(*dir)) {
        // Its messages go and the name stays, \Noselect, for the folders
        // below it (RFC 3501 6.3.4). Marked first: a NO removes nothing.
        if (IsNoselect(*dir)) return Tagged(c, "NO Mailbox has inferior hierarchical names");
        if (!plat::ReplaceNoFollow(*dir + std::string(kImapNoselectFileName), "", false, kImapFileMode))
            return Tagged(c, "NO Could not delete mailbox");
        // Called before the files go, since anything remembered about this directory no longer
        // holds.
        ImapMailbox::Forget(*dir);
        RemoveFiles(*dir, kImapNoselectFileName);
        return Completed(c);
    }
    // Moved aside whole first: a NO removes nothing, and a hidden name is no folder.
    static unsigned serial = 0;
    // The process number and the counter keep the names of several deletions apart, also when an
    // earlier directory could not be removed completely.
    const std::string aside = mailDir_ + ".deleted-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    ImapMailbox::Forget(*dir);
    // The final slash of the folder path is cut off, because rename has to name the directory
    // itself.
    if (std::rename(dir->substr(0, dir->size() - 1).c_str(), aside.c_str()) != 0)
        return Tagged(c, "NO Could not delete mailbox");
    std::error_code ignored;
    std::filesystem::remove_all(aside, ignored);   // links are removed, never followed
    // After the deletion of "INBOX/Old" the directory that holds INBOX's children may be empty.
    // rmdir then removes it, and fails without harm while other children remain.
    if (c.arg1.size() > kInbox.size() && EqualsNoCase(c.arg1.substr(0, kInbox.size()), kInbox) &&
        c.arg1[kInbox.size()] == '/')
        ::rmdir((mailDir_ + std::string(kInbox) + std::string(kImapFolderSuffix)).c_str());   // only when empty
    Completed(c);
}

void ImapSession::Rename(const ImapCommand& c) {
    auto from = FolderPath(mailDir_, c.arg1);
    if (!from || !IsDir(*from)) return Tagged(c, "NO Mailbox does not exist");
    auto to = FolderPath(mailDir_, c.arg2);
    // This test also catches a rename to INBOX, whose directory normally exists. The line below
    // handles names that are not acceptable.
    if (to && IsDir(*to)) return Tagged(c, "NO Mailbox already exists");
    if (!to || EqualsNoCase(c.arg2, kInbox)) return Tagged(c, "NO Could not create mailbox");
    if (EqualsNoCase(c.arg1, kInbox)) return RenameInbox(c, *to);
    // Both paths lose their final slash for rename. Moving "Work" to "Work/Old" makes b begin with
    // a and a slash, which the next test refuses; "Work2" does not match because of that slash.
    std::string a = from->substr(0, from->size() - 1), b = to->substr(0, to->size() - 1);
    // A folder cannot move into itself.
    if (b.size() > a.size() && b.compare(0, a.size() + 1, a + "/") == 0) return Tagged(c, "NO Could not rename mailbox");
    ImapMailbox::Forget(*from);
    ImapMailbox::Forget(*to);
    if (std::rename(a.c_str(), b.c_str()) != 0) return Tagged(c, "NO Could not rename mailbox");
    Completed(c);
}

void ImapSession::RenameInbox(const ImapCommand& c, const std::string& to) {
    // Its messages move to the new folder and INBOX stays, empty (RFC 3501 6.3.5).
    ImapMailbox inbox(owner_, mailDir_);
    // INBOX stays locked during the move, so its records and its files change together.
    if (!inbox.Lock() || !inbox.Load()) return Tagged(c, "NO Could not rename mailbox");
    ImapMailbox dest(owner_, to);
    if (!MakeDirPath(to) || !dest.WriteHeader(true) || !dest.Lock() || !dest.Load()) {
        // Nothing has been moved yet, so whatever was made of the new folder can be removed whole.
        std::error_code ignored;
        std::filesystem::remove_all(to, ignored);
        return Tagged(c, "NO Could not rename mailbox");
    }
    std::vector<std::uint32_t> moved;
    std::vector<std::string> names;
    bool ok = true;
    for (auto& m : inbox.Messages()) {
        // A vanished message has no file to move. It is not put in moved either, so its record
        // stays in INBOX.
        if (m.Vanished()) continue;
        const ImapRecord r = m.Record();
        if (std::rename(m.Path().c_str(), (to + r.name).c_str()) != 0) {
            ok = false;
            break;
        }
        // names serves to move the files back, while moved holds the old UIDs to remove from
        // INBOX. The messages get new UIDs in the new folder.
        names.push_back(r.name);
        dest.AddRecord(r.name, r.flags, r.size, r.date);
        moved.push_back(r.uid);
    }
    // The new folder's records are saved before those of INBOX are removed. Until then every step
    // can still be undone.
    if (ok) ok = dest.Save();
    if (!ok) {
        // Back where they were: a NO moves nothing.
        for (const auto& name : names) std::rename((to + name).c_str(), (mailDir_ + name).c_str());
        dest.Unlock();
        std::error_code ignored;
        // Comes after the files have been moved back, because it deletes everything still in the
        // new folder.
        std::filesystem::remove_all(to, ignored);
        return Tagged(c, "NO Could not rename mailbox");
    }
    if (!moved.empty()) inbox.RemoveRecords(moved);
    Completed(c);
}

void ImapSession::Subscribe(const ImapCommand& c, bool subscribe) {
    std::string hiwater = HiwaterPath();
    // Reads the entry afresh on each call. Both branches use it after their change to learn
    // whether the file really took it.
    auto isYes = [&] {
        std::string v = plat::IniGetString(hiwater, kSubscribedSection, c.arg1, "");
        return !v.empty() && (v[0] == 'Y' || v[0] == 'y');
    };
    if (subscribe) {
        auto dir = FolderPath(mailDir_, c.arg1);
        if (!dir || !IsDir(*dir)) return Tagged(c, "NO Mailbox does not exist");
        plat::IniWriteString(hiwater, kSubscribedSection, c.arg1, "Yes");
        if (!isYes()) return Tagged(c, "NO Could not subscribe mailbox");
        return Completed(c);
    }
    // Unlike subscribing, this does not ask whether the folder exists, so the subscription of a
    // deleted folder can still be dropped.
    if (!isYes()) return Tagged(c, "NO Mailbox not subscribed");
    plat::IniDeleteKey(hiwater, kSubscribedSection, c.arg1);
    if (isYes()) return Tagged(c, "NO Could not unsubscribe mailbox");
    Completed(c);
}

void ImapSession::List(const ImapCommand& c) {
    // An empty pattern asks only for the hierarchy separator, so the answer names no folder.
    if (c.arg2.empty()) {
        Reply("* " + c.name + " (\\Noselect) \"/\" \"\"\r\n");
        return Completed(c);
    }
    // The reference is simply put in front: "Work/" and "%" make "Work/%", which matches
    // "Work/Old" but not "Work/Old/2020".
    std::string pattern = c.arg1 + c.arg2;
    std::vector<std::string> names{std::string(kInbox)};
    auto below = CollectFolderNames(mailDir_);
    names.insert(names.end(), below.begin(), below.end());
    auto line = [&](std::string_view attributes, std::string_view name) {
        std::string out = "* " + c.name + " (" + std::string(attributes) + ") \"/\" ";
        WriteImapQuoted(out, name, false);
        Reply(out + "\r\n");
    };
    if (c.id == ImapCommandId::kList) {
        for (const auto& n : names) {
            if (!MatchListPattern(pattern, n)) continue;
            auto dir = FolderPath(mailDir_, n);
            line(dir && IsNoselect(*dir) ? "\\Noselect" : "", n);
        }
    } else {
        // LSUB goes through the subscriptions, not the folders, so a subscribed name whose folder
        // was deleted is still shown, marked \Noselect.
        const std::vector<std::string> keys = plat::IniKeyNames(HiwaterPath(), kSubscribedSection);
        auto subscribed = [&](std::string_view name) {
            return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return EqualsNoCase(k, name); });
        };
        std::vector<std::string> implied;
        for (const auto& key : keys) {
            if (MatchListPattern(pattern, key)) {
                bool exists = std::any_of(names.begin(), names.end(), [&](const std::string& n) { return EqualsNoCase(n, key); });
                line(exists ? "" : "\\Noselect", key);
                continue;
            }
            // A "%" that stops at a level above a subscribed name shows that
            // level, \Noselect, unless it is subscribed itself (RFC 3501 6.3.9).
            for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
                // With the pattern "%" and the subscription "Work/Old", the name itself does not
                // match because of its slash, but the parent "Work" does and is shown as
                // \Noselect.
                const std::string parent = key.substr(0, slash);
                if (!MatchListPattern(pattern, parent) || subscribed(parent)) continue;
                // Several subscriptions may share a parent, so each one is collected once,
                // whatever its case, and sent after the loop.
                if (std::none_of(implied.begin(), implied.end(), [&](const std::string& n) { return EqualsNoCase(n, parent); }))
                    implied.push_back(parent);
            }
        }
        for (const auto& parent : implied) line("\\Noselect", parent);
    }
    Completed(c);
}

void ImapSession::Status(const ImapCommand& c) {
    auto dir = FolderPath(mailDir_, c.arg1);
    if (!IsSelectable(dir)) return Tagged(c, "NO Mailbox does not exist");
    // A separate object is opened even when this folder is the selected one, so STATUS takes its
    // numbers from the stored folder.
    ImapMailbox box(owner_, *dir);
    if (!box.Load()) return Tagged(c, "NO " + LoadFailure(*dir));
    std::vector<std::string> words;
    std::string word;
    // The added blank closes the last word, so a list without a final bracket is read completely
    // too.
    for (char ch : c.arg2 + " ") {
        if (ch == ' ' || ch == '(' || ch == ')') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += ch;
        }
    }
    std::string out = "* STATUS ";
    WriteImapQuoted(out, c.arg1, false);
    out += " (";
    std::string items;
    for (const auto& w : words) {
        std::uint32_t value = 0;
        std::string u = Upper(w);
        if (u == "MESSAGES") value = static_cast<std::uint32_t>(box.MessageCount());
        else if (u == "RECENT") value = box.CountRecent();
        else if (u == "UIDNEXT") value = static_cast<std::uint32_t>(box.Header().nextUid);
        else if (u == "UIDVALIDITY") value = static_cast<std::uint32_t>(box.Header().uidValidity);
        else if (u == "UNSEEN") value = box.CountUnseen();
        else continue;
        if (!items.empty()) items += ' ';
        // The item is repeated as the client wrote it. Words that are not known are left out:
        // "(messages foo)" with three messages gives "messages 3".
        items += w + " " + std::to_string(value);
    }
    Reply(out + items + ")\r\n");
    Completed(c);
}

bool ImapSession::BeginAppend(const ImapCommand& c) {
    // Removes what an earlier upload may have left, so that one work file at most belongs to the
    // session.
    DropAppendFile();
    auto dir = FolderPath(mailDir_, c.arg1);
    if (!IsSelectable(dir)) {
        // TRYCREATE tells the client that a CREATE may help, so it is sent only for a name that
        // could be a folder.
        Tagged(c, dir ? "NO [TRYCREATE] Mailbox does not exist" : "NO Mailbox does not exist");
        return false;
    }
    std::string inbound = setup_ ? setup_->GetSmtpInbound() : std::string();
    std::string path = inbound.empty() ? std::string() : MakeQueueFileName(inbound, kImapAppendPriority, "QN", ".WRK");
    if (!path.empty()) appendFile_.open(path, std::ios::binary | std::ios::trunc);
    if (path.empty() || !appendFile_.is_open()) {
        Tagged(c, "NO Could not create append file");
        return false;
    }
    // Set only once the file is open, so DropAppendFile never removes a file this session did not
    // open.
    appendPath_ = path;
    return true;
}

void ImapSession::Append(const ImapCommand& c) {
    // Closing writes out what is still buffered, and that can fail on a full disk. The stream is
    // therefore tested after this line and not before.
    appendFile_.close();
    // A message the disk did not take whole is never stored cut short.
    bool written = static_cast<bool>(appendFile_);
    // The name is resolved again because the upload may have taken long and the folder may have
    // changed since BeginAppend.
    auto dir = FolderPath(mailDir_, c.arg1);
    if (!dir || appendPath_.empty()) {
        DropAppendFile();
        return Tagged(c, "NO Mailbox does not exist");
    }
    if (!written) {
        // The disk that matters here is the one holding the work file, not the folder's, so its
        // directory is cut from the path.
        std::string where = appendPath_.substr(0, appendPath_.rfind('/') + 1);
        DropAppendFile();
        return Tagged(c, "NO " + WriteFailure(where, "Could not store the message"));
    }
    ImapMailbox box(owner_, *dir);
    if (!box.Lock() || !box.Load()) {
        DropAppendFile();
        return Tagged(c, "NO Could not lock and/or open mailbox");
    }
    std::string dest = MakeQueueFileName(*dir, kImapAppendPriority, "QN", ".MSG");
    unsigned flags = kCopyLock | kCopyMove | (encryptMail_ ? kCopyEncrypt : 0u);
    // The new file and its lock companion are this box's own change: stored
    // with its record, it sends no other session to scan the folder again.
    const std::string name = dest.substr(dest.rfind('/') + 1);
    // For a file "x.MSG" the two names are "x.MSG" and "x.LCK". They are announced before the copy
    // starts, as both appear during it.
    box.BeginOwnChange({name, name.substr(0, name.rfind('.')) + ".LCK"});
    // An empty dest means that no file name could be made; the size 0 then takes the same way as a
    // failed copy.
    std::int64_t size = dest.empty() ? 0 : CopyQueueFile(appendPath_, dest, flags);
    if (size <= 0) {
        box.EndOwnChange(false);
        DropAppendFile();
        return Tagged(c, "NO " + WriteFailure(*dir, "Error copying message"));
    }
    // The message has gone into the folder, so the session gives up the work file and
    // DropAppendFile has nothing left to remove.
    appendPath_.clear();
    std::uint8_t messageFlags = kImapRecent;
    // arg2 holds the optional flags and date, as in (\Seen) "01-Jan-2024 10:00:00 +0000". Missing
    // brackets leave the message with the recent flag alone.
    std::size_t open = c.arg2.find('(');
    std::size_t close = open == std::string::npos ? std::string::npos : c.arg2.find(')', open);
    if (close != std::string::npos) messageFlags |= ParseImapFlags(c.arg2.substr(open + 1, close - open - 1));
    std::optional<std::int64_t> date;
    // Without quotes, or when the date cannot be read, the message gets the current time; a bad
    // date does not make APPEND fail.
    std::size_t q1 = c.arg2.find('"');
    std::size_t q2 = q1 == std::string::npos ? std::string::npos : c.arg2.find('"', q1 + 1);
    if (q2 != std::string::npos) date = ParseInternalDate(c.arg2.substr(q1 + 1, q2 - q1 - 1));
    std::uint32_t uid = box.AddRecord(name, messageFlags, static_cast<std::uint32_t>(size),
                                      ImapRecordDate(date.value_or(std::time(nullptr)))).Record().uid;
    bool saved = box.Save();
    box.EndOwnChange(saved);
    box.Unlock();
    // The message is in the folder: the next scan numbers it. A NO would make the client send it again.
    if (!saved) return Tagged(c, "OK " + c.name + " completed");
    if (selected_ && selected_->Dir() == box.Dir()) {
        // Only the new count belongs in this answer: flag updates wait for the next command.
        std::vector<std::string> lines;
        // The selected folder is a different object from box, so it must look again to find the
        // new message.
        selected_->ClearScanTime();
        selected_->Sync(lines, true);
        for (const auto& l : lines)
            if (l.find(" FETCH ") == std::string::npos) Reply(l);
    }
    Tagged(c, "OK [APPENDUID " + std::to_string(static_cast<std::uint32_t>(box.Header().uidValidity)) + " " +
                  std::to_string(uid) + "] " + c.name + " completed");
}

void ImapSession::Expunge(const ImapCommand& c) {
    if (readOnly_) return Tagged(c, "NO Mailbox is read-only");
    // Plain EXPUNGE has no set. For UID EXPUNGE the set is tested first, so a bad one removes
    // nothing.
    if (c.uid && !IsValidSequenceSet(c.arg1)) return Tagged(c, "BAD " + c.name + " parse error");
    if (!ExpungeMarked(true, c.uid ? &c.arg1 : nullptr)) return Tagged(c, "NO Could not lock and/or open mailbox");
    Completed(c);
}

// Removes the messages marked \Deleted from the selected folder, all of them or only those in
// uidSet. A folder must be selected. With report false, as for CLOSE, nothing is sent.
bool ImapSession::ExpungeMarked(bool report, const std::string* uidSet) {
    // The marks as stored now, under the lock: another session's \Deleted
    // counts, and one it cleared keeps the message.
    if (!selected_->Lock()) return false;
    std::vector<std::string> lines;
    if (!selected_->Sync(lines, false)) {
        selected_->Unlock();
        return false;
    }
    if (report)
        for (const auto& l : lines) Reply(l);
    std::vector<std::uint32_t> uids;
    auto& list = selected_->Messages();
    std::string answer;
    // Worked out after the sync above, so '*' stands for the highest UID the folder has now.
    const ImapSequenceRanges chosen = uidSet ? SequenceRanges(*uidSet, Highest(true)) : ImapSequenceRanges{};
    auto marked = [&](const ImapMessage& m) {
        return (m.Record().flags & kImapDeleted) && (!uidSet || InSequenceRanges(chosen, m.Record().uid));
    };
    // The files removed with their records are this session's own change.
    std::vector<std::string> names;
    for (const auto& m : list)
        if (marked(m) && !m.Vanished()) names.push_back(m.Record().name);
    selected_->BeginOwnChange(std::move(names));
    // Goes from the end so that a removal does not renumber messages still to be handled. With
    // numbers 2 and 4 marked, the client reads "4 EXPUNGE" and then "2 EXPUNGE", and both are
    // right at that moment.
    for (std::size_t i = list.size(); i-- > 0;) {
        if (!marked(list[i])) continue;
        // A message that vanished from disk has no file left to delete.
        bool gone = list[i].Vanished() || std::remove(list[i].Path().c_str()) == 0 || errno == ENOENT;
        // A file that could not be removed keeps its message and its record, and the client is not
        // told that it went.
        if (gone) {
            uids.push_back(list[i].Record().uid);
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            answer += "* " + std::to_string(i + 1) + " EXPUNGE\r\n";
        }
    }
    if (report && !answer.empty()) Send(answer);
    // With nothing removed there are no records to change, and that counts as success.
    const bool removed = uids.empty() || selected_->RemoveRecords(uids);
    selected_->EndOwnChange(removed);
    selected_->Unlock();
    return removed;
}

std::string ImapSession::LoadFailure(const std::string& dir) const {
    return WriteFailure(dir, "Could not open mailbox");
}

std::string ImapSession::WriteFailure(const std::string& dir, std::string_view what) {
    // Say what is wrong: a full disk is not a missing folder.
    struct statvfs fs {};
    // f_bavail counts the blocks open to ordinary users, so a disk with only its reserve left is
    // reported as full too. If statvfs fails, the plain text is used.
    if (::statvfs(dir.c_str(), &fs) == 0 && fs.f_bavail == 0) return "[ALERT] " + std::string(what) + ": the disk is full";
    return std::string(what);
}

// The number that '*' stands for in a set: the last UID or the count of messages, and 0 for an
// empty folder. The UID is taken from the last entry, so the list has to be in ascending UID
// order.
std::uint32_t ImapSession::Highest(bool uid) const {
    const auto& list = selected_->Messages();
    if (list.empty()) return 0;
    return uid ? list.back().Record().uid : static_cast<std::uint32_t>(list.size());
}

// Stores a function that does one part of a long answer per call: true means that more is to come,
// false that it is done. The parser holds back further commands meanwhile.
void ImapSession::BeginSteps(std::function<bool(std::string& out)> step) {
    step_ = std::move(step);
    parser_.BeginResponse();
    if (io_.fetchReady) io_.fetchReady();
}

// COPY in steps: a few files per turn, each beside a lock companion that
// keeps every folder scan away from it; the last step takes the folder
// lock once, numbers the copies, saves the records and lets them be seen.
void ImapSession::Copy(const ImapCommand& c) {
    auto dir = FolderPath(mailDir_, c.arg2);
    if (!IsSelectable(dir)) return Tagged(c, "NO [TRYCREATE] Mailbox does not exist");
    if (!IsValidSequenceSet(c.arg1)) return Tagged(c, "BAD " + c.name + " parse error");
    {
        // Only a trial, so that a folder that cannot be opened is reported before any file is
        // copied. The lock is given back at once and is not held during the copying.
        ImapMailbox dest(owner_, *dir);
        const bool opened = dest.Lock() && dest.Load();
        dest.Unlock();
        if (!opened) return Tagged(c, "NO Could not lock and/or open mailbox");
    }
    // What the steps share. The step function holds it by shared_ptr, so its destructor runs when
    // the last copy of that function goes, also when the session ends half-way.
    struct CopyRun {
        ImapCommand command;
        std::string dir;
        std::vector<std::size_t> positions;
        std::size_t next = 0;
        struct Copied {
            std::string path;
            std::uint32_t uid;
            std::uint8_t flags;
            std::uint32_t size;
            std::int32_t date;
        };
        // Files the destructor must remove. The last step empties the list once the records are
        // saved, and from then on the copies stay.
        std::vector<Copied> copied;
        std::size_t gone = 0;   // messages named that another session expunged
        // Every copy and its companion go unless the records hold them.
        ~CopyRun() {
            for (const auto& f : copied) {
                std::remove(f.path.c_str());
                std::remove(LockFileFor(f.path).c_str());
            }
        }
    };
    auto run = std::make_shared<CopyRun>();
    run->command = c;
    run->dir = *dir;
    const auto& list = selected_->Messages();
    const ImapSequenceRanges ranges = SequenceRanges(c.arg1, Highest(c.uid));
    for (std::size_t i = 0; i < list.size(); ++i) {
        // With UID the set names UIDs, otherwise positions from 1. Both are worked out now, while
        // positions keeps indexes from 0.
        std::uint32_t number = c.uid ? list[i].Record().uid : static_cast<std::uint32_t>(i + 1);
        if (!InSequenceRanges(ranges, number)) continue;
        if (list[i].Vanished()) ++run->gone;
        else run->positions.push_back(i);
    }
    BeginSteps([this, run](std::string&) {
        const ImapCommand& c = run->command;
        auto& list = selected_->Messages();
        for (std::size_t n = 0; n < kImapCopyFilesPerStep && run->next < run->positions.size(); ++n) {
            const std::size_t i = run->positions[run->next++];
            // The list may differ from what it was when the command began, so each index is tested
            // again before use.
            if (i >= list.size() || list[i].Vanished()) {
                ++run->gone;
                continue;
            }
            std::string target = MakeQueueFileName(run->dir, kImapAppendPriority, "QN", ".MSG");
            const std::string lock = target.empty() ? std::string() : LockFileFor(target);
            // The companion stays until the records hold the copy.
            const bool locked = !lock.empty() && plat::CreateExclusive(lock, kLockFileText, kImapFileMode);
            // Entered before the copy begins, so that a partly written file is removed too if the
            // copy fails or the session ends. A file whose companion could not be made is not
            // entered and fails below.
            if (locked) run->copied.push_back({target, list[i].Record().uid, list[i].Record().flags,
                                               list[i].Record().size, list[i].Record().date});
            const unsigned flags = encryptMail_ ? kCopyEncrypt : 0u;
            const std::int64_t size = locked ? CopyQueueFile(list[i].Path(), target, flags) : 0;
            // The copy failed and the source is no plain file any more, so the message counts as
            // gone. If the source is still there, the failure is a real one and ends the command.
            if (locked && size <= 0 && !plat::IsPlainFile(list[i].Path())) {
                // Expunged by another session meanwhile: the others are still copied (RFC 2180 4.4.1).
                std::remove(target.c_str());
                std::remove(lock.c_str());
                run->copied.pop_back();
                ++run->gone;
                continue;
            }
            if (size <= 0) {
                Tagged(c, "NO Error copying message");
                return false;   // ~CopyRun removes the copies
            }
        }
        // More files are left, so the step gives up its turn here. The part below runs once, after
        // the last file.
        if (run->next < run->positions.size()) return true;
        ImapMailbox dest(owner_, run->dir);
        if (!dest.Lock() || !dest.Load()) {
            dest.Unlock();
            Tagged(c, "NO Error copying message");
            return false;
        }
        std::string fromUids, toUids;
        for (const auto& f : run->copied) {
            // The copy is recent in its folder whatever the original was.
            std::uint32_t to = dest.AddRecord(f.path.substr(f.path.rfind('/') + 1),
                                              static_cast<std::uint8_t>(f.flags | kImapRecent), f.size, f.date)
                                   .Record().uid;
            // Both lists grow together, so their entries pair up by position: "3,7" and "101,102"
            // say that UID 3 became 101 and 7 became 102.
            fromUids += (fromUids.empty() ? "" : ",") + std::to_string(f.uid);
            toUids += (toUids.empty() ? "" : ",") + std::to_string(to);
        }
        if (!dest.Save()) {
            dest.Unlock();
            Tagged(c, "NO Error copying message");
            return false;
        }
        // The companions go only after the save. Removed earlier, they would let a scan find
        // copies that have no record yet.
        for (const auto& f : run->copied) std::remove(LockFileFor(f.path).c_str());
        // Disarms the destructor; without this the stored copies would be deleted when the step
        // function goes.
        run->copied.clear();
        dest.Unlock();
        // What another session expunged is named, not a failure of the rest.
        std::string note;
        if (run->gone == 1) note = "; 1 message no longer exists and was not copied";
        else if (run->gone > 1) note = "; " + std::to_string(run->gone) + " messages no longer exist and were not copied";
        // When every named message was gone, or the set named none, there are no UIDs to pair, so
        // the answer carries no COPYUID.
        if (fromUids.empty()) {
            Tagged(c, "OK " + c.name + " completed" + note);
            return false;
        }
        Tagged(c, "OK [COPYUID " + std::to_string(static_cast<std::uint32_t>(dest.Header().uidValidity)) + " " +
                      fromUids + " " + toUids + "] " + c.name + " completed" + note);
        return false;
    });
}

}  // namespace qn
