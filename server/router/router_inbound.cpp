/*
 * Carries a received message from its file name to the queues: NewWorkFile hands out a name, Seal
 * claims it and has the text written by the durable writer, and Store passes the message on. Spare
 * files are made ahead in background batches, which refill the pool NewWorkFile draws from.
 * Look-ups ask the Router on each call, so no pointer to its tables is kept here. Answers from the
 * writer come back later: the one for spares checks alive_ before it touches the object, the one
 * for Seal holds only the handover, which must outlive the write.
 */
#include "server/router/router_inbound.h"

#include <unistd.h>

#include <optional>
#include <utility>
#include <vector>

#include "foundation/dates.h"
#include "foundation/helpers.h"
#include "foundation/route_file.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "foundation/userdb_api.h"
#include "server/delivery/aliases.h"
#include "server/delivery/gateway_lookup.h"
#include "server/queue/gateway_release.h"
#include "server/router/list_services.h"
#include "server/store/queue_writer.h"
#include "server/store/received_seal.h"
#include "server/router/router.h"
#include "server/router/semaphores.h"
#include "server/store/store_handover.h"
#include "server/store/store_received.h"
#include "server/sessions/dnsbl.h"

namespace qn {
namespace {

// Takes the envelope's texts over; the session's log and held text stay with m.
ReceivedMessage ToReceived(InboundMessage&& m) {
    ReceivedMessage r;
    r.workFile = std::move(m.workFile);
    r.sender = std::move(m.sender);
    r.recipients = std::move(m.recipients);
    r.lastRecipient = std::move(m.lastRecipient);
    r.esmtp = m.esmtp;
    r.messageId = std::move(m.messageId);
    r.rblWarning = std::move(m.rblWarning);
    r.remoteHost = std::move(m.remoteHost);
    r.remoteIp = std::move(m.remoteIp);
    r.localDomain = std::move(m.localDomain);
    r.sessionNumber = m.sessionNumber;
    return r;
}

// The session's transcript, for the one call that stores its message.
class SessionTranscript final : public SessionLines {
public:
    explicit SessionTranscript(const std::function<void(std::string_view)>& log) : log_(log) {}
    void Transcript(std::string_view line) override {
        if (log_) log_(line);
    }

private:
    // A reference, not a copy: the function passed in must outlive this object. Store meets this
    // because its message parameter lives to the end of the call and ToReceived leaves the log in
    // place.
    const std::function<void(std::string_view)>& log_;
};

}  // namespace

// Returns before the message is sealed; done gets the result. A failed seal gives up the claim
// before done runs, while a successful one leaves the claim standing.
void RouterInbound::Seal(InboundMessage m, std::function<void(bool ok, const std::string& messageFile)> done) {
    // The session owns its sealed message until it hands it to the store.
    handover_.Claim(m.workFile);
    // Both the path and the held text are taken out here because ToReceived empties the message's
    // path, and the answer still needs it to release the claim.
    const std::string work = m.workFile;
    std::shared_ptr<const std::string> text = std::move(m.heldText);
    SealReceivedMessage(
        writer_, handover_, ToReceived(std::move(m)),
        [store = &handover_, work, done = std::move(done)](bool ok, const std::string& file) {
            if (!ok) store->Release(work);
            done(ok, file);
        },
        std::move(text));
}

namespace {
constexpr std::size_t kSparesLow = 8;   // fewer ready: a batch is made
constexpr int kSparesBatch = 32;        // made at once, under one directory sync
}  // namespace

// Hands out a name without waiting for a new batch. The spare is taken before MakeSpares counts,
// so the refill sees the pool as this call leaves it. Spares are kept under their sealed name,
// hence the change of extension; with none ready, a fresh name is made.
std::string RouterInbound::NewWorkFile(const std::string& inboundDir) {
    handover_.UseSpareFolder(inboundDir);
    std::optional<std::string> spare = handover_.TakeSpare();
    MakeSpares(inboundDir);
    if (spare) return ReplaceExtension(*spare, kWorkFileExtension);
    return NewSmtpWorkFile(inboundDir);
}

// The pool knows a spare by its sealed name, so the work name is turned back into that first.
void RouterInbound::DropWorkFile(const std::string& workFile) { handover_.DropSpare(SealedPathFor(workFile)); }

void RouterInbound::MakeSpares(const std::string& inboundDir) {
    // At most one batch is under way. With 8 spares ready nothing happens; with 7, up to 32 are
    // added, which gives 39 if none is taken meanwhile.
    if (sparesUnderway_ || handover_.SparesReady() >= kSparesLow) return;
    std::vector<std::string> names;
    for (int i = 0; i < kSparesBatch; ++i) {
        const std::string work = NewSmtpWorkFile(inboundDir);
        if (work.empty()) break;
        names.push_back(SealedPathFor(work));
    }
    if (names.empty()) return;
    sparesUnderway_ = true;
    // Shared by the task and its answer: the task fills the list, and the answer either adds the
    // files to the pool or deletes them.
    auto made = std::make_shared<std::vector<std::string>>();
    auto drop = [made] {
        for (const std::string& name : *made) ::unlink(name.c_str());
    };
    writer_.RunTask(
        [names = std::move(names), made, drop, inboundDir] {
            for (const std::string& name : names) {
                const int fd = plat::CreateNewFile(name, kDurableMailMode);
                // A name that can't be created, for instance because it exists already, is
                // skipped; the rest of the batch goes on.
                if (fd < 0) continue;
                ::close(fd);
                made->push_back(name);
            }
            if (made->empty()) return false;
            // One sync covers the whole batch. If it fails, the files are deleted and the list
            // emptied, so the answer has nothing left to add.
            if (plat::SyncDir(inboundDir)) return true;
            drop();   // names not surely on disk are no use
            made->clear();
            return false;
        },
        [this, alive = std::weak_ptr<bool>(alive_), made, drop, inboundDir](bool ok) {
            // Must come before any use of a member: once the object is gone, the answer may only
            // delete the files through its own copies.
            if (alive.expired()) return drop();
            // Cleared on failure too, otherwise no later call could start a batch.
            sparesUnderway_ = false;
            if (!ok) return;
            // NewWorkFile may have switched to another folder while the batch was being made;
            // files of the old folder must not enter the new pool.
            if (inboundDir != handover_.SpareFolder()) return drop();
            handover_.AddSpares(*made);
        },
        DurableWriter::Urgency::Background);
}

bool RouterInbound::Store(InboundMessage m) {
    SessionTranscript transcript(m.log);
    // A copy, so that the pointer to this call's transcript does not stay behind in the shared
    // services after the transcript is gone.
    QueueServices services = queue_;
    services.session = &transcript;
    return StoreReceivedMessage(services, ToReceived(std::move(m)));
}

// Without an alias table the address comes back unchanged and capacity has no effect.
std::string RouterInbound::ResolveAlias(std::string_view address, std::size_t capacity) const {
    const AliasPacket* aliases = router_.Aliases();
    return aliases ? aliases->Resolve(address, capacity) : std::string(address);
}

const RelayPacket* RouterInbound::Relay() const { return router_.Relay(); }

const LocalDomainSource& RouterInbound::LocalDomains() const { return router_.LocalDomains(); }

const SuppressList* RouterInbound::Suppressed() const { return router_.Suppressed(); }

EtrnAnswer RouterInbound::Etrn(std::string_view node, std::string_view clientIp) {
    // A queue run is requested just for kStarted; other answers go back to the session with no
    // further action.
    EtrnAnswer a = AnswerEtrn(router_.Lists().Notices(), node, clientIp);
    // The released copies wait in the remote queue: send them now.
    if (a.result == EtrnAnswer::Result::kStarted) RequestQueueRun(router_.AppDir());
    return a;
}

// DNS blacklists at HELO/EHLO: A queries through a DNS client of its own, never a blocking lookup.
bool RouterInbound::CheckBlacklist(std::string_view clientIp, TextSink log, TextSink summary,
                                   std::function<void(BlacklistAnswer)> done) {
    // Settings are read anew for each check. The return value says only that the check was
    // started; the verdict arrives through done.
    const Setup& setup = router_.GetSetup();
    StartBlacklistCheck(ReadBlacklistSettings(setup), router_.SpamExceptions(), std::string(clientIp),
                        {std::move(log), std::move(summary), [done = std::move(done)](BlacklistResult b) {
                             done({b.refused, b.refusalLine, b.warning});
                         }});
    return true;
}

std::string RouterInbound::ResolveAlias(std::string_view address) const {
    const AliasPacket* aliases = router_.Aliases();
    return aliases ? aliases->Resolve(address) : std::string(address);
}

bool RouterInbound::IsGatewayDomain(std::string_view domain) const {
    // The qn:: is needed: inside the class the plain name finds this method, which hides the free
    // function.
    return qn::IsGatewayDomain(router_.GetSetup(), domain);
}

std::string RouterInbound::DomainIp(std::string_view domain) const { return GetDomainIp(router_.GetSetup(), domain); }

// No value means that the user library isn't loaded or the address has no account. An account
// whose name is blank gives an empty string instead, so callers can tell the two apart.
std::optional<std::string> RouterInbound::AccountFullName(std::string_view address) const {
    if (!IsUserLibraryLoaded()) return std::nullopt;
    const UserDbApi& db = UserDb();
    const int idx = db.QN_GetByEmail(std::string(address).c_str());
    if (idx < 0) return std::nullopt;
    // Zeroed, so the result is an empty string if the call writes nothing.
    char name[QN_FULLNAME_SIZE] = {};
    db.QN_GetFullName(idx, name);
    return std::string(name);
}

void RouterInbound::Log(std::string_view line) { router_.WriteLog(line); }

void RouterInbound::CountReceived() { ++router_.Stats().SmtpReceived; }

}  // namespace qn
