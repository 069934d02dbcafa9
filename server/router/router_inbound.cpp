#include "server/router/router_inbound.h"

#include <utility>

#include "server/router/queue_writer.h"
#include "server/router/received_seal.h"
#include "server/router/store_handover.h"
#include "server/router/store_received.h"

namespace qn {
namespace {

ReceivedMessage ToReceived(const InboundMessage& m) {
    ReceivedMessage r;
    r.workFile = m.workFile;
    r.sender = m.sender;
    r.recipients = m.recipients;
    r.lastRecipient = m.lastRecipient;
    r.esmtp = m.esmtp;
    r.messageId = m.messageId;
    r.rblWarning = m.rblWarning;
    r.remoteHost = m.remoteHost;
    r.remoteIp = m.remoteIp;
    r.localDomain = m.localDomain;
    r.sessionNumber = m.sessionNumber;
    return r;
}

}  // namespace

void RouterInbound::Seal(const InboundMessage& m, std::function<void(bool ok, const std::string& messageFile)> done) {
    // The session owns its sealed message until it hands it to the store.
    handover_.Claim(m.workFile);
    const std::string work = m.workFile;
    SealReceivedMessage(
        writer_, handover_, ToReceived(m),
        [store = &handover_, work, done = std::move(done)](bool ok, const std::string& file) {
            if (!ok) store->Release(work);
            done(ok, file);
        },
        m.heldText);
}

bool RouterInbound::Store(const InboundMessage& m) {
    QueueServices services = queue_;
    services.transcript = m.log;
    return StoreReceivedMessage(services, ToReceived(m));
}

}  // namespace qn
