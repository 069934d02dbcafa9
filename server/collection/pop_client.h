// Owns the POP3 collection client's dialogue as a state machine: the reply
// reader (lines and retrieved messages, each with a bound), the logon, STAT,
// the UIDL listing against the store of collected ids, the size and quota
// checks, RETR, the leave-mail and delete-old rules, DELE and QUIT, and the
// logon-only form used before sending. Used by PopClientWnd (the socket
// window, which feeds it the bytes received and carries out what it asks
// through PopClientIo), by the tests and by the fuzz target, which drive it
// with bytes. Never touches a socket or a file, never logs the password, and
// never deletes a message remotely before its owner reported it safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/string_collection.h"
#include "server/sessions/smtp_data.h"

namespace qn {

class Setup;

// A reply line longer than the session's receive buffer ends the session.
constexpr std::size_t kPopReplyLineMax = 12287;
// Trailing line ends of a retrieved message are held back (they may be the
// end mark's or blank lines to drop); beyond this the front of a run goes out.
constexpr std::size_t kPopHeldLineEndsMax = 4096;
// A retrieved message may run past the size the server announced for it by
// this factor and margin (servers count line ends differently); beyond that
// the text is endless and the session ends.
constexpr std::uint64_t kPopRetrSizeFactor = 2;
constexpr std::uint64_t kPopRetrSizeMargin = 1024 * 1024;
// A message past that bound is left on the server: the rest of its text is
// read and dropped, up to as much again, so that the dialogue can go on.
constexpr std::uint64_t kPopDrainFactor = 2;
// A UIDL listing: lines beyond this many are not logged one by one, and a
// listing line longer than a reply line may be ends the session.
constexpr std::size_t kPopListingLinesLogged = 200;
constexpr std::size_t kPopListingLineMax = 512;
// What one collection takes from a server, whatever it claims: a STAT count
// above this ends the session before UIDL is asked for, and a UIDL listing may
// hold no more bytes than this (its lines are bounded by the count).
constexpr long kPopListingMessagesMax = 100000;
constexpr std::size_t kPopListingBytesMax = 8 * 1024 * 1024;
// A whole listing must end within this many reply time-outs of its first byte.
constexpr int kPopListingTimeFactor = 4;
// A message LIST announces as larger than this is left on the server unread:
// its read bound (twice the announced size) must stay within reason.
constexpr long long kPopAnnouncedSizeMax = 256LL * 1024 * 1024;
// A retrieved message must arrive within one reply time-out and the time its
// read bound (twice the announced size) takes at this many bytes a second,
// else it is left on the server.
constexpr long long kPopRetrMinBytesPerSecond = 1024;
// However large the message, it must arrive within this time of its RETR:
// a server that drips it just above that rate holds its entry no longer.
constexpr int kPopRetrSecondsMax = 3600;
// The seconds a message announced as size may take to arrive (see above).
int PopRetrSeconds(long long size, int replySeconds);
// What one collection stores from one remote mailbox: a message that would
// take it past this waits on the server for the next collection (the first
// message of a collection is taken whatever its size, within the bounds above).
constexpr long long kPopCollectionBytesMax = 256LL * 1024 * 1024;
// A reply line as the transcript shows it.
constexpr std::size_t kPopLoggedLineMax = 509;

// Client command and log texts (string-table numbers, replaceable in [Custom-POP]).
enum PopClientText : int {
    kPopCmdUser = 7225,
    kPopCmdPass = 7226,
    kPopCmdStat = 7227,
    kPopCmdUidl = 7239,
    kPopCmdList = 7246,
    kPopCmdRetr = 7229,
    kPopCmdDele = 7230,
    kPopCmdQuit = 7231,
    kPopCmdNoop = 7232,
    kPopTransmissionComplete = 7243,
    kPopTooLarge = 7247,
    kPopOverDiskQuota = 7248,
    kPopOverCountQuota = 7249,
    kRoundfetchCollecting = 9387,
    kRoundfetchStoredHere = 9388,
    kRoundfetchRemoving = 9389,
    kRoundfetchLeaving = 9390,
};

// The text of a client number: the [Custom-POP] replacement when there is one,
// else the built-in text. setup may be null.
std::string PopClientTextFor(const Setup* setup, int id);

// The reading of one retrieved message (the lines after "+OK" of RETR): the
// end mark and the dot-stuffing undone by the SMTP DATA reader (the same
// rules); the message keeps its last line's end and, without
// fixTrailingBlankLines ([Special] FixMSIEBug), the blank lines after it.
class PopMessageReader {
public:
    explicit PopMessageReader(bool fixTrailingBlankLines) : reader_(false), fix_(fixTrailingBlankLines) {}
    // Reads input up to and including the end mark, appending the message
    // text to out; answers the bytes used (what follows the mark is not).
    std::size_t Feed(std::string_view input, std::string& out);
    bool Ended() const { return reader_.Ended(); }
    std::uint64_t StoredBytes() const { return stored_; }

private:
    void Put(std::string_view text, std::string& out);

    SmtpDataReader reader_;
    bool fix_;
    std::string held_;   // line ends at the end of the text so far
    std::uint64_t stored_ = 0;
};

enum class PopCollectRole { kRoundfetch, kSweepbox, kBeforeSend };

struct PopClientSettings {
    PopCollectRole role = PopCollectRole::kSweepbox;
    std::string logon;
    std::string password;
    bool leaveMail = false;
    int maxUidlCount = 0;          // with mail left: more than this many on the server deletes collected mail
    long long sizeLimit = 0;       // bytes; 0: none (not applied when quota is set)
    bool deleteLargeMsgs = false;  // a message over the limit is deleted (never for Roundfetch)
    bool deleteOldMail = true;     // messages collected earlier are deleted when mail is not left
    bool fixTrailingBlankLines = true;
    std::string storeName;         // named in the " - old, matched" lines
    long long collectionBytesMax = kPopCollectionBytesMax;
    // Ids of messages an earlier connection had to give up: left on the server.
    std::vector<std::string> leaveOnServer;
};

// Reply states: the number of the last command sent.
enum PopClientState : int {
    kPcGreeting = 1,
    kPcUser = 7226,
    kPcPass = 7221,
    kPcStat = 7227,
    kPcUidl = 7239,
    kPcList = 7246,
    kPcRetr = 7229,
    kPcHandled = 7251,
    kPcStartCollecting = 7252,
    kPcDeletingOld = 7253,
    kPcQuit = 7206,
};

// What the dialogue has its window do. Every member may be empty.
struct PopClientIo {
    std::function<void(std::string_view line)> send;   // one command, without its line end
    std::function<void(std::string_view text)> log;    // the transcript
    // Roundfetch with the account's quotas: the log line when message number
    // of size may not be collected, nullopt when it may. Unset: the size limit applies.
    std::function<std::optional<std::string>(int number, long long size)> quota;
    // RETR was accepted: make the work file. False ends the session.
    std::function<bool(int number, long long size)> beginMessage;
    // Message text to append to the work file. False (a write failed) ends the session.
    std::function<bool(std::string_view text)> messageData;
    // The message is complete on the work file: route it, then answer with
    // MessageHandled (possibly later, from the loop).
    std::function<void(int number, const std::string& uidl)> messageDone;
    // The message in progress is given up (its work file goes).
    std::function<void()> discardMessage;
    // A message that runs past its bound or stops arriving is left on the
    // server (its number, the log line that says why).
    std::function<void(int number, const std::string& uidl, const std::string& why)> messageLeft;
    // The dialogue is over: clean = ended by the protocol, success = not refused.
    std::function<void(bool clean, bool success)> end;
};

class PopClient {
public:
    // store: the ids collected earlier; its owner adds the id of each message
    // it has stored (before MessageHandled). Null: no ids known.
    PopClient(const Setup* setup, PopClientSettings settings, PopClientIo io, const StringCollection* store);
    PopClient(const PopClient&) = delete;
    PopClient& operator=(const PopClient&) = delete;

    // Bytes received from the server.
    void Feed(std::string_view bytes);
    // The answer to messageDone: routed true when every copy of the message
    // is safe on disk (its id is then stored and the remote copy may go);
    // false leaves the message on the server for the next collection. The
    // owner has added the message's id to the store before a true answer.
    void MessageHandled(bool routed);
    // The connection broke (or timed out): nothing more is sent; a message in
    // progress is given up.
    void Abort();
    // The message being received stopped coming (the connection timed out)
    // or came too slowly (slow): it is left on the server and the dialogue ends.
    void GiveUpMessage(bool slow = false);

    int State() const { return state_; }
    bool Ended() const { return ended_; }
    bool Successful() const { return success_; }
    bool ListingComplete() const { return listingComplete_; }
    bool LargeMessageMet() const { return largeMet_; }
    int Collected() const { return collected_; }
    long long BytesCollected() const { return bytes_; }
    const std::vector<std::string>& Seen() const { return seen_; }
    bool InMessage() const { return body_.has_value(); }
    // The UIDL listing is asked for and has not ended: it is timed as a whole.
    bool InListing() const { return !ended_ && state_ == kPcUidl; }
    // The announced size of the message being retrieved.
    long long MessageSize() const { return size_; }
    // Part of a reply line came and its end has not.
    bool InPartialLine() const { return !ended_ && !body_ && !waiting_ && !pending_.empty(); }
    // The id of a message that never ended and broke the dialogue off ("" when
    // none): a new connection may collect the rest, leaving that one.
    const std::string& GivenUp() const { return givenUp_; }
    // The store as it is to be saved: kept to the ids still on the server
    // when the listing was complete, whole otherwise.
    std::vector<std::string> StoreToSave(const StringCollection& store) const;

private:
    void Process();
    void HandleLine(std::string line);
    void HandleUidlLine(const std::string& line);
    void LeaveMessage(int number, std::uint64_t cap);
    void Send(int id, long number = -1);
    void SendLogon(std::string_view command, std::string_view logged);
    void Quit();
    void Refuse();
    void Finish(bool clean, bool success);
    void AfterStat(const std::string& line);
    void AfterList(const std::string& line);
    void StartRetrieval();
    void NextMessage();
    void StartCollecting();
    void DeleteNextOld();
    void Log(std::string_view text);
    std::size_t FetchSize() const;
    std::string FetchLine(std::size_t index) const;
    static int NumberOf(const std::string& listLine);
    static std::string UidlOf(const std::string& listLine);

    const Setup* setup_;
    PopClientSettings settings_;
    PopClientIo io_;
    const StringCollection* store_;
    std::string pending_;
    int state_ = kPcGreeting;
    long count_ = 0;                  // N of STAT
    std::vector<std::string> fetch_, old_, seen_;
    std::size_t fetchIndex_ = 0;
    long listed_ = 0;                 // UIDL lines received
    std::size_t listedBytes_ = 0;     // and their bytes
    long long size_ = 0;              // the current message's announced size
    std::optional<PopMessageReader> body_;
    bool draining_ = false;           // the message in progress is left; its text is dropped
    std::string givenUp_;
    long unloggedListing_ = 0;
    bool waiting_ = false;            // messageDone asked; MessageHandled not yet come
    bool processing_ = false;
    bool bogus_ = false;              // no UIDL: the fetch list is every message "n bogus"
    bool listingComplete_ = false;
    bool largeMet_ = false;
    bool ended_ = false, clean_ = false, success_ = false;
    int collected_ = 0;
    long long bytes_ = 0;
};

}  // namespace qn
