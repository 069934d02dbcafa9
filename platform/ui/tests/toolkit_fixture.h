// Test support for window programs: a fixture that loads the toolkit module
// once per test program (offscreen unless a display is asked for), gives each
// test a scratch folder, and runs windows while a script drives them.
// Include it from exactly one source file of a test program: it also holds
// the leak checker's list of the toolkit's own one-time allocations.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/ui/tests/ui_script.h"
#include "platform/ui/ui.h"
#include "platform/window.h"

#if defined(__SANITIZE_ADDRESS__)
// The toolkit and the libraries below it keep caches until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6\nleak:libfontconfig\nleak:libglib\nleak:libdbus\nleak:libX11\nleak:libxcb\nleak:libEGL\n"
           "leak:libGLX\nleak:libxkbcommon\n";
}
#endif

namespace plat::ui::script {

inline std::string ToolkitModulePath() { return std::string(QN_BINARY_DIR) + "/apps/libqnui.so"; }

class ToolkitTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("XDG_RUNTIME_DIR", std::filesystem::temp_directory_path().c_str(), 0);
        std::string why;
        loaded_ = std::filesystem::exists(ToolkitModulePath()) && ui::LoadToolkit(ToolkitModulePath(), why);
    }
    // As the programs do at their end: the toolkit's worker threads end with it.
    static void TearDownTestSuite() {
        if (loaded_) ui::UnloadToolkit();
        loaded_ = false;
    }
    void SetUp() override {
        if (!loaded_) GTEST_SKIP() << "no toolkit module";
        std::string tmpl = (std::filesystem::temp_directory_path() / "qn_gui_XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl + "/";
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // Files of the scratch folder, byte for byte.
    void Write(const std::string& name, const std::string& text) const {
        std::filesystem::create_directories(std::filesystem::path(dir_ + name).parent_path());
        std::ofstream(dir_ + name, std::ios::binary | std::ios::trunc) << text;
    }
    std::string Read(const std::string& name) const { return plat::ReadFile(dir_ + name).value_or("<missing>"); }

    // Runs body (which opens windows, usually modally) while the steps drive
    // them; true when every step ran inside the time bound.
    static bool Drive(const std::function<void()>& body, std::vector<Step> steps, int seconds = 120) {
        plat::MessageLoop& loop = plat::MessageLoop::Current();
        Script script(std::move(steps), seconds);
        ui::Tk().AttachLoop(loop.EpollFd(), [&loop] { return loop.RunOnce(0); });
        body();
        ui::Tk().AttachLoop(-1, {});
        EXPECT_FALSE(script.TimedOut()) << "stopped at step " << script.Reached();
        return script.Finished() && !script.TimedOut();
    }
    // Runs a modal editor with the steps and answers what its Run() answered.
    template <typename Editor>
    static int RunModal(Editor& editor, std::vector<Step> steps, bool& finished, int seconds = 120) {
        int result = -1;
        finished = Drive([&] { result = editor.Run(); }, std::move(steps), seconds);
        return result;
    }

    // Pictures a modal editor (one with Dialog()) as it opens (after
    // prepare, when given), runs the further steps after (its sub-dialogs'
    // pictures), then closes it with Cancel: nothing is written.
    template <typename Editor>
    static void Shoot(const Album& album, Editor& editor, const std::string& file, std::function<void()> prepare = {},
                      std::vector<Step> after = {}) {
        std::vector<Step> steps;
        if (prepare) steps.push_back(Do(std::move(prepare)));
        AddSteps(steps, PaintThen([&] { album.Take(editor.Dialog(), file); }));
        AddSteps(steps, std::move(after));
        steps.push_back(Do([&] { editor.Dialog().EndModal(ui::IDCANCEL); }));
        bool finished = false;
        RunModal(editor, std::move(steps), finished);
        EXPECT_TRUE(finished) << file;
    }
    // The same for an editor made here from args: one line an editor.
    template <typename Editor, typename... Args>
    static void ShootNew(const Album& album, const std::string& file, Args&&... args) {
        Editor editor(std::forward<Args>(args)...);
        Shoot(album, editor, file);
    }
    // Pictures each page of a modal sheet editor (one with Sheet()), files[i]
    // for page i (none given: page1.png, page2.png ...), then Cancel.
    template <typename Editor>
    static void ShootPages(const Album& album, Editor& editor, std::vector<std::string> files = {}) {
        if (files.empty()) files = NumberedPages(editor.Sheet().PageCount());
        std::vector<Step> steps = SheetPageShots(album, [&editor] { return &editor.Sheet(); }, std::move(files));
        steps.push_back(Do([&editor] { editor.Sheet().Click(ui::IDCANCEL); }));
        bool finished = false;
        RunModal(editor, std::move(steps), finished);
        EXPECT_TRUE(finished) << album.Path("");
    }

    static bool loaded_;
    std::string dir_;
};
inline bool ToolkitTest::loaded_ = false;

}  // namespace plat::ui::script
