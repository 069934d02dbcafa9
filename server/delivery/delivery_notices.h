// Owns the RAW spooler that the mail run's own mail goes through
// (SpoolRawMessage) and the three notices local delivery sends: unknown user,
// message-count quota and disk quota. Used by local delivery, the template
// engine and the RAW converter's return to sender. Writes only new RAW files
// (and the attached copies in the SMTP inbound directory); never touches the
// message it reports on.
#pragma once

#include <cstdint>
#include <string>

#include "server/lists/raw_notice.h"
#include "server/delivery/delivery_services.h"

namespace qn {

// Writes one RAW file (durably) into [Directories] Raw; its path, or "" when
// the recipient guard refused it or nothing could be written.
std::string SpoolRawMessage(const DeliveryServices& s, const RawSpec& spec);

// True when a notice may go to this address (not empty, not the server's own
// account or an alias of it, not Mailer-Daemon).
bool NoticeRecipientAllowed(const DeliveryServices& s, const std::string& to);

// Copies message into the SMTP inbound directory for attaching; "" on failure.
std::string CopyForAttachment(const DeliveryServices& s, const std::string& message, const char* ext = ".QN");

bool ReturnUnknownUser(const DeliveryServices& s, const std::string& to, const std::string& recipient,
                       const std::string& messagePath, bool nameSender);
bool SendCountQuotaNotice(const DeliveryServices& s, const std::string& to, const std::string& recipient,
                          int limit, const std::string& messagePath);
bool SendDiskQuotaNotice(const DeliveryServices& s, const std::string& to, const std::string& recipient,
                         std::int64_t limit, const std::string& messagePath);

}  // namespace qn
