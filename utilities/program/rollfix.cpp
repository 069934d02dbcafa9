// Rollfix: repairs the user list of the directory given, or of the
// installation it belongs to.
#include <cstdlib>
#include <iostream>

#include "foundation/app.h"
#include "utilities/rollfix.h"

int main(int argc, char** argv) {
    const qn::CommandLine cmd = qn::ParseCommandLine(argc, argv);
    const std::string appDir = qn::DiscoverAppDir(cmd, std::getenv(qn::kAppDirEnv), qn::ProgramPath(argv[0]));
    return qn::util::RollfixMain(cmd.args, appDir, std::cout);
}
