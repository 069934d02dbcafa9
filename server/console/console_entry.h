// Owns the server program's whole assembly: the console (windows when a
// display is available, else only its model) the engine reports to, and the
// session classes of every protocol registered with the Router's session
// factory. Used by apps/quillon's main. Never holds engine
// state of its own.
#pragma once

namespace qn {

// Registers the protocol sessions and runs the server (RunServer) with a
// console model; answers the exit status.
int RunQuillon(int argc, const char* const* argv);

// The registration alone (tests that build a Router themselves).
void RegisterProtocolSessions();

// Whether the program opens its console: a display is named and it was not
// started as a service.
bool WantsConsole(bool asService);

}  // namespace qn
