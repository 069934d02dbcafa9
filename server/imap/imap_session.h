// Owns the IMAP4rev1 server dialogue of one connection as a state machine:
// greeting, logon against the user database, the folder commands over the
// account's mail directory, the checks that keep every folder name inside
// that directory, the synchronisation of the selected folder before each
// command, and FETCH, SEARCH and STORE. Used by ImapWnd (the session window,
// which feeds it received bytes and streams its FETCH answers) and by the
// tests, which drive it with command text. Never touches a socket and never
// writes a password anywhere.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/imap/imap_parser.h"
#include "server/mailstore/imap_store.h"

namespace qn {

class Setup;

constexpr int kImapNoopTimeoutSeconds = 60;
constexpr int kImapAppendPriority = 50;
constexpr int kImapWorkPriority = 75;
constexpr std::size_t kImapLogonMax = 255;
constexpr std::size_t kImapSubscribedReadMax = 32767;
constexpr std::size_t kImapIdStringMax = 30;
constexpr std::size_t kImapTranscriptLineMax = 255;
constexpr std::uint64_t kImapAppendFallbackMax = 64ull * 1024 * 1024;   // when no message size limit is set
constexpr std::size_t kImapFolderNameMax = 200;
// Long commands give way between steps of this size (one step per turn).
constexpr std::size_t kImapSearchStep = 16;               // messages matched against their files
constexpr std::size_t kImapSearchRecordsStep = 4096;      // messages matched against their records only
constexpr std::size_t kImapCopyFilesPerStep = 2;          // files copied (each fsynced)

// What the dialogue does to its session window. Every member may be empty.
struct ImapSessionIo {
    std::function<void(std::string_view bytes)> send;
    std::function<void(std::string_view text)> log;          // the transcript
    std::function<bool()> ending;
    std::function<void()> end;                                // LOGOUT: end once the reply is out
    // A FETCH answer, or the next step of a long command, waits:
    // NextFetchResponse on a later turn of the loop.
    std::function<void()> fetchReady;
    std::function<void(int seconds)> setCountdown;            // NOOP mode: the inactivity countdown
    std::function<void(std::string_view)> setFrom;            // session display
    std::function<void(std::string_view)> addSummary;
    std::function<void(std::string_view)> writeLog;           // the server log (refused logons)
    // Runs then after ms milliseconds on the loop; input waits meanwhile.
    // Empty: then runs at once.
    std::function<void(int ms, std::function<void()> then)> delay;
    // Why a log-on to the account (its key, see AccountKey) is refused now
    // although its password was right; empty (or no function): it goes ahead.
    std::function<std::string(const std::string& accountKey)> accountRefusal;
};

struct ImapSearchKey;
struct ImapSearchData;

// The time of the last successful IMAP session (an RFC 822 date; "" before one).
const std::string& LastImapSessionTime();

class ImapSession {
public:
    ImapSession(const Setup* setup, ImapSessionIo io, std::string sessionDomain, std::string clientIp,
                std::string localIp);
    ~ImapSession();
    ImapSession(const ImapSession&) = delete;
    ImapSession& operator=(const ImapSession&) = delete;

    // `ImapWnd::StartSession`: the greeting, or BYE when serverSessions (POP3
    // and IMAP4 sessions open, this one included; 0: not counted) passes the limit.
    // liveSessions: TCP sessions open, this one included.
    void Start(int liveSessions, int serverSessions = 0);
    // `ImapWnd::ProcessInput`: takes what it can from the front of input.
    // While a FETCH answer is streamed the input stays where it is.
    void HandleInput(std::string& input);
    // The next messages' FETCH answer, or the next step of a long command
    // (SEARCH, COPY), appended to out. False once the command is over (its
    // tagged reply is then sent); the caller hands held-back input to
    // HandleInput again. The session never runs the message loop: the
    // caller calls this once per turn, so other sessions are served between.
    bool NextFetchResponse(std::string& out);
    bool Fetching() const { return parser_.Responding() && !waiting_; }
    // A delayed answer (after a failed logon) is pending: input waits.
    bool Waiting() const { return waiting_; }
    // Releases the selected folder as CLOSE does (session end).
    void CloseMailbox();

    ImapSessionState State() const { return state_; }
    bool NoopMode() const { return noopMode_; }
    bool LoggedOut() const { return state_ == ImapSessionState::kLogout; }
    const std::string& MailDir() const { return mailDir_; }
    const std::string& Account() const { return account_; }
    // One key per account however its name was typed (its mail directory).
    const std::string& AccountKey() const { return mailDir_; }

    // The directory of a folder name, or nullopt
    // for a name that cannot name a folder of this account.
    static std::optional<std::string> FolderPath(const std::string& mailDir, std::string_view name);
    // `CollectFolderNames`: every folder below the mail directory, parents first.
    static std::vector<std::string> CollectFolderNames(const std::string& mailDir);

private:
    void Reply(std::string_view text);
    // Sends without a transcript line per line (untagged data in bulk).
    void Send(std::string_view bytes);
    void RefuseLogon(const ImapCommand& c, const std::string& user, std::string_view why);
    void Tagged(const ImapCommand& c, std::string_view rest);   // "tag rest\r\n"
    void Completed(const ImapCommand& c);
    void Execute(const ImapCommand& c);
    bool SyncSelected(const ImapCommand& c);
    // Whether the synchronisation before c may send the EXPUNGE lines of
    // messages other sessions removed.
    static bool MayReportExpunges(const ImapCommand& c);
    void Login(const ImapCommand& c);
    void Noop(const ImapCommand& c);
    void Logout(const ImapCommand& c);
    void Select(const ImapCommand& c);
    void Create(const ImapCommand& c);
    void Delete(const ImapCommand& c);
    void Rename(const ImapCommand& c);
    void RenameInbox(const ImapCommand& c, const std::string& to);
    void Subscribe(const ImapCommand& c, bool subscribe);
    void List(const ImapCommand& c);
    void Status(const ImapCommand& c);
    bool BeginAppend(const ImapCommand& c);
    void Append(const ImapCommand& c);
    void Expunge(const ImapCommand& c);
    // Deletes the messages marked \\Deleted (only those whose UIDs are in
    // uidSet when given); report: send their EXPUNGE lines. False when the
    // folder could not be locked or its records not rewritten.
    bool ExpungeMarked(bool report, const std::string* uidSet = nullptr);
    std::string LoadFailure(const std::string& dir) const;
    // what, with ": the disk is full" when the disk holding dir is.
    static std::string WriteFailure(const std::string& dir, std::string_view what);
    void Copy(const ImapCommand& c);
    void Fetch(const ImapCommand& c);
    void Search(const ImapCommand& c);
    void Store(const ImapCommand& c);
    void DropAppendFile();
    // Runs a command's long work as steps: step is called once per turn and
    // answers whether more remain (its last call sends the tagged reply).
    void BeginSteps(std::function<bool(std::string& out)> step);

    // FETCH
    bool ParseFetchItems(const std::string& text);
    void WriteFetchItems(std::size_t position, std::string& out);
    // SEARCH: whether the message at position matches the key.
    bool MatchSearch(std::size_t position, const ImapSearchKey& key, ImapSearchData& data);
    std::uint32_t Highest(bool uid) const;
    std::string HiwaterPath() const;

    const Setup* setup_;
    ImapSessionIo io_;
    ImapStoreOwner owner_;
    std::string domain_;
    std::string clientIp_;
    std::string localIp_;
    ImapParser parser_;
    ImapSessionState state_ = ImapSessionState::kNotAuthenticated;
    std::string mailDir_;
    std::string account_;
    bool encryptMail_ = false;
    std::unique_ptr<ImapMailbox> selected_;
    bool readOnly_ = false;
    bool noopMode_ = false;
    // APPEND
    std::string appendPath_;
    std::ofstream appendFile_;
    // FETCH
    ImapCommand fetchCommand_;
    std::vector<std::string> fetchItems_;
    // What each item is and how it is answered, told once per command
    // rather than once per message.
    enum class FetchKind : std::uint8_t {
        kSize, kUid, kFlags, kInternalDate, kBody, kStructure, kEnvelope, kSection
    };
    struct FetchItem {
        FetchKind kind = FetchKind::kSection;
        std::string label;     // the item as answered, with the blank before its value
        std::string section;   // kSection: BODY[section]; RFC822 items read as "", "HEADER", "TEXT"
        std::uint32_t origin = 0;
        std::uint32_t count = 0;
        bool setsSeen = false;   // BODY[...], RFC822, RFC822.TEXT
    };
    // The plan of one item ValidFetchItem accepted.
    static FetchItem PlanFetchItem(const std::string& item);
    std::vector<FetchItem> fetchPlan_;
    bool fetchFlagsAsked_ = false;   // FLAGS is among the items: a new \Seen shows in it
    bool fetchMarksSeen_ = false;    // an item sets \Seen
    bool fetchReadsFile_ = false;    // an item needs the message file, not its record alone
    std::deque<std::size_t> fetchWork_;
    bool fetchSetSeen_ = false;
    bool fetchGone_ = false;         // a message asked for was expunged meanwhile
    std::function<bool(std::string& out)> step_;   // the long command under way (BeginSteps)
    bool waiting_ = false;
    int logonFailures_ = 0;
};

// ---- dates of SEARCH and APPEND ----
// Times are seconds since 1970 (UTC), days days since 1970-01-01; both are
// negative before. Any year of four digits is a year.
inline constexpr std::int64_t kDaySeconds = 86400;
// `ParseInternalDate`: "dd-Mon-yyyy[ hh:mm:ss +zzzz]"; nullopt when invalid.
std::optional<std::int64_t> ParseInternalDate(std::string_view text);
// A SEARCH date "d-Mon-yyyy" as its day; nullopt when invalid.
std::optional<std::int64_t> ParseImapDay(std::string_view text);
// `ParseRfc822Date`: "[Wdy,] dd Mon yyyy hh:mm:ss +zzzz"; nullopt when invalid.
std::optional<std::int64_t> ParseRfc822Date(std::string_view text);
// The day of an RFC 822 date as written, in its own zone ("Mon, 3 Jun 2024
// ..."; two-digit years as RFC 2822 reads them); nullopt when unreadable.
std::optional<std::int64_t> Rfc822Day(std::string_view text);
// The machine's current offset from UTC in seconds.
std::int64_t LocalUtcOffsetSeconds();
// INTERNALDATE's text: "dd-Mon-yyyy hh:mm:ss +zzzz" in local time.
std::string FormatInternalDate(std::int64_t utcSeconds);

}  // namespace qn
