// A library CGI for the tests: Main answers with the request's environment
// and body; StartUp refuses when the server's environment has
// QN_TEST_CGI_REFUSE set; ShutDown leaves a mark in QN_TEST_CGI_MARK when set.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void WriteAll(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) bool StartUp() { return std::getenv("QN_TEST_CGI_REFUSE") == nullptr; }

__attribute__((visibility("default"))) void ShutDown() {
    if (const char* mark = std::getenv("QN_TEST_CGI_MARK")) {
        if (std::FILE* f = std::fopen(mark, "w")) {
            std::fputs("shut down\n", f);
            std::fclose(f);
        }
    }
}

__attribute__((visibility("default"))) void Main(int inFd, int outFd, const char* env) {
    std::string out = "Content-type: text/plain\r\n\r\nlibrary CGI\n";
    for (const char* p = env; *p; p += std::strlen(p) + 1) out += std::string(p) + "\n";
    out += "BODY=";
    if (inFd >= 0) {
        char buf[4096];
        for (ssize_t n; (n = ::read(inFd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        ::close(inFd);
    }
    out += "\n";
    WriteAll(outFd, out);
    ::close(outFd);
}
}
