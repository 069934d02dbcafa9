/*
 * Keeps session factories by kind in a table built on first use, so registering works even during
 * static initialization; a kind registered again replaces its earlier factory.
 */
#include "server/router/router_hooks.h"

#include <map>

#include "server/router/router.h"
#include "server/sessions/tcp_wnd.h"

namespace qn {

namespace {
std::map<int, SessionFactory>& Factories() {
    static std::map<int, SessionFactory> factories;
    return factories;
}
}  // namespace

void RegisterSessionFactory(int kind, SessionFactory factory) { Factories()[kind] = std::move(factory); }

std::unique_ptr<TcpWnd> MakeSession(Router& router, int sessionNumber, int kind) {
    auto it = Factories().find(kind);
    // Calling an empty std::function would throw, so one counts as not registered.
    if (it != Factories().end() && it->second) return it->second(router, sessionNumber, kind);
    return std::make_unique<ClosingSession>(sessionNumber, kind, router.Host());
}

}  // namespace qn
