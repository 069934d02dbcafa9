/*
 * Builds the modal sheet of seven pages that adds a new account or changes an existing one, with
 * the pages working on one shared record. Each page loads the record into members with FromRecord,
 * shows them through its Transfer list and brings edits back with TransferFromControls and Get.
 * Validate then runs the page's own checks around the user database's check and stops at the first
 * refusal. Because the record is shared, a change on the Account page can reach the Mailbox page
 * before anything is stored. OK ends in Store, which returns to a page that failed or writes the
 * record to the database.
 */
#include "editors/accounts/account_editor.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "editors/accounts/account_pages.h"
#include "editors/accounts/account_roundfetch.h"
#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "platform/ini.h"

namespace qn {

namespace ui = plat::ui;

namespace {

constexpr int kMsgAddressInUse = QN_ERR_ADDRESS_IN_USE;
// This number and the next are both a return value of Further and a case in AccountErrorText.
// Change them together, or the user gets the general refusal text instead.
constexpr int kMsgMailDirNotCreated = 1336;
constexpr int kMsgFileDirNotCreated = 1337;
// Refusals of this editor that have no library number.
constexpr int kMsgRefused = 1;

std::string Upper(std::string s) {
    // toupper is undefined for negative values, and char may be signed, so a letter beyond ASCII
    // has to pass through unsigned char first. Lower does the same.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// ---- Account ----

class AccountHolder : public AccountPageBase {
public:
    // The domain list is filled and selected here because FromRecord leaves domains_ alone. Get
    // later takes the domain from this selection.
    AccountHolder(AccountEditor& editor, int index) : AccountPageBase(editor, index, QN_CHECK_NAMES) {
        const Setup* setup = editor.Context().setup;
        if (setup) domains_.items = setup->LoadDomainNames();
        std::string domain = Lower(FieldText(Rec().Domain));
        if (domain.empty() && setup) domain = Lower(setup->GetDomainName());
        // A domain that the setup does not list is added to the choices. Without this, opening and
        // saving such an account could not keep its domain.
        if (!domains_.SelectText(domain) && !domain.empty()) {
            domains_.Add(domain);
            domains_.SelectText(domain);
        }
        // The address is kept as the record had it on opening, so Further can tell a changed
        // address from the account's own. A new record without names gives just "@", which matches
        // no complete address.
        opened_ = FieldText(Rec().Mailbox) + "@" + FieldText(Rec().Domain);
        FromRecord();
        // An existing account's password is never shown: empty means unchanged.
        if (!IsNew()) password_.clear();
    }
    ui::DialogTemplate Template() override {
        ui::DialogTemplate t;
        t.resource = 1495;
        t.caption = "Account";
        t.body = ui::Column({
            ui::Form({
                ui::Field("R&eal Name", ui::Edit(kAcctFullName, 30, 240)),
                ui::Field("&Mailbox Name", ui::Row({ui::Edit(kAcctMailbox, 30, 160), ui::Label("@"),
                                                    ui::Combo(kAcctDomain, 200)})),
            }),
            ui::Check(kAcctAllowAccess, "&Allow This Account To Be Accessed With POP/IMAP Mail Clients"),
            ui::Form({ui::Field("Account &Password", ui::Password(kAcctPassword, 20))}),
            ui::Label(IsNew() ? "" : "Leave the password empty to keep the current one."),
            ui::Stretch(),
        });
        return t;
    }
    std::vector<ui::TransferField> Transfer() override {
        // The entries carry no control ids, so they stay in the order of the input controls in
        // Template: name, mailbox, domain, access, password. A new control needs its entry at the
        // same place.
        return {&fullName_, &mailbox_, &domains_, &allowAccess_, &password_};
    }
    void SetupWindow(ui::Dialog& page) override {
        // Only the naming fields are locked for a system account; its password and mail access can
        // still be changed.
        if (IsSystem())
            for (int id : {kAcctFullName, kAcctMailbox, kAcctDomain}) page.Enable(id, false);
        UpdateCaption(page);
    }
    bool OnCommand(ui::Dialog& page, int id) override {
        if (id == kAcctAllowAccess) page.Enable(kAcctPassword, page.Checked(kAcctAllowAccess));
        return false;
    }
    void OnChange(ui::Dialog& page, int id) override {
        if (id == kAcctFullName) {
            UpdateCaption(page);
            if (!IsNew() || !editor_.Context().applyTemplates) return;
            // The templates work on the record, not on the controls, so the name just typed has to
            // be stored in the record before they are applied.
            page.TransferFromControls(Transfer());
            Get();
            editor_.Context().applyTemplates(Rec());
            // What the record holds after the call replaces the text in these two boxes. Only the
            // controls are set; mailbox_ and password_ follow at the next TransferFromControls.
            page.SetText(kAcctMailbox, FieldText(Rec().Mailbox));
            page.SetText(kAcctPassword, FieldText(Rec().Password));
        } else if (id == kAcctDomain && IsNew()) {
            // The root mail path is expanded against the record, so the new domain must be in it
            // first. The result stays in the record until the Mailbox page fetches it in
            // SetActive. An existing account keeps its directory when its domain changes.
            page.TransferFromControls(Transfer());
            Get();
            const AccountEditorContext& c = editor_.Context();
            if (c.setup && c.expand) PutField(Rec().MailDir, c.expand(c.setup->GetRootMailPath(), Rec()));
        }
    }

private:
    void UpdateCaption(ui::Dialog& page) {
        // The name is read from the control because fullName_ is only as recent as the last
        // transfer. An empty name gives the plain caption.
        std::string name = page.Text(kAcctFullName);
        if (Sheet()) Sheet()->SetCaption(name.empty() ? "Account Editor" : "Account Editor - " + name);
    }
    void Get() override {
        // Email is built from the same shortened domain that goes into Domain, so the two fields
        // cannot differ for a domain longer than 44 characters.
        std::string domain = domains_.SelectedText().substr(0, 44);
        PutField(Rec().Domain, domain);
        PutField(Rec().Mailbox, mailbox_);
        PutField(Rec().Email, mailbox_ + "@" + domain);
        PutField(Rec().FullName, fullName_);
        // For an existing account an empty box leaves the record's password in place. A new
        // account stores the box as it is, even when empty.
        if (IsNew() || !password_.empty()) PutField(Rec().Password, password_);
        Rec().AllowAccess = allowAccess_ ? 1 : 0;
    }
    void FromRecord() override {
        mailbox_ = FieldText(Rec().Mailbox);
        fullName_ = FieldText(Rec().FullName);
        if (IsNew()) password_ = FieldText(Rec().Password);
        allowAccess_ = Rec().AllowAccess != 0;
    }
    int Further(ui::Dialog& page) override {
        std::string email = FieldText(Rec().Email);
        // An unchanged address must pass without a lookup, since the database would find this very
        // account and report it as taken. Case does not count, so changing only capitals passes
        // too.
        if (EqualsNoCase(email, opened_)) return 0;
        const AccountEditorContext& c = editor_.Context();
        // The address must be free among accounts, mailing lists and aliases. The list and alias
        // callbacks are optional, and one that is not set counts as no match.
        bool taken = UserDb().QN_GetByEmail(email.c_str()) != -1 || (c.isList && c.isList(email)) ||
                     (c.isAlias && c.isAlias(email));
        if (!taken) return 0;
        Say(page, AccountErrorText(kMsgAddressInUse));
        return kMsgAddressInUse;
    }

    ui::ListData domains_;
    bool allowAccess_ = true;
    std::string fullName_, mailbox_, password_;
    std::string opened_;
};

// ---- Mailbox ----

class AccountMailbox : public AccountPageBase {
public:
    AccountMailbox(AccountEditor& editor, int index) : AccountPageBase(editor, index, QN_CHECK_MAIL_DIR) {
        const Setup* setup = editor.Context().setup;
        std::error_code ec;
        // With the error code, a program folder that cannot be opened leaves the list empty
        // instead of throwing. SetupWindow then supplies RFC822.
        if (setup)
            for (const auto& e : std::filesystem::directory_iterator(setup->AppDir(), ec)) {
                std::string name = e.path().filename().string();
                // At least one character must precede the extension, so a file named just ".mbf"
                // is passed over. "rfc822.mbf" is listed as RFC822.
                if (name.size() > 4 && EqualsNoCase(name.substr(name.size() - 4), ".mbf"))
                    formats_.Add(Upper(name.substr(0, name.rfind('.'))));
            }
        // RFC822 is chosen first so that a record without a format starts with it; a format named
        // in the record is selected afterwards and takes precedence.
        formats_.SelectText("RFC822");
        std::string format = FieldText(Rec().MailFormat);
        if (!format.empty()) formats_.SelectText(format);
        FromRecord();
    }
    ui::DialogTemplate Template() override {
        ui::DialogTemplate t;
        t.resource = 1496;
        t.caption = "Mailbox";
        t.body = ui::Column({
            ui::Form({
                ui::Field("Message &Directory:", ui::Edit(kAcctMailDir, 90, 420)),
                ui::Field("Storage &Format", ui::Row({ui::Combo(kAcctFormat, 160), ui::Button(kAcctEditMbf, "&Edit MBF"),
                                                      ui::Stretch()})),
            }),
            ui::Check(kAcctAutoDecode, "E&nable Automatic Extraction Of MIME Encoded Attachments"),
            ui::Stretch(),
        });
        return t;
    }
    std::vector<ui::TransferField> Transfer() override { return {&mailDir_, &formats_, &autoDecode_}; }
    void SetupWindow(ui::Dialog& page) override {
        ui::ListData list = page.List(kAcctFormat);
        if (IsSystem()) {
            list.SelectText("RFC822");
            page.Enable(kAcctFormat, false);
            page.SetChecked(kAcctAutoDecode, false);
            page.Enable(kAcctAutoDecode, false);
        }
        bool hasRfc = std::any_of(list.items.begin(), list.items.end(),
                                  [](const std::string& s) { return EqualsNoCase(s, "RFC822"); });
        if (!hasRfc) list.Add("RFC822");
        // The list is a local copy, so changes to it reach the combo box only through SetList. The
        // call is skipped when RFC822 was present, something was selected and the account is not a
        // system one.
        if (list.selected.empty() || !hasRfc || IsSystem()) {
            if (list.selected.empty()) list.SelectText("RFC822");
            page.SetList(kAcctFormat, list);
        }
    }
    void SetActive(ui::Dialog& page) override {
        // The Account page may have put a new directory into the record since this page was
        // filled. It has to reach the control before the transfer, or Get would write the old
        // mailDir_ over it.
        if (IsNew()) page.SetText(kAcctMailDir, FieldText(Rec().MailDir));
        page.TransferFromControls(Transfer());
        Get();
    }
    bool OnCommand(ui::Dialog& page, int id) override {
        if (id != kAcctEditMbf) return false;
        page.TransferFromControls(Transfer());
        Get();
        const AccountEditorContext& c = editor_.Context();
        if (!c.setup) return true;
        // The list holds names in capitals while the file may be named in lower case, so the path
        // is resolved without regard to case. AppDir is joined without a separator and must
        // therefore end in a slash.
        std::string path = plat::ResolveNoCase(c.setup->AppDir() + formats_.SelectedText() + ".mbf");
        if (plat::FileExistsAt(path) && c.editFile) c.editFile(path);
        return true;
    }

private:
    void Get() override {
        PutField(Rec().MailFormat, formats_.SelectedText().substr(0, 31));
        PutField(Rec().MailDir, mailDir_);
        Rec().AutoDecode = autoDecode_ ? 1 : 0;
    }
    void FromRecord() override {
        mailDir_ = FieldText(Rec().MailDir);
        autoDecode_ = Rec().AutoDecode != 0;
    }
    int Prepare(ui::Dialog& page) override {
        // The default goes in before the database's check, which Validate runs right after this
        // step.
        if (FieldText(Rec().MailFormat).empty()) PutField(Rec().MailFormat, "RFC822");
        // An empty directory passes here and is left to the database's check. A path such as
        // "mail/joe" is refused at once.
        std::string dir = FieldText(Rec().MailDir);
        // A relative folder would depend on where the server was started.
        if (!dir.empty() && dir.front() != '/') {
            Say(page, "Message Directory: the mail directory must be a full path (beginning with /).\r\n\r\n"
                      "Click OK to continue");
            return kMsgRefused;
        }
        return 0;
    }
    int Further(ui::Dialog& page) override {
        // The directory comes from the record, not from mailDir_, so what is tested and created is
        // the value as the database's check left it.
        std::string dir = FieldText(Rec().MailDir);
        const AccountEditorContext& c = editor_.Context();
        // The question is asked once per directory. A directory that lies under the root or was
        // accepted is remembered, so leaving the page again stays quiet, while another directory
        // is tested anew.
        if (c.setup && dir != confirmed_) {
            // The root is empty when the template has no slash before its first macro. There is
            // then nothing to compare with, and the question is skipped.
            std::string root = RootMailFolder(c.setup->GetRootMailPath());
            if (!root.empty() && !DirUnder(dir, root)) {
                std::string q = "The mail directory " + dir + " lies outside the root mail path " + root +
                                ".\r\n\r\nUse it anyway?";
                if (ui::Tk().MessageBox(&page, q, ui::kQuestionCaption, ui::MbYesNo | ui::MbQuestion) != ui::IDYES)
                    return kMsgRefused;
            }
            confirmed_ = dir;
        }
        // Working on a copy must not create folders on disk, so only the location question above
        // applies there.
        if (c.workCopy) return 0;
        if (!DirExists(dir) && !MakeDirPath(dir)) {
            Say(page, AccountErrorText(kMsgMailDirNotCreated));
            return kMsgMailDirNotCreated;
        }
        // The name is appended directly, so the directory needs its trailing slash: "/mail/joe/"
        // gives "/mail/joe/FILES/".
        std::string files = dir + "FILES/";
        if (!DirExists(files) && !MakeDirPath(files)) {
            Say(page, AccountErrorText(kMsgFileDirNotCreated));
            return kMsgFileDirNotCreated;
        }
        return 0;
    }

    ui::ListData formats_;
    std::string mailDir_;
    bool autoDecode_ = false;
    std::string confirmed_;   // a folder outside the root that the administrator accepted
};

// ---- Forwarding ----

class AccountFwd : public AccountPageBase {
public:
    AccountFwd(AccountEditor& editor, int index) : AccountPageBase(editor, index, QN_CHECK_FORWARDING) {
        FromRecord();
    }
    ui::DialogTemplate Template() override {
        ui::DialogTemplate t;
        t.resource = 1497;
        t.caption = "Forwarding";
        t.body = ui::Column({
            ui::Check(kAcctIsForwarding, "&This Account Is Currently Forwarding Mail"),
            ui::Label("Forwarding Address(es) (separate each address with a comma)"),
            ui::Edit(kAcctFwdAddress, 256, 520),
            ui::Check(kAcctKeepCopy, "&Retain A Local Copy Of Forwarded Mail"),
            ui::Group(0, "Advanced Forwarding",
                      {ui::Form({
                          ui::Field("Forward The Message To This &Host", ui::Edit(kAcctFwdServer, 64, 260)),
                          ui::Field("Use This Address In SMTP &Envelope", ui::Edit(kAcctFwdSendAs, 128, 260)),
                          ui::Field("Use This TCP &Port", ui::Row({ui::Edit(kAcctFwdPort, 8, 70),
                                                                  ui::Label("SMTP default is port 25"),
                                                                  ui::Stretch()})),
                      })}),
            ui::Stretch(),
        });
        return t;
    }
    std::vector<ui::TransferField> Transfer() override {
        return {&isForwarding_, &address_, &keepCopy_, &server_, &sendAs_, &port_};
    }
    void SetupWindow(ui::Dialog& page) override {
        UpdateControls(page);
        // This must follow UpdateControls, which enables the address fields whenever forwarding is
        // ticked and would undo the lock.
        if (IsSystem()) {
            page.SetChecked(kAcctIsForwarding, false);
            for (int id : {kAcctIsForwarding, kAcctKeepCopy, kAcctFwdAddress, kAcctFwdServer, kAcctFwdSendAs,
                           kAcctFwdPort})
                page.Enable(id, false);
        }
    }
    bool OnCommand(ui::Dialog& page, int id) override {
        if (id == kAcctIsForwarding) UpdateControls(page);
        return false;
    }

private:
    void UpdateControls(ui::Dialog& page) {
        // The transfer brings the new state of the check box into isForwarding_ before it is used.
        // Switching forwarding off only disables the fields; the addresses stay in the controls
        // and in the record.
        page.TransferFromControls(Transfer());
        Get();
        for (int id : {kAcctKeepCopy, kAcctFwdAddress, kAcctFwdServer, kAcctFwdSendAs, kAcctFwdPort})
            page.Enable(id, isForwarding_);
    }
    void Get() override {
        PutField(Rec().ForwardAddress, address_);
        PutField(Rec().ForwardServer, server_);
        PutField(Rec().ForwardSendAs, sendAs_);
        PutField(Rec().ForwardPort, port_);
        Rec().IsForwarding = isForwarding_ ? 1 : 0;
        Rec().KeepForwardedMail = keepCopy_ ? 1 : 0;
    }
    void FromRecord() override {
        address_ = FieldText(Rec().ForwardAddress);
        server_ = FieldText(Rec().ForwardServer);
        sendAs_ = FieldText(Rec().ForwardSendAs);
        port_ = FieldText(Rec().ForwardPort);
        isForwarding_ = Rec().IsForwarding != 0;
        keepCopy_ = Rec().KeepForwardedMail != 0;
    }
    int Prepare(ui::Dialog& page) override {
        std::string port = port_;
        TrimSpace(port);
        if (port.empty()) port = "25";
        // Text with anything but digits becomes 0 and fails the range test, so "25a" is refused
        // rather than read as 25. " 587 " passes after trimming, an empty box means 25, and
        // "70000" is refused. The test runs even when forwarding is off.
        long value = AllDigits(port) ? LeadingNumber(port) : 0;
        if (value < 1 || value > 65535) {
            Say(page, "Use This TCP Port: the port must be a number from 1 to 65535.\r\n\r\nClick OK to continue");
            return kMsgRefused;
        }
        // Get has already stored the port as typed, so the trimmed or default value has to replace
        // it.
        PutField(Rec().ForwardPort, port);
        return 0;
    }

    bool isForwarding_ = false, keepCopy_ = false;
    std::string address_, server_, sendAs_, port_;
};

// ---- Options ----

class AccountOptions : public AccountPageBase {
public:
    AccountOptions(AccountEditor& editor, int index) : AccountPageBase(editor, index, QN_CHECK_SYSTEM_ENCRYPT) {
        FromRecord();
    }
    ui::DialogTemplate Template() override {
        ui::DialogTemplate t;
        t.resource = 1498;
        t.caption = "Options";
        t.body = ui::Column({
            ui::Check(kAcctHide, "&Hide Account From The EVERYONE Mailing List"),
            ui::Check(kAcctEncrypt, "&Store Mail Messages In An Encrypted State"),
            ui::Check(kAcctChangeViaEmail, "A&llow Changes To Account Settings Via Email Messages"),
            ui::Check(kAcctLocalOnly, "This Acc&ount Can Only Send Local Intranet Mail"),
            ui::Stretch(),
        });
        return t;
    }
    std::vector<ui::TransferField> Transfer() override { return {&hide_, &encrypt_, &changeViaEmail_, &localOnly_}; }
    void SetupWindow(ui::Dialog& page) override {
        if (!IsSystem()) return;
        // Only the controls are set here. The record takes these fixed values when the page is
        // next transferred and Get runs.
        page.SetChecked(kAcctHide, true);
        for (int id : {kAcctEncrypt, kAcctChangeViaEmail, kAcctLocalOnly}) page.SetChecked(id, false);
        for (int id : {kAcctHide, kAcctEncrypt, kAcctChangeViaEmail, kAcctLocalOnly}) page.Enable(id, false);
    }

private:
    void Get() override {
        Rec().HideFromEveryone = hide_;
        Rec().EncryptMail = encrypt_;
        Rec().AllowChangeViaEmail = changeViaEmail_;
        Rec().LocalOnly = localOnly_;
    }
    void FromRecord() override {
        // Any nonzero flag in the record shows as ticked, and Get writes it back as a plain true.
        hide_ = Rec().HideFromEveryone != 0;
        encrypt_ = Rec().EncryptMail != 0;
        changeViaEmail_ = Rec().AllowChangeViaEmail != 0;
        localOnly_ = Rec().LocalOnly != 0;
    }
    bool hide_ = false, encrypt_ = false, changeViaEmail_ = false, localOnly_ = false;
};

// ---- Quotas ----

class AccountQuotas : public AccountPageBase {
public:
    AccountQuotas(AccountEditor& editor, int index) : AccountPageBase(editor, index, QN_CHECK_RANGES) {
        FromRecord();
    }
    ui::DialogTemplate Template() override {
        ui::DialogTemplate t;
        t.resource = 1499;
        t.caption = "Quotas";
        t.body = ui::Column({
            ui::Check(kAcctApplyQuotas, "&This Account Must Observe These Quota Settings"),
            ui::Form({
                ui::Field("Maximum Number Of &Messages Stored At Once", ui::Edit(kAcctMaxCount, 4, 70)),
                ui::Field("Maximum &Disk Space Allowed",
                          ui::Row({ui::Edit(kAcctMaxDisk, 6, 70), ui::Label("KB"), ui::Stretch()})),
            }),
            ui::Stretch(),
        });
        return t;
    }
    std::vector<ui::TransferField> Transfer() override { return {&apply_, &count_, &disk_}; }
    void SetupWindow(ui::Dialog& page) override {
        UpdateControls(page);
        // UpdateControls comes first for every account because it may enable the limit boxes,
        // which the system account then has locked. The fixed limits are the largest numbers that
        // fit boxes of 4 and 6 characters.
        if (!IsSystem()) return;
        page.SetChecked(kAcctApplyQuotas, false);
        page.SetText(kAcctMaxCount, "9999");
        page.SetText(kAcctMaxDisk, "999999");
        for (int id : {kAcctApplyQuotas, kAcctMaxCount, kAcctMaxDisk}) page.Enable(id, false);
    }
    bool OnCommand(ui::Dialog& page, int id) override {
        if (id == kAcctApplyQuotas) UpdateControls(page);
        return false;
    }

private:
    void UpdateControls(ui::Dialog& page) {
        page.TransferFromControls(Transfer());
        Get();
        page.Enable(kAcctMaxCount, apply_);
        page.Enable(kAcctMaxDisk, apply_);
    }
    void Get() override {
        Rec().MaxMessageCount = static_cast<int32_t>(LeadingNumber(count_));
        // The box counts KB of 1000 bytes, so "500" is stored as 500000. Six digits give at most
        // 999999000, which still fits in 32 bits.
        Rec().MaxDiskSpace = static_cast<int32_t>(LeadingNumber(disk_) * 1000);
        Rec().ApplyQuotas = apply_ ? 1 : 0;
    }
    void FromRecord() override {
        count_ = std::to_string(Rec().MaxMessageCount);
        // Whole KB are shown and the rest is dropped: a stored 2500 appears as 2 and goes back as
        // 2000 once the page is transferred.
        disk_ = std::to_string(Rec().MaxDiskSpace / 1000);
        apply_ = Rec().ApplyQuotas != 0;
    }
    int Prepare(ui::Dialog& page) override {
        // "12x" would silently become 12: a typing slip is refused instead.
        if (!AllDigits(count_)) {
            Say(page, "Maximum Number Of Messages Stored At Once: only digits are allowed.\r\n\r\nClick OK to continue");
            return kMsgRefused;
        }
        if (!AllDigits(disk_)) {
            Say(page, "Maximum Disk Space Allowed: only digits (KB) are allowed.\r\n\r\nClick OK to continue");
            return kMsgRefused;
        }
        return 0;
    }
    bool apply_ = false;
    std::string count_, disk_;
};

// ---- Web ----

class AccountAccess : public AccountPageBase {
public:
    AccountAccess(AccountEditor& editor, int index) : AccountPageBase(editor, index, 0x10) { FromRecord(); }
    ui::DialogTemplate Template() override {
        std::vector<ui::Ctl> access, left, right;
        // Box i, caption i, states_[i] and bit i of the rights belong together. The first three
        // boxes form the upper group, 3 to 8 the left column and 9 to 14 the right, which keeps
        // the controls in the order Transfer lists them.
        for (int i = 0; i < 3; ++i) access.push_back(ui::Check(kAcctWebBoxes[i], kWebRightCaptions[i]));
        for (int i = 3; i < 15; ++i)
            (i < 9 ? left : right).push_back(ui::Check(kAcctWebBoxes[i], kWebRightCaptions[i]));
        ui::DialogTemplate t;
        t.resource = 1493;
        t.caption = "Web";
        t.body = ui::Column({
            ui::Group(0, "Web Access", std::move(access)),
            ui::Group(0, "Helmsite Rights", {ui::Row({ui::Column(std::move(left)), ui::Column(std::move(right))})}),
            ui::Row({ui::Button(kAcctApplyDefaults, "Apply De&faults"), ui::Stretch()}),
            ui::Stretch(),
        });
        return t;
    }
    std::vector<ui::TransferField> Transfer() override {
        std::vector<ui::TransferField> f;
        for (bool& b : states_) f.push_back(&b);
        return f;
    }
    void SetupWindow(ui::Dialog& page) override {
        if (IsSystem()) {
            for (int id : kAcctWebBoxes) page.Enable(id, false);
            page.Enable(kAcctApplyDefaults, false);
        }
        // A new account starts from the default rights, which replace whatever FromRecord loaded
        // into states_.
        if (IsNew()) CmApplyDefaults(page);
    }
    bool OnCommand(ui::Dialog& page, int id) override {
        if (id != kAcctApplyDefaults) return false;
        CmApplyDefaults(page);
        return true;
    }

private:
    void CmApplyDefaults(ui::Dialog& page) {
        char path[QN_DBPATH_SIZE] = {};
        UserDb().QN_GetDBPath(path, 15);
        std::string access = path[0] ? plat::IniGetString(path, "_Default_", "Access", "", 20) : std::string();
        if (access.empty()) {
            // Missing defaults are replaced by the built-in string, which is also written to the
            // file so that later reads find an entry. Without a file path it is used for this page
            // only.
            access = std::string(kWebAccessFallback);
            if (path[0]) plat::IniWriteString(path, "_Default_", "Access", access);
        }
        std::uint32_t bits = WebBitsFromAccess(Upper(access));
        // Only the boxes change here; the record receives the rights when Get runs. Capitals are
        // forced above because the conversion accepts just "Y".
        for (int i = 0; i < 15; ++i) states_[i] = (bits >> i) & 1u;
        page.TransferToControls(Transfer());
        if (Sheet()) Sheet()->SetChanged();
    }
    void Get() override {
        // The value is rebuilt from zero, so bits above 14 in the record do not survive. Bit 2 can
        // be set from its box, although the defaults never set it.
        std::uint32_t bits = 0;
        for (int i = 0; i < 15; ++i)
            if (states_[i]) bits |= 1u << i;
        Rec().HelmsiteBits = bits;
    }
    void FromRecord() override {
        for (int i = 0; i < 15; ++i) states_[i] = (Rec().HelmsiteBits >> i) & 1u;
    }
    bool states_[15] = {};
};

}  // namespace

// ---- shared ----

void PutField(char* field, std::size_t size, std::string_view text) {
    // Text that is too long is cut to leave room for the terminator: a field of 4 turns "abcdef"
    // into "abc". The size must be at least 1. Clearing the whole field removes the tail of a
    // longer old value, and it happens before the copy, so the text must not point into the field
    // itself.
    std::size_t n = std::min(text.size(), size - 1);
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), n);
}

// The length is bounded by the field, so a field filled to its last byte without a terminator is
// still read correctly.
std::string FieldText(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

long LeadingNumber(std::string_view text) {
    long value = 0;
    for (char c : text) {
        // Reading stops at the first character that is not a digit, so "12x" gives 12 and "x"
        // gives 0. The limit is tested before each step, which keeps the result at or below
        // 1000000009 and within a 32-bit long. Overlong input is thus cut short but stays large
        // enough to fail a range test.
        if (c < '0' || c > '9' || value > 100000000) break;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool AllDigits(std::string_view text) {
    // Empty text counts as all digits, so callers decide what an empty box means: the port becomes
    // 25, a quota 0.
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The prefix includes the @, so a longer mailbox name with the same beginning does not match,
// while any domain after it does.
bool IsSystemAccount(std::string_view email) { return HasPrefixNoCase(email, "Quillon@"); }

std::string AccountErrorText(int id) {
    switch (id) {
    case 1324: return "Mailbox values can not contain a domain name.";
    case 1325: return "Mailbox and/or real name is already in use.";
    case 1326: return "Real name is missing or invalid.";
    case 1327: return "Mailbox value is missing or invalid.";
    case 1328: return "Mail directory is missing or invalid.";
    case 1329: return "Password is missing, invalid, or too long.";
    case 1331: return "Postmaster must be an alias - not a real account.";
    case 1336: return "The mail directory could not be created.";
    case 1337: return "The file directory could not be created.";
    case 1339: return "The user database could not be written.";
    // Numbers without a text of their own are shown as they are, so the user can still report
    // them.
    default: return "The user database refused the account (error " + std::to_string(id) + ").";
    }
}

std::string RootMailFolder(std::string_view rootTemplate) {
    // Everything from the first "$" on varies by account, so the fixed part ends at the last slash
    // before it: "/var/mail/u$X/" gives "/var/mail/". Without a "$" the part after the last slash
    // is dropped, so "/var/mail" gives "/var/".
    std::string t(rootTemplate.substr(0, rootTemplate.find('$')));
    std::size_t slash = t.rfind('/');
    return slash == std::string::npos ? std::string() : t.substr(0, slash + 1);
}

bool DirUnder(std::string_view dir, std::string_view root) {
    namespace fs = std::filesystem;
    // Normalizing resolves ".." in the text before comparing, so "/var/mail/../etc" counts as
    // "/var/etc". The disk is not consulted and symbolic links are not followed.
    std::string d = fs::path(dir).lexically_normal().string(), r = fs::path(root).lexically_normal().string();
    // The closing slash makes the comparison stop at folder borders; otherwise "/var/mailbox"
    // would count as lying under "/var/mail". The root itself counts as under the root.
    if (!r.empty() && r.back() != '/') r += '/';
    if (!d.empty() && d.back() != '/') d += '/';
    return d.size() >= r.size() && d.compare(0, r.size(), r) == 0;
}

std::uint32_t WebBitsFromAccess(std::string_view access) {
    // Bit i stands for letter kLetters[i] (1-based); letter 5 has no bit, administrator (3) is never granted.
    static const int kLetters[15] = {1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::uint32_t bits = 0;
    for (int i = 0; i < 15; ++i) {
        std::size_t at = static_cast<std::size_t>(kLetters[i] - 1);
        // A string that is too short counts as "N" for the letters it lacks. "YNYYYY" gives bits
        // 0, 3 and 4, that is 25: letter 3 is skipped, letter 5 has no bit, and letter 6 is bit 4.
        if (i != 2 && at < access.size() && access[at] == 'Y') bits |= 1u << i;
    }
    return bits;
}

void AccountPageBase::Say(ui::Dialog& page, const std::string& text) const {
    ui::Tk().MessageBox(&page, text, ui::kInfoCaption, ui::MbOk | ui::MbInfo);
}

int AccountPageBase::Validate(ui::Dialog& page) {
    page.TransferFromControls(Transfer());
    Get();
    // Prepare runs before the database's check so it can fill defaults and refuse input that check
    // would not see, such as the raw quota text. A nonzero result from any step means the page is
    // refused.
    if (int r = Prepare(page)) return r;
    if (int r = UserDb().QN_VerifyUserInfo(&Rec(), group_)) {
        Say(page, AccountErrorText(r));
        return r;
    }
    // The database's check receives the record by pointer and may adjust it, so the page is
    // refreshed before Further asks questions about the values.
    Refresh(page);
    return Further(page);
}

// ---- the sheet ----

AccountEditor::AccountEditor(AccountEditorContext context, const QN_UserRecord& record, bool isNew, ui::Widget* owner)
    : context_(std::move(context)), record_(record), opened_(record), isNew_(isNew) {
    // Each number must equal the page's position in the sheet, because Store passes a failed
    // page's number to SelectPage.
    pages_.push_back(std::make_unique<AccountHolder>(*this, 0));
    pages_.push_back(std::make_unique<AccountMailbox>(*this, 1));
    pages_.push_back(std::make_unique<AccountFwd>(*this, 2));
    pages_.push_back(std::make_unique<AccountOptions>(*this, 3));
    pages_.push_back(std::make_unique<AccountQuotas>(*this, 4));
    pages_.push_back(std::make_unique<AccountAccess>(*this, 5));
    auto rf = std::make_unique<AccountRoundfetch>(*this, 6);
    // The pointer is taken before the page moves into pages_, which owns it from then on. Store
    // needs it to save that page's own data.
    roundfetch_ = rf.get();
    pages_.push_back(std::move(rf));
    std::vector<ui::PropertyPage*> raw;
    for (auto& p : pages_) raw.push_back(p.get());
    sheet_ = ui::Tk().CreatePropertySheet("Account Editor", raw, owner, false);
    // The callback holds this, so the editor must stay at its address for as long as the sheet
    // exists.
    sheet_->onOk = [this] { return Store(); };
    sheet_->Center();
}

// The sheet holds plain pointers to the pages, so it goes first, while they still exist.
AccountEditor::~AccountEditor() { sheet_.reset(); }

int AccountEditor::Run() { return sheet_->RunModal() > 0 ? 1 : 0; }

void AccountEditor::PageFailed(int index) {
    // Only the first failure is kept, so that OK leads back to the earliest problem when several
    // pages fail.
    if (failedPage_ < 0) failedPage_ = index;
}

bool AccountEditor::Store() {
    if (failedPage_ >= 0) {
        int page = failedPage_;
        // The mark is cleared before the page is shown again, or the next OK would fail even after
        // the user corrected the entry.
        failedPage_ = -1;
        sheet_->SelectPage(page);
        return false;
    }
    const UserDbApi& db = UserDb();
    auto refuse = [this](const char* what, const std::string& reason) {
        ui::Tk().MessageBox(sheet_.get(),
                            std::string(what) + "\r\n\r\n" + reason + "\r\n\r\nClick OK to continue",
                            ui::kErrorCaption, ui::MbOk | ui::MbInfo);
        return false;
    };
    if (isNew_) {
        // The database's add call is the final check for a new account; a nonzero result becomes
        // the reason shown, and the sheet's OK is refused.
        if (int r = db.QN_AddUser(&record_, 0)) return refuse("Account could not be added.", AccountErrorText(r));
        return true;
    }
    // The account is looked up by the address it had on opening, since the record may already
    // carry a new one. The index is fetched only now because the database may have changed while
    // the sheet was open.
    std::string opened = FieldText(opened_.Email);
    int index = db.QN_GetByEmail(opened.c_str());
    if (index < 0) {
        ui::Tk().MessageBox(sheet_.get(),
                            "The account " + opened + " no longer exists; nothing was stored.\r\n\r\nClick OK to continue",
                            ui::kInfoCaption, ui::MbOk | ui::MbInfo);
        return true;
    }
    // The pages' checks ran when they were left; the library's own check is the last word.
    QN_UserRecord check = record_;
    // The name check is dropped for a system account, judged by its address on opening. The check
    // works on a copy, so a refusal leaves the record as the pages know it.
    int flags = QN_CHECK_ALL & ~(IsSystemAccount(opened) ? QN_CHECK_NAMES : 0);
    if (int r = db.QN_VerifyUserInfo(&check, flags)) return refuse("Account could not be changed.", AccountErrorText(r));
    std::string email = FieldText(check.Email);
    int other = db.QN_GetByEmail(email.c_str());
    // Finding the account itself is fine; only another account with this address is a conflict.
    // This repeats the Account page's test against the database as it stands at the moment of
    // storing.
    if (other >= 0 && other != index)
        return refuse("Account could not be changed.", AccountErrorText(QN_ERR_ADDRESS_IN_USE));
    record_ = check;
    if (!db.QN_SetUserInfo(index, &record_))
        return refuse("Account could not be changed.", AccountErrorText(QN_ERR_WRITE_FAILED));
    // This page's data is saved only after the account itself was written, so a refused or failed
    // change leaves it untouched.
    roundfetch_->Save();
    return true;
}

}  // namespace qn
