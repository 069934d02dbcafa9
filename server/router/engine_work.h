// Owns the typed door through which the Router runs the engine's own timed
// work and semaphore actions (the modules it does not own: dial-up watch, IP
// cache, lists, scheduler, content filter, queue writers' tables). Used by
// the Router's five-second and minute ticks and its semaphore poll;
// implemented by the engine's ordered table (server/engine/engine_work.cpp).
// Never holds state: each module keeps its own.
#pragma once

#include <string_view>

namespace qn {

class Router;

class EngineWork {
public:
    virtual ~EngineWork() = default;
    // After the Router's own five-second work, before the semaphore poll.
    virtual void FiveSecondTick(Router& router) = 0;
    // After the Router's own minute work (local time of the tick).
    virtual void MinuteTick(Router& router, int hour, int minute) = 0;
    // A semaphore file, or USERLIST after the account list was read again:
    // answers success (true when nothing in the table acts on it).
    virtual bool Semaphore(Router& router, std::string_view semaphore) = 0;
};

}  // namespace qn
