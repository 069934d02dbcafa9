/*
 * Runs the Roundfetch page, which edits two kinds of data at once. The switch and the two limits
 * travel through the transfer buffer into the account record, while the collection entries live as
 * rows of the list view until Save writes them to the Roundfetch file. SetupWindow loads the rows
 * and remembers the page, the buttons change rows from the entry fields, and ItemChanged copies a
 * selected row back into those fields. Since a transfer moves the whole buffer, methods that alter
 * a few fields read the controls first and then write them all back.
 */
#include "editors/accounts/account_roundfetch.h"

#include <algorithm>

#include "foundation/codecs.h"
#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "server/collection/roundfetch_list.h"

namespace qn {

namespace ui = plat::ui;

namespace {

// These follow the column order set in SetupWindow, the rows made by LoadEntries and
// RowFromFields, and the arguments of RoundfetchLine; a change of order has to reach all of them.
constexpr int kColServer = 0, kColName = 1, kColPassword = 2, kColEnabled = 3, kColRemove = 4;

const char kNewAccountText[] =
    "You must create the account first without any Roundfetch settings then come back in and edit the account to "
    "add Roundfetch for it.  Sorry about that but until the account is officially created the Roundfetch engine "
    "won't accept any entries for it and the account doesn't officially exist until you press the Account "
    "Editor's OK button.  We all have our little limitations don't we?\r\n\r\nClick OK to continue";

// Splits at every comma, with no quoting, and keeps empty fields: "a, b,,c" gives "a", "b", "" and
// "c". An empty line gives one empty field, so the result is never empty.
std::vector<std::string> SplitTrimmed(const std::string& line) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (true) {
        std::size_t comma = line.find(',', pos);
        std::string f = line.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        TrimSpace(f);
        out.push_back(f);
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return out;
}

}  // namespace

// The buffer is filled here because the base constructor cannot call FromRecord, which is still
// pure virtual at that point.
AccountRoundfetch::AccountRoundfetch(AccountEditor& editor, int index) : AccountPageBase(editor, index, 0x40) {
    FromRecord();
}

ui::DialogTemplate AccountRoundfetch::Template() {
    ui::DialogTemplate t;
    t.resource = 1494;
    t.caption = "Roundfetch";
    t.body = ui::Column({
        ui::Check(kRfEnable, "&Enable Roundfetch Mail Collection For This Account"),
        ui::ListViewCtl(kRfList, 460, 110),
        ui::Row({ui::Form({
                     ui::Field("Server", ui::Edit(kRfServer, 255, 200)),
                     ui::Field("Logon", ui::Edit(kRfLogon, 255, 200)),
                     ui::Field("Pass", ui::Password(kRfPassword, 255)),
                 }),
                 ui::Column({ui::Check(kRfEntryEnabled, "Ena&ble This Entry"),
                             ui::Check(kRfLeaveCopy, "&Leave A Copy Of Message On  POP Server"), ui::Stretch()})}),
        ui::Row({ui::Button(kRfAdd, "&Add"), ui::Button(kRfReplace, "Re&place"), ui::Button(kRfRemove, "&Remove"),
                 ui::Button(kRfToggle, "E&nable"), ui::Stretch()}),
        ui::Row({ui::Label("Delete Messages Once"), ui::Edit(kRfDeleteAfter, 4, 60),
                 ui::Label("Or More Have Accumulated (0 = never)"), ui::Stretch()}),
        ui::Row({ui::Label("Don't Download Messages Larger Than"), ui::Edit(kRfSizeLimit, 4, 60),
                 ui::Label("KB (0 = no limit)"), ui::Stretch()}),
        ui::Stretch(),
    });
    return t;
}

// The fields carry no control numbers. They stand in the order of the data controls in Template,
// so a control added or moved there needs the same change here.
std::vector<ui::TransferField> AccountRoundfetch::Transfer() {
    return {&enable_, &server_, &logon_, &password_, &entryEnabled_, &leaveCopy_, &deleteAfter_, &sizeLimit_};
}

// Only the switch and the limits belong to the record. An emptied limit box becomes 0, which the
// page labels as never or no limit.
void AccountRoundfetch::Get() {
    Rec().MaxUIDLCount = static_cast<int32_t>(LeadingNumber(deleteAfter_));
    Rec().MaxMessageSize = static_cast<int32_t>(LeadingNumber(sizeLimit_));
    Rec().EnableRoundfetch = enable_ ? 1 : 0;
}

void AccountRoundfetch::FromRecord() {
    deleteAfter_ = std::to_string(Rec().MaxUIDLCount);
    sizeLimit_ = std::to_string(Rec().MaxMessageSize);
    enable_ = Rec().EnableRoundfetch != 0;
}

// Needed because LeadingNumber would quietly read "12x" as 12. Empty boxes pass, and if both are
// wrong the first one is named. The nonzero result makes the page check fail.
int AccountRoundfetch::Prepare(ui::Dialog& page) {
    if (!AllDigits(deleteAfter_) || !AllDigits(sizeLimit_)) {
        Say(page, std::string(!AllDigits(deleteAfter_) ? "Delete Messages Once ... Or More Have Accumulated"
                                                        : "Don't Download Messages Larger Than ... KB") +
                      ": only digits are allowed.\r\n\r\nClick OK to continue");
        return 1;
    }
    return 0;
}

void AccountRoundfetch::SetupWindow(ui::Dialog& page) {
    // Save reads the rows through this pointer; while it is still null, because the page was never
    // set up, Save leaves the file alone.
    page_ = &page;
    ui::ListView* list = page.ListViewOf(kRfList);
    list->SetColumns({{"Server", 110}, {"Name", 90}, {"Password (Encrypted)", 150}, {"Enabled", 60},
                      {"Remove Mail", 80}});
    list->onItemChanged = [this, &page](int row) { ItemChanged(page, row); };
    LoadEntries(page);
    // Has to follow LoadEntries, which may clear the switch that decides what is enabled.
    EnableControls(page);
    if (IsSystem()) page.Enable(kRfEnable, false);
}

// A new account has no rows, so LoadEntries has already cleared the switch and the entry controls
// are off; disabling the switch keeps them off.
void AccountRoundfetch::SetActive(ui::Dialog& page) {
    if (!IsNew()) return;
    Say(page, kNewAccountText);
    page.Enable(kRfEnable, false);
}

void AccountRoundfetch::LoadEntries(ui::Dialog& page) {
    ui::ListView* list = page.ListViewOf(kRfList);
    list->Clear();
    const Setup* setup = editor_.Context().setup;
    if (!IsNew() && setup) {
        std::string email = FieldText(Rec().Email);
        RoundfetchPacket packet = RoundfetchPacket::Load(*setup);
        for (const std::string& line : packet.Entries()) {
            if (!RoundfetchEntryOf(line, email)) continue;
            std::vector<std::string> f = SplitTrimmed(line);
            f.resize(6);
            list->InsertRow({f[1], f[2], f[3], f[4], f[5]}, 0, 0);
        }
    }
    // An account without entries shows the switch off, whatever its record says. The record itself
    // follows when EnableControls calls Get.
    if (list->RowCount() == 0) {
        page.TransferFromControls(Transfer());
        enable_ = false;
        page.TransferToControls(Transfer());
    }
}

// Takes the switch from its control, updates the record and enables or disables the rest. The
// switch is not in the list, so it can be turned on again.
void AccountRoundfetch::EnableControls(ui::Dialog& page) {
    page.TransferFromControls(Transfer());
    Get();
    for (int id : {kRfServer, kRfLogon, kRfPassword, kRfEntryEnabled, kRfLeaveCopy, kRfList, kRfAdd, kRfReplace,
                   kRfRemove, kRfToggle, kRfDeleteAfter, kRfSizeLimit})
        page.Enable(id, enable_);
}

bool AccountRoundfetch::OnCommand(ui::Dialog& page, int id) {
    switch (id) {
    case kRfEnable: EnableControls(page); return false;
    case kRfAdd: CmAdd(page); return true;
    case kRfReplace: CmReplace(page); return true;
    case kRfRemove: CmRemove(page); return true;
    case kRfToggle: CmEnable(page); return true;
    default: return false;
    }
}

// Gives an empty row when the fields can't make an entry, silently if one is blank and with a
// message otherwise. Server and logon are trimmed, but the password is kept as typed because
// spaces may belong to it.
std::vector<std::string> AccountRoundfetch::RowFromFields(ui::Dialog& page) {
    page.TransferFromControls(Transfer());
    std::string server = server_, logon = logon_;
    TrimSpace(server);
    TrimSpace(logon);
    if (server.empty() || logon.empty() || password_.empty()) return {};
    // A comma would split the entry into other fields when the file is read.
    if (server.find(',') != std::string::npos || logon.find(',') != std::string::npos) {
        Say(page, "Server and Logon may not contain a comma.\r\n\r\nClick OK to continue");
        return {};
    }
    // The row holds the scrambled password, just like rows loaded from the file, so Save can write
    // the cells without converting them.
    std::string stored = ScrambleValue(password_.substr(0, kScrambledValueMax));
    // The last column says whether mail is removed, the opposite of the check box: leaving a copy
    // is stored as "No".
    std::vector<std::string> row = {server, logon, stored, entryEnabled_ ? "Yes" : "No", leaveCopy_ ? "No" : "Yes"};
    // Built only to measure the length, with the account's address included, since Save forms its
    // lines with the same function.
    std::string line = RoundfetchLine(FieldText(Rec().Email), row[0], row[1], row[2], row[3], row[4]);
    if (line.size() > kRoundfetchLineMax) {
        Say(page, "The entry is too long: server, logon and password together may hold about 400 characters."
                  "\r\n\r\nClick OK to continue");
        return {};
    }
    return row;
}

void AccountRoundfetch::CmAdd(ui::Dialog& page) {
    std::vector<std::string> row = RowFromFields(page);
    if (row.empty()) return;
    page.ListViewOf(kRfList)->InsertRow(row, 0, 0);
}

void AccountRoundfetch::CmReplace(ui::Dialog& page) {
    ui::ListView* list = page.ListViewOf(kRfList);
    std::vector<int> rows = list->Selected();
    if (rows.empty()) return;
    // Read once before the loop, because selecting rows can run ItemChanged, which overwrites the
    // entry fields.
    std::vector<std::string> row = RowFromFields(page);
    if (row.empty()) return;
    for (int r : rows) {
        // The new row pushes the old one to r + 1, where it is deleted, so the row count and the
        // remaining indexes hold. With rows 1 and 3 selected, row 3 is still row 3 after row 1 is
        // done.
        list->InsertRow(row, 0, 0, r);
        list->DeleteRow(r + 1);
        list->Select(r, true);
    }
}

void AccountRoundfetch::CmRemove(ui::Dialog& page) {
    ui::ListView* list = page.ListViewOf(kRfList);
    std::vector<int> rows = list->Selected();
    if (rows.empty()) return;
    // Goes from the last row to the first, as deleting a row moves up those below it: with 1 and 3
    // selected, deleting 1 first would turn 3 into 2.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) list->DeleteRow(*it);
    if (list->RowCount() > 0) {
        list->Select(0, true);
        return;
    }
    // With no rows left, the entry fields return to blank defaults; reading the controls first
    // preserves the switch and the limits.
    page.TransferFromControls(Transfer());
    server_.clear();
    logon_.clear();
    password_.clear();
    entryEnabled_ = true;
    leaveCopy_ = false;
    page.TransferToControls(Transfer());
}

// Flips each selected row by itself, so a mixed selection stays mixed. Anything but "Yes" in any
// case counts as off and becomes "Yes".
void AccountRoundfetch::CmEnable(ui::Dialog& page) {
    ui::ListView* list = page.ListViewOf(kRfList);
    for (int r : list->Selected())
        list->SetCell(r, kColEnabled, EqualsNoCase(list->Cell(r, kColEnabled), "Yes") ? "No" : "Yes");
}

void AccountRoundfetch::ItemChanged(ui::Dialog& page, int row) {
    ui::ListView* list = page.ListViewOf(kRfList);
    if (row < 0 || row >= list->RowCount()) return;
    std::vector<int> sel = list->Selected();
    // A row that was just unselected says nothing about the fields.
    if (std::find(sel.begin(), sel.end(), row) == sel.end()) return;
    page.TransferFromControls(Transfer());
    server_ = list->Cell(row, kColServer);
    logon_ = list->Cell(row, kColName);
    // The field holds the plain password, so that Replace can scramble it again through
    // RowFromFields without scrambling it twice.
    password_ = UnscrambleValue(list->Cell(row, kColPassword));
    entryEnabled_ = EqualsNoCase(list->Cell(row, kColEnabled), "Yes");
    leaveCopy_ = !EqualsNoCase(list->Cell(row, kColRemove), "Yes");
    page.TransferToControls(Transfer());
}

void AccountRoundfetch::Save() {
    const Setup* setup = editor_.Context().setup;
    if (!page_ || IsNew() || !setup) return;
    ui::ListView* list = page_->ListViewOf(kRfList);
    std::string email = FieldText(Rec().Email);
    std::vector<std::string> lines;
    for (int r = 0; r < list->RowCount(); ++r)
        lines.push_back(RoundfetchLine(email, list->Cell(r, kColServer), list->Cell(r, kColName),
                                       list->Cell(r, kColPassword), list->Cell(r, kColEnabled).substr(0, 9),
                                       list->Cell(r, kColRemove).substr(0, 9)));
    std::vector<std::string> addresses = {FieldText(editor_.Opened().Email), email};
    std::string path = RoundfetchFilePath(*setup);
    // The file is read again here rather than kept from LoadEntries, so entries written to it
    // while the editor was open are taken into account.
    std::string text = RoundfetchFileText(RoundfetchPacket(path).Entries(), addresses, lines);
    // Holds scrambled passwords: readable by the server's user only.
    plat::AtomicReplace(path, text, true, 0600);
}

}  // namespace qn
