/*
 * Maps each session kind to its texts, its role and its counter, and keeps the process-wide
 * counts. CountSessionStart and CountSessionEnd must be called in pairs with the same kind, since
 * both pick the counter through CounterOf. KindInfo is the one table from which the client role
 * and the need for DNS are read.
 */
#include "server/sessions/session_kind.h"

namespace qn {

int NextSessionNumber(int last) {
    // After 1000 comes 1; a negative last also restarts at 1.
    int next = last + 1;
    return (next > kMaxSessionNumber || next < 1) ? 1 : next;
}

SessionKindInfo KindInfo(int kind) {
    switch (kind) {
    case kPopServerSession: return {"POP session with %s (session %ld)", "POP", "TCP", false};
    case kRoundfetchSession: return {"Roundfetch checking %s (session %ld)", "TCP", "Roundfetch", true};
    case kSweepboxSession: return {"Sweepbox checking %s (session %ld)", "TCP", "Sweepbox", true};
    case kSmtpInboundSession: return {"SMTP inbound from %s (session %ld)", "SMTP", "TCP", false};
    case kSmtpOutboundSession: return {"SMTP outbound to %s (session %ld)", "TCP", "SMTP", true};
    case kConfigSession: return {"", "QNConfig", "TCP", false};
    case kDequeueSession: return {"DeQueue signaling %s (session %ld)", "TCP", "DeQueue", true};
    case kImapSession: return {"IMAP session with %s (session %ld)", "IMAP", "TCP", false};
    case kPopBeforeSendSession:
        return {"POP before send, checking %s (session %ld)", "TCP", "POP Before Send", true};
    // kWebMailSession and unknown numbers end here, with an empty caption and no client role.
    default: return {"", "TCP", "TCP", false};
    }
}

bool KindNeedsDns(int kind) { return KindInfo(kind).outbound; }

SessionCounters& Counters() {
    static SessionCounters counters;
    return counters;
}

namespace {
// POP and IMAP sessions share one counter. Kinds answered with nullptr, such as kDequeueSession,
// count only in LiveSessionCount.
int* CounterOf(int kind) {
    SessionCounters& c = Counters();
    switch (kind) {
    case kPopServerSession:
    case kImapSession: return &c.PopServerSessionCount;
    case kRoundfetchSession: return &c.RoundfetchSessionCount;
    case kSmtpInboundSession: return &c.InboundSmtpSessionCount;
    case kSmtpOutboundSession: return &c.OutboundSmtpSessionCount;
    case kConfigSession: return &c.ConfigSessionCount;
    default: return nullptr;
    }
}
void Decrement(int& value) { value = value > 0 ? value - 1 : 0; }
}  // namespace

int CountSessionStart(int kind) {
    SessionCounters& c = Counters();
    // The ordinal is the live count and not a unique number: if one of three sessions ends, the
    // next start answers 3 again.
    int ordinal = ++c.LiveSessionCount;
    if (int* n = CounterOf(kind)) ++*n;
    if (kind == kSweepboxSession) c.SweepboxRunning = true;
    if (kind == kPopBeforeSendSession) c.PopBeforeSendRunning = true;
    return ordinal;
}

void CountSessionEnd(int kind) {
    SessionCounters& c = Counters();
    Decrement(c.LiveSessionCount);
    if (int* n = CounterOf(kind)) Decrement(*n);
    // The two running marks are plain flags, so the first end of such a session clears its mark.
    if (kind == kSweepboxSession) c.SweepboxRunning = false;
    if (kind == kPopBeforeSendSession) c.PopBeforeSendRunning = false;
}

std::string_view TableText(int id, std::string_view fallback) {
    std::string_view text = ResString(id);
    return text.empty() ? fallback : text;
}

}  // namespace qn
