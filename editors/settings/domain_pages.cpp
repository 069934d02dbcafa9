/*
 * Builds the pages of the domain settings sheet. A page's packet reads its values from Setup on
 * construction, names them in Fields for the transfer to and from the controls, lays out those
 * controls in Template and writes the values back in Save. Fields has to list the values in the
 * order in which Template creates their controls. Between reading and saving, Correct, Leave or
 * KillActive fills in, clamps or refuses what was typed, and a refusal is explained in a message
 * box first. The ports and DNS pages also call into the server through DomainPageServices.
 */
#include "editors/settings/domain_pages.h"

#include <cstdlib>
#include <unistd.h>

#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "server/sessions/dns_client.h"
#include "server/sessions/session_kind.h"

namespace qn {
namespace {

namespace ui = plat::ui;

// Cuts a stored value to what an edit control with this buffer size takes; CharsOf turns the
// buffer size into the number of characters kept. Shorter text passes unchanged. The size given
// here has to be the one given to EditBuf for the same value, so that packet and control hold the
// same text.
std::string Cut(std::string s, int bufferSize) {
    const auto keep = static_cast<std::size_t>(ui::CharsOf(bufferSize));
    if (s.size() > keep) s.resize(keep);
    return s;
}

// The decimal at the start of text; text that is not a number counts as 0.
long Number(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

void Info(ui::Widget* owner, const std::string& text) {
    ui::Tk().MessageBox(owner, text, ui::kInfoCaption, ui::MbOk | ui::MbInfo);
}

// Any answer other than Yes gives false, so callers put the step that changes something behind
// true.
bool AskYesNo(ui::Widget* owner, const std::string& text, std::string_view caption = ui::kQuestionCaption) {
    return ui::Tk().MessageBox(owner, text, caption, ui::MbYesNo | ui::MbQuestion) == ui::IDYES;
}

// Folds only the ASCII letters and does not depend on the locale; other bytes stay as they are.
// That is enough to compare host names, which ignore case.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// "Wait [field] <text after>" rows of the Timers page.
ui::Ctl UnitRow(const std::string& before, ui::Ctl field, const std::string& after) {
    std::vector<ui::Ctl> row;
    // With an empty before no label control is made at all. The callers here pass it empty, since
    // the form label or the group around the row already supplies the words in front of the field.
    if (!before.empty()) row.push_back(ui::Label(before));
    row.push_back(std::move(field));
    row.push_back(ui::TrailingLabel(after));
    row.push_back(ui::Stretch());
    return ui::Row(std::move(row));
}

// Whether the directory takes new files: a scratch file made and removed.
bool Writable(const std::string& dir) {
    // Creating a real file answers the question for the server's own user and also catches a
    // read-only file system, which a look at the permission bits would miss. The file is removed
    // by its path straight away, so nothing stays behind in a mail queue.
    auto temp = plat::MakeTempFile(dir, "qnw");
    if (!temp) return false;
    ::unlink(temp->path.c_str());
    return true;
}

}  // namespace

// ================================================================ Pre-Processing

PrepostProcessPacket::PrepostProcessPacket(const Setup& s) {
    // The sizes 260 and 10 are the ones Template gives to the program and wait fields; change them
    // in both places.
    localProgram = Cut(s.GetLocalProcess(), 260);
    remoteProgram = Cut(s.GetRemoteProcess(), 260);
    localWait = Cut(s.GetLocalWait(), 10);
    remoteWait = Cut(s.GetRemoteWait(), 10);
    localSkip = s.GetYesNo(setting::kPrepostLocalDontExecute);
    localTerminate = s.GetYesNo(setting::kPrepostLocalForceTerminate);
    localHidden = s.GetYesNo(setting::kPrepostLocalHideWindow);
    remoteSkip = s.GetYesNo(setting::kPrepostRemoteDontExecute);
    remoteTerminate = s.GetYesNo(setting::kPrepostRemoteForceTerminate);
    remoteHidden = s.GetYesNo(setting::kPrepostRemoteHideWindow);
}

// The pointers lead into this packet, so the list is good only as long as the packet stays alive
// and in place. A transfer from the controls writes straight into the members.
std::vector<ui::TransferField> PrepostProcessPacket::Fields() {
    // In the page's creation order: the local group, then the remote group.
    return {&localProgram, &localWait,  &localSkip,  &localTerminate,  &localHidden,
            &remoteProgram, &remoteWait, &remoteSkip, &remoteTerminate, &remoteHidden};
}

ui::DialogTemplate PrepostProcessPacket::Template(const Setup&) {
    ui::DialogTemplate t;
    t.caption = "Pre-Processing";
    // Both groups have the same layout and differ in ids and texts. The check box texts are passed
    // in whole because the access keys must differ on one page: D, F and R in the local group, E,
    // P and U in the remote one.
    auto group = [](const std::string& title, const std::string& runLabel, int program, int wait, int skip,
                    const char* skipText, int terminate, const char* terminateText, int hidden,
                    const char* hiddenText) {
        return ui::Group(0, title,
                         {ui::Label(runLabel), ui::EditBuf(program, 260, 460),
                          ui::Label("While This Process Is Executing, The Server Should Suspend All Operations For:"),
                          UnitRow("", ui::EditBuf(wait, 10, 60), "Seconds. "),
                          ui::Row({ui::Check(skip, skipText), ui::Check(terminate, terminateText),
                                   ui::Check(hidden, hiddenText), ui::Stretch()})});
    };
    t.body = ui::Column({
        group("Local Queue Pre-Processing", "Just Before Processing The Local Mail Queue Run This Program:",
              kPreLocalProgram, kPreLocalWait, kPreLocalSkip, "&Don't Execute When Queue Is Empty", kPreLocalTerminate,
              "&Force Process To Terminate", kPreLocalHidden, "&Run Process In A Hidden Window"),
        group("Remote Queue Pre-Processing", "Just Before Processing The Remote Mail Queue Run This Program:",
              kPreRemoteProgram, kPreRemoteWait, kPreRemoteSkip, "Don't &Execute When Queue Is Empty",
              kPreRemoteTerminate, "Force &Process To Terminate", kPreRemoteHidden, "R&un Process In A Hidden Window"),
        ui::Label("Note:  Specifying zero seconds will suspend server operations until the executing process has "
                  "returned."),
        ui::Stretch(),
    });
    return t;
}

// A wait of zero means that the server waits until the program has returned, so there is no moment
// at which it could be forced to end, and the terminate flag is dropped. A wait of "15" keeps the
// flag; an empty wait becomes "0" and clears it. The local and the remote half are treated alike
// and do not affect each other.
void PrepostProcessPacket::Correct(const Setup&) {
    PrepostProcessPacket& p = *this;
    if (p.localWait.empty()) p.localWait = "0";
    if (Number(p.localWait) <= 0) p.localTerminate = false;
    if (p.remoteWait.empty()) p.remoteWait = "0";
    if (Number(p.remoteWait) <= 0) p.remoteTerminate = false;
}

void PrepostProcessPacket::Save(const Setup& s) const {
    const PrepostProcessPacket& p = *this;
    s.SetLocalProcess(p.localProgram);
    s.SetLocalWait(p.localWait);
    s.SetYesNo(setting::kPrepostLocalDontExecute, p.localSkip);
    s.SetYesNo(setting::kPrepostLocalHideWindow, p.localHidden);
    s.SetRemoteProcess(p.remoteProgram);
    s.SetRemoteWait(p.remoteWait);
    s.SetYesNo(setting::kPrepostRemoteDontExecute, p.remoteSkip);
    s.SetYesNo(setting::kPrepostLocalForceTerminate, p.localTerminate);
    s.SetYesNo(setting::kPrepostRemoteForceTerminate, p.remoteTerminate);
    s.SetYesNo(setting::kPrepostRemoteHideWindow, p.remoteHidden);
}

// ================================================================ Dequeue

DequeuePacket::DequeuePacket(const Setup& s) {
    // The three flags come from two groups of settings: hiding the session windows is stored with
    // the special settings, not with the dequeue ones. Save has to write to the same keys.
    signal = s.GetYesNo(setting::kDequeueEnableDequeue);
    heloFirst = s.GetYesNo(setting::kDequeueDequeueAfterHelo);
    hide = s.GetYesNo(setting::kSpecialHideDequeueSessions);
    host = Cut(s.GetDequeueHost(), 256);
    port = Cut(s.GetDequeuePort(), 10);
    dequeueString = Cut(s.GetDequeueString(), 256);
}

std::vector<ui::TransferField> DequeuePacket::Fields() {
    return {&signal, &heloFirst, &hide, &host, &port, &dequeueString};
}

ui::DialogTemplate DequeuePacket::Template(const Setup&) {
    ui::DialogTemplate t;
    t.caption = "Dequeue";
    t.body = ui::Column({
        ui::Label("If you must signal some remote server to dequeue your mail you may do so using these controls."),
        ui::Check(kDqSignal, "&Signal ISP To Dequeue Waiting Mail"),
        ui::Check(kDqHeloFirst, "S&end SMTP \"HELO\" Before Transmitting String To Host"),
        ui::Check(kDqHide, "Hide Dequeue Session Windows While They Are In Progress"),
        ui::Form({ui::Field("Send Signal To This Host", ui::EditBuf(kDqHost, 256, 260)),
                  ui::Field("Using This TCP Port", UnitRow("", ui::EditBuf(kDqPort, 10, 70), "(default = 25)")),
                  ui::Field("Send This String To Host", ui::EditBuf(kDqString, 256, 260))}),
        ui::Label("This is the host that is storing the mail and needs to be signaled in order to release it."),
        ui::Stretch(),
    });
    return t;
}

// Names the main check box, the member behind it and the controls that depend on it. Any new
// control that only matters while signalling is on belongs in this list as well as in Fields and
// Template.
PageSwitch<DequeuePacket> DequeuePacket::Switch() {
    return {kDqSignal, &DequeuePacket::signal, {kDqHeloFirst, kDqHide, kDqHost, kDqPort, kDqString}};
}

// Only the packet member is cleared. A Save after this writes No for signalling but still writes
// the port, the string and the other boxes as entered, so they are there again once a host is
// filled in.
void DequeuePacket::Correct(const Setup&) {
    // Signalling needs a host; the box on screen is left as it is.
    if (signal && host.empty()) signal = false;
}

void DequeuePacket::Save(const Setup& s) const {
    const DequeuePacket& p = *this;
    s.SetYesNo(setting::kDequeueEnableDequeue, p.signal);
    s.SetYesNo(setting::kDequeueDequeueAfterHelo, p.heloFirst);
    s.SetYesNo(setting::kSpecialHideDequeueSessions, p.hide);
    s.SetDequeueHost(p.host);
    s.SetDequeuePort(p.port);
    s.SetDequeueString(p.dequeueString);
}

// ================================================================ Directories

namespace {

// What the page needs to know about one directory. The two numbers are passed to TableText
// together with the texts that follow them: the first pair asks whether to create the directory,
// the second tells that creating it failed.
struct DirInfo {
    const char* label;
    const char* defaultName;   // below the application directory
    int question, createFailed;
    const char* questionText;
    const char* failedText;
};

// The row order must be that of the kDir constants, because Template, Correct and Leave use one
// index for this table and for paths. The default names end in '/', the form Correct gives to each
// path. A message number may occur in several rows, as 8155 does, since the failure text is the
// same.
const DirInfo kDirs[kDirCount] = {
    {"RAW Formatted Mail Is Picked Up From This Directory", "RAWFILES/", 8156, 8157,
     "The RAW file storage directory doesn't exist.\r\n\r\nCreate it now?",
     "Directory couldn't be created!\r\nRespecify?"},
    {"Bad Messages (Parsing Errors, Unknown Users, etc...) Are Placed Here", "BADMSGS/", 8152, 8153,
     "The bad message storage directory doesn't exist.\r\n\r\nCreate it now?",
     "Directory couldn't be created!\r\nRespecify?"},
    {"While Collecting Inbound Mail, Work Files Should Be Stored Here", "SMTPIN/", 8158, 8159,
     "The inbound SMTP storage directory doesn't exist.\r\n\r\nCreate it now?",
     "Directory couldn't be created!\r\nRespecify?"},
    {"RFC-822 Compliant Remote Message Queue (Non-Local Mail Only)", "REMOTEQ/", 8154, 8155,
     "The remote mail queue directory doesn't exist.\r\n\r\nCreate it now?",
     "Directory couldn't be created!\r\nRespecify?"},
    {"RFC-822 Compliant Local Message Queue (Local Mail Only)", "LOCALQ/", 8165, 8155,
     "The local mail queue directory doesn't exist.\r\n\r\nCreate it now?",
     "Directory couldn't be created!\r\nRespecify?"},
    {"Mailing List Digests Are Stored Here While Waiting To Be Queued", "DIGESTS/", 8178, 8155,
     "The digest mail queue directory doesn't exist.\r\n\r\nCreate it now?",
     "Directory couldn't be created!\r\nRespecify?"},
    {"Mailing List Digests Are Archived Here", "ARCHIVES/", 8179, 8155,
     "The digest archive directory doesn't exist.\r\n\r\nCreate it now?",
     "Directory couldn't be created!\r\nRespecify?"},
    {"Log Transcript Files Are Stored Here", "LOGS/", 8161, 8162,
     "The log file storage directory doesn't exist.\r\n\r\nCreate it now?",
     "Directory couldn't be created!\r\nRespecify?"},
};

}  // namespace

DirectoriesPacket::DirectoriesPacket(const Setup& s) {
    // The getters create a missing directory where they can.
    paths[kDirRaw] = Cut(s.GetRaw(), 260);
    paths[kDirBad] = Cut(s.GetBadMessages(), 260);
    paths[kDirSmtpIn] = Cut(s.GetSmtpInbound(), 260);
    paths[kDirRemoteQ] = Cut(s.GetRemoteQ(), 260);
    paths[kDirLocalQ] = Cut(s.GetLocalQ(), 260);
    paths[kDirDigestQ] = Cut(s.GetDigestQ(), 260);
    paths[kDirArchives] = Cut(s.GetArchives(), 260);
    paths[kDirLogs] = Cut(s.GetLogFiles(), 260);
}

std::vector<ui::TransferField> DirectoriesPacket::Fields() {
    std::vector<ui::TransferField> f;
    // The loop variable must be a reference: the list takes the address of the array element
    // itself, and the address of a copy would be dangling after each round.
    for (std::string& p : paths) f.push_back(&p);
    return f;
}

// The work copy's defaults stay relative: the server resolves them in its
// own application directory.
namespace {
// With the application directory /srv/mail/ the default for the logs is /srv/mail/LOGS/, while the
// work copy gets just LOGS/. The two parts are joined without a separator, so AppDir has to end in
// '/'.
std::string DefaultDir(const Setup& s, int index) {
    return s.IsWorkCopy() ? std::string(kDirs[index].defaultName) : s.AppDir() + kDirs[index].defaultName;
}
}  // namespace

ui::DialogTemplate DirectoriesPacket::Template(const Setup& s) {
    ui::DialogTemplate t;
    t.caption = "Directories";
    std::vector<ui::Ctl> rows;
    // The edit field and the Browse button of row i have ids at the same distance from their
    // bases. OnCommand depends on this to find the field that belongs to a button.
    for (int i = 0; i < kDirCount; ++i) {
        rows.push_back(ui::Label(kDirs[i].label));
        // The work copy names the server's directories: nothing here to browse.
        if (s.IsWorkCopy()) rows.push_back(ui::EditBuf(kDirFirst + i, 260, 420));
        else rows.push_back(ui::Row({ui::EditBuf(kDirFirst + i, 260, 420), ui::Button(kDirBrowseFirst + i, "Browse")}));
    }
    rows.push_back(ui::Stretch());
    t.body = ui::Column(std::move(rows));
    return t;
}

// Handles the Browse buttons and returns false for any other id, which leaves that command to
// someone else. The third button, kDirBrowseFirst + 2, fills the field kDirFirst + 2.
bool Directories::OnCommand(ui::Dialog& page, int id) {
    if (id < kDirBrowseFirst || id >= kDirBrowseFirst + kDirCount) return false;
    int field = kDirFirst + (id - kDirBrowseFirst);
    auto chosen = ui::Tk().FolderName(&page, "Select Directory", page.Text(field));
    // A cancelled dialog gives no value, and then the field keeps its text. An empty choice is
    // treated the same way.
    if (chosen && !chosen->empty()) {
        page.SetText(field, Cut(*chosen, 260));
        // The text was set by code and not typed, so the change is announced by hand.
        page.NotifyChanged(field);
    }
    return true;
}

// Puts each path into the form the rest of the page expects: not empty and ending in '/'. For
// example /var/spool/raw becomes /var/spool/raw/, and an empty field gets the default of its row.
// Running it twice changes nothing more.
void DirectoriesPacket::Correct(const Setup& s) {
    std::string* p = paths;
    for (int i = 0; i < kDirCount; ++i) {
        if (p[i].empty()) p[i] = DefaultDir(s, i);
        // This must come after the default is filled in, because back() may not be called on an
        // empty string.
        if (p[i].back() != '/') p[i] += '/';
    }
}

namespace {
// A '.' in the last component looks like a file name; one in a folder above
// it (an application directory such as /srv/mail.d/) is the folder's own.
bool NamesAFile(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    // The trailing slashes are gone by now, so the last slash stands before the last component. In
    // /srv/mail.d/logs/ only "logs" is searched and the path passes; in /srv/logs/today.log the
    // search finds the dot. A path without any slash is searched from its start.
    const std::size_t slash = path.rfind('/');
    return path.find('.', slash == std::string::npos ? 0 : slash + 1) != std::string::npos;
}
}  // namespace

// Checks the paths from the cheap tests to those that touch the disk: a file name in the log path,
// the full path form, then existence and write access. It returns true when the page may be left.
// Directories created before a later one is refused stay on disk, and the next attempt finds them
// there.
bool DirectoriesPacket::Leave(ui::Dialog& page, const Setup& s) {
    std::string* p = paths;
    if (NamesAFile(p[kDirLogs])) {
        Info(&page, std::string(TableText(8160, "Please do not specify a filename when providing the log file "
                                                "path.\r\n\r\nClick OK to continue")));
        return false;
    }
    // From here on no path is empty, which the front() calls below need. The corrected paths are
    // also the ones that Save stores.
    Correct(s);
    // The work copy's paths name the server's directories: form only.
    if (s.IsWorkCopy()) return true;
    // A relative path would follow the process's working directory.
    for (int i = 0; i < kDirCount; ++i)
        if (p[i].front() != '/') {
            Info(&page, std::string(kDirs[i].label) + ":\r\n" + p[i] +
                            "\r\n\r\nThis must be a full path, beginning with \"/\".\r\n\r\nClick OK to continue");
            return false;
        }
    // The questions come in this order, not in the order of the rows on the page. Each kDir index
    // has to appear once; a directory left out of the list would be neither created nor tested for
    // write access.
    const int order[kDirCount] = {kDirBad,      kDirRemoteQ, kDirLocalQ,  kDirDigestQ,
                                  kDirArchives, kDirRaw,     kDirSmtpIn, kDirLogs};
    for (int i : order) {
        const DirInfo& d = kDirs[i];
        if (!DirExists(p[i])) {
            // Answering No accepts the path although the directory is missing. The continue also
            // skips the write test, which cannot succeed in a directory that does not exist.
            if (!AskYesNo(&page, std::string(TableText(d.question, d.questionText)), ui::kInfoCaption)) continue;
            if (!MakeDirPath(p[i])) {
                // The message ends with "Respecify?", so Yes keeps the page open for another path,
                // while No accepts the path as it is and goes on with the next directory.
                if (AskYesNo(&page, std::string(TableText(d.createFailed, d.failedText)), ui::kInfoCaption))
                    return false;
                continue;
            }
        }
        // The server writes into every one of them.
        if (!Writable(p[i])) {
            Info(&page, std::string(d.label) + ":\r\n" + p[i] +
                            "\r\n\r\nThe server cannot write into this directory.  Choose another one or change its "
                            "permissions.\r\n\r\nClick OK to continue");
            return false;
        }
    }
    return true;
}

void DirectoriesPacket::Save(const Setup& s) const {
    const std::string* p = paths;
    s.SetRaw(p[kDirRaw]);
    s.SetBadMessages(p[kDirBad]);
    s.SetSmtpInbound(p[kDirSmtpIn]);
    s.SetRemoteQ(p[kDirRemoteQ]);
    s.SetLocalQ(p[kDirLocalQ]);
    s.SetDigestQ(p[kDirDigestQ]);
    s.SetArchives(p[kDirArchives]);
    s.SetLogFiles(p[kDirLogs]);
}

// ================================================================ Archival

ArchiveSettingsPacket::ArchiveSettingsPacket(const Setup& s) {
    // The setting for mail collected from other servers is read into collected, and the key for
    // the main switch is the one that keeps an archive copy. Save uses the same pairs.
    archive = s.GetYesNo(setting::kSpecialKeepArchiveCopy);
    listMail = s.GetYesNo(setting::kSpecialArchiveListMail);
    collected = s.GetYesNo(setting::kSpecialArchiveRoundfetchMail);
    label = s.GetYesNo(setting::kSpecialLabelArchiveCopy);
    recipients = Cut(s.GetArchiveRecipient(), 256);
}

std::vector<ui::TransferField> ArchiveSettingsPacket::Fields() {
    return {&archive, &listMail, &collected, &label, &recipients};
}

ui::DialogTemplate ArchiveSettingsPacket::Template(const Setup&) {
    ui::DialogTemplate t;
    t.caption = "Archival";
    t.body = ui::Column({
        ui::Check(kArcArchive, "&Archive A Copy Of All Inbound/Outbound Mail"),
        ui::Check(kArcListMail, "&Include Quillon Mailing List Messages In The Archive Also"),
        ui::Check(kArcCollected, "Include &Roundfetch Collected Mail In The Archive Also"),
        ui::Check(kArcLabel, "&Label Archive Messages With \"(Archive Copy)\" In Message Subject"),
        ui::Label("Send A Copy Of Every Inbound/Outbound Email To These Addresses:"),
        ui::EditBuf(kArcRecipients, 256, 440),
        ui::Label("Specify multiple addresses by separating each one with a comma."),
        ui::Stretch(),
    });
    return t;
}

// The recipients belong to the list of dependent controls because they are only required while
// archiving is on, as Leave checks.
PageSwitch<ArchiveSettingsPacket> ArchiveSettingsPacket::Switch() {
    return {kArcArchive, &ArchiveSettingsPacket::archive, {kArcListMail, kArcCollected, kArcLabel, kArcRecipients}};
}

// An empty address list is refused only while archiving is switched on; with the box cleared the
// page can be left without one. The test is for presence, and the text itself goes to the store as
// typed.
bool ArchiveSettingsPacket::Leave(ui::Dialog& page, const Setup&) {
    if (archive && recipients.empty()) {
        Info(&page, std::string(TableText(8175, "You must specify an email address to send the archival copy to.")));
        return false;
    }
    return true;
}

void ArchiveSettingsPacket::Save(const Setup& s) const {
    const ArchiveSettingsPacket& p = *this;
    s.SetYesNo(setting::kSpecialKeepArchiveCopy, p.archive);
    s.SetYesNo(setting::kSpecialArchiveListMail, p.listMail);
    s.SetYesNo(setting::kSpecialArchiveRoundfetchMail, p.collected);
    s.SetYesNo(setting::kSpecialLabelArchiveCopy, p.label);
    s.SetArchiveRecipient(p.recipients);
}

// ================================================================ Ports

namespace {

// One row of the ports page. A port marked as listening is one the server itself binds: Check
// wants these to differ from each other, and a change to one of them leads to the question about
// binding. Ports the server only connects to may repeat, as 25 and 110 do in the defaults.
struct PortInfo {
    const char* label;
    const char* def;
    bool listening;
};

// Row i describes the control kPortSmtpIn + i and entry i of Fields. The table, the control ids
// and Fields have to change together, and so do the loops that count to 8.
const PortInfo kPorts[8] = {
    {"Listen For Inbound SMTP Events On This TCP Port", "25", true},
    {"Create Outbound SMTP Events Using This TCP Port", "25", false},
    {"Listen For Inbound POP Events On This TCP Port", "110", true},
    {"Create Outbound POP Events Using This TCP Port", "110", false},
    {"Listen For Inbound IMAP Events On This TCP Port", "143", true},
    {"Query DNS Servers Using This UDP Port", "53", false},
    {"Listen For QNConfig Connections On This TCP Port", "3002", true},
    {"Listen For Helmsite Connections On This TCP Port", "3001", true},
};

}  // namespace

PortSettingsPacket::PortSettingsPacket(const Setup& s) {
    // kPortWidth is used for the edit controls and again in Save, where the stored web port is cut
    // to the same width before it is compared. With different widths an untouched port could look
    // changed.
    smtpIn = Cut(s.GetPortsSmtpIn(), kPortWidth);
    smtpOut = Cut(s.GetPortsSmtpOut(), kPortWidth);
    popIn = Cut(s.GetPortsPopIn(), kPortWidth);
    popOut = Cut(s.GetPortsPopOut(), kPortWidth);
    imapIn = Cut(s.GetPortsImapIn(), kPortWidth);
    dns = Cut(s.GetPortsDns(), kPortWidth);
    config = Cut(s.GetPortsQNconfig(), kPortWidth);
    web = Cut(s.GetWebServerPort(), kPortWidth);
}

// All entries must stay strings: CmDefaults, Check and KillActive take each one out as a string
// pointer, and std::get throws for another type.
std::vector<ui::TransferField> PortSettingsPacket::Fields() {
    return {&smtpIn, &smtpOut, &popIn, &popOut, &imapIn, &dns, &config, &web};
}

ui::DialogTemplate PortSettingsPacket::Template(const Setup& s) {
    ui::DialogTemplate t;
    t.caption = "Ports";
    std::vector<ui::Ctl> rows;
    for (int i = 0; i < 8; ++i)
        rows.push_back(UnitRow("", ui::EditBuf(kPortSmtpIn + i, kPortWidth, 70), kPorts[i].label));
    // The work copy binds nothing: the server binds when it applies the upload.
    if (s.IsWorkCopy())
        rows.push_back(ui::Row({ui::Button(kPortDefaults, "&Return Port Settings To Defaults"), ui::Stretch()}));
    else
        rows.push_back(ui::Row({ui::Button(kPortDefaults, "&Return Port Settings To Defaults"),
                                ui::Button(kPortBindNow, "&Bind To New Port Values Now"), ui::Stretch()}));
    rows.push_back(ui::Stretch());
    t.body = ui::Column(std::move(rows));
    return t;
}

// Outbound ports and the DNS port need no bind, so changing them does not raise the flag. The
// range test comes first and keeps the ids of other controls from being used as an index into the
// table.
void PortSettings::OnChange(ui::Dialog&, int id) {
    if (id >= kPortSmtpIn && id <= kPortWeb && kPorts[id - kPortSmtpIn].listening) portsChanged_ = true;
}

bool PortSettings::OnCommand(ui::Dialog& page, int id) {
    if (id == kPortDefaults) {
        CmDefaults(page);
        return true;
    }
    if (id == kPortBindNow) {
        // Check and BindPorts work on the packet and not on the screen, so what was typed has to
        // be fetched first.
        page.TransferFromControls(packet_.Fields());
        if (std::string why = packet_.Check(); !why.empty()) {
            Info(&page, why);
            // The command counts as handled even though nothing was bound; the user corrects the
            // port and presses the button again.
            return true;
        }
        BindPorts(page);
        return true;
    }
    return false;
}

// Puts the default ports into the packet and on the screen, but neither saves nor binds them. That
// is left to the Bind button or to the question asked on leaving the page.
void PortSettings::CmDefaults(ui::Dialog& page) {
    page.TransferFromControls(packet_.Fields());
    auto f = packet_.Fields();
    // The entries point into packet_, so writing through them changes the packet itself. The row
    // index selects both the field and its default.
    for (int i = 0; i < 8; ++i) *std::get<std::string*>(f[static_cast<std::size_t>(i)]) = kPorts[i].def;
    page.TransferToControls(packet_.Fields());
    for (int i = 0; i < 8; ++i) page.NotifyChanged(kPortSmtpIn + i);
    // The flag is raised here as well, so that leaving the page offers to bind the restored ports.
    portsChanged_ = true;
}

// Returns the text for the first problem found, or an empty string when all ports can be used. It
// shows nothing itself, so the Bind button and KillActive can share it. With SMTP and POP both
// listening on "25" the POP row is refused with a message that names the SMTP row, while outbound
// SMTP on "25" is accepted.
std::string PortSettingsPacket::Check() {
    auto f = Fields();
    // Holds the listening ports seen so far, each with its row number, which the message needs to
    // name the other user of the port.
    std::vector<std::pair<long, int>> listening;
    for (int i = 0; i < 8; ++i) {
        const std::string& v = *std::get<std::string*>(f[static_cast<std::size_t>(i)]);
        if (i == 7 && v == "N/A") continue;   // no web configuration server installed
        // The digits are tested separately because strtol stops at the first other character and
        // would read "25x" as 25. Such text, a sign, a blank or an empty field becomes port 0 here
        // and fails the range test below.
        bool digits = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
        long port = digits ? Number(v) : 0;
        if (port < 1 || port > 65535)
            return std::string(kPorts[i].label) + ": \"" + v +
                   "\" is not a port number.  Ports are numbers from 1 to 65535.\r\n\r\nClick OK to continue";
        // This stands after the range test, so outbound ports must be valid numbers too; they are
        // only left out of the comparison for duplicates.
        if (!kPorts[i].listening) continue;
        for (auto& [other, index] : listening)
            if (other == port)
                return std::string(kPorts[i].label) + ": port " + v + " is already used by \"" + kPorts[index].label +
                       "\".  Every listener of the server needs a port of its own.\r\n\r\nClick OK to continue";
        listening.emplace_back(port, i);
    }
    return {};
}

// Fills, checks and possibly binds the ports when the page is about to lose the focus; false keeps
// the user on it. An empty field gets its default before Check runs, since Check refuses empty
// text: an emptied IMAP field becomes "143".
bool PortSettings::KillActive(ui::Dialog& page) {
    auto f = packet_.Fields();
    bool filled = false;
    for (int i = 0; i < 8; ++i) {
        std::string& v = *std::get<std::string*>(f[static_cast<std::size_t>(i)]);
        if (v.empty()) {
            v = kPorts[i].def;
            filled = true;
        }
    }
    // The screen is only rewritten when a default was filled in, so that the user sees which value
    // is used, also if the check below then refuses the page.
    if (filled) page.TransferToControls(packet_.Fields());
    // A port nothing can listen on never reaches the file.
    if (std::string why = packet_.Check(); !why.empty()) {
        Info(&page, why);
        return false;
    }
    // The work copy is never asked, because there is no server behind it to bind. If the user
    // answers No, the page is left all the same and the flag stays up, so the question returns the
    // next time.
    if (portsChanged_ && !setup_.IsWorkCopy() &&
        AskYesNo(&page, std::string(TableText(8177, "You have changed the ports that Quillon is currently using.  "
                                                    "Quillon needs to bind to these ports before it can begin using "
                                                    "them.  Would you like to bind to these new port values now?")))) {
        BindPorts(page);
        portsChanged_ = false;
    }
    return true;
}

// Saves the ports and lets the running server move its listeners, then loads the packet again from
// Setup. Callers run Check first, since the packet is stored here without a further test.
void PortSettings::BindPorts(ui::Dialog& page) {
    // The question is only asked when a session counter exists and reports sessions. Without a
    // server the callback is empty and this step is passed over.
    if (services_.activeSessions && services_.activeSessions() != 0 &&
        !AskYesNo(&page, std::string(TableText(8171, "There are active sessions in progress!  Changing the port "
                                                     "settings while these sessions are active can lead to "
                                                     "transmission errors.  Are you sure you want to apply the port "
                                                     "settings while these sessions are in progress?")))) {
        // Declining drops the pending bind as a whole, so KillActive does not ask again until
        // another listening port is changed. The typed ports stay in the packet and on the screen.
        portsChanged_ = false;
        return;
    }
    // These have to be read before Save, because afterwards Setup returns the new ports. Only the
    // five listening ports are listed, in the order SMTP, POP, IMAP, QNConfig and web, and whoever
    // implements bindPorts depends on that order.
    std::vector<std::string> previous = {setup_.GetPortsSmtpIn(), setup_.GetPortsPopIn(), setup_.GetPortsImapIn(),
                                         setup_.GetPortsQNconfig(), setup_.GetWebServerPort()};
    packet_.Save(setup_);
    // The callback returns a text about what failed, or an empty string. Without a callback the
    // ports are only stored, which counts as success.
    std::string failed = services_.bindPorts ? services_.bindPorts(previous) : std::string();
    // A listener that stayed on its old port: the buffer shows what is stored.
    packet_ = PortSettingsPacket(setup_);
    page.TransferToControls(packet_.Fields());
    portsChanged_ = false;
    // The message comes last, when the fields behind it already show the ports that are in the
    // store.
    if (!failed.empty()) Info(&page, failed);
}

void PortSettingsPacket::Save(const Setup& s) const {
    const PortSettingsPacket& p = *this;
    s.SetPortsSmtpIn(p.smtpIn);
    s.SetPortsSmtpOut(p.smtpOut);
    s.SetPortsPopIn(p.popIn);
    s.SetPortsPopOut(p.popOut);
    s.SetPortsImapIn(p.imapIn);
    s.SetPortsDns(p.dns);
    s.SetPortsQNconfig(p.config);
    // The web configuration server's port lives beside the application directory, in its own folder: written
    // only when changed, so a site without that server saves its ports.
    if (p.web != Cut(s.GetWebServerPort(), kPortWidth)) s.SetWebServerPort(p.web);
}

// ================================================================ DNS

DNSSettingsPacket::DNSSettingsPacket(const Setup& s) : workCopy(s.IsWorkCopy()) {
    // workCopy is remembered in the packet because Fields gets no Setup to ask, and its list of
    // values differs between the two kinds of setup.
    primary = Cut(s.GetDnsServer(), 16);
    backup = Cut(s.GetBackupDnsServer(), 16);
    hostsFile = Cut(s.GetFilesHostsFile(), 256);
    attempts = Cut(s.GetMaxDNSLookupAttempts(), 5);
    // The check box for the DNS servers from the system's TCP/IP settings is stored under the key
    // kDomainUseInternalDnsServer. Save writes the same key, so the name of the key must not be
    // taken for the meaning of the box.
    useSystem = s.GetYesNo(setting::kDomainUseInternalDnsServer);
    nextMx = s.GetYesNo(setting::kDomainNextMXOnError);
    immediate = s.GetYesNo(setting::kDomainImmediateReturn);
    useMx = s.GetYesNo(setting::kDomainUseMXRecords);
    useMxA = s.GetYesNo(setting::kDomainUseMXARecords);
}

std::vector<ui::TransferField> DNSSettingsPacket::Fields() {
    // The page of a work copy has no hosts file field, so the value is left out here as well. If
    // it stayed in, each value after the backup server would be matched with the wrong control.
    if (workCopy) return {&primary, &backup, &attempts, &useSystem, &nextMx, &immediate, &useMx, &useMxA};
    return {&primary, &backup, &hostsFile, &attempts, &useSystem, &nextMx, &immediate, &useMx, &useMxA};
}

ui::DialogTemplate DNSSettingsPacket::Template(const Setup& s) {
    ui::DialogTemplate t;
    t.caption = "DNS";
    // The work copy has no hosts file of the server's machine to name or edit.
    if (s.IsWorkCopy()) {
        // This is the layout below without the hosts file row and the two Edit buttons. A control
        // added to one layout has to be added to the other, or Fields must tell the two apart as
        // it does for the hosts file.
        t.body = ui::Column({
            ui::Form({ui::Field("Primary DNS Server IP", ui::EditBuf(kDnsPrimary, 16, 140)),
                      ui::Field("Backup DNS Server IP", ui::EditBuf(kDnsBackup, 16, 140)),
                      ui::Field("Retry Failed Lookup Attempts This Many Times", ui::EditBuf(kDnsAttempts, 5, 60))}),
            ui::Label("If a backup DNS IP is specified, both will be attempted once per retry."),
            ui::Check(kDnsUseSystem, "&Try To Use DNS Servers Defined In Linux TCP/IP Settings"),
            ui::Check(kDnsNextMx, "&Send Message To Next MX Host When An SMTP Error Occurs"),
            ui::Check(kDnsImmediate, "&Immediately Return Mail When DNS Says Domain Does Not Exist"),
            ui::Check(kDnsUseMx, "&Query DNS Servers For 'MX' Records When Delivering Mail"),
            ui::Check(kDnsUseMxA, "Use 'A' Record IP Addresses Found Within 'MX' Record Packets"),
            ui::Stretch(),
        });
        return t;
    }
    t.body = ui::Column({
        ui::Form({ui::Field("Primary DNS Server IP", ui::EditBuf(kDnsPrimary, 16, 140)),
                  ui::Field("Backup DNS Server IP", ui::EditBuf(kDnsBackup, 16, 140)),
                  ui::Field("HOSTS File",
                            ui::Row({ui::EditBuf(kDnsHosts, 256, 280), ui::Button(kDnsBrowse, "Bro&wse")})),
                  ui::Field("Retry Failed Lookup Attempts This Many Times", ui::EditBuf(kDnsAttempts, 5, 60))}),
        ui::Label("If a backup DNS IP is specified, both will be attempted once per retry."),
        ui::Check(kDnsUseSystem, "&Try To Use DNS Servers Defined In Linux TCP/IP Settings"),
        ui::Check(kDnsNextMx, "&Send Message To Next MX Host When An SMTP Error Occurs"),
        ui::Check(kDnsImmediate, "&Immediately Return Mail When DNS Says Domain Does Not Exist"),
        ui::Check(kDnsUseMx, "&Query DNS Servers For 'MX' Records When Delivering Mail"),
        ui::Check(kDnsUseMxA, "Use 'A' Record IP Addresses Found Within 'MX' Record Packets"),
        ui::Row({ui::Button(kDnsEditMxCache, "Edit MXCACHE File"), ui::Button(kDnsEditHosts, "Edit HOSTS File"),
                 ui::Stretch()}),
        ui::Stretch(),
    });
    return t;
}

// The switch is the box for MX lookups: trying the next MX host, returning mail at once and using
// the A records in MX packets depend on it. The server addresses and the retry count are needed in
// either case and stay out of the list.
PageSwitch<DNSSettingsPacket> DNSSettingsPacket::Switch() {
    return {kDnsUseMx, &DNSSettingsPacket::useMx, {kDnsNextMx, kDnsImmediate, kDnsUseMxA}};
}

// The base class sees the command first, and what it handles ends there. The switch below only
// deals with the page's own three buttons.
bool DNSSettings::OnCommand(ui::Dialog& page, int id) {
    if (PacketPage::OnCommand(page, id)) return true;
    switch (id) {
    case kDnsBrowse: {
        // The dialog starts in the application directory, whatever path the field holds. The
        // chosen path replaces the text only when there is one.
        auto chosen = ui::Tk().OpenFileName(&page, "Open", {{"All Files *.*", "*"}}, setup_.AppDir());
        if (chosen && !chosen->empty()) {
            page.SetText(kDnsHosts, Cut(*chosen, 256));
            page.NotifyChanged(kDnsHosts);
        }
        return true;
    }
    case kDnsEditHosts:
        // Fetching the controls first makes the edit window open the path now on the screen, even
        // when it has not been saved.
        page.TransferFromControls(packet_.Fields());
        if (services_.openEditWindow) services_.openEditWindow(packet_.hostsFile);
        return true;
    case kDnsEditMxCache:
        // The file name comes from the settings and is taken relative to the application
        // directory. The page has no field for it, so no transfer is needed here.
        if (services_.openEditWindow) services_.openEditWindow(setup_.AppDir() + setup_.GetFilesMxCache());
        return true;
    default: return false;
    }
}

// The primary server may only be empty when the system's DNS servers are used, because otherwise
// there would be nobody to ask. The backup is optional. Whatever is filled in must be an IP
// address, also when the system's servers are used; a host name is refused.
bool DNSSettingsPacket::Leave(ui::Dialog& page, const Setup&) {
    const DNSSettingsPacket& p = *this;
    if (p.primary.empty() && !p.useSystem) {
        Info(&page, std::string(TableText(8173, "You must specify the IP address of your DNS server.  If you are "
                                                "unsure of this information contact your ISP or email "
                                                "administrator.")));
        return false;
    }
    for (const std::string* v : {&p.primary, &p.backup})
        if (!v->empty() && !IsDottedIpv4(*v)) {
            Info(&page, std::string(TableText(8174, "DNS server values must be IP addresses of the form "
                                                    "aaa.bbb.ccc.ddd.\r\n\r\nClick OK to continue.")));
            return false;
        }
    return true;
}

void DNSSettingsPacket::Save(const Setup& s) const {
    const DNSSettingsPacket& p = *this;
    s.SetDnsServer(p.primary);
    s.SetBackupDnsServer(p.backup);
    // The page of a work copy never shows the hosts file, so the stored setting is left untouched.
    if (!p.workCopy) s.SetFilesHostsFile(p.hostsFile);
    s.SetMaxDNSLookupAttempts(p.attempts);
    s.SetYesNo(setting::kDomainUseInternalDnsServer, p.useSystem);
    s.SetYesNo(setting::kDomainNextMXOnError, p.nextMx);
    s.SetYesNo(setting::kDomainImmediateReturn, p.immediate);
    s.SetYesNo(setting::kDomainUseMXRecords, p.useMx);
    s.SetYesNo(setting::kDomainUseMXARecords, p.useMxA);
}

// ================================================================ Timers

TimeSettingsPacket::TimeSettingsPacket(const Setup& s) {
    connect = Cut(s.GetTimeoutsConnect(), 4);
    protocol = Cut(s.GetTimeoutsProtocol(), 4);
    dns = Cut(s.GetTimeoutsDns(), 4);
    aRecord = Cut(s.GetTimeoutsARecord(), 4);
    tcp = Cut(s.GetTimeoutsTcp(), 4);
    imap = Cut(s.GetTimeoutsIMAP(), 4);
    hops = Cut(s.GetMaxMessageHops(), 4);
    imapNoop = s.GetYesNo(setting::kSpecialIMAPNoopTimeout);
    // The slider runs from 0 to 50, so a stored value outside that range is moved to the nearer
    // end: 80 is shown as 50 and -3 as 0. The next Save then stores the limited value.
    latency = static_cast<int>(s.GetTimeoutsLatencyInt());
    if (latency < 0) latency = 0;
    if (latency > 50) latency = 50;
}

// The latency is the only number in the list. It is transferred to and from the slider as an int
// and becomes text only in Save; the other timers stay text all the way.
std::vector<ui::TransferField> TimeSettingsPacket::Fields() {
    return {&connect, &protocol, &dns, &aRecord, &tcp, &imap, &hops, &imapNoop, &latency};
}

ui::DialogTemplate TimeSettingsPacket::Template(const Setup&) {
    ui::DialogTemplate t;
    t.caption = "Timers";
    t.body = ui::Column({
        // "Wait [30] Seconds For ...": the access keys sit in the labels after the fields.
        ui::Form({ui::Field("Wait", UnitRow("", ui::EditBuf(kTmConnect, 4, 60),
                                            "Seconds For &Sockets To Connect Before Giving Up")),
                  ui::Field("Wait", UnitRow("", ui::EditBuf(kTmProtocol, 4, 60),
                                            "Seconds For &Protocol Dialog To Start Before Giving Up")),
                  ui::Field("Wait", UnitRow("", ui::EditBuf(kTmDns, 4, 60), "Seconds For &MX DNS Server Responses")),
                  ui::Field("Wait",
                            UnitRow("", ui::EditBuf(kTmARecord, 4, 60), "Seconds For A-&Record DNS Server Responses")),
                  ui::Field("SM&TP and POP Sessions Timeout After",
                            UnitRow("", ui::EditBuf(kTmTcp, 4, 60), "Inactive Minutes")),
                  ui::Field("&IMAP Sessions Timeout After",
                            UnitRow("", ui::EditBuf(kTmImap, 4, 60), "Inactive Minutes")),
                  ui::Field("Maximum Message &Hop Count (1-100)", ui::EditBuf(kTmHops, 4, 60))}),
        ui::Label("This setting places an upper limit on the number of times a message can be processed by SMTP mail "
                  "servers before being removed and placed in the bad message queue."),
        ui::Check(kTmNoop, "IMAP NOOP Commands Trigger 1 Minute Inactivity Timeout"),
        ui::Group(kTmLatencyGroup, "Latency - 50 Milliseconds",
                  {ui::Row({ui::Label("0"), ui::Slider(kTmLatency, 0, 50, 300), ui::Label("50"), ui::Stretch()}),
                   ui::Label("Millisecond delay between POP/IMAP/SMTP commands.  0 = no delay.")}),
        ui::Stretch(),
    });
    return t;
}

// Reads the slider and not the packet, which does not follow the slider until the controls are
// transferred. Moving it to 20 changes the title of the group to "Latency - 20 Milliseconds".
void TimeSettings::ShowLatency(ui::Dialog& page) {
    page.SetText(kTmLatencyGroup, "Latency - " + std::to_string(page.Value(kTmLatency)) + " Milliseconds");
}

void TimeSettings::OnChange(ui::Dialog& page, int id) {
    if (id == kTmLatency) ShowLatency(page);
}

// Repairs the values instead of refusing them, so it returns true in every case. A timer that is
// empty, zero, negative or not a number gets its default: "0" seconds for connecting becomes "30",
// while "5" stays.
bool TimeSettingsPacket::Leave(ui::Dialog& page, const Setup&) {
    TimeSettingsPacket& p = *this;
    auto atLeastOne = [](std::string& v, const char* def) {
        if (Number(v) <= 0) v = def;
    };
    atLeastOne(p.connect, "30");
    atLeastOne(p.protocol, "30");
    atLeastOne(p.dns, "10");
    atLeastOne(p.aRecord, "10");
    atLeastOne(p.tcp, "10");
    atLeastOne(p.imap, "20");
    // The hop count is moved to the nearer limit and not to a default: "0" becomes "1" and "250"
    // becomes "100". The limits are those named in the label of the field.
    if (Number(p.hops) < 1) p.hops = "1";
    else if (Number(p.hops) > 100) p.hops = "100";
    // Shows the repaired values, so that the screen and the packet agree when the user comes back
    // to the page.
    page.TransferToControls(p.Fields());
    return true;
}

void TimeSettingsPacket::Save(const Setup& s) const {
    const TimeSettingsPacket& p = *this;
    s.SetTimeoutsConnect(p.connect);
    s.SetTimeoutsProtocol(p.protocol);
    s.SetTimeoutsDns(p.dns);
    s.SetTimeoutsARecord(p.aRecord);
    s.SetTimeoutsTcp(p.tcp);
    s.SetTimeoutsIMAP(p.imap);
    s.SetMaxMessageHops(p.hops);
    s.SetYesNo(setting::kSpecialIMAPNoopTimeout, p.imapNoop);
    s.SetTimeoutsLatency(std::to_string(p.latency));
}

// ================================================================ Threads

ThreadSettingsPacket::ThreadSettingsPacket(const Setup& s) {
    // The limits are kept as text, cut to the width of their fields; Leave turns them into numbers
    // only to test their range.
    outSmtp = Cut(s.GetMaxOutboundSmtp(), 4);
    inSmtp = Cut(s.GetMaxInboundSmtp(), 4);
    outPop = Cut(s.GetMaxOutboundPop(), 4);
    inPop = Cut(s.GetMaxInboundPop(), 4);
    perThread = Cut(s.GetMaxSentPerThread(), 4);
    smtpThreading = s.GetYesNo(setting::kAdvancedSmtpThreading);
    popThreading = s.GetYesNo(setting::kAdvancedPopThreading);
}

std::vector<ui::TransferField> ThreadSettingsPacket::Fields() {
    return {&outSmtp, &inSmtp, &outPop, &inPop, &perThread, &smtpThreading, &popThreading};
}

ui::DialogTemplate ThreadSettingsPacket::Template(const Setup&) {
    ui::DialogTemplate t;
    t.caption = "Threads";
    t.body = ui::Column({
        UnitRow("", ui::EditBuf(kThOutSmtp, 4, 50), "Maximum Concurrent SMTP Outbound Session Threads"),
        ui::Label("This is the number of simultaneous session threads Quillon will create when it's time to connect "
                  "to a remote system and deliver mail."),
        UnitRow("", ui::EditBuf(kThInSmtp, 4, 50), "Maximum Concurrent SMTP Inbound Session Threads"),
        ui::Label("Threshold before \"Server Too Busy\" message is sent to clients."),
        UnitRow("", ui::EditBuf(kThOutPop, 4, 50), "Maximum Concurrent POP Outbound Session Threads"),
        ui::Label("This is the maximum number of simultaneous Roundfetch session threads Quillon will use to collect "
                  "this sort of mail."),
        UnitRow("", ui::EditBuf(kThInPop, 4, 50), "Maximum Concurrent POP/IMAP Inbound Session Threads"),
        ui::Label("Threshold before \"Server Too Busy\" message is sent to clients."),
        UnitRow("", ui::EditBuf(kThPerThread, 4, 50), "Max SMTP Outbound Messages Spooled Per Thread"),
        ui::Label("Enter 0 into this control and each thread will continue until there are no more messages left in "
                  "the outbound queue(s)."),
        ui::Check(kThSmtpThreading, "Enable &SMTP Expansion Threading"),
        ui::Check(kThPopThreading, "Enable &POP3 Expansion Threading"),
        ui::Stretch(),
    });
    return t;
}

// Moves each limit into its range and then lets the page go; nothing is refused here. A value
// already in range keeps its text.
bool ThreadSettingsPacket::Leave(ui::Dialog& page, const Setup&) {
    ThreadSettingsPacket& p = *this;
    // A high of 0 stands for no upper limit. With the limits 1 and 100, "0" becomes "1", "250"
    // becomes "100" and "7" is left alone.
    auto clamp = [](std::string& v, long low, long high) {
        long n = Number(v);
        if (n < low) v = std::to_string(low);
        else if (high > 0 && n > high) v = std::to_string(high);
    };
    clamp(p.outSmtp, 1, 100);
    // Inbound SMTP has a lower limit only, so "500" stays as it is. At least one session must be
    // possible, or the server could take no mail.
    clamp(p.inSmtp, 1, 0);
    clamp(p.outPop, 1, 100);
    // Inbound POP and IMAP sessions share this limit and start at 10, so "4" is raised to "10".
    clamp(p.inPop, 10, 100);
    // Zero is a valid entry here and means that a thread goes on until the queues are empty, as
    // the page says. Only a negative number is changed, to "0".
    clamp(p.perThread, 0, 0);
    page.TransferToControls(p.Fields());
    return true;
}

void ThreadSettingsPacket::Save(const Setup& s) const {
    const ThreadSettingsPacket& p = *this;
    s.SetMaxOutboundSmtp(p.outSmtp);
    s.SetMaxInboundSmtp(p.inSmtp);
    s.SetMaxOutboundPop(p.outPop);
    s.SetMaxInboundPop(p.inPop);
    s.SetMaxSentPerThread(p.perThread);
    s.SetYesNo(setting::kAdvancedSmtpThreading, p.smtpThreading);
    s.SetYesNo(setting::kAdvancedPopThreading, p.popThreading);
}

// ================================================================ Unknown Local Mail

UnknownUserPacket::UnknownUserPacket(const Setup& s) {
    // These are separate flags and not a choice of one: the sender, the postmaster and the bad
    // message directory can be switched on together, and forwarding comes on top of them.
    routeBack = s.GetYesNo(setting::kDomainRouteBack);
    postmaster = s.GetYesNo(setting::kDomainSendToPostmaster);
    bad = s.GetYesNo(setting::kDomainSendToBad);
    forward = s.GetYesNo(setting::kDomainUuEnableAdvanced);
    host = Cut(s.GetUuHost(), 256);
    address = Cut(s.GetUuAddress(), 256);
    port = Cut(s.GetUuPort(), 10);
}

std::vector<ui::TransferField> UnknownUserPacket::Fields() {
    return {&routeBack, &postmaster, &bad, &forward, &host, &address, &port};
}

ui::DialogTemplate UnknownUserPacket::Template(const Setup&) {
    ui::DialogTemplate t;
    t.caption = "Unknown Local Mail";
    t.body = ui::Column({
        ui::Check(kUuRouteBack, "&Route Message Back To Sender"),
        ui::Check(kUuPostmaster, "&Send Message To The \"Postmaster\" User"),
        ui::Check(kUuBad, "&Place Message In Bad Message Directory"),
        ui::Group(0, "Advanced Options",
                  {ui::Check(kUuForward, "&Enable Advanced Options"),
                   ui::Form({ui::Field("Send The Message To This Host", ui::EditBuf(kUuHost, 256, 260)),
                             ui::Field("Use This Address In SMTP Envelope", ui::EditBuf(kUuAddress, 256, 260)),
                             ui::Field("Use This TCP Port", ui::EditBuf(kUuPort, 10, 70))}),
                   ui::Label("The envelope address is the one given in the SMTP \"MAIL FROM\" instruction.")}),
        ui::Stretch(),
    });
    return t;
}

// Host, envelope address and port only matter while the advanced options are on. The three simple
// boxes above them are not governed by this switch.
PageSwitch<UnknownUserPacket> UnknownUserPacket::Switch() {
    return {kUuForward, &UnknownUserPacket::forward, {kUuHost, kUuAddress, kUuPort}};
}

bool UnknownUserPacket::Leave(ui::Dialog& page, const Setup& s) {
    UnknownUserPacket& p = *this;
    // Forwarding without a host is switched off and not refused. Unlike on the dequeue page, the
    // controls are refreshed, so the cleared box is visible. The address and the port keep their
    // text.
    if (p.forward && p.host.empty()) {
        p.forward = false;
        page.TransferToControls(p.Fields());
    }
    // Forwarding to the server's own domain name is refused, since the message would come straight
    // back as unknown mail. Case does not count, so MAIL.EXAMPLE.COM matches mail.example.com. The
    // test is skipped when the step above has just switched forwarding off.
    if (p.forward && Lower(p.host) == Lower(s.GetDomainName())) {
        Info(&page, std::string(TableText(8176, "You can't forward unknown user mail back to this server.  It would "
                                                "create a mail loop.  Please change the host you are sending unknown "
                                                "user mail to in the Advanced Options controls.\r\n\r\nClick OK to "
                                                "continue")));
        return false;
    }
    return true;
}

void UnknownUserPacket::Save(const Setup& s) const {
    const UnknownUserPacket& p = *this;
    s.SetYesNo(setting::kDomainRouteBack, p.routeBack);
    s.SetYesNo(setting::kDomainSendToPostmaster, p.postmaster);
    s.SetYesNo(setting::kDomainSendToBad, p.bad);
    s.SetYesNo(setting::kDomainUuEnableAdvanced, p.forward);
    s.SetUuHost(p.host);
    s.SetUuAddress(p.address);
    s.SetUuPort(p.port);
}

// ================================================================ the sheet's pages

std::vector<std::unique_ptr<ui::PropertyPage>> MakeDomainPages(const Setup& setup, DomainPageServices services) {
    // The pages stand in the returned list in the order in which they are added below, and the
    // caller becomes their owner.
    std::vector<std::unique_ptr<ui::PropertyPage>> pages;
    pages.push_back(std::make_unique<PrepostProcess>(setup));
    pages.push_back(std::make_unique<DequeueSettings>(setup));
    pages.push_back(std::make_unique<Directories>(setup));
    pages.push_back(std::make_unique<ArchiveSettings>(setup));
    // The services go only to this page and the DNS page: this one asks for the session count and
    // rebinds the listeners, the other opens the edit window. Both are given the same set, and
    // each tests a callback before calling it.
    pages.push_back(std::make_unique<PortSettings>(setup, services));
    pages.push_back(std::make_unique<DNSSettings>(setup, services));
    pages.push_back(std::make_unique<TimeSettings>(setup));
    pages.push_back(std::make_unique<ThreadSettings>(setup));
    pages.push_back(std::make_unique<UnknownUserSettings>(setup));
    return pages;
}

}  // namespace qn
