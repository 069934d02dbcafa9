/*
 * Answers a gateway's ETRN request by re-spooling its stored mail towards a host. AnswerEtrn
 * checks the node's queue, the requester's address and the file count before it calls
 * FlushGatewayQueue, whose true or false becomes kStarted or kFailed. No state is kept between
 * calls: the directory itself shows what still waits.
 */
#include "server/queue/gateway_release.h"

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/setup.h"
#include "platform/files.h"
#include "server/delivery/gateway_lookup.h"
#include "server/queue/mail_run.h"

namespace qn {

bool FlushGatewayQueue(const NoticeServices& s, std::string_view node, const std::string& dir,
                       std::string_view requesterIp) {
    if (!s.setup) return false;
    GatewayEtrnTarget target;
    if (!GetGatewayEtrnTarget(*s.setup, node, target)) return false;
    // A specific host wins even when it is empty; the requester's address serves only when the
    // gateway names no specific host.
    const std::string host = target.useSpecificHost ? target.host : std::string(requesterIp);
    // Without a host the copies would go back to the gateway's own domain.
    if (host.empty()) {
        s.Log("[GATEWAY] ETRN for <" + std::string(node) + "> names no host to release the mail to");
        return false;
    }
    std::string base = dir;
    if (!base.empty() && base.back() != '/') base += '/';
    const plat::DirNames names(base);
    int released = 0, left = 0;
    // Each name ends in the four characters of ".msg", so a1.msg is checked against a1.lck.
    for (const std::string& name : names.Matching("*.msg")) {
        // Another stage is still writing or reading it.
        if (names.Has(name.substr(0, name.size() - 4) + ".lck")) continue;
        const std::string path = base + name;
        if (RespoolMessage(s, std::string(kRedirectRecipient), path, "", host, target.sender, target.port)) {
            // Removed only after a successful re-spool, so a failed message stays for a later
            // request.
            std::remove(path.c_str());
            ++released;
        } else {
            ++left;
        }
    }
    s.Log("[GATEWAY] ETRN for <" + std::string(node) + ">: " + std::to_string(released) + " message(s) released to " +
          host + (left ? ", " + std::to_string(left) + " left in " + base : std::string()));
    // True means that the pass ran, even when some or all messages were left behind.
    return true;
}

EtrnAnswer AnswerEtrn(const NoticeServices& s, std::string_view node, std::string_view requesterIp) {
    EtrnAnswer a;
    if (!s.setup) return a;
    std::string dir, ext;
    if (!GetGatewayEtrnQueue(*s.setup, node, dir, ext)) return a;
    if (!CheckGatewayEtrnIp(*s.setup, node, requesterIp)) {
        a.result = EtrnAnswer::Result::kNoAccess;
        return a;
    }
    a.count = CountQueueFiles(dir, ext);
    if (a.count <= 0) {
        a.result = EtrnAnswer::Result::kNothingWaiting;
        return a;
    }
    a.result = FlushGatewayQueue(s, node, dir, requesterIp) ? EtrnAnswer::Result::kStarted : EtrnAnswer::Result::kFailed;
    return a;
}

}  // namespace qn
