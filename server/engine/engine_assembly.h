// Owns the one place that puts the engine together: the session class of
// every protocol registered with the Router's session factory (the rest of
// what the modules do for the Router is the engine's table, engine_work.h).
// Used by the program's entry and by tests that build a Router
// themselves. Never runs anything: the Router does, once it is set up.
#pragma once

namespace qn {

// Call once per engine, before the Router's set-up.
void AssembleEngine();

}  // namespace qn
