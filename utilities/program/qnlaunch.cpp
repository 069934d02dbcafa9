// QNLaunch: starts, stops or refreshes the server of its installation.
#include <cstdlib>

#include "foundation/app.h"
#include "utilities/qnlaunch.h"

int main(int argc, char** argv) {
    const qn::CommandLine cmd = qn::ParseCommandLine(argc, argv);
    const std::string appDir = qn::DiscoverAppDir(cmd, std::getenv(qn::kAppDirEnv), qn::ProgramPath(argv[0]));
    return qn::util::QNLaunchMain(cmd.args, appDir);
}
