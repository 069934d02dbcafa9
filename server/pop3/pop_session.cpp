#include "server/pop3/pop_session.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <vector>

#include "foundation/dates.h"
#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "server/policy/logon_guard.h"
#include "server/pop3/pop_replies.h"
#include "server/sessions/transcript.h"

namespace qn {
namespace {

std::string& LastSessionTime() {
    static std::string when;
    return when;
}

void TrimTrailingBlanks(std::string& s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
}

// Decimal with an optional sign; no digits give 0; out-of-range values stay out of range.
long ParseNumber(std::string_view s) {
    std::size_t i = s.find_first_not_of(" \t");
    if (i == std::string_view::npos) return 0;
    bool negative = false;
    if (s[i] == '-' || s[i] == '+') negative = s[i++] == '-';
    long value = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i)
        value = std::min<long>(value * 10 + (s[i] - '0'), INT_MAX);
    return negative ? -value : value;
}

// The argument form of USER, RETR, UIDL and DELE: everything up to and
// including the first blank goes, then the text is cut at its last blank.
std::string SingleArgument(std::string_view args) {
    std::string text(args);
    TrimTrailingBlanks(text);
    DropThroughChar(text, ' ');
    CutAtLastChar(text, ' ');
    return text;
}

// A command word of ours, spelled out whole.
bool IsPopCommandWord(const std::string& cmd) {
    static constexpr std::string_view kWords[] = {"XYZZ", "USER", "PASS", "QUIT", "STAT", "LIST", "LAST", "RETR",
                                                  "UIDL", "NOOP", "DELE", "RSET", "APOP", "CAPA", "AUTH"};
    if (cmd == "TOP") return true;
    return std::find(std::begin(kWords), std::end(kWords), cmd) != std::end(kWords);
}

// The commands of the authorization state.
bool IsAuthorizationWord(const std::string& cmd) {
    static constexpr std::string_view kWords[] = {"USER", "PASS", "QUIT", "APOP", "CAPA", "AUTH", "XYZZ"};
    return std::find(std::begin(kWords), std::end(kWords), cmd) != std::end(kWords);
}

}  // namespace

const std::string& LastPopSessionTime() { return LastSessionTime(); }

std::string PopLoggedLine(std::string_view line) {
    std::size_t pos = line.find_first_not_of(" \t");
    if (pos != std::string_view::npos && line.size() - pos >= 4) {
        std::string word(line.substr(pos, 4));
        ToUpperAscii(word);
        if (word == "PASS") return std::string(kPopPassLogged);
    }
    return CredentialSafeLine(line, false);
}

PopSession::PopSession(const Setup* setup, PopSessionIo io, std::string sessionDomain, std::string clientIp,
                       std::string localIp)
    : setup_(setup), io_(std::move(io)), domain_(std::move(sessionDomain)), clientIp_(std::move(clientIp)),
      localIp_(std::move(localIp)) {}

PopSession::~PopSession() {
    // A session torn down without its end still gives the mailbox back.
    if (ownsLock_ && files_) ReleasePopLock(*files_);
}

void PopSession::Reply(const std::string& text) {
    if (io_.send) io_.send(text);
    if (io_.log) {
        std::string_view first = text;
        first = first.substr(0, first.find("\r\n"));
        io_.log(first);
    }
}

void PopSession::EndNow(bool clean, bool success) {
    clean_ = clean;
    success_ = success;
    ended_ = true;
    if (io_.end) io_.end();
}

long PopSession::NumberArgument(std::string_view args) const { return ParseNumber(SingleArgument(args)); }

void PopSession::Start(int serverSessions, int liveSessions) {
    int limit = setup_ ? setup_->GetMaxInboundPopInt() : 100;
    if (limit >= serverSessions) {   // the count includes this session
        std::string id = setup_ ? setup_->GetIdString() : std::string();
        Reply(R(kPopGreeting, domain_, liveSessions, id));
        return;
    }
    Reply(R(kPopTooBusy));
    EndNow(true, true);
}

void PopSession::HandleLine(std::string_view raw) {
    if (ended_) return;
    std::string line(raw);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.size() >= 4 && line[3] == '-') return;   // a continuation some clients send: no answer
    if (line.size() > kPopLineMax) line.resize(kPopLineMax);
    std::string cmd = line.substr(0, 4);
    TrimTrailingBlanks(cmd);
    ToUpperAscii(cmd);
    std::size_t blank = line.find(' ');
    std::string args = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    // What a client sends after AUTH (not offered, yet some send it anyway)
    // is a credential until a command of ours comes again.
    authContinues_ = authContinues_ && MayBeAuthContinuation(line, false, [](std::string_view word) {
                         return IsPopCommandWord(std::string(word));
                     });
    if (io_.log) {
        // Before the logon a command of another state, or none of ours, may
        // be a password typed into the wrong field ("PAS secret").
        const bool outOfPlace = state_ == PopState::kAuthorization && !IsAuthorizationWord(cmd);
        io_.log(authContinues_ ? std::string(kHiddenLineText)
                               : outOfPlace ? LoggedVerbOnly(line, false) : PopLoggedLine(line));
    }
    if (OpensAuthentication(line, false)) authContinues_ = true;

    bool auth = state_ == PopState::kAuthorization;
    bool trans = state_ == PopState::kTransaction;
    if (cmd == "XYZZ") {
        Reply(std::string(kPopNothingHappens));
    } else if (cmd == "USER" || cmd == "PASS") {
        if (!auth) Reply(R(kPopAuthorizationOnly));
        else if (cmd == "USER") User(args);
        else Pass(args);
    } else if (cmd == "QUIT") {
        Quit();
    } else if (cmd.compare(0, 3, "TOP") == 0 || cmd == "STAT" || cmd == "LIST" || cmd == "LAST" || cmd == "RETR" ||
               cmd == "UIDL" || cmd == "NOOP" || cmd == "DELE" || cmd == "RSET") {
        if (!trans) Reply(R(kPopTransactionOnly));
        else if (cmd.compare(0, 3, "TOP") == 0) Top(args);
        else if (cmd == "STAT") Stat();
        else if (cmd == "LIST") List(args);
        else if (cmd == "LAST") Reply(R(kPopLast, last_));
        else if (cmd == "RETR") Retr(args);
        else if (cmd == "UIDL") Uidl(args);
        else if (cmd == "NOOP") Reply(R(kPopOk));
        else if (cmd == "DELE") Dele(args);
        else Rset();
    } else {
        Reply(R(kPopUnknownCommand));
    }
}

void PopSession::User(std::string_view args) {
    // Only the first word is the name: what follows it may be a password
    // and is neither kept nor echoed.
    logonName_ = LogonNameOf(args).substr(0, kPopLogonMax);
    Reply(R(kPopUserOk, logonName_));
    std::string name = logonName_;
    std::string delimiter = setup_ ? setup_->GetPOPLogonDelimiter().substr(0, kPopDelimiterMax) : "$";
    if (!delimiter.empty()) {
        if (auto p = name.find(delimiter); p != std::string::npos) name.replace(p, delimiter.size(), "@");
    }
    if (auto at = name.find('@'); at != std::string::npos) {
        domain_ = name.substr(at + 1);
        if (domain_.empty() && setup_) domain_ = setup_->GetDomainName();
        if (io_.setDomain) io_.setDomain(domain_);
    } else {
        name += "@" + domain_;
    }
    if (!IsUserLibraryLoaded()) return;
    int idx = UserDb().QN_GetByEmail(name.c_str());
    if (idx < 0) return;
    char fullName[QN_FULLNAME_SIZE] = {};
    UserDb().QN_GetFullName(idx, fullName);
    fromText_ = logonName_ + " (" + fullName + ")";
    if (io_.setFrom) io_.setFrom(fromText_);
}

void PopSession::Pass(std::string_view args) {
    // The whole rest of the line: a password may hold blanks.
    password_ = std::string(args.substr(0, kPopLogonMax));
    bool logged = Login();
    password_.clear();
    if (!logged) {
        // Guessing costs time: the refusal waits, longer with each failure
        // from the address; the connection ends with it.
        int waitMs = NoteLogonFailure(clientIp_, logonName_);
        auto answer = [this] {
            waiting_ = false;
            Reply(refusal_);
            refusal_.clear();
            EndNow(true, false);
        };
        if (!io_.delay) return answer();
        waiting_ = true;
        io_.delay(waitMs, answer);
        return;
    }
    NoteLogonSuccess(clientIp_, logonName_);
    if (!OpenMaildrop()) EndNow(true, false);
}

bool PopSession::Login() {
    std::string address = logonName_;
    std::string delimiter = setup_ ? setup_->GetPOPLogonDelimiter().substr(0, kPopDelimiterMax) : "$";
    if (!delimiter.empty()) {
        if (auto p = address.find(delimiter); p != std::string::npos) address.replace(p, delimiter.size(), "@");
    }
    if (address.find('@') == std::string::npos) address += "@" + domain_;
    auto refuse = [&](int reply, std::string_view why) {
        refusal_ = reply == kPopAccessDeniedContact ? R(reply, domain_) : R(reply);
        // Never the password: the address, the client and the reason only.
        std::string line = "POP logon refused for <" + LoggablePeerText(address) + "> from [" + clientIp_ +
                           "]: " + std::string(why);
        if (io_.log) io_.log(line);
        if (io_.writeLog) io_.writeLog(line);
        return false;
    };
    if (!IsUserLibraryLoaded()) return refuse(kPopAccessDenied, "user database not available");
    const UserDbApi& db = UserDb();
    int idx = db.QN_GetByEmail(address.c_str());
    if (idx < 0) return refuse(kPopAccessDenied, "unknown account");

    // The exempt address only stands in for the account's access flag; the
    // password is checked for every logon.
    std::string exempt = setup_ ? setup_->GetAlwaysAllowPOPFromIP() : std::string();
    bool allowed = db.QN_GetAllowAccess(idx) || (!exempt.empty() && EqualsNoCase(exempt, clientIp_));
    if (!allowed) return refuse(kPopAccessDeniedContact, "access not allowed");

    std::vector<char> name(std::max<std::size_t>(QN_LOGON_NAME_MIN, address.size() + 48), '\0');
    std::copy(address.begin(), address.end(), name.begin());
    if (!db.QN_LogonUser(name.data(), password_.c_str(), localIp_.c_str()) || db.QN_GetByEmail(name.data()) != idx)
        return refuse(kPopAccessDenied, "wrong password");

    account_ = idx;
    char dir[QN_MAILDIR_SIZE] = {};
    db.QN_GetMailDir(idx, dir);
    std::string mailDir = dir;
    if (mailDir.empty()) return refuse(kPopAccessDenied, "account has no mail directory");
    if (mailDir.back() != '/') mailDir += '/';
    // A linked folder would serve the files of wherever it points.
    if (plat::IsLinkAt(mailDir)) return refuse(kPopAccessDenied, "mail directory " + mailDir + " is a link");
    // Made once; later logons only look (a whole path of mkdir calls otherwise).
    const std::string filesDir = mailDir + std::string(kFilesDirName) + "/";
    MakeDirPath(filesDir);
    files_.emplace(mailDir);
    return true;
}

bool PopSession::OpenMaildrop() {
    state_ = PopState::kTransaction;
    if (!plat::FileExistsAt(files_->hiwater)) plat::IniWriteString(files_->hiwater, "Highest", "Retrieved", "");
    // Taking the lock is the existence check: only one session can create it.
    if (!TakePopLock(*files_)) {
        // Held by another session, or not writable at all (a full disk): say which.
        int why = errno;
        if (why == EEXIST) Reply(R(kPopLocked));
        else Reply(std::string(kPopLockFailed) + (why == ENOSPC || why == EDQUOT ? "the disk is full" : std::strerror(why)) + "\r\n");
        return false;
    }
    ownsLock_ = true;
    if (!LoadMessageList()) return false;
    Reply(R(kPopMailboxHas, logonName_, table_.Count(), table_.TotalSize()));
    return true;
}

bool PopSession::LoadMessageList() {
    std::string retrieved = plat::IniGetString(files_->hiwater, "Highest", "Retrieved", "", kRetrievedReadSize);
    std::time_t now = std::time(nullptr);
    // Hints (LAST and the last access date): not synced, the loop must not wait on the disk.
    plat::IniWriteHint(files_->hiwater, "LastAccess", "Date", LastAccessText(now));
    if (setup_ && setup_->GetYesNo(setting::kSpecialForcePopCheck)) {
        std::string recent = plat::ResolveNoCase(setup_->AppDir() + std::string(kRecentName));
        plat::IniWriteString(recent, clientIp_, "Time", std::to_string(static_cast<long long>(now)));
    }
    auto list = ListMaildrop(files_->dir, io_.goOn);
    if (!list) return false;   // the session is being aborted
    table_ = MessageTable(std::move(list));
    last_ = table_.FindPath(retrieved);
    return true;
}

void PopSession::Stat() {
    Reply(R(kPopCountSize, table_.CountMessages(), table_.GetMaildropSize()));
}

void PopSession::List(std::string_view args) {
    long n = ParseNumber(args);
    int count = table_.Count();
    if (n < 0 || n > count) {
        Reply(count == 0 ? R(kPopNoSuchMessage) : R(kPopOnlyMessages, count));
        return;
    }
    if (n == 0) {
        std::string out = R(kPopCountSize, table_.CountMessages(), table_.GetMaildropSize());
        // The listing lines have a fixed form (no custom text): built directly.
        out.reserve(out.size() + static_cast<std::size_t>(count) * 16);
        for (int i = 1; i <= count; ++i) {
            if (table_.IsDeleted(i)) continue;
            out += std::to_string(i);
            out += ' ';
            out += std::to_string(table_.GetMessageSize(i));
            out += "\r\n";
        }
        out += kPopMultiLineEnd;
        Reply(out);
        return;
    }
    int i = static_cast<int>(n);
    if (table_.IsDeleted(i)) Reply(R(kPopNoSuchMessage));
    else Reply(R(kPopCountSize, i, table_.GetMessageSize(i)));
}

void PopSession::Uidl(std::string_view args) {
    std::string given = SingleArgument(args);
    if (!given.empty() && given.find_first_not_of("0123456789") != std::string::npos) {
        Reply(R(kPopNoSuchMessage));   // "-0", "x": no message has that number
        return;
    }
    long n = NumberArgument(args);
    if (given.empty()) {
        std::string out = R(kPopOk);
        out.reserve(out.size() + static_cast<std::size_t>(table_.Count()) * 40);
        for (int i = 1; i <= table_.Count(); ++i) {
            if (table_.IsDeleted(i)) continue;
            out += std::to_string(i);
            out += ' ';
            out += table_.GetMessageUidl(i);
            out += "\r\n";
        }
        out += kPopMultiLineEnd;
        Reply(out);
        return;
    }
    if (!table_.Valid(n) || table_.IsDeleted(static_cast<int>(n))) {
        Reply(R(kPopNoSuchMessage));
        return;
    }
    int i = static_cast<int>(n);
    Reply("+OK " + R(kPopUidlLine, i, table_.GetMessageUidl(i)));
}

std::unique_ptr<PopRetrieval> PopSession::OpenMessage(long n, long topLines) const {
    // Opening is the existence check: a file gone since logon cannot be opened.
    if (!table_.Valid(n) || table_.IsDeleted(static_cast<int>(n))) return nullptr;
    return PopRetrieval::Open(table_.Path(static_cast<int>(n)), topLines);
}

void PopSession::Retr(std::string_view args) {
    long n = NumberArgument(args);
    std::unique_ptr<PopRetrieval> r = OpenMessage(n);
    if (!r) {
        Reply(R(kPopNoSuchMessage));
        return;
    }
    int i = static_cast<int>(n);
    Reply(R(kPopOctets, table_.GetMessageSize(i)));
    if (io_.log) io_.log(FormatPopText(setup_, kPopSendingFile, table_.Path(i), clientIp_));
    current_ = i;
    if (io_.sendMessage) io_.sendMessage(std::move(r));
}

void PopSession::Top(std::string_view args) {
    {
        // Both arguments, both numbers: a TOP without its count is no RETR.
        std::string words(args);
        TrimTrailingBlanks(words);
        std::size_t a = words.find_first_not_of(' ');
        std::size_t gap = a == std::string::npos ? a : words.find(' ', a);
        std::size_t b = gap == std::string::npos ? gap : words.find_first_not_of(' ', gap);
        auto numeric = [&](std::size_t from) {
            std::size_t to = words.find(' ', from);
            std::string w = words.substr(from, to == std::string::npos ? std::string::npos : to - from);
            return !w.empty() && w.find_first_not_of("0123456789") == std::string::npos;
        };
        if (b == std::string::npos || !numeric(a) || !numeric(b)) {
            Reply(std::string(kPopTopNeedsCount));
            return;
        }
    }
    std::string numberText(args);
    TrimTrailingBlanks(numberText);
    std::string linesText = numberText;
    CutAtLastChar(numberText, ' ');
    DropThroughChar(linesText, ' ');
    long n = ParseNumber(numberText);
    long lines = std::max(0L, ParseNumber(linesText));
    std::unique_ptr<PopRetrieval> r = OpenMessage(n, lines);
    if (!r) {
        Reply(R(kPopNoSuchMessage));
        return;
    }
    if (io_.log) io_.log(FormatPopText(setup_, kPopSendingTop, n));
    Reply(R(kPopOk));
    current_ = 0;   // TOP is not a retrieval
    if (io_.sendMessage) io_.sendMessage(std::move(r));
}

void PopSession::Dele(std::string_view args) {
    long n = NumberArgument(args);
    if (!table_.Valid(n)) {
        Reply(R(kPopNoSuchMessage));
        return;
    }
    int i = static_cast<int>(n);
    if (table_.IsDeleted(i)) {
        Reply(R(kPopAlreadyDeleted, i));
        return;
    }
    table_.SetDeleted(i, true);
    Reply(R(kPopDeleted, i));
    if (i == last_) {
        last_ = 0;
        WriteRetrieved("", true);
    }
}

void PopSession::Rset() {
    table_.ClearMarks();
    last_ = 0;
    WriteRetrieved("", true);
    Reply(R(kPopOk));
}

void PopSession::Quit() {
    if (state_ == PopState::kAuthorization) {
        Reply(R(kPopSignOffAuthorization, logonName_));
        EndNow(true, true);
        return;
    }
    if (state_ != PopState::kTransaction) return;
    state_ = PopState::kUpdate;
    quitReceived_ = true;
    // The retrieval mark (a hint) is written by Finish, after the answer has left.
    table_.DeleteMarked();
    int left = table_.CountMessages();
    if (left == 0) Reply(R(kPopSignOffEmpty, logonName_, domain_));
    else Reply(R(kPopSignOffLeft, logonName_, domain_, left));
    if (setup_ && setup_->GetYesNo(setting::kLogsSummarizedLog) && io_.addSummary) {
        const FormatArg list[] = {detail::ToFormatArg(fromText_.empty() ? logonName_ : fromText_),
                                  detail::ToFormatArg(clientIp_), detail::ToFormatArg(retrieved_),
                                  detail::ToFormatArg(left)};
        io_.addSummary(FormatText(kPopSummaryFormat, list, 4));
    }
    EndNow(true, true);
}

void PopSession::RetrievalDone() {
    if (current_ <= 0) return;
    WriteRetrieved(table_.Path(current_));
    last_ = current_;
    ++retrieved_;
    current_ = 0;
}

void PopSession::WriteRetrieved(const std::string& path, bool now) {
    retrievedPending_ = path;
    retrievedDirty_ = true;
    // At most once a second during the session: a client fetching many
    // messages does not rewrite the marker file per message.
    if (now || std::time(nullptr) - retrievedWritten_ >= kPopRetrievedWriteSeconds) FlushRetrieved();
}

void PopSession::FlushRetrieved() {
    if (!retrievedDirty_ || !files_) return;
    retrievedDirty_ = false;
    retrievedWritten_ = static_cast<std::int64_t>(std::time(nullptr));
    plat::IniWriteHint(files_->hiwater, "Highest", "Retrieved", retrievedPending_);
}

void PopSession::Finish(long bytes) {
    if (finished_) return;
    finished_ = true;
    FlushRetrieved();
    if (io_.log) io_.log(FormatPopText(setup_, success_ ? kPopSessionComplete : kPopSessionAbnormal, bytes));
    if (success_) LastSessionTime() = MakeRfc822Date();
    if (!quitReceived_ && state_ == PopState::kTransaction && setup_ &&
        setup_->GetYesNo(setting::kSpecialActivePopDelete))
        table_.DeleteMarked();
    if (ownsLock_ && files_) ReleasePopLock(*files_);
    ownsLock_ = false;
}

}  // namespace qn
