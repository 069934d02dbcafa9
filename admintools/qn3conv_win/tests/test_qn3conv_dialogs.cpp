// The QN3Conv windows on a small older installation written here: cancelling
// (the notice's button, its close box, the preview's Cancel) converts nothing
// and leaves the marker; Continue converts with the progress shown; a second
// run finds everything current; a bad command line shows the usage box; the
// program opens the windows with a display and stays in the terminal with
// --yes or without one. Under Xvfb (QN_SCREENSHOTS) the windows are pictured.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "admintools/qn3conv_win/qn3conv_dialogs.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/process.h"
#include "platform/ui/tests/toolkit_fixture.h"
#include "platform/window.h"


// POSIX leaves the declaration of this variable to the program; the process test copies it to
// build the environments of its children.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ui = plat::ui;
using namespace plat::ui::script;
using qn::PreviewDialog;

// The built program itself, started as a separate process; the other tests run PreviewDialog
// inside the test process.
const std::string kProgram = std::string(QN_BINARY_DIR) + "/admintools/qn3conv";

constexpr const char* kOldAliases = "# old comment\r\nsales = carol\r\npostmaster = carol\r\nremote = someone@far.test\r\n";

// A user record of the older version: 300 fixed columns (mailbox, full name,
// mail and files directories, POP name, password, flags).
std::string OldUserRecord(const std::string& mailbox, const std::string& fullName, const std::string& mailDir) {
    // Starts as 300 blanks, so the unused part of each column is already padded.
    std::string r(300, ' ');
    const struct {
        std::size_t at, width;
        std::string value;
    } fields[] = {{0, 30, mailbox},   {30, 30, fullName},       {60, 90, mailDir},
                  {150, 90, mailDir + "FILES/"}, {240, 20, mailbox}, {260, 20, "secret             Y"},
                  {280, 20, "YNYNNNNYNN0099999999"}};
    // Replaces as many characters as it inserts, so the record stays 300 long: "carol" at 0
    // overwrites 5 blanks and leaves 25 in its column of 30. A longer value is cut at the column's
    // width and cannot run into the next one.
    for (const auto& f : fields) r.replace(f.at, std::min(f.width, f.value.size()), f.value.substr(0, f.width));
    return r + "\r\n";
}

class Qn3ConvDialogs : public ToolkitTest {
protected:
    void SetUp() override {
        ToolkitTest::SetUp();
        // The base fixture may skip or fail the test; nothing is set up then, and main_ stays
        // empty.
        if (IsSkipped() || HasFatalFailure()) return;
        root_ = dir_;
        // Kept with its trailing slash, because file names are appended to it directly. The
        // backups go to ../OldFiles, which is root_/OldFiles, next to this directory and not in
        // it.
        main_ = (root_ / "App").string() + "/";
        // The service step looks for the old web mail unit here, not in the system's folder.
        fs::create_directories(root_ / "units");
        ::setenv("QUILLON_UNIT_DIR", (root_ / "units").c_str(), 1);
        // The tests share one process, so INI data cached by an earlier test must not reach this
        // one.
        plat::IniClearCache();
        OldInstallation();
    }
    // GoogleTest calls this even when SetUp returned early; unsetting a variable that was not set
    // does no harm.
    void TearDown() override {
        ::unsetenv("QUILLON_UNIT_DIR");
        ToolkitTest::TearDown();
    }

    void Write(const std::string& name, const std::string& text) {
        fs::create_directories(fs::path(main_ + name).parent_path());
        std::ofstream(main_ + name, std::ios::binary) << text;
        // Must follow the write: the temporary stream has closed the file by the end of its
        // statement, and the next INI lookup then reads the new text.
        plat::IniForget(main_ + name);
    }
    std::string Read(const std::string& path) const { return plat::ReadFile(path).value_or("<missing>"); }

    // A 2.x installation of a few files.
    void OldInstallation() {
        // DomainName is what the conversion test later finds in the converted aliases and as the
        // section name in QN3Conv.log.
        Write("QUILLON.INI", "[Version]\r\nVersion=2.5\r\n[Domain]\r\nDomainName=old.test\r\nDomainIp=10.1.1.1\r\n"
                             "[Directories]\r\nRaw=RAWFILES/\r\nDigestQ=DIGESTS/\r\n"
                             "[Templates]\r\nRootMailPath=" + main_ + "USERS/\r\n");
        Write("USERLIST.DAT", OldUserRecord("carol", "Carol Chen", main_ + "USERS/carol/") +
                                  OldUserRecord("dave", "Dave Dunn", main_ + "USERS/dave/"));
        Write("alias.dat", kOldAliases);
        Write("formats.dat", "[Formats]\r\nsales=TAGGED\r\n");
        Write("ipscreen.dat", "# screen\r\n10.0.0.1\r\n10.0.0.2\r\n");
        Write("welcome.dat", "Hello $POPNAME$ at $DOMAINNAME$\r\n");
    }
    // Maps each file's relative path to its contents, so a comparison catches added, removed and
    // changed files alike. The preview file and the marker are left out because a run may write
    // them without converting; the tests check those by name. QN3Conv.log is included, but
    // OldFiles lies outside main_ and needs its own check.
    std::map<std::string, std::string> Snapshot() const {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(main_))
            if (e.is_regular_file() && e.path().filename() != "QN3Conv.prv" && e.path().filename() != "QN3Conv.can")
                files[fs::relative(e.path(), main_).string()] = Read(e.path().string());
        return files;
    }

    // Runs the program's windows with the script; true when every step ran
    // and the program ended.
    bool Run(const std::vector<std::string>& dirs, std::vector<Step> steps, int seconds = 60) {
        // The program object lives only inside this function, so program_ is valid just while the
        // windows run. Steps may use it; code after Run must not, and finds it null.
        return Drive(
            [&] {
                PreviewDialog program(dirs);
                program_ = &program;
                program.Run();
                program_ = nullptr;
            },
            std::move(steps), seconds);
    }
    bool Run(std::vector<Step> steps, int seconds = 60) { return Run({main_}, std::move(steps), seconds); }

    // The notice answered with "proceed", then steps once the preview shows.
    std::vector<Step> PastTheNotice(std::vector<Step> then) const {
        // Each Wait polls a lookup that gives null until the window exists, so the Do after it can
        // use the pointer. The steps keep this, which ties them to the running test.
        std::vector<Step> steps = {Wait([this] { return Notice(); }), Do([this] { Notice()->Click(ui::IDOK); }),
                                   Wait([this] { return Preview(); })};
        steps.insert(steps.end(), then.begin(), then.end());
        return steps;
    }
    ui::Dialog* Preview() const { return FindDialog(std::string(PreviewDialog::kCaption)); }
    ui::Dialog* Notice() const { return FindDialog(std::string(qn::UpgradeInfoDialog::kCaption)); }

    fs::path root_;
    std::string main_;
    // Lets the steps ask for states the window does not show directly, such as Finished().
    PreviewDialog* program_ = nullptr;
};

TEST_F(Qn3ConvDialogs, CancellingLeavesTheMarkerAndConvertsNothing) {
    struct Case {
        const char* how;
        std::vector<Step> steps;
    };
    // Two cases stop at the notice, before the main window is built; the third gets past it and
    // cancels there.
    std::vector<Case> cases;
    cases.push_back({"the notice's cancel button", {Wait([this] { return Notice(); }),
                                                   Do([this] { Notice()->Click(qn::UpgradeInfoDialog::kCancelInstall); })}});
    cases.push_back({"the notice's close box", {Wait([this] { return Notice(); }), Do([this] { Notice()->Close(); })}});
    cases.push_back({"Cancel in the preview", PastTheNotice({Do([this] { Preview()->Click(ui::IDCANCEL); })})});
    // Not const, because the steps are moved out of each case. All cases share one installation,
    // which works only as long as none of them converts it.
    for (Case& c : cases) {
        SCOPED_TRACE(c.how);
        const auto before = Snapshot();
        EXPECT_TRUE(Run(std::move(c.steps)));
        EXPECT_EQ(Read(main_ + "QN3Conv.can"), "cancel\r\n");
        EXPECT_EQ(Snapshot(), before);
        // Snapshot does not cover OldFiles, so a backup made before the cancellation would be
        // noticed only here.
        EXPECT_FALSE(fs::exists(root_ / "OldFiles" / "alias.dat"));
        // Removed so that the next case must produce its own marker.
        fs::remove(main_ + "QN3Conv.can");
    }
}

TEST_F(Qn3ConvDialogs, ContinueConvertsWithProgressAndASecondRunFindsEverythingCurrent) {
    // Read before the run, to compare with the backup byte for byte.
    const std::string oldAliases = Read(main_ + "alias.dat");
    // An assertion that stops the test, since the file checks below mean nothing unless the script
    // ran to its end. About runs modally from the preview's own handler, so the script waits for
    // it to vanish before it presses Continue.
    ASSERT_TRUE(Run(PastTheNotice({
        Do([this] {
            ui::Dialog* d = Preview();
            EXPECT_NE(d->Text(PreviewDialog::kText).find("Backup and process alias.dat (../OldFiles/alias.dat)\n"),
                      std::string::npos);
            EXPECT_FALSE(d->ControlVisible(PreviewDialog::kGauge));
            EXPECT_TRUE(d->Enabled(ui::IDCANCEL));
            EXPECT_EQ(d->Text(PreviewDialog::kContinue), "C&ontinue");
            // rfind with position 0 tries only the start of the text, so a result of 0 means
            // "begins with".
            EXPECT_EQ(d->Text(PreviewDialog::kIntro).rfind("This is a preview", 0), 0u);
            // About opens over the preview and goes with OK.
            d->Click(PreviewDialog::kAbout);
        }),
        Wait([] { return FindDialog(std::string(qn::AboutDialog::kCaption)); }),
        Do([] { FindDialog(std::string(qn::AboutDialog::kCaption))->Click(ui::IDOK); }),
        Wait([] { return !FindDialog(std::string(qn::AboutDialog::kCaption)); }),
        Do([this] { Preview()->Click(PreviewDialog::kContinue); }),
        Wait([this] { return program_->Finished(); }),
        Do([this] {
            ui::Dialog* d = Preview();
            const std::string text = d->Text(PreviewDialog::kText);
            EXPECT_NE(text.find("Processing " + main_ + "alias.dat...\n"), std::string::npos) << text;
            // "Processing complete!" has 20 characters, so this also requires that nothing, not
            // even a line break, follows it.
            EXPECT_EQ(text.substr(text.size() - 20), "Processing complete!");
            EXPECT_TRUE(d->ControlVisible(PreviewDialog::kGauge));
            EXPECT_EQ(d->GaugeText(PreviewDialog::kGauge), "100%");
            EXPECT_EQ(d->Text(PreviewDialog::kContinue), "&Finished");
            // The window no longer calls itself a preview once the work is done.
            EXPECT_EQ(d->Text(PreviewDialog::kIntro).find("preview"), std::string::npos);
            EXPECT_EQ(d->Text(PreviewDialog::kIntro).rfind("The conversion has finished.", 0), 0u);
            EXPECT_TRUE(d->Enabled(PreviewDialog::kContinue));
            // Cancel stays disabled: the close box does nothing, only Finished ends the program.
            EXPECT_FALSE(d->Enabled(ui::IDCANCEL));
            // The next step finds the preview still open, which shows that the close box was
            // refused; pressing the button, now Finished, then ends the program.
            d->Close();
        }),
        Wait([this] { return Preview() != nullptr; }),
        Do([this] { Preview()->Click(PreviewDialog::kContinue); }),
    })));
    // The refused close must not have been recorded as a cancellation.
    EXPECT_FALSE(fs::exists(main_ + "QN3Conv.can"));
    EXPECT_EQ(Read((root_ / "OldFiles" / "alias.dat").string()), oldAliases);
    const std::string aliases = Read(main_ + "alias.dat");
    EXPECT_NE(aliases.find("sales@old.test = carol@old.test\r\n"), std::string::npos) << aliases;
    // Both old macros are renamed: $POPNAME$ becomes $MAILBOX$ and $DOMAINNAME$ becomes $DOMAIN$.
    EXPECT_EQ(Read(main_ + "welcome.dat"), "Hello $MAILBOX$ at $DOMAIN$\r\n");
    // Compares only the 7 characters of "3.0.1, ", leaving the rest of the entry open. A missing
    // entry yields the empty default and fails.
    EXPECT_EQ(plat::IniGetString(main_ + "QN3Conv.log", "old.test", "alias.dat", "", 50).substr(0, 7), "3.0.1, ");

    // Everything is recorded: the second run has nothing to do.
    const auto converted = Snapshot();
    // The notice appears again even with nothing to convert, because the window finds that out
    // only after the notice is accepted. One press of Continue then ends the program without a
    // real pass.
    ASSERT_TRUE(Run(PastTheNotice({
        Do([this] {
            ui::Dialog* d = Preview();
            EXPECT_EQ(d->Text(PreviewDialog::kText), "All files are current.");
            EXPECT_TRUE(program_->AllCurrent());
            EXPECT_FALSE(d->Enabled(ui::IDCANCEL));
            d->Close();   // Esc and the close box do nothing while Cancel is disabled
        }),
        Wait([this] { return Preview() != nullptr; }),
        Do([this] { Preview()->Click(PreviewDialog::kContinue); }),
    })));
    EXPECT_FALSE(fs::exists(main_ + "QN3Conv.can"));
    // The snapshot holds QN3Conv.log as well, so the second run may not even add to the log.
    EXPECT_EQ(Snapshot(), converted);
}

TEST_F(Qn3ConvDialogs, ABadCommandLineShowsTheUsageBox) {
    // Three existing directories fail on their number alone; the last case has a valid number but
    // names a directory that does not exist.
    const struct {
        const char* what;
        std::vector<std::string> dirs;
    } cases[] = {
        {"no directory", {}},
        {"three directories", {main_, main_, main_}},
        {"a missing directory", {(root_ / "nowhere").string() + "/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string box;
        EXPECT_TRUE(Run(c.dirs, {
            Wait([] { return BoxShows("Usage: QN3Conv [Main QNAppDir] [Optional Secondary QNAppDir]"); }),
            Do([&] {
                // Copied while the box is still open, since answering it lets the program end.
                box = ui::Tk().MessageBoxText();
                ui::Tk().AnswerMessageBox(ui::IDOK);
            }),
        }));
        EXPECT_NE(box.find("QN3Conv /opt/quillon/app/ /opt/quillon/app2/"), std::string::npos) << box;
        // The command line is checked before the preview pass, so a rejected one leaves no preview
        // file.
        EXPECT_FALSE(fs::exists(main_ + "QN3Conv.prv"));
    }
}

// The program itself: windows with a display, the terminal with --yes or without one.
TEST_F(Qn3ConvDialogs, TheProgramOpensItsWindowsOnlyWithADisplay) {
    // Copies this process's environment without its display settings, so that the flag alone
    // decides whether the child has a display. The offscreen platform of Qt needs no display
    // server. QUILLON_UNIT_DIR from SetUp passes through and keeps the child away from the
    // system's units.
    auto environment = [this](bool display) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string v = *e;
            if (v.rfind("DISPLAY=", 0) != 0 && v.rfind("WAYLAND_DISPLAY=", 0) != 0 &&
                v.rfind("QT_QPA_PLATFORM=", 0) != 0)
                env.push_back(v);
        }
        if (display) env.push_back("QT_QPA_PLATFORM=offscreen");
        return env;
    };
    // On Linux this file lists the libraries a process has loaded. The search is for a substring,
    // so "libQt6Widgets" matches whatever version suffix follows; a process that is gone reads as
    // empty and gives false.
    auto mapped = [](pid_t pid, const std::string& library) {
        return plat::ReadFile("/proc/" + std::to_string(pid) + "/maps").value_or("").find(library) != std::string::npos;
    };
    const auto before = Snapshot();
    {
        // With a display the notice waits for an answer; nothing is converted meanwhile.
        plat::Process p;
        plat::ProcessOptions o;
        o.in = plat::StdStream::Null;
        o.out = plat::StdStream::Null;
        o.environment = environment(true);
        ASSERT_TRUE(p.Start({kProgram, main_}, o));
        bool windows = false;
        // Allows 600 pauses of 100 ms, about a minute, and gives up early if the program ends by
        // itself.
        for (int i = 0; i < 600 && !windows && p.Running(); ++i) {
            windows = fs::exists(main_ + "QN3Conv.prv") && mapped(p.Pid(), "libqnui.so") &&
                      mapped(p.Pid(), "libQt6Widgets");
            if (!windows) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(windows);
        EXPECT_TRUE(p.Running());
        // Stopped before the comparison, so the files cannot change while they are read. Being
        // killed is not a cancellation, hence no marker.
        p.Kill();
        EXPECT_EQ(Snapshot(), before);
        EXPECT_FALSE(fs::exists(main_ + "QN3Conv.can"));
    }
    {
        // Without a display: the question in the terminal; no answer is a "no".
        plat::Process p;
        plat::ProcessOptions o;
        // With no input the question meets end of file at once, which counts as a refusal and
        // leaves the same marker as Cancel.
        o.in = plat::StdStream::Null;
        o.out = plat::StdStream::Pipe;
        o.environment = environment(false);
        ASSERT_TRUE(p.Start({kProgram, main_}, o));
        std::string out;
        // The output is drained before waiting for the end; a child blocked on a full pipe would
        // never exit.
        EXPECT_TRUE(p.ReadAllOutput(out, nullptr, 60000));
        EXPECT_TRUE(p.Wait(10000));
        EXPECT_NE(out.find("Continue? [y/N]"), std::string::npos) << out;
        EXPECT_EQ(Read(main_ + "QN3Conv.can"), "cancel\r\n");
        EXPECT_EQ(Snapshot(), before);
    }
    {
        // --yes converts in the terminal even with a display.
        plat::Process p;
        plat::ProcessOptions o;
        o.in = plat::StdStream::Null;
        o.out = plat::StdStream::Pipe;
        // A display is offered on purpose, to show that --yes takes precedence over it.
        o.environment = environment(true);
        ASSERT_TRUE(p.Start({kProgram, "--yes", main_}, o));
        std::string out;
        EXPECT_TRUE(p.ReadAllOutput(out, nullptr, 60000));
        EXPECT_TRUE(p.Wait(10000));
        EXPECT_EQ(p.ExitCode(), 0);
        EXPECT_NE(out.find("Processing complete!"), std::string::npos) << out;
        EXPECT_NE(Read(main_ + "alias.dat").find("sales@old.test = carol@old.test\r\n"), std::string::npos);
    }
}

TEST_F(Qn3ConvDialogs, Screenshots) {
    QN_PICTURES_ONLY();
    const Album album;
    const std::string shots = album.Path("");
    auto grab = [](ui::Widget* w, const std::string& path) {
        // Lets pending repaints finish, so the picture shows the window's current state.
        ui::Tk().ProcessEvents();
        EXPECT_TRUE(w->Grab(path)) << path;
    };
    ASSERT_TRUE(Run({
        Wait([this] { return Notice(); }),
        Do([&] {
            grab(Notice(), shots + "qn3conv-notice.png");
            Notice()->Click(ui::IDOK);
        }),
        Wait([this] { return Preview(); }),
        Do([&] {
            grab(Preview(), shots + "qn3conv-preview.png");
            Preview()->Click(PreviewDialog::kAbout);
        }),
        Wait([] { return FindDialog(std::string(qn::AboutDialog::kCaption)); }),
        Do([&] {
            ui::Dialog* about = FindDialog(std::string(qn::AboutDialog::kCaption));
            grab(about, shots + "qn3conv-about.png");
            about->Click(ui::IDOK);
        }),
        Wait([] { return !FindDialog(std::string(qn::AboutDialog::kCaption)); }),
        Do([this] { Preview()->Click(PreviewDialog::kContinue); }),
        Wait([this] { return program_->Finished(); }),
        Do([&] {
            // Taken once Finished() is true, so despite its name the picture shows the full gauge
            // and the closing text, not a pass under way.
            grab(Preview(), shots + "qn3conv-progress.png");
            Preview()->Click(PreviewDialog::kContinue);
        }),
    }));
    // A missing picture makes file_size throw, which fails the test; the size limit catches files
    // too small to hold a real window.
    for (const char* name : {"qn3conv-notice.png", "qn3conv-preview.png", "qn3conv-about.png", "qn3conv-progress.png"})
        EXPECT_GT(fs::file_size(shots + name), 2000u) << name;
}

}  // namespace
