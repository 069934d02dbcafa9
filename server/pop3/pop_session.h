// Owns the POP3 server dialogue of one connection as a state machine:
// greeting or busy refusal, the commands of the AUTHORIZATION and
// TRANSACTION states, the logon against the user database, the mailbox lock,
// the message table, the update on QUIT and the end-of-session bookkeeping.
// Used by PopWnd (the session window, which gives it lines and carries out
// what it asks through PopSessionIo) and by the tests, which drive it with
// command lines. Never touches a socket and never writes a password anywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/mailstore/pop_mailbox.h"
#include "server/pop3/pop_replies.h"
#include "server/pop3/pop_retrieval.h"

namespace qn {

class Setup;

constexpr std::size_t kPopLineMax = 254;       // a command line is cut to this
constexpr std::size_t kPopLogonMax = 255;      // logon name and password
constexpr std::size_t kPopDelimiterMax = 10;

enum class PopState { kAuthorization = 1, kTransaction = 2, kUpdate = 3 };

// What the dialogue does to its session window. Every member may be empty.
struct PopSessionIo {
    std::function<void(std::string_view reply)> send;                     // one or more lines, CR LF included
    std::function<void(std::unique_ptr<PopRetrieval>)> sendMessage;       // streamed; RetrievalDone follows
    std::function<void(std::string_view text)> log;                       // the transcript
    std::function<void(std::string_view text)> writeLog;                  // the server log (logon failures)
    std::function<void()> end;                                            // end the session (after the reply)
    std::function<bool()> goOn;                                           // false: the session is aborting
    std::function<void(std::string_view)> setFrom;                        // session display
    std::function<void(std::string_view)> setDomain;
    std::function<void(std::string_view)> addSummary;
    // Runs then after ms milliseconds on the loop; input waits meanwhile. Empty: at once.
    std::function<void(int ms, std::function<void()> then)> delay;
};

inline constexpr std::string_view kPopTopNeedsCount = "-ERR TOP needs a message number and a line count\r\n";
inline constexpr std::string_view kPopLockFailed = "-ERR cannot lock the maildrop: ";
constexpr int kPopRetrievedWriteSeconds = 1;   // the retrieval mark is written at most this often

// The time of the last successful POP3 session (an RFC 822 date; "" before one).
const std::string& LastPopSessionTime();

class PopSession {
public:
    PopSession(const Setup* setup, PopSessionIo io, std::string sessionDomain, std::string clientIp,
               std::string localIp);
    ~PopSession();
    PopSession(const PopSession&) = delete;
    PopSession& operator=(const PopSession&) = delete;

    // `PopWnd::StartSession`: greeting, or the busy refusal. serverSessions:
    // POP3 and IMAP4 server sessions open, this one included; liveSessions:
    // sessions of every kind.
    void Start(int serverSessions, int liveSessions);
    // One command line (CR LF may still be on it).
    void HandleLine(std::string_view line);
    // `PopWnd::OnSendComplete`: the RETR in progress was sent completely.
    void RetrievalDone();
    // `PopWnd::EndSession`'s bookkeeping: the closing log line, the deletes
    // of ActivePopDelete, the lock. bytes: bytes transferred. Runs once.
    void Finish(long bytes);

    PopState State() const { return state_; }
    bool Successful() const { return success_; }
    bool Ended() const { return ended_; }
    // A delayed answer (after a failed logon) is pending: input waits.
    bool Waiting() const { return waiting_; }
    int Retrieved() const { return retrieved_; }
    const MessageTable& Table() const { return table_; }

private:
    // The reply of a text number; the text (and any administrator's
    // replacement) is looked up once per session.
    template <typename... Args>
    std::string R(int id, const Args&... args) {
        auto it = texts_.find(id);
        if (it == texts_.end()) it = texts_.emplace(id, PopTextFor(setup_, id)).first;
        return FormatPopTextReply(it->second, args...);
    }
    void Reply(const std::string& text);
    void EndNow(bool clean, bool success);
    long NumberArgument(std::string_view args) const;

    void User(std::string_view args);
    void Pass(std::string_view args);
    bool Login();
    bool OpenMaildrop();
    bool LoadMessageList();
    void Stat();
    void List(std::string_view args);
    void Uidl(std::string_view args);
    // Message n for RETR (topLines < 0) or TOP; null when n is out of range,
    // marked, or its file cannot be opened.
    std::unique_ptr<PopRetrieval> OpenMessage(long n, long topLines = -1) const;
    void Retr(std::string_view args);
    void Top(std::string_view args);
    void Dele(std::string_view args);
    void Rset();
    void Quit();
    // now: at once (a forgotten mark must not come back), else at most once a second.
    void WriteRetrieved(const std::string& path, bool now = false);
    void FlushRetrieved();

    const Setup* setup_;
    PopSessionIo io_;
    std::string domain_;
    std::string clientIp_;
    std::string localIp_;
    PopState state_ = PopState::kAuthorization;
    std::string logonName_;
    std::string password_;
    std::string fromText_;
    int account_ = -1;
    std::optional<MaildropFiles> files_;
    MessageTable table_;
    int last_ = 0;
    int current_ = 0;           // the message being retrieved
    int retrieved_ = 0;
    bool quitReceived_ = false;
    bool clean_ = false;
    bool success_ = false;
    bool ownsLock_ = false;
    bool ended_ = false;
    bool finished_ = false;
    bool waiting_ = false;
    std::unordered_map<int, std::string> texts_;
    std::string refusal_;             // the reply of a refused logon, sent after the wait
    std::string retrievedPending_;    // the retrieval mark not yet written
    bool retrievedDirty_ = false;
    bool authContinues_ = false;      // lines after AUTH may hold a credential
    std::int64_t retrievedWritten_ = 0;
};

// The command line as the transcript shows it: a password never, whatever the spacing.
std::string PopLoggedLine(std::string_view line);

}  // namespace qn
