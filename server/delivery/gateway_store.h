// Owns the gateway store (Router::ForwardToGateway): a local-queue message
// for a gateway domain is rendered through the gateway's mailbox format,
// forwarded to the gateway's host or address when it has one, and kept in
// its store directory unless forwarding says otherwise. Used by local
// delivery. The queue file goes only once every copy is safe; a step that
// fails leaves it for the next run, and a progress file beside it (".gwy")
// keeps a retry from storing or forwarding a second time.
#pragma once

#include <string_view>

#include "server/delivery/delivery_services.h"

namespace qn {

class Rfc822;

inline constexpr std::string_view kGatewayProgressExt = ".gwy";
constexpr int kGatewayStorePriority = 50;

// True when the message belongs to a gateway: the gateway took it, or it is
// kept in the queue for another try. False when it is no gateway's (or has a
// route file), so local delivery goes on with it.
bool ForwardToGateway(const DeliveryServices& s, Rfc822& message);

}  // namespace qn
