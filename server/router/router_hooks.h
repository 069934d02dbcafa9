// Owns the session factory per session kind: the class the Router makes for
// a connection it accepted or a session it starts. Filled by the engine's
// assembly and the modules with sessions of their own, before the Router's
// set-up; used by the Router. What the Router asks of the modules above it
// goes through EngineWork (engine_work.h), what it asks of the console
// through EngineView (engine_view.h). Never owns any state of the Router.
#pragma once

#include <functional>
#include <memory>

namespace qn {

class Router;
class TcpWnd;

// The session factory: the protocol modules register the class of their
// kind (SmtpWnd for 4 and 5, PopWnd for 1, 2, 3 and 10, ImapWnd for 8,
// ConfigWnd for 6). A kind without a factory gets a session that logs the
// acceptance and closes.
// The factory gets the Router that accepted the connection, to hand the
// session what it uses (the SMTP session: the Router's InboundStore).
using SessionFactory = std::function<std::unique_ptr<TcpWnd>(Router& router, int sessionNumber, int kind)>;
void RegisterSessionFactory(int kind, SessionFactory factory);
std::unique_ptr<TcpWnd> MakeSession(Router& router, int sessionNumber, int kind);

}  // namespace qn
