// Owns the ETRN release: a gateway's stored mail sent on to its owner when
// the owner asks with ETRN. AnswerEtrn runs the checks of the gateway file in
// order (the node stores mail here, the requester may ask, something is
// waiting) and then FlushGatewayQueue, which hands every stored message that
// no other stage holds to the re-spooler towards the gateway's ETRN host (or
// the requester's address) and deletes the stored file once its queue copy
// is written. Used by the SMTP dialogue through its ETRN hook. Never sends
// anything itself: the next remote queue run delivers the copies.
#pragma once

#include <string>
#include <string_view>

#include "server/lists/notices.h"
#include "server/sessions/smtp_server.h"

namespace qn {

// Re-spools the ".MSG" files of dir; false when the gateway file is missing
// or the release has no target host. A file with a ".LCK" companion is left,
// and so is one that could not be re-spooled.
bool FlushGatewayQueue(const NoticeServices& s, std::string_view node, const std::string& dir,
                       std::string_view requesterIp);

// The whole ETRN answer for node asked by requesterIp.
EtrnAnswer AnswerEtrn(const NoticeServices& s, std::string_view node, std::string_view requesterIp);

}  // namespace qn
