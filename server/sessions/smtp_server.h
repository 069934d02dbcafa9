// Owns the inbound SMTP dialogue as a state machine: the greeting, every
// command's checks and replies, the DATA reading into the work file, the
// durable 250, and handing each saved message on. Used by SmtpWnd (the
// session window, which gives it the socket and the transcript) and by the
// tests, which drive it with bytes. Never touches a socket, never delivers
// and never calls the Router or the queue writer except through the
// InboundStore and SmtpServices it is given.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/local_domains.h"
#include "server/sessions/smtp_data.h"
#include "server/sessions/smtp_parser.h"
#include "server/sessions/smtp_replies.h"

namespace qn {

class Setup;
class SuppressList;
struct RelayPacket;

// While a reply waits (disk, blacklist lookup), input beyond this is refused
// (the session ends as with a receive-buffer overflow).
constexpr std::size_t kSmtpPendingInputMax = 12288;
// Unknown command lines a session may send; the next one ends it.
constexpr int kSmtpUnknownCommandLimit = 3;
// Commands that carry no mail (NOOP, RSET, HELP, VRFY, EXPN, ETRN, HELO...)
// allowed between two messages: a client that only keeps its connection
// alive with them is closed.
constexpr int kSmtpIdleCommandLimit = 20;
// POLICY.DAT is used only below this size; its lines are read to this length.
constexpr std::uintmax_t kPolicyFileMax = 5000;
constexpr std::size_t kPolicyLineMax = 511;
constexpr const char* kPolicyFileName = "POLICY.DAT";
constexpr const char* kRecentFileName = "RECENT.DAT";
constexpr std::size_t kIdStringMax = 30;
// A message's text up to this size is kept in memory until its end and
// written by the seal; a longer one goes to its work file as it arrives.
constexpr std::size_t kSmtpHeldTextMax = 256 * 1024;
constexpr std::size_t kSmtpHeldTextFirstRoom = 16 * 1024;   // the held text's room at its first piece
constexpr std::size_t kSmtpPieceRoom = 4096;                 // the input's room: one piece a session hands on
// A VRFY or EXPN address is resolved through the aliases within this capacity.
constexpr std::size_t kSmtpResolveCapacity = 256;
constexpr std::size_t kSmtpRcptResolveCapacity = 255;
constexpr std::size_t kExpnListNameMax = 128;

// A saved message as the session knows it; the engine hands it to the store
// of received messages (which keeps its own record of it).
struct InboundMessage {
    std::string workFile;                  // closed and durable; dot-stuffing undone, no end mark
    std::string sender;                    // envelope sender as given ("" = null sender)
    std::vector<std::string> recipients;   // after aliases and gateway rewrite; sorted without case; no repeats
    std::string lastRecipient;             // "X-QNRcpt-To:"
    std::string messageId;
    std::string rblWarning;                // "X-RBL-Warning:" ("" = none)
    std::string localDomain;               // the session's domain
    std::string remoteHost;                // the HELO/EHLO argument
    bool esmtp = false;                    // greeted with EHLO
    std::string remoteIp;
    int sessionNumber = 0;
    std::function<void(std::string_view)> log;  // the session's transcript
    // At the seal only: the message text when the work file is not written
    // yet (null: the work file holds it). The seal creates the work file
    // with it, so that neither the file's creation nor its writing holds up
    // the loop.
    std::shared_ptr<const std::string> heldText;
};

// The answers of the gateway ETRN queue (the gateway store fills it).
struct EtrnAnswer {
    enum class Result { kNoNode, kNoAccess, kNothingWaiting, kStarted, kFailed } result = Result::kNoNode;
    long count = 0;
};

// The DNS blacklist check at HELO/EHLO.
struct BlacklistAnswer {
    bool refused = false;
    std::string refusalLine;  // the whole 550 line it wants sent (with CR LF)
    std::string warning;      // warn-only mode: "X-RBL-Warning:" text
};

// The store of received messages as the dialogue sees it. The engine's is
// RouterInbound (server/router/router_inbound.h).
class InboundStore {
public:
    virtual ~InboundStore() = default;
    // Before the 250: makes the closed work file (and whatever record the
    // store keeps of it) durable, or with the message's heldText writes the
    // message into a file of the store's own; done(ok, messageFile) runs
    // later on the loop, naming the file that holds the message from then on.
    virtual void Seal(InboundMessage m, std::function<void(bool ok, const std::string& messageFile)> done) = 0;
    // Hands the saved message on (the shuffle). True: the store owns the
    // work file from now on and deletes it once its copies are safe. False:
    // nothing to store; the session deletes the work file.
    virtual bool Store(InboundMessage m) = 0;
    // At DATA: the name of the new message's work file in inboundDir (a name
    // only, no file). The engine's may give one whose sealed file it made
    // ahead, so that the seal needs no directory sync.
    virtual std::string NewWorkFile(const std::string& inboundDir);
    // The session will not seal the held text under workFile's name (the
    // message was dropped, or outgrew memory and goes to the work file):
    // whatever the store made ahead for that name goes.
    virtual void DropWorkFile(const std::string& /*workFile*/) {}
};

// A free work file name in inboundDir, as sessions take them at DATA.
std::string NewSmtpWorkFile(const std::string& inboundDir);

// What the dialogue asks of the engine above it: the live tables, the list
// expansion of EXPN, the gateway ETRN queue, the DNS blacklist check and the
// note of a successful session. The engine's is RouterInbound. Every verb's
// default means none / no / not taken, so a test overrides only what it needs.
class SmtpServices {
public:
    virtual ~SmtpServices() = default;
    // The alias table's answer for address within capacity (the address itself when none).
    virtual std::string ResolveAlias(std::string_view address, std::size_t capacity) const {
        return std::string(address);
    }
    virtual const RelayPacket* Relay() const { return nullptr; }
    virtual const SuppressList* Suppressed() const { return nullptr; }
    // The members of a list that allows EXPN, or nullopt (no such list, no EXPN).
    virtual std::optional<std::vector<std::string>> ExpandList(std::string_view list) const { return std::nullopt; }
    virtual EtrnAnswer Etrn(std::string_view node, std::string_view clientIp) { return {}; }
    // The DNS blacklist check at HELO/EHLO, without blocking the loop: log
    // and summary take its transcript and summary lines (either may be
    // empty); done runs later on the loop, exactly once. False: no check is
    // made (done never runs).
    using TextSink = std::function<void(std::string_view)>;
    virtual bool CheckBlacklist(std::string_view clientIp, TextSink log, TextSink summary,
                                std::function<void(BlacklistAnswer)> done) {
        return false;
    }
    // QUIT answered: the "last successful SMTP session" (an RFC 822 date).
    virtual void SessionSucceeded(const std::string& date) {}
    // Which addresses and domains are served here (none by default).
    virtual const LocalDomainSource& LocalDomains() const { return NoLocalDomains(); }
};

// What the dialogue does to its session.
struct SmtpServerIo {
    std::function<bool(std::string_view line)> send;   // false: the connection failed (session ended)
    std::function<void(std::string_view text)> log;    // the transcript
    std::function<void(std::string_view text)> addSummary;   // a summary line (summarised log mode)
    std::function<void()> endSession;                  // flush the transcript and close
    std::function<void(std::string_view)> setRemoteHost;
    std::function<void(std::string_view)> setFrom;
    std::function<void(std::string_view)> setTo;
    std::function<void()> dataStarted;                 // data mode: reset the byte count, show the rate
    std::function<void(bool busy)> shuffling;          // BusyCount and the window's shuffle display
    std::function<long()> bytesTransferred;
};

class SmtpServer {
public:
    // kAwaitingDisk / kAwaitingCheck: a reply waits on the disk or on the
    // blacklist lookup; further input is held until it has gone.
    enum class Mode { kCommand, kData, kAwaitingDisk, kAwaitingCheck, kEnded };

    // store: where saved messages go (null: the dialogue writes and fsyncs
    // the work file itself before the 250, and keeps it). services: the
    // engine's tables and checks (null: none).
    SmtpServer(const Setup& setup, SmtpServerIo io, std::string localDomain, std::string remoteIp,
               int sessionNumber, InboundStore* store = nullptr, SmtpServices* services = nullptr);
    ~SmtpServer();
    SmtpServer(const SmtpServer&) = delete;
    SmtpServer& operator=(const SmtpServer&) = delete;

    // Greeting or refusal. inboundSessions: active inbound SMTP sessions, this
    // one included; liveSessions: active sessions of all kinds.
    void Start(int inboundSessions, int liveSessions);
    // Bytes from the client; every complete command line and the message
    // text are handled at once, and their replies leave in one write.
    void Input(std::string_view bytes);
    // The session is ending (QUIT, timeout, error, close): closing line and
    // the shuffle of a saved message. Runs once.
    void Finish();

    Mode CurrentMode() const { return mode_; }
    int MessageCount() const { return messageCount_; }
    // From an accepted MAIL until the message's end of data is answered (or RSET).
    bool InMailTransaction() const { return transaction_ || mode_ == Mode::kData || mode_ == Mode::kAwaitingDisk; }
    // Grows with each step towards a message (MAIL, RCPT and DATA accepted,
    // a message saved); commands that carry no mail leave it.
    long Progress() const { return progress_; }
    const std::string& WorkFile() const { return workFile_; }
    const std::vector<std::string>& Recipients() const { return recipients_; }

private:
    const LocalDomainSource& Local() const { return services_ ? services_->LocalDomains() : NoLocalDomains(); }
    void Process();
    void Command(const SmtpLineCutter::Result& cut);
    // Formats, writes to the transcript and queues one reply line; false
    // when the session has ended.
    bool Reply(int id, int code, std::initializer_list<ReplyArg> args = {});
    bool SendLine(const std::string& line);
    // Sends the queued reply lines in one write; false when the connection failed.
    bool Flush();
    void Transcript(int id, std::initializer_list<ReplyArg> args);
    void EndNow();

    void Helo(const SmtpCommand& cmd, bool extended);
    void HeloAnswer(bool extended, const BlacklistAnswer& answer);
    void Mail(const SmtpCommand& cmd);
    void Rcpt(const SmtpCommand& cmd);
    void Vrfy(const SmtpCommand& cmd);
    void Expn(const SmtpCommand& cmd);
    void Etrn(const SmtpCommand& cmd);
    void Rset();
    void Data(bool bareLf);
    void Quit();
    void Unknown();

    void DataInput();
    void EndOfData();
    void DiskDone(bool ok);
    void Shuffle(bool sealed = false);
    InboundMessage Message() const;
    void DeleteWorkFile();
    void CloseWorkFile();
    // Creates the work file with the text held so far; false when it cannot be written.
    bool SpillHeldText();
    bool PopCheckPassed() const;
    // Refuses (555) a MAIL or RCPT parameter of an extension not offered; false when refused.
    bool ParametersKnown(std::string_view argument, bool mail);
    // Free space of the inbound directory is below [Disk] LowDiskThreshold.
    bool DiskLow() const;
    std::string Resolve(std::string_view address, std::size_t capacity) const;

    const Setup& setup_;
    SmtpServerIo io_;
    InboundStore* store_;
    SmtpServices* services_;
    std::string localDomain_;
    std::string remoteIp_;
    int sessionNumber_;
    std::shared_ptr<bool> alive_;

    Mode mode_ = Mode::kCommand;
    std::string pending_;
    std::string output_;   // reply lines not sent yet
    SmtpLineCutter cutter_;
    std::optional<SmtpDataReader> reader_;
    std::optional<std::ofstream> out_;   // made only when a long message goes to its work file
    std::string workFile_;        // named at DATA; created at once only for a long message
    std::string held_;            // the text while it is not in the work file
    bool holding_ = false;
    bool workFailed_ = false;     // the work file could not be written
    bool workOverSize_ = false;

    bool greeted_ = false;
    bool esmtp_ = false;      // the last greeting was EHLO
    bool haveSender_ = false;
    bool transaction_ = false;   // a MAIL was accepted and its text not yet ended
    bool haveRecipient_ = false;
    bool messageSaved_ = false;
    bool senderVerified_ = false;
    int unknownCommands_ = 0;
    std::int64_t maxMessageBytes_ = 0;
    long long declaredSize_ = 0;
    std::string remoteHost_;
    std::string sender_;
    std::vector<std::string> recipients_;
    std::string lastRecipient_;
    std::string messageId_;
    std::string rblWarning_;
    bool quitReceived_ = false;
    bool finished_ = false;
    bool processing_ = false;
    bool authContinues_ = false;   // the lines after an AUTH may hold a credential
    int messageCount_ = 0;
    long progress_ = 0;
    int idleCommands_ = 0;   // commands without mail since the last message
};

}  // namespace qn
