/*
 * Registers with the session factory a maker for each kind of session, for SMTP, POP and IMAP
 * directly and for the other modules through the Install calls at the end. A maker runs later,
 * with the Router that needs the session, so nothing here touches a Router, and registration has
 * to be done before a Router asks for its first session.
 */
#include "server/engine/engine_assembly.h"

#include <memory>
#include <string>
#include <vector>

#include "server/collection/collection_run.h"
#include "server/imap/imap_session.h"
#include "server/imap/imap_wnd.h"
#include "server/pop3/pop_session.h"
#include "server/pop3/pop_wnd.h"
#include "server/responder/auto_responder.h"
#include "server/schedule/dialup_engine.h"
#include "server/router/list_services.h"
#include "server/config/remote_config.h"
#include "server/outbound/remote_cycle.h"
#include "server/router/router.h"
#include "server/router/router_inbound.h"
#include "server/router/router_hooks.h"
#include "server/webcontrol/web_servers.h"
#include "server/config/config_services.h"
#include "server/sessions/session_kind.h"
#include "server/sessions/smtp_wnd.h"

namespace qn {

void AssembleEngine() {
    RegisterSessionFactory(kSmtpInboundSession, [](Router& r, int number, int kind) {
        RouterInbound* inbound = r.Inbound();
        // SmtpWnd takes the inbound services through two separate parameters, and the one object
        // fills both. It is fetched from the Router at each creation, not at registration.
        return std::make_unique<SmtpWnd>(number, kind, inbound, inbound, r.Host());
    });
    RegisterSessionFactory(kPopServerSession,
                           [](Router& r, int number, int kind) { return MakePopSession(number, kind, r.Host()); });
    RegisterSessionFactory(kImapSession,
                           [](Router& r, int number, int kind) { return MakeImapSession(number, kind, r.Host()); });
    // Everything else a module does for the Router is a row or a call of the
    // engine's table (engine_table.cpp); these register their sessions.
    InstallRemoteCycle();
    InstallCollection();
    InstallRemoteConfiguration();
}

}  // namespace qn
