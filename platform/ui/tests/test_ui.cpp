// The window framework on the offscreen platform: the toolkit loop drives
// the platform loop (also inside modal dialogs), transfer buffers, property
// sheet order, list view sorting, printing to PDF.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "platform/ui/modal_editor.h"
#include "platform/ui/tests/ui_script.h"
#include "platform/ui/ui.h"
#include "platform/window.h"

namespace ui = plat::ui;

#if defined(__SANITIZE_ADDRESS__)
// The GUI libraries keep caches for the process's life.
extern "C" const char* __lsan_default_suppressions() {
    // One pattern per line: the leak checker drops a report when a frame of the allocation's stack
    // matches one of them. Its runtime finds this function by name, hence the C linkage and the
    // exact spelling.
    return "leak:libQt6\nleak:libfontconfig\nleak:libglib\nleak:libdbus\nleak:libX11\nleak:libxcb\n";
}
#endif

namespace {

const std::string kModule = std::string(QN_BINARY_DIR) + "/apps/libqnui.so";

// Loads the toolkit module once for the whole suite and gives each test a fresh error hook.
// Without a loaded module the tests are skipped instead of failing.
class Ui : public ::testing::Test {
protected:
    // The platform plugin has to be chosen before the toolkit starts, so the variable is set ahead
    // of LoadToolkit; the 1 overwrites a value from the caller's environment, and no display is
    // needed.
    static void SetUpTestSuite() {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        std::string error;
        // The file check comes first, so a build without the module does not even try to load it.
        // Either kind of miss leaves loaded_ false, which SetUp turns into a skip.
        loaded_ = std::filesystem::exists(kModule) && ui::LoadToolkit(kModule, error);
    }
    static void TearDownTestSuite() {
        if (loaded_) ui::UnloadToolkit();
    }
    void SetUp() override {
        if (!loaded_) GTEST_SKIP() << "no toolkit module";
        // A buffer that does not fit its window fails the test that caused it.
        ui::Tk().onProgrammingError = [](const std::string& what) { ADD_FAILURE() << what; };
    }
    // Runs after a skipped SetUp too, hence the check. Clearing the hook matters because some
    // tests install a lambda that refers to their own local vector, which is gone once the test
    // body returns.
    void TearDown() override {
        if (loaded_) ui::Tk().onProgrammingError = nullptr;
    }
    // Static because the suite's set-up fills it in before a fixture object exists, and each test
    // gets its own object.
    static bool loaded_;
};
bool Ui::loaded_ = false;

// Runs fn from a platform timer once the toolkit loop runs, then quits.
class Driver : public plat::Window {
public:
    explicit Driver(std::function<void()> fn) : fn_(std::move(fn)) {
        Create();
        // The timer cannot fire before a loop runs, so a test may finish its own set-up after
        // making the Driver and then call RunToolkit.
        plat::SetTimer(Handle(), 1, 1);
    }
    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM w, plat::LPARAM l) override {
        if (msg == plat::WM_TIMER && w == 1) {
            // Stopped before fn_ is called: fn_ may open a modal dialog whose nested loop keeps
            // delivering platform timers, and a timer still alive would start fn_ a second time
            // inside the first.
            plat::KillTimer(Handle(), 1);
            fn_();
            plat::PostQuitMessage(0);
            return 0;
        }
        if (msg == plat::WM_TIMER) {
            // Timers other than number 1 only count. A test starts one on this window to prove
            // that the platform loop still turns while something else blocks.
            ++ticks;
            return 0;
        }
        return plat::Window::WindowProc(msg, w, l);
    }
    int ticks = 0;
private:
    std::function<void()> fn_;
};

// Lets the toolkit's loop drive the platform's: it gets the platform loop's descriptor and a
// callback that runs that loop once. The call blocks until the loop is ended, for example by the
// Driver's PostQuitMessage.
int RunToolkit() {
    plat::MessageLoop& loop = plat::MessageLoop::Current();
    return ui::Tk().RunLoop(loop.EpollFd(), [&loop] { return loop.RunOnce(0); }, [] { return 0; });
}

// The buffer for PacketDialog. Fields lists pointers into this object, so the Packet must outlive
// the list, and their order must be the order in which the dialog creates its controls.
struct Packet {
    std::string name = "alpha";
    bool flag = true;
    bool radioA = false, radioB = true;
    ui::ListData choice;
    std::vector<ui::TransferField> Fields() { return {&name, &flag, &radioA, &radioB, &choice}; }
};

// Five controls take part in a transfer: 101, 102, 104, 105 and 106. The group box 103 and the two
// buttons have no field in Packet. A control added here needs its field at the same position
// there.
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
    // Index 2 of the three items is "three", which the combo box must then show as its text.
    p.choice.SelectIndex(2);
    ASSERT_TRUE(d->TransferToControls(p.Fields()));
    EXPECT_EQ(d->Text(101), "alpha");
    EXPECT_TRUE(d->Checked(105));
    EXPECT_FALSE(d->Checked(104));
    EXPECT_EQ(d->Text(106), "three");
    d->SetText(101, "a very long name");   // the edit keeps its limit
    // Pressing A must also release B, as both belong to one group. The new Packet below starts
    // with A false and B true, so the values checked there can only come from the controls.
    d->Click(104);
    Packet back;
    ASSERT_TRUE(d->TransferFromControls(back.Fields()));
    // The first 10 characters of "a very long name", spaces included: the limit given to Edit(101,
    // 10) holds for text set by the program as well.
    EXPECT_EQ(back.name, "a very lon");
    EXPECT_TRUE(back.radioA);
    EXPECT_FALSE(back.radioB);
    EXPECT_EQ(back.choice.SelectedText(), "three");
}

// A buffer that does not fit is a programming error: reported, nothing copied.
TEST_F(Ui, TransferBufferThatDoesNotFitIsReportedAndCopiesNothing) {
    std::vector<std::string> reports;
    // Replaces the fixture's hook, which would fail the test on the first report; here the reports
    // are what is expected. TearDown removes this one again.
    ui::Tk().onProgrammingError = [&](const std::string& what) { reports.push_back(what); };
    auto d = ui::Tk().CreateDialog(PacketDialog(), nullptr);
    d->SetText(101, "kept");
    Packet p;
    std::string only;
    int number = 0;
    // The first case has one field for the dialog's five transfer controls. The second has the
    // right number, but an int where check box 102 wants a bool; the message counts fields from 1,
    // so that is field 2.
    struct Case {
        const char* what;
        std::vector<ui::TransferField> fields;
        const char* says;
    } cases[] = {
        {"too few fields", {&only}, "1 fields for 5 transfer controls"},
        {"a field of the wrong kind", {&p.name, &number, &p.radioA, &p.radioB, &p.choice},
         "field 2 is int but control 102 is a check box"},
    };
    for (const Case& c : cases) {
        reports.clear();
        EXPECT_FALSE(d->TransferToControls(c.fields)) << c.what;
        EXPECT_FALSE(d->TransferFromControls(c.fields)) << c.what;
        // One report for each direction tried: one from TransferToControls and one from
        // TransferFromControls.
        ASSERT_EQ(reports.size(), 2u) << c.what;
        EXPECT_NE(reports[0].find(c.says), std::string::npos) << reports[0];
        // In the second case the first field does fit the edit, yet its "alpha" was not written.
        // The whole list is therefore checked before anything is copied.
        EXPECT_EQ(d->Text(101), "kept") << c.what;
    }
    // The opposite direction wrote nothing either: the edit held "kept", and the lone string is
    // still empty.
    EXPECT_EQ(only, "");
}

// What the editors of the settings need besides edits: ranges, check lists,
// text with clickable parts, record fields that count their terminating zero.
TEST_F(Ui, NumberSliderCheckListAndRichTextControls) {
    ui::DialogTemplate t;
    t.caption = "Controls";
    // The rich text 404 only displays, so the transfers below pass four fields for these five
    // controls. EditBuf takes the size of a record field, including its terminating zero, where
    // Edit takes a number of characters.
    t.body = ui::Column({ui::Number(401, 1, 99), ui::Slider(402, 0, 10), ui::CheckList(403),
                         ui::RichText(404, "Move " + ui::RichLink("this message", "move") + " to <b>" +
                                               ui::RichEscape("<folder>") + "</b>"),
                         ui::EditBuf(405, 8)});
    auto d = ui::Tk().CreateDialog(t, nullptr);
    std::vector<int> changed;
    d->onChange = [&](int id) { changed.push_back(id); };
    // 150 lies above the number control's range of 1 to 99 and must arrive as 99; 4 lies inside
    // the slider's 0 to 10 and must arrive unchanged.
    int count = 150, latency = 4;
    ui::ListData rules;
    rules.items = {"first", "second", "third"};
    rules.selected = {0, 2};
    std::string name = "abcdefghij";
    ASSERT_TRUE(d->TransferToControls({&count, &latency, &rules, &name}));
    EXPECT_EQ(d->Value(401), 99);   // kept inside the range
    EXPECT_EQ(d->Value(402), 4);
    EXPECT_EQ(d->Text(405), "abcdefg");   // an 8-byte field holds 7 characters
    EXPECT_TRUE(changed.empty());         // the program's own settings are no changes
    // One past the slider's upper end; the transfer back must read 10.
    d->SetValue(402, 11);
    ui::ListData again = d->List(403);
    again.selected = {1};
    d->SetList(403, again);
    ASSERT_TRUE(d->TransferFromControls({&count, &latency, &rules, &name}));
    EXPECT_EQ(latency, 10);
    EXPECT_EQ(rules.selected, std::vector<int>{1});
    EXPECT_EQ(rules.items.size(), 3u);
    // Text returns what the user sees: link and bold tags are gone, while the escaped <folder>
    // survives as plain characters and is not taken for a tag.
    EXPECT_EQ(d->Text(404), "Move this message to <folder>");
    std::vector<std::string> links;
    d->onLink = [&](int id, const std::string& target) { links.push_back(std::to_string(id) + ":" + target); };
    EXPECT_TRUE(d->ActivateLink(404, "move"));
    // "folder" is bold text and not a link, so activating it reports false and onLink is not
    // called; the single entry checked next confirms that.
    EXPECT_FALSE(d->ActivateLink(404, "folder"));
    EXPECT_EQ(links, std::vector<std::string>{"404:move"});
    d->NotifyChanged(402);
    // Exactly one entry: SetValue, SetList and both transfers stayed silent, and only the explicit
    // NotifyChanged reached onChange.
    EXPECT_EQ(changed, std::vector<int>{402});
}

TEST_F(Ui, ListViewSaysWhichRowsSelectionChanged) {
    ui::DialogTemplate t;
    t.body = ui::Column({ui::ListViewCtl(300)});
    auto d = ui::Tk().CreateDialog(t, nullptr);
    ui::ListView* v = d->ListViewOf(300);
    v->SetColumns({{"Server", 90}});
    for (const char* host : {"a.test", "b.test", "c.test"}) v->InsertRow({host}, 0, -1);
    std::vector<int> rows;
    v->onItemChanged = [&](int row) { rows.push_back(row); };
    v->Select(2, true);
    v->Select(0, true);
    v->Select(2, false);
    // Selecting row 0 reports 0 alone, so row 2 stayed selected beside it; taking the selection
    // from row 2 is reported as well. The calls come in the order of the changes.
    EXPECT_EQ(rows, (std::vector<int>{2, 0, 2}));
}

// A double click names its line and leaves it the only one selected; a row
// that is not there activates nothing.
TEST_F(Ui, ListsReportTheDoubleClickedRow) {
    ui::DialogTemplate t;
    t.body = ui::Column({ui::MultiList(301), ui::ListViewCtl(302)});
    auto d = ui::Tk().CreateDialog(t, nullptr);
    ui::ListBox* box = d->ListBoxOf(301);
    ui::ListView* view = d->ListViewOf(302);
    ASSERT_NE(box, nullptr);
    ASSERT_NE(view, nullptr);
    view->SetColumns({{"Queue", 90}});
    for (const char* name : {"outgoing", "held", "retry"}) {
        box->AddLine(name);
        view->InsertRow({name}, 0, -1);
    }
    // Starts with all three lines selected, so the check in onActivate shows that activating one
    // line drops the others. The list view starts with row 0 selected and later activates row 1
    // for the same reason.
    box->SelectAll();
    view->Select(0, true);
    std::vector<std::string> seen;
    box->onActivate = [&](int i) {
        // Checked inside the handler: the selection must already be reduced to the one line when
        // the handler runs, not at some later time.
        EXPECT_EQ(box->Selected(), std::vector<int>{i});
        seen.push_back("box:" + box->Line(i));
    };
    view->onActivate = [&](int row) {
        EXPECT_EQ(view->Selected(), std::vector<int>{row});
        seen.push_back("view:" + view->Cell(row, 0));
    };
    struct Case { bool onBox; int row; bool found; };
    // Both lists hold rows 0 to 2. Index 3 is the first one past the end and -1 lies before the
    // start; both must return false and add nothing to seen.
    for (const Case& c : {Case{true, 0, true}, Case{true, 2, true}, Case{true, 3, false}, Case{true, -1, false},
                          Case{false, 1, true}, Case{false, 3, false}})
        EXPECT_EQ(c.onBox ? box->Activate(c.row) : view->Activate(c.row), c.found) << c.onBox << " " << c.row;
    EXPECT_EQ(seen, (std::vector<std::string>{"box:outgoing", "box:retry", "view:held"}));
}

TEST_F(Ui, ModalDialogKeepsThePlatformLoopRunningUntilClicked) {
    // Declared before it is filled because the lambda uses driver itself. That works since the
    // lambda runs only from the timer, inside RunToolkit, when the pointer has long been set.
    std::unique_ptr<Driver> driver;
    int result = -1;
    int ticksSeenInside = 0;
    driver = std::make_unique<Driver>([&] {
        auto d = ui::Tk().CreateDialog(PacketDialog(), nullptr);
        // Timer 2 feeds the Driver's tick count. RunModal blocks the Driver's own handler, so
        // ticks can grow past that point only if the dialog's nested loop also runs the platform
        // loop.
        plat::SetTimer(driver->Handle(), 2, 5);
        // Another platform timer presses OK once the loop ran inside the modal.
        struct Clicker : plat::Window {
            // A local class cannot use the variables of the function around it, so it gets
            // pointers to the dialog, the Driver and the result counter.
            ui::Dialog* d = nullptr;
            Driver* drv = nullptr;
            int* seen = nullptr;
            plat::LRESULT WindowProc(unsigned msg, plat::WPARAM w, plat::LPARAM l) override {
                if (msg == plat::WM_TIMER && drv->ticks >= 3) {
                    *seen = drv->ticks;
                    // Stopped before the click, so that no further tick presses OK on a dialog
                    // that is already ending.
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
        // The Driver lives on after this function, so its extra timer is stopped by hand. The
        // clicker is a local object whose window is destroyed before it goes out of scope.
        plat::KillTimer(driver->Handle(), 2);
        plat::DestroyWindow(clicker.Handle());
    });
    RunToolkit();
    EXPECT_EQ(result, ui::IDOK);
    EXPECT_GE(ticksSeenInside, 3);
}

// An editor's one OK path (its check, then EndModal) ends it modal or
// modeless alike; a modeless one closes without asking its close check
// again, and its owner hears onClosed once, after the handler returned.
TEST_F(Ui, EndModalEndsAModalAndAModelessDialogAlike) {
    namespace script = plat::ui::script;
    for (bool modal : {false, true}) {
        std::vector<std::string> journal;
        auto d = ui::Tk().CreateDialog(PacketDialog(), nullptr);
        // True only while the OK handler runs. If onClosed were called straight from EndModal, the
        // journal would say "closed inside" and the comparison at the end would fail.
        bool inHandler = false;
        d->onCommand = [&](int id) {
            if (id != ui::IDOK) return false;
            inHandler = true;
            journal.push_back("ok");
            d->EndModal(ui::IDOK);
            inHandler = false;
            return true;
        };
        // Answers no on purpose: if EndModal did ask, "asked" would show up in the journal and the
        // dialog would be told to stay open.
        d->onCanClose = [&] {
            journal.push_back("asked");
            return false;
        };
        d->onClosed = [&] { journal.push_back(inHandler ? "closed inside" : "closed"); };
        // A modeless dialog may vanish before onClosed has been called, so the wait also wants a
        // second journal entry. A modal one calls no onClosed here, and being hidden is enough.
        std::vector<script::Step> steps = {
            script::Do([&] { d->Click(ui::IDOK); }),
            script::Wait([&] { return !d->IsVisible() && (modal || journal.size() > 1); }),
        };
        script::Script run(std::move(steps), 60);
        int result = -1;
        if (modal) {
            plat::MessageLoop& loop = plat::MessageLoop::Current();
            // In the modal case no RunLoop is active, so the platform loop has to be attached
            // before RunModal, or the script's steps would have nothing to run them. The -1 and
            // the empty callback afterwards detach it.
            ui::Tk().AttachLoop(loop.EpollFd(), [&loop] { return loop.RunOnce(0); });
            result = d->RunModal();
            ui::Tk().AttachLoop(-1, {});
        } else {
            d->Show(ui::ShowState::Normal);
            RunToolkit();
        }
        const char* how = modal ? "modal" : "modeless";
        EXPECT_FALSE(run.TimedOut()) << how;
        EXPECT_FALSE(d->IsVisible()) << how;
        if (modal) {
            EXPECT_EQ(result, ui::IDOK);
            // Just "ok": a modal run tells its end through RunModal's result and does not call
            // onClosed.
            EXPECT_EQ(journal, std::vector<std::string>{"ok"});
        } else {
            EXPECT_EQ(journal, (std::vector<std::string>{"ok", "closed"}));
        }
    }
}

// The close box of a modeless dialog is its Cancel: a Cancel handler that
// ends the dialog, or the default Cancel, closes it (onClosed once); a
// handler that does not end it keeps it open.
TEST_F(Ui, TheCloseBoxOfAModelessDialogIsItsCancel) {
    namespace script = plat::ui::script;
    enum class Cancel { EndsIt, KeepsIt, Default };
    for (Cancel how : {Cancel::EndsIt, Cancel::KeepsIt, Cancel::Default}) {
        std::vector<std::string> journal;
        auto d = ui::Tk().CreateDialog(PacketDialog(), nullptr);
        d->onCommand = [&](int id) {
            if (id != ui::IDCANCEL) return false;
            journal.push_back("cancel");
            if (how == Cancel::EndsIt) d->EndModal(ui::IDCANCEL);
            // True means the handler dealt with the command, even if it left the dialog open.
            // False hands Cancel on to the default, which closes the dialog.
            return how != Cancel::Default;
        };
        d->onClosed = [&] { journal.push_back("closed"); };
        std::vector<script::Step> steps = {
            script::Do([&] { d->PressCloseBox(); }),
            script::Wait([&] { return !journal.empty(); }),
            // What the close may still post has run by the next ticks.
            script::Do([] {}),
            script::Do([] {}),
        };
        script::Script run(std::move(steps), 60);
        d->Show(ui::ShowState::Normal);
        RunToolkit();
        const int kase = static_cast<int>(how);
        EXPECT_FALSE(run.TimedOut()) << kase;
        // The handler said the command was dealt with but did not call EndModal, so the close box
        // alone must not close the window. In the other two cases "cancel" precedes "closed", the
        // default included, because the handler writes its entry before it declines.
        if (how == Cancel::KeepsIt) {
            EXPECT_TRUE(d->IsVisible());
            EXPECT_EQ(journal, std::vector<std::string>{"cancel"});
        } else {
            EXPECT_FALSE(d->IsVisible()) << kase;
            EXPECT_EQ(journal, (std::vector<std::string>{"cancel", "closed"})) << kase;
        }
    }
}

// An editor on the shell: records what its hooks were asked; the first OK or
// Cancel is refused when refuseFirst is set.
class ProbeEditor : public ui::ModalEditor {
public:
    explicit ProbeEditor(bool refuseFirst) : refuse_(refuseFirst) {
        Open(PacketDialog(), nullptr);
        Wire();
    }
    std::vector<std::string> journal;
private:
    bool OnCommand(int id) override {
        journal.push_back("command " + std::to_string(id));
        return true;
    }
    bool OnOk() override { return Answer("ok"); }
    bool OnCancel() override { return Answer("cancel"); }
    // Writes the entry before deciding, so a refused press is recorded too. The refusal is used up
    // by the first question, whether that was OK or Cancel; the next one is agreed to.
    bool Answer(const char* what) {
        journal.push_back(what);
        const bool agree = !refuse_;
        refuse_ = false;
        return agree;
    }
    bool refuse_;
};

// The shell ends an editor on OK only when OnOk agrees, on Cancel or the
// close box only when OnCancel does; a refusal keeps it open; the editor's
// own buttons reach OnCommand and end nothing.
TEST_F(Ui, ModalEditorEndsOnlyWhenItsOkOrCancelAgrees) {
    namespace script = plat::ui::script;
    // Stands for the window's close box in the list of presses; it differs from the button and
    // control ids used there.
    constexpr int kCloseBox = -1;
    struct Case {
        const char* name;
        std::vector<int> presses;
        bool refuseFirst;
        int result;
        std::vector<std::string> journal;
    };
    // Run returns 1 after an agreed OK and 0 after an agreed Cancel or close box. A refused press
    // adds its entry without ending anything, so "ok refused, then agreed" leaves "ok" twice. In
    // the last case 102 is the dialog's check box, which goes to OnCommand.
    const Case cases[] = {
        {"ok", {ui::IDOK}, false, 1, {"ok"}},
        {"ok refused, then agreed", {ui::IDOK, ui::IDOK}, true, 1, {"ok", "ok"}},
        {"cancel refused, then agreed", {ui::IDCANCEL, ui::IDCANCEL}, true, 0, {"cancel", "cancel"}},
        {"close box refused, then agreed", {kCloseBox, kCloseBox}, true, 0, {"cancel", "cancel"}},
        {"own button, then ok", {102, ui::IDOK}, false, 1, {"command 102", "ok"}},
    };
    for (const Case& c : cases) {
        ProbeEditor editor(c.refuseFirst);
        ui::Dialog& d = editor.Dialog();
        std::vector<script::Step> steps;
        for (int press : c.presses)
            steps.push_back(script::Do([&d, press, name = c.name] {
                // Checked before each press, so the second press of a pair proves that the refused
                // first one left the editor open.
                EXPECT_TRUE(d.IsVisible()) << name;
                if (press == kCloseBox) d.PressCloseBox();
                else d.Click(press);
            }));
        steps.push_back(script::Wait([&d] { return !d.IsVisible(); }));
        script::Script run(std::move(steps), 60);
        plat::MessageLoop& loop = plat::MessageLoop::Current();
        ui::Tk().AttachLoop(loop.EpollFd(), [&loop] { return loop.RunOnce(0); });
        const int result = editor.Run();
        ui::Tk().AttachLoop(-1, {});
        EXPECT_FALSE(run.TimedOut()) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(editor.journal, c.journal) << c.name;
    }
}

// A page with one edit that writes its KillActive and Apply calls into a journal shared by all
// pages of a test, so the order across pages can be checked. The journal is held by reference and
// must outlive the page.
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
        // The test puts "bad" only into the control, never into value. The refusal therefore also
        // shows that the sheet reads the page's controls back before it asks KillActive.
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
    // A page's dialog is made when the page is first shown; until then Page returns null, and the
    // sheet has nothing to apply for it.
    EXPECT_EQ(sheet->Page(1), nullptr);
    sheet->Page(0)->SetText(201, "bad");
    sheet->SelectPage(2);
    EXPECT_EQ(sheet->CurrentPage(), 0);   // refused: stays in front
    sheet->Page(0)->SetText(201, "good");
    sheet->SelectPage(2);
    EXPECT_EQ(sheet->CurrentPage(), 2);
    sheet->Page(2)->SetText(201, "third");
    // Drops the entries made while switching pages, so that only what Apply causes is compared.
    journal.clear();
    sheet->Click(ui::IDAPPLY);
    // Only the page in front is asked, then the created pages are applied in sheet order. Two was
    // jumped over on the way from page 0 to page 2, was never created and so is missing.
    EXPECT_EQ(journal, (std::vector<std::string>{"kill Three", "apply One=good", "apply Three=third"}));
}

// A page that names its sheet and holds OK back until its field is filled.
class NamingPage : public ui::PropertyPage {
public:
    explicit NamingPage(std::string title) : title_(std::move(title)) {}
    ui::DialogTemplate Template() override {
        // Notes whether the sheet was already known when the template was asked for, the earliest
        // of this page's hooks that the test looks at.
        sawSheetInTemplate = Sheet() != nullptr;
        ui::DialogTemplate t;
        t.caption = title_;
        t.body = ui::Form({ui::Field("&Mailbox:", ui::Edit(201, 30))});
        return t;
    }
    std::vector<ui::TransferField> Transfer() override { return {&mailbox}; }
    // Runs while the sheet is still being made when this is the start page, so the caption and the
    // state of OK are right before the window is first shown.
    void SetupWindow(ui::Dialog&) override { Update(); }
    void OnChange(ui::Dialog& page, int) override {
        // The field must be read back first: Update works from mailbox, which would otherwise
        // still hold the text from before the edit.
        page.TransferFromControls(Transfer());
        Update();
    }
    void Update() {
        Sheet()->SetCaption("Account Editor - " + mailbox);
        Sheet()->EnableOk(!mailbox.empty());
    }
    std::string mailbox;
    bool sawSheetInTemplate = false;
private:
    std::string title_;
};

TEST_F(Ui, APageReachesItsSheetFromTheStartAndProgramChangesCountForApply) {
    std::vector<std::string> journal;
    Page first("General", journal);
    NamingPage naming("Mailbox");
    // The final 1 makes the second page the start page, so its set-up runs during this call. The
    // checks below rely on that.
    auto sheet = ui::Tk().CreatePropertySheet("Account Editor", {&first, &naming}, nullptr, true, 1);
    EXPECT_TRUE(naming.sawSheetInTemplate);
    EXPECT_EQ(sheet->Caption(), "Account Editor - ");   // set by the start page while the sheet was made
    EXPECT_FALSE(sheet->OkEnabled());
    EXPECT_FALSE(sheet->Changed());
    sheet->Page(1)->SetText(201, "alice");   // a program's change alone is no change
    EXPECT_FALSE(sheet->Changed());
    sheet->Page(1)->NotifyChanged(201);      // unless it says so
    EXPECT_TRUE(sheet->Changed());
    EXPECT_EQ(sheet->Caption(), "Account Editor - alice");
    EXPECT_TRUE(sheet->OkEnabled());
    sheet.reset();
    // The page outlives its sheet here, and must not keep a pointer to the destroyed one.
    EXPECT_EQ(naming.Sheet(), nullptr);
}

// Esc on a control of a page cancels the sheet around it, modeless or modal,
// as it does on a plain dialog's control; Return there is no Cancel.
TEST_F(Ui, EscapeOnAPageControlCancelsTheSheet) {
    namespace script = plat::ui::script;
    for (bool modal : {false, true}) {
        std::vector<std::string> journal;
        Page one("One", journal);
        // -1 means no answer yet. It is needed because Cancel gives 0, which would otherwise look
        // the same as a sheet that has not closed.
        int result = -1;
        auto sheet = ui::Tk().CreatePropertySheet("Sheet", {&one}, nullptr, modal);
        sheet->onClosed = [&result](int r) { result = r; };
        std::vector<script::Step> steps = {
            script::Do([&] {
                sheet->Page(0)->Focus(201);
                sheet->Page(0)->TypeKey(201, ui::KeyReturn);
                EXPECT_TRUE(sheet->IsVisible());
                sheet->Page(0)->TypeKey(201, ui::KeyEscape);
            }),
            script::Wait([&] { return !sheet->IsVisible() && (modal || result != -1); }),
        };
        script::Script run(std::move(steps), 60);
        if (modal) {
            plat::MessageLoop& loop = plat::MessageLoop::Current();
            ui::Tk().AttachLoop(loop.EpollFd(), [&loop] { return loop.RunOnce(0); });
            result = sheet->RunModal();
            ui::Tk().AttachLoop(-1, {});
        } else {
            sheet->Show(ui::ShowState::Normal);
            RunToolkit();
        }
        EXPECT_FALSE(run.TimedOut()) << (modal ? "modal" : "modeless");
        EXPECT_FALSE(sheet->IsVisible());
        EXPECT_EQ(result, 0) << (modal ? "modal" : "modeless");
        // Not even a "kill" entry: Cancel leaves without asking the current page.
        EXPECT_TRUE(journal.empty());   // nothing applied
    }
}

class MismatchedPage : public Page {
public:
    using Page::Page;
    // One field too many: the inherited template has a single edit, and the bool has no control to
    // go with it.
    std::vector<ui::TransferField> Transfer() override { return {&value, &extra}; }
    bool extra = false;
};

TEST_F(Ui, ASheetWhosePageBufferDoesNotFitReportsItAndAppliesNothing) {
    std::vector<std::string> reports, journal;
    ui::Tk().onProgrammingError = [&](const std::string& what) { reports.push_back(what); };
    MismatchedPage bad("Bad", journal);
    auto sheet = ui::Tk().CreatePropertySheet("Sheet", {&bad}, nullptr, true);
    // The first report comes while the sheet is made, when the start page's controls are to be
    // filled from the buffer.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("2 fields for 1 transfer controls"), std::string::npos) << reports[0];
    // Marks the page as changed, so that OK has an edit to read back. That attempt brings the
    // second report and stops before KillActive and Apply.
    sheet->Page(0)->NotifyChanged(201);
    sheet->Click(ui::IDOK);
    EXPECT_TRUE(journal.empty());   // no Apply on edits that cannot be read back
    EXPECT_EQ(reports.size(), 2u);
}

// Ten pages with the captions of a real settings sheet, each a form with
// labels of different lengths and a group box.
class FormPage : public ui::PropertyPage {
public:
    explicit FormPage(std::string title) : title_(std::move(title)) {}
    ui::DialogTemplate Template() override {
        ui::DialogTemplate t;
        t.caption = title_;
        t.body = ui::Column({ui::Form({ui::Field("&Domain name:", ui::Edit(501, 60)),
                                       ui::Field("IP address:", ui::Edit(502, 15)),
                                       ui::Field("Seconds between queue runs:", ui::Number(503, 1, 3600)),
                                       ui::Check(504, "Bind the listeners to this address only")}),
                             ui::Group(505, "Timeouts",
                                       {ui::Form({ui::Field("Connect:", ui::Number(506, 1, 999)),
                                                  ui::Field("Latency:", ui::Slider(507, 0, 10))})}),
                             ui::Stretch()});
        return t;
    }
    // Six fields in the order the controls are created, down into the group: 501 to 504, then 506
    // and 507. The group box 505 and the labels take no field.
    std::vector<ui::TransferField> Transfer() override { return {&name, &ip, &seconds, &bind, &connect, &latency}; }
    std::string name = "d.test", ip = "127.0.0.1";
    int seconds = 60, connect = 30, latency = 3;
    bool bind = true;
private:
    std::string title_;
};

TEST_F(Ui, FormsLineUpAndATenPageSheetShowsEveryCaptionWhole) {
    // Owns the pages, while raw only lists them for the sheet. Holding them by pointer keeps their
    // addresses fixed as the vector grows.
    std::vector<std::unique_ptr<FormPage>> pages;
    std::vector<ui::PropertyPage*> raw;
    for (const char* title : {"Domain", "Pre/Post Processing", "Dequeue", "Directories", "Archiving", "Ports",
                              "DNS Settings", "Timers", "Threads", "Unknown Users"}) {
        pages.push_back(std::make_unique<FormPage>(title));
        raw.push_back(pages.back().get());
    }
    auto sheet = ui::Tk().CreatePropertySheet("Primary Domain Configuration", raw, nullptr, true);
    sheet->Show(ui::ShowState::Normal);
    // Showing the window leaves layout work in the toolkit's event queue; a few rounds let it
    // settle before sizes are measured.
    for (int i = 0; i < 5; ++i) ui::Tk().ProcessEvents();
    // needed is the room the text wants and given the room it has, so a smaller given would mean a
    // caption that is cut off.
    for (const ui::TextFit& f : sheet->TabFits()) EXPECT_GE(f.given, f.needed) << "tab " << f.text;
    ui::Dialog* page = sheet->Page(0);
    ASSERT_NE(page, nullptr);
    for (const ui::TextFit& f : page->TextFits()) EXPECT_GE(f.given, f.needed) << "label " << f.text;
    // One field column for the form and the group's form.
    const int left = page->ControlRect(501).x;
    for (int id : {502, 503}) EXPECT_EQ(page->ControlRect(id).x, left) << id;
    // The group's fields line up with the rest (the group's frame may differ by a pixel or two).
    EXPECT_NEAR(page->ControlRect(506).x, left, 3);
    EXPECT_EQ(page->ControlRect(506).x, page->ControlRect(507).x);
    if (ui::script::TakingPictures()) {
        EXPECT_TRUE(sheet->Grab(ui::script::Album().Path("ten-page-sheet.png")));
    }
    // The sheet goes first, while its pages still exist; the extra round then lets the toolkit
    // finish what it queued during the closing.
    sheet.reset();
    ui::Tk().ProcessEvents();
}

// A session's window opened over the maximized main pane: the pane stays
// maximized, the session window has at least its template's size and shows
// its labels whole.
TEST_F(Ui, AFixedChildOverAMaximizedOneKeepsBothSizes) {
    auto frame = ui::Tk().CreateMainFrame("Frame");
    frame->Resize(900, 700);
    frame->Show(ui::ShowState::Normal);
    auto settle = [] {
        for (int i = 0; i < 5; ++i) ui::Tk().ProcessEvents();
    };
    ui::DialogTemplate pane;
    pane.body = ui::Column({ui::TreeViewCtl(10)});
    ui::MainFrame::ChildOptions maximized;
    maximized.caption = "Router";
    maximized.show = ui::ShowState::Maximized;
    ui::MdiChild* router = frame->AddChild(ui::Tk().CreateDialog(pane, nullptr), maximized);
    settle();
    // The pane's size before the second child opens, kept as the measure for the checks that it
    // did not change.
    const ui::Widget::Rect full = router->Geometry();
    ui::DialogTemplate t;
    t.width = 360;
    t.height = 200;
    t.toolWindow = true;
    t.body = ui::Form({ui::Field("Remote client:", ui::Label("client.test [127.0.0.1]", 11)),
                       ui::Field("Transfer rate:", ui::Label("12.5 KB/s", 12))});
    ui::MainFrame::ChildOptions fixed;
    fixed.caption = "SMTP inbound from client.test (session 1)";
    fixed.fixedSize = true;
    ui::MdiChild* session = frame->AddChild(ui::Tk().CreateDialog(t, nullptr), fixed);
    session->BringToTop();
    settle();
    EXPECT_EQ(router->State(), ui::ShowState::Maximized);
    EXPECT_EQ(router->Geometry().width, full.width);
    EXPECT_EQ(router->Geometry().height, full.height);
    EXPECT_EQ(session->State(), ui::ShowState::Normal);
    // At least, not exactly: the template's 360 by 200 is a lower bound, and the window may be
    // larger if its content needs more room.
    EXPECT_GE(session->Client().Geometry().width, 360);
    EXPECT_GE(session->Client().Geometry().height, 200);
    for (const ui::TextFit& f : session->Client().TextFits()) EXPECT_GE(f.given, f.needed) << f.text;
    EXPECT_EQ(frame->ActiveChild(), session);
    // A longer value later: the fixed window grows to show it whole.
    session->Client().SetText(11, "a-much-longer-client-name.example.test [192.168.100.200]");
    // The new text alone is not relied on to enlarge the window; the call comes after SetText so
    // that it measures the longer value.
    session->FitToContent();
    settle();
    for (const ui::TextFit& f : session->Client().TextFits()) EXPECT_GE(f.given, f.needed) << f.text;
    EXPECT_EQ(router->State(), ui::ShowState::Maximized);
}

TEST_F(Ui, ASingleClientFillsTheFrameWithTwoPanesSideBySide) {
    auto frame = ui::Tk().CreateMainFrame("Frame");
    frame->Resize(900, 700);
    frame->Show(ui::ShowState::Normal);
    ui::DialogTemplate t;
    t.body = ui::Column({ui::SplitterCtl(50, {ui::Column({ui::TreeViewCtl(51)}), ui::Column({ui::List(52)})})});
    // Column gives its result no id, but ArrangePanes names panes by id. body.children[0] is the
    // splitter, and its two children are the panes that become 53 and 54.
    t.body.children[0].children[0].id = 53;
    t.body.children[0].children[1].id = 54;
    ui::Dialog* client = frame->SetClient(ui::Tk().CreateDialog(t, frame.get()));
    ASSERT_NE(client, nullptr);
    client->ArrangePanes(50, {53, 54, true, 0.7}, {});
    for (int i = 0; i < 5; ++i) ui::Tk().ProcessEvents();
    const ui::Widget::Rect tree = client->ControlRect(51);
    const ui::Widget::Rect list = client->ControlRect(52);
    ASSERT_GT(tree.width, 0);
    ASSERT_GT(list.width, 0);
    // Side by side, the tree with the larger share, together nearly the frame's width.
    EXPECT_GT(list.x, tree.x + tree.width - 1);
    EXPECT_GT(tree.width, list.width);
    // 900 * 8 / 10 is 720 of the frame's 900 pixels; the rest leaves room for margins, the
    // splitter handle and the panes' borders.
    EXPECT_GT(tree.width + list.width, 900 * 8 / 10);
    EXPECT_GT(frame->ClientArea().width, 900 * 8 / 10);
    EXPECT_NE(client->ListBoxOf(52), nullptr);
    // The client fills the frame itself and is not counted among its child windows.
    EXPECT_TRUE(frame->Children().empty());
    // Emptying the tree from its root removes every item.
    ui::TreeView* view = client->TreeViewOf(51);
    ASSERT_NE(view, nullptr);
    // Parent 0 stands for the root. DeleteChildren(0) below must therefore remove "one" together
    // with its child, and "two" as well.
    ui::TreeView::Item top = view->AddItem(0, "one", 1, 0);
    view->AddItem(top, "child", 2, 0);
    view->AddItem(0, "two", 3, 0);
    view->DeleteChildren(0);
    EXPECT_TRUE(view->Children(0).empty());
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
    // Compares the cells as text, which gives "1000", "2", "999", where numbers would give 2, 999,
    // 1000. The function reads cells by row number while the sort is running, so those numbers
    // must go on naming the rows as they stood before it.
    v->Sort([&](int a, int b) { return v->Cell(a, 0).compare(v->Cell(b, 0)); });
    EXPECT_EQ(v->Cell(0, 0), "1000");
    EXPECT_EQ(v->Data(0), 1000u);
    EXPECT_EQ(v->StateImage(2), 3);
    // The selected row "2" moved from 0 to 1, and its selection and its data value 20 went with
    // it.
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
    // Stops the test here if it fails, as all later checks are about opening and closing children
    // over a maximized one.
    ASSERT_EQ(router->State(), ui::ShowState::Maximized);

    ui::MainFrame::ChildOptions normal;
    normal.caption = "Editor";
    normal.width = 300;
    normal.height = 200;
    ui::MdiChild* editor = frame->AddChild(client(), normal);
    editor->BringToTop();
    settle();
    // The 300 by 200 asked for does not win over the maximized layout. The copy of these options
    // with fixedSize set, used further down, does stay at normal size.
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
    // The process id keeps test runs going on at the same time from writing to the same file.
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
