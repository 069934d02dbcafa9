// Owns the server program's entry with its console (windows when a display
// is available, else only its model): the engine is put together by
// AssembleEngine and run by RunServer (server/engine); the console only
// gets what it shows. Used by apps/quillon's main. Never holds engine state
// of its own.
#pragma once

namespace qn {

// Assembles the engine and runs the server (RunServer) with a console
// model; answers the exit status.
int RunQuillon(int argc, const char* const* argv);

// Whether the program opens its console: a display is named and it was not
// started as a service.
bool WantsConsole(bool asService);

}  // namespace qn
