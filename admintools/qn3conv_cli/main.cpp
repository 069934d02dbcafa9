// QN3Conv without a window: the same passes as the dialog program. Shows the
// preview, asks before converting (or converts at once with --yes), prints
// the progress lines, and on "no" leaves QN3Conv.can for the installer.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "admintools/qn3conv.h"

int main(int argc, char** argv) {
    bool yes = false;
    std::vector<std::string> dirs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--yes" || a == "-y") yes = true;
        else dirs.push_back(a.back() == '/' ? a : a + "/");
    }
    qn::ConvertOutput out;
    out.text = [](std::string_view t) {
        std::string s(t);
        for (std::size_t at; (at = s.find("\r\n")) != std::string::npos;) s.replace(at, 2, "\n");
        std::cout << s << std::flush;
    };
    out.progress = [](int step, int steps) { std::cout << "[" << step << "/" << steps << "]\n" << std::flush; };
    out.message = [](std::string_view caption, std::string_view text) { std::cerr << caption << ": " << text << "\n"; };
    out.console = [](std::string_view t) { std::cout << t << std::flush; };
    qn::Qn3Conv conv(out);
    if (!conv.ParseCommandLine(dirs)) return 2;
    conv.DeleteCancelMarker();
    const int preview = conv.RunPreviewPass();
    if (preview == -2) return 0;
    if (preview == -1) {
        std::cerr << "There was a problem encountered.\nThis program will exit.\n";
        return 1;
    }
    const std::string text = conv.PreviewText();
    if (text.empty()) {
        std::cout << "All files are current.\n";
        return 0;
    }
    std::cout << "The following files will be saved and converted to their new formats:\n" << text;
    if (!yes) {
        std::cout << "Continue? [y/N] " << std::flush;
        std::string answer;
        if (!std::getline(std::cin, answer) || answer.empty() || (answer[0] != 'y' && answer[0] != 'Y')) {
            conv.WriteCancelMarker();
            return 0;
        }
    }
    return conv.RunRealPass() ? 0 : 1;
}
