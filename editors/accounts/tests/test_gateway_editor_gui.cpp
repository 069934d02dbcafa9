// The gateway editor's sheet offscreen: a new gateway written by every page
// that was shown and read back by the engine's lookups, a rename that moves
// every key, the checks that keep a value the engine could not use out of
// the file, the ETRN list that stays empty unless a host is listed, the POP
// access account, Cancel, and with QN_SCREENSHOTS a picture of every page.
#include <gtest/gtest.h>

#include <filesystem>

#include "editors/accounts/gateway_editor.h"
#include "platform/files.h"
#include "platform/ui/tests/toolkit_fixture.h"
#include "server/delivery/gateway_lookup.h"

namespace {

namespace ui = plat::ui;
using namespace plat::ui::script;

// Plain substring search with no notion of sections or lines. A negative check therefore covers
// the whole file, and a positive one spells out the line ends where the end of a value matters.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each test opens an editor on a context of fakes, queues its steps and lets RunModal play them.
// The fixture records what the editor asks for, and the tests compare that and the file on disk
// afterwards.
class GatewayEditorGui : public ToolkitTest {
protected:
    // The lambdas hold this, so an editor built from the context must not outlive the fixture. The
    // tests keep the editor as a local for that reason.
    qn::GatewayEditorContext Context() {
        qn::GatewayEditorContext c;
        c.appDir = dir_;
        // dir_ is joined to names without a separator, here and in the tests, so it has to end in
        // one.
        c.gatewayFile = dir_ + "gateways.dat";
        c.primaryDomain = "d.test";
        c.formats = {"RFC822", "UNIX"};
        // An exact match on two names: d.test is also the primary domain, second.test stands for
        // another domain already served here and drives the "already in use" case.
        c.isLocalDomain = [](const std::string& d) { return d == "d.test" || d == "second.test"; };
        // The match needs the full path with its closing slash. A gateway with Messages=HOLD/
        // therefore finds "holder" on the POP page, while STORE/ finds no mailbox and leaves the
        // field empty.
        c.mailboxForDir = [this](const std::string& dir) { return dir == dir_ + "HOLD/" ? "holder" : ""; };
        c.mailboxInUse = [](const std::string& m) { return m == "taken"; };
        c.createOrUpdateAccount = [this](const qn::GatewayAccountRequest& r) {
            requests_.push_back(r);
            qn::GatewayAccountResult out;
            // The request is stored before this count is read. The first call sees size 1 and
            // reports a new account; a second call sees 2 and reports an update.
            out.created = requests_.size() == 1;
            out.address = r.mailbox + "@d.test";
            return out;
        };
        return c;
    }
    // Selecting another page runs the checks of the page being left, and these may raise a box.
    // The reference returned is the page at index whether or not the sheet moved there, so a test
    // that cares asks CurrentPage.
    ui::Dialog& Page(qn::GatewayEditor& e, int index) {
        e.Sheet().SelectPage(index);
        return *e.Sheet().Page(index);
    }
    // Steps that answer the message box holding part (and fail when another
    // shows), then wait for its loop to unwind: what the page does after the
    // box (the next page, a cleared field) comes only then.
    static std::vector<Step> Answer(const std::string& part, int button = ui::IDOK) {
        // The first wait takes any box text, not part itself. A wrong box thus fails the
        // expectation and is still answered, where waiting for the right one would leave the
        // script stuck.
        return {Wait([] { return !ui::Tk().MessageBoxText().empty(); }), Do([part, button] {
                    EXPECT_TRUE(BoxShows(part)) << ui::Tk().MessageBoxText();
                    ui::Tk().AnswerMessageBox(button);
                }),
                Wait([] { return ui::Tk().MessageBoxText().empty(); })};
    }
    // Takes the second list by value so that its steps can be moved out one by one; the order of
    // the script is the order of the Append and push_back calls.
    static void Append(std::vector<Step>& to, std::vector<Step> more) {
        for (Step& s : more) to.push_back(std::move(s));
    }
    // In call order. The fake account callback also reads its size, so clearing it in mid-test
    // would make the next request count as a new account.
    std::vector<qn::GatewayAccountRequest> requests_;
};

TEST_F(GatewayEditorGui, NewGatewayIsWrittenByEveryPageAndReadByTheEngine) {
    // The empty name asks for a new gateway; the other tests pass the section they want to edit.
    qn::GatewayEditor editor(Context(), "", nullptr);
    ui::Dialog* p0 = nullptr;
    // Building the list runs nothing. The steps play inside RunModal further down and capture by
    // reference, so the editor and the locals they use must still be alive then.
    std::vector<Step> steps = {Do([&] {
        p0 = &Page(editor, 0);
        EXPECT_EQ(editor.Sheet().Caption(), "Gateway Editor");
        EXPECT_EQ(p0->List(qn::kGwFormatCombo).SelectedText(), "RFC822");
        p0->SetText(qn::kGwNameEdit, "gw.test");
        // The script announces the edit itself after setting the text, and the caption is expected
        // to carry the name straight away, before anything is saved.
        p0->NotifyChanged(qn::kGwNameEdit);
        EXPECT_EQ(editor.Sheet().Caption(), "Gateway Editor - gw.test");
        // Typed as a bare relative name. It is resolved under the application directory and
        // written back with a closing slash, as Messages=STORE/.
        p0->SetText(qn::kGwDirEdit, "STORE");
        p0->Click(qn::kGwAutoExtractCheck);
        editor.Sheet().SelectPage(1);   // the missing directory is offered
    })};
    Append(steps, Answer("The message storage directory doesn't exist.", ui::IDYES));
    steps.push_back(Do([&] {
        ui::Dialog& e = *editor.Sheet().Page(1);
        // Answering Yes makes the FILES folder inside the storage directory as well, not just
        // STORE.
        EXPECT_TRUE(std::filesystem::is_directory(dir_ + "STORE/FILES"));
        EXPECT_EQ(e.List(qn::kGwIpList).items, std::vector<std::string>{});   // no host may ask yet
        EXPECT_FALSE(e.Enabled(qn::kGwIpList));
        e.Click(qn::kGwEtrnCheck);
        EXPECT_TRUE(e.Enabled(qn::kGwIpList));
        // With any host allowed no host name is required, so the later OK passes with EtrnHost
        // empty. The specific-host choice would be refused in the same state.
        e.Click(qn::kGwAnyHostRadio);
        e.SetText(qn::kGwNewIpEdit, "127.0.0.*");
        e.Click(qn::kGwAddIpButton);
        e.SetText(qn::kGwNewIpEdit, "127.0.0.*");   // listed once only
        e.Click(qn::kGwAddIpButton);
        // Three parts instead of four. The click below raises the refusal, so it closes the step
        // and the box is answered by the steps appended next.
        e.SetText(qn::kGwNewIpEdit, "10.1.2");
        e.Click(qn::kGwAddIpButton);
    }));
    Append(steps, Answer("must be an IP address of the form aaa.bbb.ccc.ddd"));
    steps.push_back(Do([&] {
        // Three clicks on Add leave one row: the repeated pattern was dropped without a box and
        // the short address was refused with one.
        EXPECT_EQ(editor.Sheet().Page(1)->List(qn::kGwIpList).items, std::vector<std::string>{"127.0.0.*"});
        ui::Dialog& f = Page(editor, 2);
        f.Click(qn::kGwForwardAddressCheck);
        f.SetText(qn::kGwForwardAddressEdit, "owner@far.test");
        f.SetText(qn::kGwForwardPortEdit, "2525");
        // A click toggles. The file below says KeepLocalCopy=No, so a new gateway starts with the
        // copy kept and this click turns it off.
        f.Click(qn::kGwKeepCopyCheck);
        editor.Sheet().Click(ui::IDOK);
    }));
    bool finished = false;
    // RunModal returns 1 when OK saved the gateway and 0 after Cancel; finished tells separately
    // that the script ran to its end.
    EXPECT_EQ(RunModal(editor, std::move(steps), finished), 1);
    EXPECT_TRUE(finished);
    const std::string file = Read("gateways.dat");
    // One unbroken string, so it fixes the order of the keys as well as their values. Settings
    // left blank are still written, such as EtrnHost= and ForwardAs=.
    EXPECT_TRUE(Has(file, "[gw.test]\r\nPresent=Yes\r\nMessages=STORE/\r\nAutoExtract=Yes\r\nMBF=RFC822\r\n"
                          "EnableEtrn=Yes\r\nUseSpecificHost=No\r\nUseAnyHost=Yes\r\nHonorIps=Yes\r\nIgnoreIps=No\r\n"
                          "EtrnHost=\r\nIp0=127.0.0.*\r\nForwardHost=\r\nForwardAddress=owner@far.test\r\n"
                          "ForwardAs=\r\nForwardPort=2525\r\nForwardToHost=No\r\nForwardToAddress=Yes\r\n"
                          "KeepLocalCopy=No\r\n"))
        << file;
    const std::string path = dir_ + "gateways.dat";
    EXPECT_TRUE(qn::IsGatewayDomainIn(path, "bob@gw.test"));
    EXPECT_TRUE(qn::CheckGatewayEtrnIpIn(path, "gw.test", "127.0.0.1"));
    EXPECT_FALSE(qn::CheckGatewayEtrnIpIn(path, "gw.test", "127.0.1.1"));
    qn::GatewayForwarding fwd;
    // The lookup takes a full address and finds the gateway by its domain. The target is the
    // forward address from page 2, which shows that the engine reads the keys the page writes.
    EXPECT_TRUE(qn::GetGatewayForwardingIn(path, "bob@gw.test", fwd));
    EXPECT_EQ(fwd.target, "owner@far.test");
    EXPECT_FALSE(fwd.keepLocalCopy);
}

TEST_F(GatewayEditorGui, EtrnPageLeftEmptyAdmitsNobodyAndChecksItsHost) {
    Write("gateways.dat", "[gw.test]\r\nPresent=Yes\r\nMessages=STORE/\r\n");
    // With the storage directory in place, leaving the sheet raises no question about creating it,
    // and the boxes below are the ETRN page's own.
    std::filesystem::create_directories(dir_ + "STORE/FILES");
    qn::GatewayEditor editor(Context(), "gw.test", nullptr);
    std::vector<Step> steps = {Do([&] {
        ui::Dialog& e = Page(editor, 1);
        e.Click(qn::kGwEtrnCheck);
        // The section has no ETRN keys, so this is the default once ETRN is switched on. It is the
        // choice that demands a host name, hence the refusal that follows.
        EXPECT_TRUE(e.Checked(qn::kGwSpecificHostRadio));
        editor.Sheet().SelectPage(2);   // a specific host needs its name
    })};
    Append(steps, Answer("You must supply the name of an SMTP smart host"));
    steps.push_back(Do([&] {
        // Upper case on purpose: the primary domain is d.test, and the comparison has to ignore
        // case to refuse this.
        editor.Sheet().Page(1)->SetText(qn::kGwEtrnHostEdit, "D.TEST");
        editor.Sheet().SelectPage(2);
    }));
    Append(steps, Answer("must be different than your primary domain name"));
    steps.push_back(Do([&] {
        editor.Sheet().Page(1)->SetText(qn::kGwEtrnHostEdit, "owner.far.test");
        editor.Sheet().Click(ui::IDOK);
    }));
    bool finished = false;
    EXPECT_EQ(RunModal(editor, std::move(steps), finished), 1);
    EXPECT_TRUE(finished);
    const std::string file = Read("gateways.dat");
    EXPECT_FALSE(Has(file, "Ip0=")) << file;
    EXPECT_TRUE(Has(file, "EtrnHost=owner.far.test\r\n")) << file;
    EXPECT_FALSE(qn::CheckGatewayEtrnIpIn(dir_ + "gateways.dat", "gw.test", "127.0.0.1"));
}

// On a full disk OK says so with the one failure sentence and the sheet
// stays open with what was typed; with room again OK writes it.
TEST_F(GatewayEditorGui, OkOnAFullDiskKeepsTheSheetAndItsEdits) {
    const std::string before = "[gw.test]\r\nPresent=Yes\r\nMessages=STORE/\r\n";
    Write("gateways.dat", before);
    std::filesystem::create_directories(dir_ + "STORE/FILES");
    qn::GatewayEditor editor(Context(), "gw.test", nullptr);
    bool full = true;
    // The hook sits in the platform layer and not in the editor. It fails the replacement of this
    // one path while full is true, and it holds full by reference so that a later step can lift
    // the fault.
    plat::SetReplaceFault([&full, file = dir_ + "gateways.dat"](const std::string& p) { return full && p == file; });
    std::vector<Step> steps = {Do([&] {
        ui::Dialog& e = Page(editor, 1);
        e.Click(qn::kGwEtrnCheck);
        e.SetText(qn::kGwEtrnHostEdit, "owner.far.test");
        editor.Sheet().Click(ui::IDOK);
    })};
    Append(steps, Answer("The settings could not be saved (is the disk full?)"));
    steps.push_back(Do([&] {
        // Byte for byte the old content: a failed save must not leave a shortened or half-written
        // file behind.
        EXPECT_EQ(Read("gateways.dat"), before);
        EXPECT_EQ(editor.Sheet().Page(1)->Text(qn::kGwEtrnHostEdit), "owner.far.test");
        // The same sheet saves on the second try with nothing typed again, which shows the failed
        // OK left its edits pending.
        full = false;
        editor.Sheet().Click(ui::IDOK);
    }));
    bool finished = false;
    EXPECT_EQ(RunModal(editor, std::move(steps), finished), 1);
    // Must be cleared before the test returns, since the hook refers to the local full and would
    // otherwise stay set for whatever replaces a file next.
    plat::SetReplaceFault(nullptr);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(Has(Read("gateways.dat"), "EtrnHost=owner.far.test\r\n"));
}

TEST_F(GatewayEditorGui, RenameMovesEveryKeyInOneRewrite) {
    const std::string other = "[other.test]\r\nPresent=Yes\r\nMessages=OTHER/\r\n";
    // The section mixes what a rewrite could lose: a comment line above it, a key no page shows,
    // two numbered addresses and a second section after it.
    Write("gateways.dat", "; gateways\r\n[old.test]\r\nPresent=Yes\r\nMessages=HOLD/\r\nEnableEtrn=Yes\r\n"
                          "UseSpecificHost=No\r\nIp0=10.0.0.1\r\nIp1=10.0.0.2\r\nEtrnPort=2525\r\n" + other);
    std::filesystem::create_directories(dir_ + "HOLD/FILES");
    qn::GatewayEditor editor(Context(), "old.test", nullptr);
    bool finished = false;
    std::vector<Step> steps = {Do([&] {
        ui::Dialog& s = Page(editor, 0);
        s.SetText(qn::kGwNameEdit, "new.test");
        s.NotifyChanged(qn::kGwNameEdit);
        ui::Dialog& e = Page(editor, 1);
        // The file has UseSpecificHost=No and no UseAnyHost key; the first alone is enough to
        // select the any-host choice.
        EXPECT_TRUE(e.Checked(qn::kGwAnyHostRadio));
        ui::ListData ips = e.List(qn::kGwIpList);
        ASSERT_EQ(ips.items.size(), 2u);
        // List hands out a copy, so the selection has to be put back with SetList before the
        // Remove button can see it. Row 0 is 10.0.0.1.
        ips.selected = {0};
        e.SetList(qn::kGwIpList, ips);
        e.Click(qn::kGwRemoveIpButton);
        EXPECT_EQ(Page(editor, 3).Text(qn::kGwMailboxEdit), "holder");
        editor.Sheet().Click(ui::IDOK);
    })};
    EXPECT_EQ(RunModal(editor, std::move(steps), finished), 1);
    EXPECT_TRUE(finished);
    const std::string file = Read("gateways.dat");
    // Searched in the whole file, so neither a leftover section nor a stray value may keep the old
    // name.
    EXPECT_FALSE(Has(file, "old.test")) << file;
    EXPECT_TRUE(Has(file, "; gateways\r\n")) << file;
    EXPECT_TRUE(Has(file, other)) << file;
    EXPECT_TRUE(Has(file, "EtrnPort=2525\r\n")) << file;   // a key no page shows moves too
    EXPECT_TRUE(Has(file, "Ip0=10.0.0.2\r\n")) << file;
    EXPECT_FALSE(Has(file, "Ip1=")) << file;
    EXPECT_TRUE(qn::IsGatewayDomainIn(dir_ + "gateways.dat", "new.test"));
    EXPECT_FALSE(qn::IsGatewayDomainIn(dir_ + "gateways.dat", "old.test"));
}

TEST_F(GatewayEditorGui, DomainSettingsRefuseWhatTheEngineCannotUse) {
    Write("gateways.dat", "[gw.test]\r\nPresent=Yes\r\nMessages=STORE/\r\n");
    const std::string before = Read("gateways.dat");
    struct Case {
        std::string name, dir, message;
    };
    // Each row is wrong in one way. Brackets mark a section name in this file, so a name holding
    // them could not be read back; the last row keeps the gateway's own name so that the empty
    // directory is the sole fault.
    const Case cases[] = {
        {"gw[1].test", "STORE/", "Illegal characters in gateway name"},
        {"gw test", "STORE/", "may hold only letters, digits"},
        {"second.test", "STORE/", "That domain name is already in use."},
        {"gw.test", "", "You must provide a message storage directory."},
    };
    qn::GatewayEditor editor(Context(), "gw.test", nullptr);
    std::vector<Step> steps;
    for (const Case& c : cases) {
        // The steps run after this loop has ended, so each one takes its own copies of the name
        // and directory.
        const std::string name = c.name, dir = c.dir;
        steps.push_back(Do([&editor, this, name, dir] {
            ui::Dialog& s = Page(editor, 0);
            s.SetText(qn::kGwNameEdit, name);
            s.SetText(qn::kGwDirEdit, dir);
            editor.Sheet().SelectPage(1);
        }));
        Append(steps, Answer(c.message));
        // A refused check leaves the sheet on the page at fault, which also puts the next case on
        // the right page to start from.
        steps.push_back(Do([&editor] { EXPECT_EQ(editor.Sheet().CurrentPage(), 0); }));
    }
    // A forwarding host typed as an address becomes address forwarding.
    steps.push_back(Do([&] {
        ui::Dialog& s = Page(editor, 0);
        s.SetText(qn::kGwNameEdit, "gw.test");
        s.SetText(qn::kGwDirEdit, "STORE");
        editor.Sheet().SelectPage(1);
    }));
    Append(steps, Answer("doesn't exist", ui::IDNO));   // No: stay
    steps.push_back(Do([&] {
        // STORE alone is made, without FILES, and leaving the page is now expected to raise no
        // question.
        std::filesystem::create_directories(dir_ + "STORE");
        ui::Dialog& f = Page(editor, 2);
        f.Click(qn::kGwForwardHostCheck);
        f.SetText(qn::kGwForwardHostEdit, "owner@far.test");
        // Leaving the forwarding page is what turns a host holding an @ into an address. The page
        // is selected again afterwards to read the result: the other box is ticked and the text
        // has moved to its field.
        Page(editor, 1);
        ui::Dialog& f2 = Page(editor, 2);
        EXPECT_TRUE(f2.Checked(qn::kGwForwardAddressCheck));
        EXPECT_FALSE(f2.Checked(qn::kGwForwardHostCheck));
        EXPECT_EQ(f2.Text(qn::kGwForwardAddressEdit), "owner@far.test");
        // Starts with digits but does not end with them; a lenient conversion would take it as 25.
        f2.SetText(qn::kGwForwardPortEdit, "25x");
        Page(editor, 1);
    }));
    Append(steps, Answer("The port must be a number"));
    // Cancel has to work although the bad port is still in its field, and it discards the earlier
    // edits: the result is 0 and the file is unchanged.
    steps.push_back(Do([&] { editor.Sheet().Click(ui::IDCANCEL); }));
    bool finished = false;
    EXPECT_EQ(RunModal(editor, std::move(steps), finished), 0);
    EXPECT_TRUE(finished);
    EXPECT_EQ(Read("gateways.dat"), before);
}

TEST_F(GatewayEditorGui, PopAccessMakesTheAccountAndNeverShowsThePassword) {
    // MBF=UNIX differs from the RFC822 a new gateway starts with, so the format in the request
    // below can be traced to this section.
    Write("gateways.dat", "[gw.test]\r\nPresent=Yes\r\nMessages=STORE/\r\nMBF=UNIX\r\n");
    std::filesystem::create_directories(dir_ + "STORE/FILES");
    qn::GatewayEditor editor(Context(), "gw.test", nullptr);
    // Filled by the first step. The later steps capture the pointer by reference, because it is
    // still null while they are being built.
    ui::Dialog* pop = nullptr;
    std::vector<Step> steps = {Do([&] {
        pop = &Page(editor, 3);
        EXPECT_EQ(pop->Text(qn::kGwMailboxEdit), "");
        pop->SetText(qn::kGwMailboxEdit, "taken");
        pop->Click(qn::kGwCreateAccountButton);
    })};
    Append(steps, Answer("Mailbox and/or real name is already in use."));
    // Anything that could lead out of a mailbox directory is refused: either slash, and two dots
    // even in the middle of a name.
    for (const char* bad : {"../evil", "a/b", "a\\b", "a..b"}) {
        steps.push_back(Do([&pop, bad] {
            pop->SetText(qn::kGwMailboxEdit, bad);
            pop->Click(qn::kGwCreateAccountButton);
        }));
        Append(steps, Answer("Mailbox value is missing or invalid."));
    }
    steps.push_back(Do([&] {
        pop->SetText(qn::kGwMailboxEdit, "gwbox");
        pop->Click(qn::kGwCreateAccountButton);
    }));
    Append(steps, Answer("Password is missing, invalid, or too long."));   // a new account needs one
    steps.push_back(Do([&] {
        // Thirteen characters, refused with the same message as a missing password; the seven of
        // the next attempt are accepted.
        pop->SetText(qn::kGwPasswordEdit, "thirteen-long");
        pop->Click(qn::kGwCreateAccountButton);
    }));
    Append(steps, Answer("Password is missing, invalid, or too long."));
    steps.push_back(Do([&] {
        pop->SetText(qn::kGwPasswordEdit, "secret1");
        pop->Click(qn::kGwCreateAccountButton);
    }));
    Append(steps, Answer("Account created."));
    steps.push_back(Do([&] {
        // The field is emptied once the account exists. The second click therefore sends an empty
        // password, which stands for keeping the current one and is not refused as it was for a
        // new account.
        EXPECT_EQ(pop->Text(qn::kGwPasswordEdit), "");
        pop->Click(qn::kGwCreateAccountButton);   // an update, keeping the password
    }));
    steps.push_back(Do([&] { editor.Sheet().Click(ui::IDCANCEL); }));
    bool finished = false;
    RunModal(editor, std::move(steps), finished);
    EXPECT_TRUE(finished);
    // One creation and one update. The seven refused clicks before them must not have reached the
    // callback; the check is an ASSERT because both entries are indexed below.
    ASSERT_EQ(requests_.size(), 2u);
    EXPECT_EQ(requests_[0].fullName, "Gateway for gw.test");
    EXPECT_EQ(requests_[0].password, "secret1");
    // The request carries the full path with its closing slash, not the relative form kept in the
    // file.
    EXPECT_EQ(requests_[0].mailDir, dir_ + "STORE/");
    EXPECT_EQ(requests_[0].format, "UNIX");
    EXPECT_EQ(requests_[1].password, "");
}

// A rename carries the POP access account along: until it is saved the
// account is asked for under the saved name, and the save renames it.
TEST_F(GatewayEditorGui, RenameCarriesThePopAccountAlong) {
    Write("gateways.dat", "[old.test]\r\nPresent=Yes\r\nMessages=HOLD/\r\n");
    std::filesystem::create_directories(dir_ + "HOLD/FILES");
    qn::GatewayEditorContext c = Context();
    // Declared before the editor, whose rename callback refers to it, so it is destroyed after the
    // editor.
    std::vector<std::pair<std::string, std::string>> renames;
    c.renameAccount = [&renames](const std::string& from, const std::string& to) {
        renames.push_back({from, to});
        return true;
    };
    // Replaces the fixture's version, which would report the first request as a creation and raise
    // a box that this single step could not answer.
    c.createOrUpdateAccount = [this](const qn::GatewayAccountRequest& r) {
        requests_.push_back(r);
        return qn::GatewayAccountResult{};   // an update: no box to answer
    };
    qn::GatewayEditor editor(std::move(c), "old.test", nullptr);
    std::vector<Step> steps = {Do([&] {
        ui::Dialog& s = Page(editor, 0);
        s.SetText(qn::kGwNameEdit, "new.test");
        s.NotifyChanged(qn::kGwNameEdit);
        // The new name is typed but not saved, so the account still exists as "Gateway for
        // old.test" and the request has to use that name. Using the typed one would ask for a
        // second account.
        Page(editor, 3).Click(qn::kGwCreateAccountButton);   // "holder", its password kept
        EXPECT_TRUE(renames.empty());
        // Apply saves and keeps the sheet open. The rename happens here, and requests from now on
        // carry the new name.
        editor.Sheet().Click(ui::IDAPPLY);
        EXPECT_EQ(renames, (std::vector<std::pair<std::string, std::string>>{
                               {"Gateway for old.test", "Gateway for new.test"}}));
        Page(editor, 3).Click(qn::kGwCreateAccountButton);
        editor.Sheet().Click(ui::IDOK);
    })};
    bool finished = false;
    RunModal(editor, std::move(steps), finished);
    EXPECT_TRUE(finished);
    ASSERT_EQ(requests_.size(), 2u);
    EXPECT_EQ(requests_[0].fullName, "Gateway for old.test");
    EXPECT_EQ(requests_[1].fullName, "Gateway for new.test");
    EXPECT_EQ(renames.size(), 1u);   // OK after Apply renames nothing again
}

TEST_F(GatewayEditorGui, NewGatewayLeftWithoutANameSavesNothing) {
    qn::GatewayEditor editor(Context(), "", nullptr);
    bool finished = false;
    std::vector<Step> steps = {Do([&] {
        ui::Dialog& pop = Page(editor, 3);
        // An account is named after its gateway, so there is nothing to create one for until a
        // name is given.
        EXPECT_FALSE(pop.Enabled(qn::kGwCreateAccountButton));
        Page(editor, 1).Click(qn::kGwEtrnCheck);
        // The ETRN page still insists on its host although no gateway is named, so OK is refused
        // before the missing name matters.
        editor.Sheet().Click(ui::IDOK);
    })};
    Append(steps, Answer("You must supply the name of an SMTP smart host"));
    steps.push_back(Do([&] {
        // The second click on the box switches ETRN off again and leaves the sheet as empty as it
        // was opened.
        Page(editor, 1).Click(qn::kGwEtrnCheck);
        editor.Sheet().Click(ui::IDOK);
    }));
    // OK closes the sheet but returns 0, the same as Cancel, because nothing was saved; the file
    // is not even created.
    EXPECT_EQ(RunModal(editor, std::move(steps), finished), 0);
    EXPECT_TRUE(finished);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "gateways.dat"));
}

TEST_F(GatewayEditorGui, Screenshots) {
    QN_PICTURES_ONLY();
    // Two addresses and a relay host, so that the ETRN and forwarding pages are pictured with
    // content.
    Write("gateways.dat", "[gw.test]\r\nPresent=Yes\r\nMessages=STORE/\r\nEnableEtrn=Yes\r\nUseSpecificHost=No\r\n"
                          "Ip0=192.0.2.*\r\nIp1=198.51.100.7\r\nForwardToHost=Yes\r\nForwardHost=relay.far.test\r\n");
    std::filesystem::create_directories(dir_ + "STORE/FILES");
    qn::GatewayEditor editor(Context(), "gw.test", nullptr);
    ShootPages(Album("gateway_editor"), editor);
}

}  // namespace
