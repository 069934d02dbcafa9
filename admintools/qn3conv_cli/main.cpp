// QN3Conv: with a display its windows (the upgrade notice, the preview, the
// progress of the conversion); without one, or with --yes, the same passes
// in the terminal: the preview printed, a question before converting (none
// with --yes), the progress lines, and on "no" QN3Conv.can for the installer.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "admintools/qn3conv.h"
#include "admintools/qn3conv_win/qn3conv_dialogs.h"
#include "platform/ui/ui.h"

#if defined(__SANITIZE_ADDRESS__)
// The GUI libraries keep caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6\nleak:libfontconfig\nleak:libglib\nleak:libdbus\nleak:libX11\nleak:libxcb\nleak:libEGL\n"
           "leak:libGLX\nleak:libxkbcommon\n";
}
#endif

namespace {

// The windows, when the toolkit can start; false leaves the run to the terminal.
bool RunWindows(const std::vector<std::string>& dirs) {
    std::string why;
    if (!plat::ui::LoadToolkit("", why)) {
        std::cerr << "qn3conv: no windows (" << why << "), running in the terminal\n";
        return false;
    }
    qn::PreviewDialog(dirs).Run();
    plat::ui::UnloadToolkit();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool yes = false;
    std::vector<std::string> dirs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--yes" || a == "-y") yes = true;
        else dirs.push_back(a.back() == '/' ? a : a + "/");
    }
    if (!yes && plat::ui::DisplayAvailable() && RunWindows(dirs)) return 0;
    qn::ConvertOutput out;
    out.text = [](std::string_view t) {
        // CR LF (and CRs before an LF) become LF. Built forward: replacing in place trips
        // a GCC 12 -Wrestrict false positive at -O2.
        std::string s;
        s.reserve(t.size());
        for (const char c : t) {
            if (c == '\n')
                while (!s.empty() && s.back() == '\r') s.pop_back();
            s += c;
        }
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
