// The server program: the start-up of the application object, then the
// engine (the Router with its listeners and sessions) on the message loop,
// as a program or as a service, until a stop request or EXITNOW.SEM.
#include "server/console/console_entry.h"

int main(int argc, char** argv) { return qn::RunQuillon(argc, argv); }
