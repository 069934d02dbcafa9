// Owns `TcpWnd`, the base of every TCP session: taking over an accepted
// socket (with the IP screen), reading into the pending-input buffer, sending
// lines and whole files, end-of-data detection, the four countdowns on the
// TimeManager, the transcript with its log output, the display fields and the
// session's row in the console's session list, and the process-wide counters.
// Used by the Router (it creates sessions and hands them accepted sockets) and
// by the protocol sessions derived from it (SMTP, POP3, IMAP4, remote
// configuration). Never splits lines itself, never resolves names (the DNS
// half adds that) and never blocks except for SendLine's bounded retries.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/setup_keys.h"
#include "platform/socket.h"
#include "platform/window.h"
#include "server/sessions/session_kind.h"
#include "server/sessions/session_limits.h"
#include "server/sessions/session_list.h"
#include "server/sessions/transcript.h"

namespace qn {

// Countdown and session messages.
constexpr unsigned WM_CONNECTTIMER = 950;
constexpr unsigned WM_INACTIVITYTIMER = 956;
constexpr unsigned WM_PROTOCOLTIMER = 957;
constexpr unsigned WM_DNSTIMER = 958;
// A session's next piece of a long answer (or its held input), posted to
// itself: every other session is served before it, and no handler runs the loop.
constexpr unsigned WM_SENDMORE = 959;
constexpr unsigned WM_SESSIONEND = 913;
constexpr unsigned WM_NEXTMX = 915;
constexpr unsigned WM_USEGATEWAY = 917;
constexpr unsigned WM_HOSTRESOLVED = 918;
constexpr unsigned WM_PLACEGIVEN = 919;   // a connection that waited for a place is greeted now
constexpr unsigned kPlaceWaitTimerId = 42;   // WM_TIMER: the wait for a place is over

constexpr std::size_t kIoBufferSize = 12288;     // pending input, including the terminating NUL
constexpr std::size_t kIoBufferMaxText = kIoBufferSize - 1;
constexpr std::size_t kReadChunk = 4096;         // one piece of input for the protocol; one piece of a sent file
constexpr std::size_t kReadSize = 65536;         // one read: what one readiness event takes at most
constexpr std::size_t kEndCarryKeep = 5;
constexpr int kSendLineRetries = 5;
constexpr int kInactivityPeriod = 5;             // seconds between inactivity ticks
// How old the idle time-out read from the settings may be when input restarts it.
constexpr std::uint64_t kIdleSettingAgeMs = 1000;
constexpr std::size_t kRemoteHostMax = 254;

// SendLine / SendPending results.
constexpr int kSendDone = 2;
constexpr int kSendNothing = 3;
constexpr int kSendFailed = 4;
constexpr int kSendWouldBlock = 10035;

// Why a client is refused at accept.
enum class BusyReason {
    kAddress,          // too many sessions from its address
    kAddressPending,   // too many connections not logged on from its address
    kPort,             // too many sessions of the protocol
};

// Roles.
constexpr int kRoleServer = 1;
constexpr int kRoleClient = 2;

// The first DNS server of a resolver configuration text ("nameserver a.b.c.d"), or "".
std::string FirstNameServer(std::string_view resolvConf);

// Steady-clock milliseconds (the clock of Deadline).
std::uint64_t SteadyNowMs();

// Cuts pending text at an end-of-data marker (CR LF "." CR LF; with sunOs also
// LF "." LF), keeping the last characters seen in carry so that a marker split
// between reads is found. True when the data has ended.
bool FindEndOfData(std::string& buffer, std::string& carry, bool sunOs);

// A file stream made on first use: most sessions never open one, and a
// stream's locale set-up is a noticeable part of a short session's cost.
template <class Stream>
class FileStreamOnUse {
public:
    Stream& operator*() {
        if (!stream_) stream_.emplace();
        return *stream_;
    }
    Stream* operator->() { return &**this; }
    bool is_open() const { return stream_ && stream_->is_open(); }
    // Nothing to close when none was made.
    void close() {
        if (stream_) stream_->close();
    }

private:
    std::optional<Stream> stream_;
};

class TcpWnd : public plat::Window {
public:
    // host: the engine that runs the session (null: none, as in tests).
    TcpWnd(int sessionNumber, int kind, SessionHost* host = nullptr);
    ~TcpWnd() override;

    // ---- the protocol's operations ----
    virtual int SendLine(std::string_view text);
    virtual int SendPending();
    virtual void FlushTranscript(bool partial);
    virtual void FlushSummary();
    virtual void EndSession() = 0;
    virtual void Disconnect();
    virtual void ProcessInput() = 0;
    virtual void ProcessReply() {}
    virtual void StartSession() = 0;
    virtual void OnSendComplete() {}
    virtual void Log(std::string_view text);
    virtual bool ReturnToSender(bool permanent) { return false; }
    virtual void ReportError(int socketError, std::string_view text, bool end);
    virtual void OnTimeout();

    // ---- called by the Router ----
    // Takes over a socket a listener accepted. False = refused (the caller
    // then calls EndSession); true: the caller calls StartSession. A client
    // over its address's session limit (or IMAP over its session limit) is
    // refused with BusyLine.
    bool Accept(std::unique_ptr<plat::Socket> socket);

    bool ReceiveData();
    void ShowTransferRate();
    void SetSessionCaption(std::string_view host);
    void SetRemoteHost(std::string_view text);
    void SetRemoteIp(std::string_view text);
    void SetFrom(std::string_view text);
    void SetTo(std::string_view text);
    void SetTimeLeft(std::string_view text);
    void SetPriorityFromFile(std::string_view path);
    void ResetInactivityTimer();
    // The client has logged on (SMTP: handed over a message): the limits on
    // connections not logged on no longer hold it, and (but for SMTP) it
    // never gives way to another client. account: the key of the account it
    // logged on to, counted for its limit of sessions (empty: none).
    void LoggedOn(const std::string& account = {});
    // Why a log-on to account must be refused now: the text of the refusal,
    // empty when it may go ahead (the account's limit of sessions).
    std::string AccountRefusal(const std::string& account) const;
    // A connection of a burst over its address's limit waits for a place:
    // StartSession asks this first and returns at once when true; it runs
    // again once the place is given.
    bool DeferStart();
    bool AwaitingLogon() const { return logonSeconds_ > 0 || !pendingCounted_.empty(); }
    void BeginShuffle();
    void EndShuffle();

    int SessionNumber() const { return sessionNumber_; }
    int SessionOrdinal() const { return sessionOrdinal_; }
    int Kind() const { return kind_; }
    int Role() const { return role_; }
    bool IsConnected() const { return Connected; }
    const SessionEntryStruct& Row() const { return row_; }
    const std::string& Caption() const { return caption_; }
    const std::string& LocalDomainName() const { return LocalDomain; }
    const Transcript& TranscriptLines() const { return transcript_; }
    int InactivityLeft() const { return InactivitySeconds; }
    bool IsAborting() const { return Aborting; }
    bool IsEnding() const { return Ending; }

    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) override;

protected:
    // The engine's settings (null without an engine) and a Yes/No setting
    // (def without settings).
    const Setup* S() const { return host_ ? host_->SessionSetup() : nullptr; }
    bool Flag(const SettingKey& flag) const;
    SessionHost* Host() const { return host_; }
    // The live IP cache of the session's host, or null.
    LiveIpCache* IpCache() const { return host_ ? host_->IpCache() : nullptr; }
    // The engine's log as the transcript writers take it (empty without an engine).
    LogWriter HostLog() const;
    // Window set-up (WM_CREATE): the DNS-server check, the row and the
    // inactivity countdown. False ends creation.
    virtual void SetupWindow();
    // The DNS server for the next query (the DNS half refines the choice).
    virtual std::string SelectDnsServer();
    // Remote configuration: whether the address may connect (the remote
    // configuration settings decide; no address is allowed without them).
    virtual bool IsConfigIpAllowed(const std::string& remote) { return false; }
    // The work file is given up (emergency cutoff, receive-buffer overflow);
    // a session holding acknowledged mail in it stores that first.
    virtual void DiscardWorkFile();
    // The line that refuses a client at accept (count: the sessions that
    // are too many). Empty: the connection closes without a word.
    virtual std::string BusyLine(BusyReason why, int count) const;
    // The line a session gets when it is closed to make room for another
    // client. Empty: none.
    virtual std::string ShedLine() const;
    // The client made progress (a command, a message): it counts as active
    // for the choice of who gives way in a full port.
    void NoteActivity();
    // True while the session must not give way to another client although
    // it has not logged on (SMTP: inside a mail transaction).
    virtual bool Working() const { return false; }
    // Closes the connection; an inbound one gently (the peer gets what was
    // sent, see plat::Socket::CloseGently).
    void CloseStream();
    // A session that never logged on ends idle: its address waits before it
    // may connect again (remote configuration). One closed to make room is
    // no failed log-on.
    void BarFailedAddress();
    // An outbound connect failed (the error is logged): kind 5 goes on to
    // another host, the others end.
    virtual void OnConnectFailed() { Aborting = true; EndSession(); }
    // Outbound hooks of the DNS half: a datagram event of the DNS socket, a
    // connect or protocol countdown that expired with MX hosts left, and the
    // DNS countdown tick.
    virtual void OnDnsSocketEvent(unsigned event, unsigned error) {}
    virtual void TryNextHost() { Aborting = true; EndSession(); }
    virtual void EvDnsTick() {}
    // The socket handle of the DNS socket (0: none).
    virtual plat::SocketHandle DnsSocketHandle() const { return 0; }

    void EvSocketNotify(plat::WPARAM socket, unsigned event, unsigned error);
    void EvInactivityTick();
    void EvConnectTick();
    void EvProtocolTick();
    bool EndedWithoutNextHost();
    bool CountDown(int& seconds);
    void StartCountdown(unsigned message, int periodSeconds);
    void StopCountdown(unsigned message);
    void SetGroupCaption(std::string_view text) { groupCaption_ = text; }
    void UpdateRow(unsigned mask);
    void WriteLog(std::string_view text, bool toFile = true, bool stamped = true);

    // Settings at construction.
    std::uint32_t PopInPort = 110, PopOutPort = 110, SmtpInPort = 25, SmtpOutPort = 25;
    int ClientState = 0;
    std::uint16_t MxQueryId = 10, AQueryId = 1000;
    bool Paused = false;
    bool ConnectingToGateway = false;
    bool AwaitingGreeting = false;
    bool Ending = false;
    bool RealTimeTranscript = false;
    bool RecipientInProgress = false;
    bool NoopTimeoutActive = false;
    std::vector<std::string> SummaryLines;
    std::string LocalDomain;
    std::string RemoteHost;
    std::string DnsServer;
    int MessageCount = 0;
    int TransferPhase = 1;
    int TransferMode = 1;
    long BytesTransferred = 0;
    long BytesSent = 0;
    long EmergencyCutoff = 0;
    int Latency = 0;
    int InactivitySeconds = 0, ConnectSeconds = 0, ProtocolSeconds = 0, DnsSeconds = 0;
    int IdleSetting = -1;              // the idle time-out as last read from the settings
    std::uint64_t IdleSettingAt = 0;   // steady-clock milliseconds of that read
    int DnsTimeout = 0;
    int TimeToLive = 0;
    int BusyCount = 0;
    std::uint64_t TransferStart = 0;   // steady-clock milliseconds; 0 = none
    long TransferTotal = 0;
    std::unique_ptr<plat::Socket> StreamSock;
    FileStreamOnUse<std::ofstream> OutFile;
    FileStreamOnUse<std::ifstream> InFile;
    std::string WorkFileName;
    std::string RouteFileName;
    std::string IoBuffer;              // pending input, or pending output in bulk mode
    // Pending input past which the receive-buffer error ends the session; a
    // protocol whose lines are longer raises it.
    std::size_t InputMax = kIoBufferMaxText;
    std::size_t SendCursor = 0;
    std::string TimeoutCaption;
    unsigned CountdownMessage = WM_INACTIVITYTIMER;
    bool TranscriptOn = false;
    bool Connected = false;
    bool Aborting = false;
    bool GatewayAllowed = false;
    bool RunQueuesOnClose = false;
    bool LanDomainDelivery = false;
    bool DequeueSignal = false;
    bool DequeueAfterHelo = false;
    // Received bytes reload the inactivity countdown; an SMTP server session
    // clears it between commands, so that only a whole command does.
    bool ResetOnInput = true;
    // Received bytes count as activity (NoteActivity); an SMTP session counts
    // only the commands that lead to mail.
    bool ActivityOnInput = true;
    // Steady-clock milliseconds by which the session ends whatever it
    // receives (0 = none): the bound on an SMTP message's text.
    std::uint64_t Deadline = 0;

    // A new stream socket connecting to address:port under the connect
    // countdown (the DNS and inactivity countdowns stop). False, with the
    // socket error logged, when the attempt cannot start.
    bool OpenStream(const std::string& address, std::uint32_t port);

    // Bulk mode: opens the file, reads its first piece into IoBuffer and
    // sets TransferMode 2; the next write event (or SendPending) sends it.
    // With stuffDots every line that begins with '.' gets one more (mail);
    // without, the file is already framed (the configuration package).
    bool BeginFileTransfer(const std::string& path, bool stuffDots = true);

private:
    bool ReadFromFile();
    // One read of at most kReadSize, handed to the protocol: the bytes read
    // (0: none waiting), or -1 when the session ended.
    int ReceiveChunk();
    // One piece of a read (at most kReadChunk) through the input bounds to
    // the protocol; false when the session ended.
    bool TakeInput(char* piece, std::size_t len);

    // Over a session limit at accept: logs, sends BusyLine, answers true.
    // A connection let in is counted as not logged on where its kind has
    // logon bounds.
    bool RefusedAsBusy(const std::string& remote);
    // Logs the refusal and sends BusyLine.
    void RefuseAsBusy(const std::string& remote, const std::string& why, BusyReason reason, int count);
    // A full port: the session that gives way to this one goes.
    void MakeRoom(const std::string& address);
    // Ends this session to make room for another (its counts go at once).
    void Shed();
    // A waiting connection gets its place, or is refused when its wait is over.
    void GivePlace();
    void RefuseWaiting();
    // A place among the address's connections not logged on is free again.
    void ReleasePendingPlace();
    void StartLogonBounds();
    // Remote configuration: one logged-on session; before logon one
    // connection per address, and a full port sheds the longest idle.
    bool AdmitConfigClient(const std::string& remote);

    SessionHost* host_;
    int sessionNumber_;
    int sessionOrdinal_;
    std::string clientCounted_;        // the address counted for the per-address limit
    bool countsReleased_ = false;
    // Takes the session off the session and per-address counts, once.
    void ReleaseSessionCounts();
    std::string pendingCounted_;       // the address counted while not logged on
    int logonSeconds_ = 0;             // the time bound before logon (0: logged on, or none)
    AdmissionId admission_ = 0;        // the listing among the sessions that may give way
    bool shed_ = false;
    bool held_ = false;                // waiting for a place, not greeted yet
    bool startAsked_ = false;          // StartSession came while waiting
    std::string listedAddress_;
    int kind_;
    int role_;
    bool atLineStart_ = true;          // bulk sending: the next byte starts a line
    bool stuffDots_ = true;            // bulk sending: lines beginning with '.' get one more
    SessionEntryStruct row_;
    bool rowShown_ = false;
    Transcript transcript_;
    std::string caption_;
    std::string groupCaption_;
    std::string hostField_ = "Pending...";
    std::string ipField_ = "Pending...";
    std::string fromField_, toField_, timeLeftField_;
    std::string rateField_ = "0 / 0.0 (0.00 kb/s)";
};

}  // namespace qn

namespace qn {

// The session an accepted connection gets while its protocol has no session
// class yet: the acceptance stands in the transcript, which goes to the log,
// and the connection is closed.
class ClosingSession : public TcpWnd {
public:
    using TcpWnd::TcpWnd;
    void StartSession() override { EndSession(); }
    void EndSession() override;
    void ProcessInput() override { IoBuffer.clear(); }
};

}  // namespace qn
