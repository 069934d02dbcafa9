/*
 * Runs the property sheet for the defaults of new accounts: one page edits the templates, options
 * and quotas kept in Setup, the other the web access letters kept in an ini file. Each page loads
 * its values in its constructor, hands out pointers to them through Transfer and writes them back
 * in Apply. Apply returns nothing, so the first page reports a refused value through a flag owned
 * by the sheet, which the OK handler reads and clears. Settings, captions and check boxes are tied
 * together by array index, so the tables and the loops over them must change together.
 */
#include "editors/accounts/account_defaults.h"

#include "editors/accounts/account_editor.h"
#include "editors/accounts/account_pages.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "server/console/editors.h"

namespace qn {

namespace ui = plat::ui;

namespace {

struct Flag {
    int id;
    // A reference, so the key must live as long as the table.
    const SettingKey& flag;
    const char* caption;
};
// The index here is also the index into flags_. The first seven entries form the options group;
// the last one is drawn in the quota group, so a new option has to go before it and the loop
// bounds have to follow.
const Flag kFlags[8] = {
    {kDefAutoDecode, setting::kTemplatesAutoDecode, "A&uto Decode"},
    {kDefAllowAccess, setting::kTemplatesAllowAccess, "&Allow POP/IMAP Access"},
    {kDefRemoteControl, setting::kTemplatesAllowChangeViaEmail, "Allow &Remote Control"},
    {kDefKeepCopy, setting::kTemplatesKeepForwardedMail, "&Keep a Copy Of Forwarded Mail"},
    {kDefHide, setting::kTemplatesHideFromEveryone, "&Hide Account From EVERYONE List"},
    {kDefEncrypt, setting::kTemplatesEncryptMail, "&Encrypt Stored Mail"},
    {kDefLocalOnly, setting::kTemplatesLocalOnly, "This Account Can Only Send Local INTRANET Mail"},
    {kDefApplyQuotas, setting::kTemplatesApplyQuotas, "Account Must Observe Quota Settings"},
};

std::string WebAccessFile(const Setup& setup) { return plat::ResolveNoCase(setup.AppDir() + setup.GetFilesWebAccess()); }

void Say(ui::Dialog& page, const std::string& text) {
    ui::Tk().MessageBox(&page, text, ui::kInfoCaption, ui::MbOk | ui::MbInfo);
}

class AccountDefaults : public ui::PropertyPage {
public:
    AccountDefaults(const Setup& setup, bool& failed) : setup_(setup), failed_(failed) {
        mailbox_ = setup.GetMailboxName();
        mailDir_ = setup.GetRootMailPath();
        popPassword_ = setup.GetPopPassword();
        for (int i = 0; i < 8; ++i) flags_[i] = setup.GetYesNo(kFlags[i].flag);
        // Cut to the same lengths as the edit boxes allow, 4 and 6 characters: a stored count of
        // "12345" is shown, and saved again, as "1234".
        count_ = setup.GetMaxMessageCount().substr(0, 4);
        disk_ = setup.GetMaxDiskSpace().substr(0, 6);
    }
    ui::DialogTemplate Template() override {
        std::vector<ui::Ctl> options;
        for (int i = 0; i < 7; ++i) options.push_back(ui::Check(kFlags[i].id, kFlags[i].caption));
        ui::DialogTemplate t;
        t.resource = 1599;
        t.caption = "Account Defaults";
        t.body = ui::Column({
            ui::Group(0, "Default Account Settings",
                      {ui::Form({ui::Field("&Mailbox", ui::Edit(kDefMailbox, 255, 360)),
                                 ui::Field("Mail &Directory", ui::Edit(kDefMailDir, 255, 360)),
                                 ui::Field("POP &Password", ui::Edit(kDefPopPassword, 255, 360))})}),
            ui::Group(0, "Default Account Options", std::move(options)),
            ui::Group(0, "Default Quota Options",
                      {ui::Check(kDefApplyQuotas, kFlags[7].caption),
                       ui::Form({ui::Field("Max &Number Of Messages", ui::Edit(kDefMaxCount, 4, 70)),
                                 ui::Field("Max Disk &Space",
                                           ui::Row({ui::Edit(kDefMaxDisk, 6, 70), ui::Label("KB"), ui::Stretch()}))})}),
            ui::Stretch(),
        });
        return t;
    }
    // The entries name no control, so their order has to follow the boxes in Template: three
    // texts, seven options, the quota box, then count and disk space.
    std::vector<ui::TransferField> Transfer() override {
        std::vector<ui::TransferField> f = {&mailbox_, &mailDir_, &popPassword_};
        for (bool& b : flags_) f.push_back(&b);
        f.push_back(&count_);
        f.push_back(&disk_);
        return f;
    }
    bool KillActive(ui::Dialog& page) override { return Validate(page); }
    // Nothing is saved unless every field passes, so Setup never gets half of this page. The
    // shared flag is the only way to tell the sheet's OK handler about the refusal.
    void Apply(ui::Dialog& page) override {
        if (!Validate(page)) {
            failed_ = true;
            return;
        }
        Save();
    }

private:
    // Reads the members and not the controls, so the controls must have been transferred before.
    // It stops at the first fault, and the user sees one message at a time.
    bool Validate(ui::Dialog& page) {
        // A template may not contain the macro of its own field, but those of other fields pass:
        // "/mail/$MAILBOX$" is accepted as a Mail Directory.
        if (mailbox_.find("$MAILBOX$") != std::string::npos) {
            Say(page, "You can't use the $MAILBOX$ macro in the Mailbox template.\r\n\r\nClick OK to continue");
            return false;
        }
        if (mailDir_.find("$MAILDIR$") != std::string::npos) {
            Say(page, "You can't use the $MAILDIR$ macro in the Mail Directory template.\r\n\r\nClick OK to continue");
            return false;
        }
        if (popPassword_.find("$POPPASSWORD$") != std::string::npos) {
            Say(page,
                "You can't use the $POPPASSWORD$ macro in the POP Password template.\r\n\r\nClick OK to continue");
            return false;
        }
        // A relative folder would depend on where the server was started.
        if (!mailDir_.empty() && mailDir_.front() != '/') {
            Say(page, "Mail Directory: the template must be a full path (beginning with /).\r\n\r\nClick OK to continue");
            return false;
        }
        if (!AllDigits(count_) || !AllDigits(disk_)) {
            // If the count is all digits, the disk space must be the bad one; if both are bad, the
            // count is named first.
            Say(page, std::string(AllDigits(count_) ? "Max Disk Space" : "Max Number Of Messages") +
                          ": only digits are allowed.\r\n\r\nClick OK to continue");
            return false;
        }
        return true;
    }
    void Save() {
        setup_.SetMailboxName(mailbox_);
        setup_.SetRootMailPath(mailDir_);
        setup_.SetPopPassword(popPassword_);
        for (int i = 0; i < 8; ++i) setup_.SetYesNo(kFlags[i].flag, flags_[i]);
        setup_.SetMaxMessageCount(count_);
        setup_.SetMaxDiskSpace(disk_);
    }

    const Setup& setup_;
    bool& failed_;
    std::string mailbox_, mailDir_, popPassword_, count_, disk_;
    bool flags_[8] = {};
};

class WebAccessDefaults : public ui::PropertyPage {
public:
    explicit WebAccessDefaults(const Setup& setup) : setup_(setup) {
        std::string access = plat::IniGetString(WebAccessFile(setup), "_Default_", "Access", kWebDefaultsMissing, 17);
        for (int k = 0; k < 14; ++k) {
            // The table holds positions counted from 1, so a 3 reads the third letter, access[2].
            // A string too short to reach the position leaves the box unticked.
            std::size_t at = static_cast<std::size_t>(kDefWebLetters[k] - 1);
            states_[k] = at < access.size() && access[at] == 'Y';
        }
    }
    ui::DialogTemplate Template() override {
        // Box k shows the account page's caption of the same right (the administrator one is not a default).
        auto caption = [](int k) { return kWebRightCaptions[k < kWebAdminRight ? k : k + 1]; };
        std::vector<ui::Ctl> access, left, right;
        for (int i = 0; i < 2; ++i) access.push_back(ui::Check(kDefWebBoxes[i], caption(i)));
        // Boxes 2 to 7 go left and 8 to 13 right. Read column by column this keeps the order of
        // states_, which Transfer relies on.
        for (int i = 2; i < 14; ++i) (i < 8 ? left : right).push_back(ui::Check(kDefWebBoxes[i], caption(i)));
        ui::DialogTemplate t;
        t.resource = 1598;
        t.caption = "Web Access Defaults";
        t.body = ui::Column({
            ui::Group(0, "Web Access", std::move(access)),
            ui::Group(0, "Helmsite Rights", {ui::Row({ui::Column(std::move(left)), ui::Column(std::move(right))})}),
            ui::Row({ui::Button(kDefApplyToAll, "Apply These De&faults To All Accounts Now"), ui::Stretch()}),
            ui::Stretch(),
        });
        return t;
    }
    std::vector<ui::TransferField> Transfer() override {
        std::vector<ui::TransferField> f;
        for (bool& b : states_) f.push_back(&b);
        return f;
    }
    void Apply(ui::Dialog& page) override {
        if (!plat::IniWriteString(WebAccessFile(setup_), "_Default_", "Access", WebDefaultsString(states_)))
            ui::Tk().MessageBox(&page, "The web access defaults could not be written to " + WebAccessFile(setup_) +
                                           ".\r\n\r\nClick OK to continue", ui::kInfoCaption, ui::MbOk | ui::MbInfo);
    }
    bool OnCommand(ui::Dialog& page, int id) override {
        if (id != kDefApplyToAll) return false;
        // A "No" still returns true, since the button has been dealt with; false is only for ids
        // this page does not know.
        if (ui::Tk().MessageBox(&page, "Apply the defaults to all accounts now?", ui::kQuestionCaption,
                                ui::MbYesNo | ui::MbQuestion) != ui::IDYES)
            return true;
        // The boxes may have changed since the last transfer, and ApplyToAll works from states_.
        // This path does not store the defaults themselves; that is left to Apply.
        page.TransferFromControls(Transfer());
        ApplyToAll();
        return true;
    }

private:
    // Every account but the system account takes the boxes' rights; an
    // administrator keeps that right, which the defaults never grant.
    void ApplyToAll() {
        // Done before the early return below, so it also happens on a work copy or without the
        // user library.
        plat::IniDeleteSection(WebAccessFile(setup_), "Helmsite");
        // The work copy's accounts change on the server through their own commands.
        if (setup_.IsWorkCopy() || !IsUserLibraryLoaded()) return;
        std::uint32_t bits = WebBitsFromAccess(WebDefaultsString(states_));
        const UserDbApi& db = UserDb();
        for (int i = db.QN_GetFirstUser(); i >= 0; i = db.QN_GetNextUser(i)) {
            char email[QN_EMAIL_SIZE] = {};
            db.QN_GetEmail(i, email);
            if (IsSystemAccount(email)) continue;
            // The new bits replace the old ones instead of adding to them: a right that is not
            // ticked is taken away, and only the administrator bit is carried over from the
            // account.
            db.QN_SetHelmsiteBits(i, bits | (db.QN_GetHelmsiteBits(i) & QN_HB_IS_ADMINISTRATOR));
        }
    }
    const Setup& setup_;
    bool states_[14] = {};
};

}  // namespace

// Starts from sixteen N and sets a Y for each ticked box, so positions without a box stay N. With
// a table value of 3, box k alone gives "NNYNNNNNNNNNNNNN". The values must lie between 1 and 16,
// as the index is not checked. The constructor of the web page reads the same layout back.
std::string WebDefaultsString(const bool (&states)[14]) {
    std::string access(16, 'N');
    for (int k = 0; k < 14; ++k)
        if (states[k]) access[static_cast<std::size_t>(kDefWebLetters[k] - 1)] = 'Y';
    return access;
}

AccountDefaultsSheet::AccountDefaultsSheet(const Setup& setup, ui::Widget* owner) {
    // The page keeps a reference to failed_ and the OK handler keeps this, so the object must stay
    // at one address while the sheet exists.
    pages_.push_back(std::make_unique<AccountDefaults>(setup, failed_));
    pages_.push_back(std::make_unique<WebAccessDefaults>(setup));
    sheet_ = ui::Tk().CreatePropertySheet("New Account Defaults", {pages_[0].get(), pages_[1].get()}, owner, true);
    SaveSheetAsOneChange(*sheet_, setup, sheet_.get());
    sheet_->onOk = [this] {
        bool ok = !failed_;
        // Cleared on each OK, so that a refusal does not block the next attempt after the user has
        // corrected the value.
        failed_ = false;
        // Page 0 is the only one that sets the flag, so the user is taken to the field that needs
        // correcting.
        if (!ok) sheet_->SelectPage(0);
        return ok;
    };
    sheet_->Center();
}

// The sheet holds plain pointers to the pages, so it is destroyed first, whatever the order of the
// members.
AccountDefaultsSheet::~AccountDefaultsSheet() { sheet_.reset(); }

int AccountDefaultsSheet::Run() { return sheet_->RunModal() > 0 ? 1 : 0; }

}  // namespace qn
