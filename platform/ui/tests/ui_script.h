// Test support for programs on the window framework: a script of steps that a
// platform timer runs while the program's windows are open (also inside their
// modal dialogs and message boxes), and lookups of the windows it drives.
// Used by the tests of the console and of the tool programs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/ui.h"
#include "platform/window.h"

namespace plat::ui::script {

// One step: when ready() answers true, act() runs (it may open a modal
// window: later steps run inside it).
struct Step {
    std::function<bool()> ready;
    std::function<void()> act;
};

inline Step Wait(std::function<bool()> cond) { return {std::move(cond), [] {}}; }
inline Step Do(std::function<void()> act) { return {[] { return true; }, std::move(act)}; }

class Script : public plat::Window {
public:
    Script(std::vector<Step> steps, int seconds) : steps_(std::move(steps)) {
        until_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        Create();
        plat::SetTimer(Handle(), 1, 40);
    }
    ~Script() override {
        if (Handle()) plat::DestroyWindow(Handle());
    }
    bool Finished() const { return next_ >= steps_.size() && !stopped_; }
    std::size_t Reached() const { return next_; }
    bool TimedOut() const { return timedOut_; }
    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM w, plat::LPARAM l) override {
        if (msg != plat::WM_TIMER) return plat::Window::WindowProc(msg, w, l);
        // Past the time bound, or a step failed fatally: stop here.
        bool failed = ::testing::Test::HasFatalFailure();
        if (failed || std::chrono::steady_clock::now() > until_) {
            if (!stopped_) {
                timedOut_ = !failed;
                stopped_ = true;
                // Whatever is open modally goes, so the loop can end.
                if (ui::ToolkitLoaded()) {
                    std::string box = ui::Tk().MessageBoxText();
                    if (!box.empty()) std::fprintf(stderr, "open message box: %s\n", box.c_str());
                    ui::Tk().AnswerMessageBox(ui::IDOK);
                    ui::Tk().ChoosePopup(0);
                    if (auto* d = dynamic_cast<ui::Dialog*>(ui::Tk().ActiveModal())) d->EndModal(ui::IDCANCEL);
                }
                plat::PostQuitMessage(0);
            }
            return 0;
        }
        // A modal window just ended returns once its loop unwinds, on a
        // loaded machine a tick or more later: the next step may depend on
        // what its caller does then, and a quit meanwhile would end every
        // loop of the toolkit (and every later one in this process).
        if (ui::ToolkitLoaded())
            if (ui::Widget* w = ui::Tk().ActiveModal(); w && !w->IsVisible()) return 0;
        if (Finished()) {
            if (!quit_) plat::PostQuitMessage(0);
            quit_ = true;
            return 0;
        }
        std::size_t k = next_;
        if (!steps_[k].ready()) return 0;
        next_ = k + 1;
        steps_[k].act();
        return 0;
    }

private:
    std::vector<Step> steps_;
    std::size_t next_ = 0;
    bool quit_ = false;
    bool timedOut_ = false;
    bool stopped_ = false;
    std::chrono::steady_clock::time_point until_;
};

inline ui::Dialog* FindDialog(const std::string& caption) {
    for (ui::Widget* w : ui::Tk().TopLevels())
        if (auto* d = dynamic_cast<ui::Dialog*>(w); d && d->Caption() == caption && d->IsVisible()) return d;
    return nullptr;
}

// A property sheet shown by caption, modal or kept open beside its program.
inline ui::PropertySheet* FindSheet(const std::string& caption) {
    for (ui::Widget* w : ui::Tk().TopLevels())
        if (auto* s = dynamic_cast<ui::PropertySheet*>(w); s && s->Caption() == caption && s->IsVisible()) return s;
    return nullptr;
}

inline bool BoxShows(const std::string& part) {
    return ui::Tk().MessageBoxText().find(part) != std::string::npos;
}

// Pictures under Xvfb: the build folder's screenshots/ or a folder of one
// program or editor inside it (made on demand), with an index.html in each
// that shows every picture there; the top index also links the folders.
inline std::string ShotDir(const std::string& sub = "") {
    std::string dir = std::string(QN_BINARY_DIR) + "/screenshots/" + (sub.empty() ? "" : sub + "/");
    std::filesystem::create_directories(dir);
    return dir;
}

inline void WriteShotIndex(const std::string& sub = "") {
    std::vector<std::string> names, folders;
    for (const auto& e : std::filesystem::directory_iterator(ShotDir(sub))) {
        if (e.path().extension() == ".png") names.push_back(e.path().filename().string());
        if (e.is_directory()) folders.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::sort(folders.begin(), folders.end());
    std::ofstream out(ShotDir(sub) + "index.html");
    out << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Quillon windows"
        << (sub.empty() ? "" : ": " + sub) << "</title></head><body>\n";
    for (const std::string& f : folders) out << "<p><a href=\"" << f << "/index.html\">" << f << "</a></p>\n";
    for (const std::string& n : names)
        out << "<h2>" << n << "</h2>\n<p><img src=\"" << n << "\" alt=\"" << n << "\"></p>\n";
    out << "</body></html>\n";
    if (!sub.empty()) WriteShotIndex();   // the top index links the new folder
}

// Screenshot tests take their pictures only under Xvfb (tools/with_xvfb.sh,
// run by the *_screenshots CTest entries, which set QN_SCREENSHOTS).
inline bool TakingPictures() { return std::getenv("QN_SCREENSHOTS") != nullptr; }
#define QN_PICTURES_ONLY() \
    if (!plat::ui::script::TakingPictures()) GTEST_SKIP() << "pictures are taken under Xvfb (QN_SCREENSHOTS)"

// No text of the window is cut: each caption has the room it needs.
inline void ExpectTextsFit(const std::vector<ui::TextFit>& fits, const std::string& what) {
    for (const ui::TextFit& f : fits) EXPECT_LE(f.needed, f.given) << what << " cut: " << f.text;
}

// The pictures of one program or editor: a folder of the build folder's
// screenshots/ ("" for the top), whose index.html (and the top one) is
// written when the album goes. Taking a picture never runs the toolkit's
// events: a script paints in a step of its own first (PaintThen).
class Album {
public:
    explicit Album(std::string sub = "") : sub_(std::move(sub)), dir_(ShotDir(sub_)) {}
    ~Album() { WriteShotIndex(sub_); }
    Album(const Album&) = delete;
    Album& operator=(const Album&) = delete;
    std::string Path(const std::string& file) const { return dir_ + file; }
    // The window into file; a dialog's texts must fit.
    void Take(ui::Widget& w, const std::string& file) const {
        EXPECT_TRUE(w.Grab(Path(file))) << file;
        if (auto* d = dynamic_cast<ui::Dialog*>(&w)) ExpectTextsFit(d->TextFits(), file);
    }
    // The sheet with page in front: the page's texts and the tabs must fit.
    void TakePage(ui::PropertySheet& sheet, int page, const std::string& file) const {
        EXPECT_EQ(sheet.CurrentPage(), page) << file;
        EXPECT_TRUE(sheet.Grab(Path(file))) << file;
        if (ui::Dialog* d = sheet.Page(page)) ExpectTextsFit(d->TextFits(), file);
        else ADD_FAILURE() << file << ": page " << page << " not shown";
        ExpectTextsFit(sheet.TabFits(), file + " tab");
    }

private:
    std::string sub_, dir_;
};

inline void AddSteps(std::vector<Step>& to, std::vector<Step> more) {
    for (Step& s : more) to.push_back(std::move(s));
}

// An empty step, so the loop paints what the last step changed, then act.
inline std::vector<Step> PaintThen(std::function<void()> act) { return {Do([] {}), Do(std::move(act))}; }

// Steps that picture pages of sheet() in turn, each selected, painted (the
// sheet fits itself to the new page first), then taken into its file.
struct PageShot {
    int page;
    std::string file;
};
inline std::vector<Step> PageShots(const Album& album, std::function<ui::PropertySheet*()> sheet,
                                   std::vector<PageShot> shots) {
    std::vector<Step> steps;
    for (PageShot& s : shots) {
        steps.push_back(Do([sheet, page = s.page] { sheet()->SelectPage(page); }));
        steps.push_back(Do([] {}));
        steps.push_back(Do([&album, sheet, page = s.page, file = std::move(s.file)] { album.TakePage(*sheet(), page, file); }));
    }
    return steps;
}
// Every page from the first, page i into files[i].
inline std::vector<Step> SheetPageShots(const Album& album, std::function<ui::PropertySheet*()> sheet,
                                        const std::vector<std::string>& files) {
    std::vector<PageShot> shots;
    for (std::size_t i = 0; i < files.size(); ++i) shots.push_back({static_cast<int>(i), files[i]});
    return PageShots(album, std::move(sheet), std::move(shots));
}

// Steps that press button of d, picture the dialog captioned caption that
// it opens, and close that with Cancel.
inline std::vector<Step> SubDialogShot(const Album& album, ui::Dialog& d, int button, const std::string& caption,
                                       const std::string& file) {
    return {Do([&d, button] { d.Click(button); }), Wait([caption] { return FindDialog(caption) != nullptr; }),
            Do([] {}), Do([&album, caption, file] {
                ui::Dialog* sub = FindDialog(caption);
                album.Take(*sub, file);
                sub->EndModal(ui::IDCANCEL);
            })};
}

// "page1.png" .. "page<count>.png".
inline std::vector<std::string> NumberedPages(int count, const std::string& prefix = "page") {
    std::vector<std::string> files;
    for (int i = 1; i <= count; ++i) files.push_back(prefix + std::to_string(i) + ".png");
    return files;
}

}  // namespace plat::ui::script
