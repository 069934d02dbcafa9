// Owns the test whether a message may get an automatic answer at all: the
// headers and senders that mark mail sent by a program or a list. Used by
// local delivery before it asks the auto-responders, and by the
// auto-responders themselves. Reads the message file's header; never writes.
#pragma once

#include <string_view>

namespace qn {

class Rfc822;

// True when the message must get no automatic answer (RFC 3834): the null
// envelope sender, "Auto-Submitted:" other than "no", "Precedence:" bulk,
// junk or list, a list header field (List-Id and the like), or a sender such
// as MAILER-DAEMON, owner-* or *-request. Reads the message file's header.
bool AutomaticAnswerBarred(const Rfc822& message);

// "Precedence:" bulk, junk or list.
bool ListOrBulkPrecedence(std::string_view value);
// Addresses that answer or collect mail by program, never a person:
// MAILER-DAEMON, owner-* and *-request.
bool AutomaticAddress(std::string_view address);

}  // namespace qn
