// The web server program, built twice: as the web mail server TWStandard and
// as the web configuration server Helmsite (QN_WEB_VARIANT selects which).
#include "webserver/web_server.h"

int main(int argc, char** argv) { return qn::web::WebServerMain(qn::web::QN_WEB_VARIANT, argc, argv); }
