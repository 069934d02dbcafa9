// Work done once per message-loop turn (window.h): AtTurnEnd queues a call
// for the end of the calling thread's running turn, so that what the turn's
// handlers gathered (log lines) is handled once for all of them.
#pragma once

#include <functional>

namespace plat {

// Runs fn once the calling thread's current loop turn has handled its events
// (at once outside a turn).
void AtTurnEnd(std::function<void()> fn);

}  // namespace plat
