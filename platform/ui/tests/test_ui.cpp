// The window framework on the offscreen platform: the toolkit loop drives
// the platform loop (also inside modal dialogs), transfer buffers, property
// sheet order, list view sorting, printing to PDF.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "platform/ui/ui.h"
#include "platform/window.h"

namespace ui = plat::ui;

#if defined(__SANITIZE_ADDRESS__)
// The GUI libraries keep caches for the process's life.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6\nleak:libfontconfig\nleak:libglib\nleak:libdbus\nleak:libX11\nleak:libxcb\n";
}
#endif

namespace {

const std::string kModule = std::string(QN_BINARY_DIR) + "/apps/libqnui.so";

class Ui : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        std::string error;
        loaded_ = std::filesystem::exists(kModule) && ui::LoadToolkit(kModule, error);
    }
    void SetUp() override {
        if (!loaded_) GTEST_SKIP() << "no toolkit module";
    }
    static bool loaded_;
};
bool Ui::loaded_ = false;

// Runs fn from a platform timer once the toolkit loop runs, then quits.
class Driver : public plat::Window {
public:
    explicit Driver(std::function<void()> fn) : fn_(std::move(fn)) {
        Create();
        plat::SetTimer(Handle(), 1, 1);
    }
    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM w, plat::LPARAM l) override {
        if (msg == plat::WM_TIMER && w == 1) {
            plat::KillTimer(Handle(), 1);
            fn_();
            plat::PostQuitMessage(0);
            return 0;
        }
        if (msg == plat::WM_TIMER) {
            ++ticks;
            return 0;
        }
        return plat::Window::WindowProc(msg, w, l);
    }
    int ticks = 0;
private:
    std::function<void()> fn_;
};

int RunToolkit() {
    plat::MessageLoop& loop = plat::MessageLoop::Current();
    return ui::Tk().RunLoop(loop.EpollFd(), [&loop] { return loop.RunOnce(0); }, [] { return 0; });
}

struct Packet {
    std::string name = "alpha";
    bool flag = true;
    bool radioA = false, radioB = true;
    ui::ListData choice;
    std::vector<ui::TransferField> Fields() { return {&name, &flag, &radioA, &radioB, &choice}; }
};

ui::DialogTemplate PacketDialog() {
    ui::DialogTemplate t;
    t.caption = "Packet";
    t.body = ui::Column({ui::Field("Name", ui::Edit(101, 10)), ui::Check(102, "Flag"),
                         ui::Group(103, "Mode", {ui::Radio(104, "A"), ui::Radio(105, "B")}), ui::Combo(106),
                         ui::Row({ui::DefButton(ui::IDOK, "OK"), ui::Button(ui::IDCANCEL, "Cancel")})});
    return t;
}

TEST_F(Ui, TransferBufferRoundTripsInCreationOrderAndRefusesAMismatch) {
    auto d = ui::Tk().CreateDialog(PacketDialog(), nullptr);
    Packet p;
    p.choice.items = {"one", "two", "three"};
    p.choice.SelectIndex(2);
    ASSERT_TRUE(d->TransferToControls(p.Fields()));
    EXPECT_EQ(d->Text(101), "alpha");
    EXPECT_TRUE(d->Checked(105));
    EXPECT_FALSE(d->Checked(104));
    EXPECT_EQ(d->Text(106), "three");
    d->SetText(101, "a very long name");   // the edit keeps its limit
    d->Click(104);
    Packet back;
    ASSERT_TRUE(d->TransferFromControls(back.Fields()));
    EXPECT_EQ(back.name, "a very lon");
    EXPECT_TRUE(back.radioA);
    EXPECT_FALSE(back.radioB);
    EXPECT_EQ(back.choice.SelectedText(), "three");
    std::string only;
    EXPECT_FALSE(d->TransferToControls({&only}));
}

TEST_F(Ui, ModalDialogKeepsThePlatformLoopRunningUntilClicked) {
    std::unique_ptr<Driver> driver;
    int result = -1;
    int ticksSeenInside = 0;
    driver = std::make_unique<Driver>([&] {
        auto d = ui::Tk().CreateDialog(PacketDialog(), nullptr);
        plat::SetTimer(driver->Handle(), 2, 5);
        // Another platform timer presses OK once the loop ran inside the modal.
        struct Clicker : plat::Window {
            ui::Dialog* d = nullptr;
            Driver* drv = nullptr;
            int* seen = nullptr;
            plat::LRESULT WindowProc(unsigned msg, plat::WPARAM w, plat::LPARAM l) override {
                if (msg == plat::WM_TIMER && drv->ticks >= 3) {
                    *seen = drv->ticks;
                    plat::KillTimer(Handle(), 1);
                    d->Click(ui::IDOK);
                }
                return 0;
            }
        } clicker;
        clicker.d = d.get();
        clicker.drv = driver.get();
        clicker.seen = &ticksSeenInside;
        clicker.Create();
        plat::SetTimer(clicker.Handle(), 1, 10);
        result = d->RunModal();
        plat::KillTimer(driver->Handle(), 2);
        plat::DestroyWindow(clicker.Handle());
    });
    RunToolkit();
    EXPECT_EQ(result, ui::IDOK);
    EXPECT_GE(ticksSeenInside, 3);
}

class Page : public ui::PropertyPage {
public:
    Page(std::string title, std::vector<std::string>& journal, bool refuse = false)
        : title_(std::move(title)), journal_(journal), refuse_(refuse) {}
    ui::DialogTemplate Template() override {
        ui::DialogTemplate t;
        t.caption = title_;
        t.body = ui::Column({ui::Edit(201, 20)});
        return t;
    }
    std::vector<ui::TransferField> Transfer() override { return {&value}; }
    bool KillActive(ui::Dialog&) override {
        journal_.push_back("kill " + title_);
        return !refuse_ || value != "bad";
    }
    void Apply(ui::Dialog&) override { journal_.push_back("apply " + title_ + "=" + value); }
    std::string value = "v";
private:
    std::string title_;
    std::vector<std::string>& journal_;
    bool refuse_;
};

TEST_F(Ui, SheetChecksTheCurrentPageAndAppliesOnlyCreatedPagesInOrder) {
    std::vector<std::string> journal;
    Page one("One", journal, true), two("Two", journal), three("Three", journal);
    auto sheet = ui::Tk().CreatePropertySheet("Sheet", {&one, &two, &three}, nullptr, true);
    ASSERT_NE(sheet->Page(0), nullptr);
    EXPECT_EQ(sheet->Page(1), nullptr);
    sheet->Page(0)->SetText(201, "bad");
    sheet->SelectPage(2);
    EXPECT_EQ(sheet->CurrentPage(), 0);   // refused: stays in front
    sheet->Page(0)->SetText(201, "good");
    sheet->SelectPage(2);
    EXPECT_EQ(sheet->CurrentPage(), 2);
    sheet->Page(2)->SetText(201, "third");
    journal.clear();
    sheet->Click(ui::IDAPPLY);
    EXPECT_EQ(journal, (std::vector<std::string>{"kill Three", "apply One=good", "apply Three=third"}));
}

TEST_F(Ui, ListViewSortMovesDataAndSelectionWithTheRows) {
    ui::DialogTemplate t;
    t.body = ui::Column({ui::ListViewCtl(300)});
    auto d = ui::Tk().CreateDialog(t, nullptr);
    ui::ListView* v = d->ListViewOf(300);
    ASSERT_NE(v, nullptr);
    v->SetColumns({{"Session", 50}, {"Type", 80}});
    v->InsertRow({"2", "b"}, 20, 1);
    v->InsertRow({"1000", "a"}, 1000, 2);
    v->InsertRow({"999", "c"}, 999, 3);
    v->Select(0, true);
    v->Sort([&](int a, int b) { return v->Cell(a, 0).compare(v->Cell(b, 0)); });
    EXPECT_EQ(v->Cell(0, 0), "1000");
    EXPECT_EQ(v->Data(0), 1000u);
    EXPECT_EQ(v->StateImage(2), 3);
    EXPECT_EQ(v->Selected(), std::vector<int>{1});
    EXPECT_EQ(v->Data(1), 20u);
}

// As in the MDI frames users know: over a maximized child a new one opens
// maximized too (a fixed-size one keeps its size), and when it closes the
// first one is maximized again.
TEST_F(Ui, AChildOpenedOverAMaximizedOneStaysInTheMaximizedLayout) {
    auto frame = ui::Tk().CreateMainFrame("Frame");
    frame->Resize(900, 700);
    frame->Show(ui::ShowState::Normal);
    auto client = [] {
        ui::DialogTemplate t;
        t.body = ui::Column({ui::MultiEdit(10)});
        return ui::Tk().CreateDialog(t, nullptr);
    };
    auto settle = [] {
        for (int i = 0; i < 5; ++i) ui::Tk().ProcessEvents();
    };
    ui::MainFrame::ChildOptions maximized;
    maximized.caption = "Router";
    maximized.show = ui::ShowState::Maximized;
    ui::MdiChild* router = frame->AddChild(client(), maximized);
    settle();
    ASSERT_EQ(router->State(), ui::ShowState::Maximized);

    ui::MainFrame::ChildOptions normal;
    normal.caption = "Editor";
    normal.width = 300;
    normal.height = 200;
    ui::MdiChild* editor = frame->AddChild(client(), normal);
    editor->BringToTop();
    settle();
    EXPECT_EQ(editor->State(), ui::ShowState::Maximized);
    EXPECT_EQ(frame->ActiveChild(), editor);
    editor->Close();
    settle();
    EXPECT_EQ(frame->Children().size(), 1u);
    EXPECT_EQ(router->State(), ui::ShowState::Maximized);
    EXPECT_EQ(frame->ActiveChild(), router);

    ui::MainFrame::ChildOptions fixed = normal;
    fixed.caption = "Session";
    fixed.fixedSize = true;
    ui::MdiChild* session = frame->AddChild(client(), fixed);
    settle();
    EXPECT_EQ(session->State(), ui::ShowState::Normal);
    session->Close();
    settle();
    EXPECT_EQ(router->State(), ui::ShowState::Maximized);
}

TEST_F(Ui, PrintsTextLinesIntoAPdf) {
    if (std::system("command -v pdftotext >/dev/null 2>&1") != 0) GTEST_SKIP() << "no pdftotext";
    std::string pdf = std::filesystem::temp_directory_path() / ("qn_ui_print_" + std::to_string(::getpid()) + ".pdf");
    ui::PrintJob job;
    job.title = "Lines";
    for (int i = 1; i <= 130; ++i) job.lines.push_back("line number " + std::to_string(i));
    job.pdfPath = pdf;
    ASSERT_TRUE(ui::Tk().Print(nullptr, job));
    std::string txt = pdf + ".txt";
    ASSERT_EQ(std::system(("pdftotext -layout " + pdf + " " + txt).c_str()), 0);
    std::ifstream in(txt);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(all.find("line number 1"), std::string::npos);
    EXPECT_NE(all.find("line number 130"), std::string::npos);
    std::filesystem::remove(pdf);
    std::filesystem::remove(txt);
}

}  // namespace
