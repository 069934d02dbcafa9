// QNMoveDir: moves every account's mail directory to where the template puts it.
#include <cstdlib>
#include <iostream>

#include "foundation/app.h"
#include "utilities/qnmovedir.h"

int main(int argc, char** argv) {
    const qn::CommandLine cmd = qn::ParseCommandLine(argc, argv);
    const std::string appDir = qn::DiscoverAppDir(cmd, std::getenv(qn::kAppDirEnv), qn::ProgramPath(argv[0]));
    return qn::util::QNMoveDirMain(appDir, std::cout);
}
