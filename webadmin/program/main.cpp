// The web configuration program (Helmsite CGI): one run per request of the
// Helmsite web server.
#include <ctime>
#include <iostream>

#include "foundation/app.h"
#include "webadmin/helmsite_cgi.h"

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    return qn::admin::HelmsiteCgiMain(std::cin, std::cout, qn::ProgramPath(argc > 0 ? argv[0] : nullptr),
                                      std::time(nullptr));
}
