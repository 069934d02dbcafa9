/*
 * Runs the remote-configuration dialogue on bytes handed in by its owner, with replies, log and
 * file sending going out through the callbacks in io_. Input gathers bytes in pending_, Process
 * takes whole lines from it while the mode is kCommand, and Command passes each to its handler.
 * VERS must come before USER and PASS, an accepted PASS before SIZE, GETF and SETF, and SIZE
 * before SETF. GETF and SETF leave command mode until SendComplete or EndOfUpload restores it. The
 * session owns its temporary files, and Finish removes whatever is left of them.
 */
#include "server/config/config_session.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "foundation/dates.h"
#include "foundation/helpers.h"
#include "foundation/queue_names.h"
#include "foundation/setup.h"
#include "foundation/string_table.h"
#include "platform/files.h"
#include "server/config/config_apply.h"
#include "server/config/config_download.h"
#include "server/config/config_package.h"
#include "server/config/config_services.h"
#include "server/config/config_settings.h"
#include "server/policy/logon_guard.h"
#include "server/sessions/transcript.h"

namespace qn {

ConfigActivity& ConfigDates() {
    static ConfigActivity dates;
    return dates;
}

namespace {

// The reply to an upload of which parts failed: as many of them as fit.
std::string FailedReply(const std::vector<std::string>& failed) {
    // What the reply limit leaves for the names once the text around them is counted.
    const std::size_t room = kConfigReplyMax - (kConfigFailedText.size() - 2);
    std::string list;
    for (const std::string& what : failed) {
        std::string next = list.empty() ? what : list + ", " + what;
        // Names go in whole. The first that does not fit ends the list, and ", ..." is added if
        // its five characters still have room.
        if (next.size() > room) {
            list += list.size() + 5 <= room ? ", ..." : "";
            break;
        }
        list = std::move(next);
    }
    const FormatArg args[] = {std::string_view(list)};
    return FormatText(kConfigFailedText, args, 1);
}

long long DecimalValue(const std::string& text) {
    // strtoll sets errno on a range error but does not clear it, so an old value must go first.
    // Overflow gives 0 instead of the largest number, and text without digits gives 0 too.
    errno = 0;
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    return errno == ERANGE ? 0 : v;
}

}  // namespace

// The setup is held by reference and the engine by pointer, so both must outlive the session.
ConfigSession::ConfigSession(const Setup& setup, ConfigSessionIo io, std::string domain, std::string remoteIp,
                             ConfigPort* engine)
    : setup_(setup), engine_(engine), io_(std::move(io)), domain_(std::move(domain)), remoteIp_(std::move(remoteIp)) {}

ConfigSession::~ConfigSession() { Finish(); }

bool ConfigSession::Reply(const std::string& text, const std::string& logged) {
    // Nothing is sent once the session has ended, so a last answer has to go out before EndNow.
    if (mode_ == Mode::kEnded) return false;
    if (io_.log && commandsLogged_ <= kConfigCommandsLogged) io_.log(logged.empty() ? text : logged);
    // A failed send just marks the end; endSession is not called from here, since the send
    // callback reports a connection that is already gone.
    if (io_.send && !io_.send(text + "\r\n")) {
        mode_ = Mode::kEnded;
        return false;
    }
    return true;
}

// The mode changes first, so input arriving during the callback is ignored. The callback must not
// destroy this object, because Process still writes processing_ afterwards.
void ConfigSession::EndNow() {
    mode_ = Mode::kEnded;
    Finish();
    if (io_.endSession) io_.endSession();
}

void ConfigSession::Start() { Reply(ConfigText(kCfgGreeting, domain_)); }

void ConfigSession::Input(std::string_view bytes) {
    // After a refused logon nothing more is read: the session ends with the answer.
    if (mode_ == Mode::kEnded) return;
    if (mode_ == Mode::kReceiving) {
        Receive(bytes);
    } else {
        // Bytes that arrive while a download is being sent wait here until SendComplete runs
        // Process.
        pending_.append(bytes);
    }
    Process();
}

void ConfigSession::Process() {
    // A reply or an applied upload may lead back here; one loop handles it all.
    if (processing_) return;
    processing_ = true;
    // The mode is tested before each line: after SETF the rest of pending_ is upload data, not
    // commands, and after GETF it has to wait.
    std::string line;
    while (mode_ == Mode::kCommand && TakeConfigLine(pending_, line)) Command(ParseConfigLine(line));
    // Whatever remains here is a line without its end, so this limits how long a single command
    // line may grow.
    if (mode_ == Mode::kCommand && pending_.size() > kConfigPendingMax) {
        if (io_.log) io_.log("Receive buffer error, aborting.");
        EndNow();
    }
    processing_ = false;
}

void ConfigSession::Command(const ConfigCommand& command) {
    // With a limit of 100, command 101 writes the notice and later ones write nothing. Reply tests
    // the same counter, so replies stop being logged at the same point.
    if (io_.log && ++commandsLogged_ <= kConfigCommandsLogged) io_.log(LoggablePeerText(LoggedLine(command)));
    else if (io_.log && commandsLogged_ == kConfigCommandsLogged + 1)
        io_.log("Further commands of this session are not logged.");
    switch (command.verb) {
    case ConfigVerb::kContinuation: return;
    case ConfigVerb::kVers: return Vers(command);
    case ConfigVerb::kUser: return User(command);
    case ConfigVerb::kPass: return Pass(command);
    case ConfigVerb::kSize: return Size(command);
    case ConfigVerb::kQuit:
        Reply(ConfigText(kCfgBye));
        return EndNow();
    case ConfigVerb::kGetf:
        if (!authorized_) return void(Reply(ConfigText(kCfgAccessDenied)));
        return Getf();
    case ConfigVerb::kSetf:
        if (!authorized_) return void(Reply(ConfigText(kCfgAccessDenied)));
        // -1 means that no SIZE has been given. The value is not reset after an upload, so a later
        // SETF may rely on it.
        if (expected_ == -1) return void(Reply(ConfigText(kCfgSizeFirst)));
        return Setf();
    case ConfigVerb::kUnknown: Reply(ConfigText(kCfgUnknown)); return;
    }
}

std::string ConfigSession::LoggedLine(const ConfigCommand& command) const {
    if (authorized_) return ConfigLogLine(command);
    // Before the logon a password typed into the wrong field must not reach
    // the log: an unknown or malformed command shows only its verb, a logon
    // name only when it is one of the two logons.
    switch (command.verb) {
    case ConfigVerb::kPass: return ConfigLogLine(command);
    case ConfigVerb::kUser: return "USER " + ShownName(LogonNameOf(command.argument));
    case ConfigVerb::kVers:
        // A VERS with any other value falls through and is logged by its verb alone.
        if (EqualsNoCase(command.value, kConfigClientVersion)) return ConfigLogLine(command);
        [[fallthrough]];
    default: return LoggedVerbOnly(command.text, false);
    }
}

std::string ConfigSession::ShownName(const std::string& name) const {
    if (EqualsNoCase(name, setup_.GetAdminName()) || EqualsNoCase(name, setup_.GetSupervisorName())) return name;
    return name.substr(0, kLoggedVerbMax) + "...";
}

void ConfigSession::Vers(const ConfigCommand& command) {
    if (!EqualsNoCase(command.value, kConfigClientVersion)) {
        Reply(ConfigText(kCfgVersionRequired, kConfigClientVersion));
        return EndNow();
    }
    versionOk_ = true;
    Reply(ConfigText(kCfgVersionOk, kConfigClientVersion));
}

void ConfigSession::User(const ConfigCommand& command) {
    if (!versionOk_) return void(Reply(ConfigText(kCfgVersFirst)));
    // The first word only: what follows it may be a password, never kept nor echoed.
    userName_ = LogonNameOf(command.argument);
    // The client gets its name back in full, while the transcript gets the form from ShownName.
    Reply(ConfigText(kCfgUserOk, userName_), ConfigText(kCfgUserOk, ShownName(userName_)));
}

void ConfigSession::Pass(const ConfigCommand& command) {
    if (!versionOk_) return void(Reply(ConfigText(kCfgVersFirst)));
    // The level decides what BuildPackage puts in a download and what ApplyUpload is told about
    // the sender's rights.
    level_ = AuthorizeConfigLogon(setup_, userName_, command.value);
    if (level_ == kAccessNone) {
        // The name is kept for the administrator to see; the password never is.
        if (io_.log) io_.log("Logon refused for <" + LoggablePeerText(ShownName(userName_)) + "> from [" + remoteIp_ + "]");
        // Guessing costs time: the address is refused for a while, longer
        // with each failure. The session ends at once, so the wait never
        // holds the place another address's administrator needs.
        BarLogons(remoteIp_, NoteLogonFailure(remoteIp_, ConfigLogonAccount(userName_)), LogonBarClockMs());
        // Commands sent along with the refused password are discarded unread.
        pending_.clear();
        Reply(ConfigText(kCfgAccessDenied));
        return EndNow();
    }
    // Uses the same address and account pair as the failure note above, so that both concern the
    // same logon.
    NoteLogonSuccess(remoteIp_, ConfigLogonAccount(userName_));
    authorized_ = true;
    Reply(ConfigText(kCfgAuthorized, userName_));
}

void ConfigSession::Size(const ConfigCommand& command) {
    if (!authorized_) return void(Reply(ConfigText(kCfgAccessDenied)));
    expected_ = DecimalValue(command.value);
    Reply(ConfigText(kCfgExpecting, expected_));
}

void ConfigSession::Getf() {
    std::optional<NewQueueFile> file =
        CreateQueueFile(setup_.GetSmtpInbound(), kConfigWorkPriority, kConfigFilePrefix, ".tmp");
    if (!file) return;   // nothing is sent: the client sees no package
    downloadPath_ = file->path;
    if (io_.log) io_.log(ConfigText(kCfgCompacting, downloadPath_));
    const std::string package = BuildPackage(setup_, level_, domain_, engine_);
    // The result is kept instead of tested at once, so the descriptor is closed on failure too.
    const bool written = plat::WriteAll(file->fd, package);
    ::close(file->fd);
    if (!written || !io_.sendFile || !io_.sendFile(downloadPath_)) {
        if (io_.log) io_.log("The package <" + downloadPath_ + "> could not be sent.");
        DropDownloadFile();
        return;
    }
    // Set after sendFile has accepted the file, so a failure leaves the session in command mode.
    // SendComplete must not be called from within sendFile, as it is ignored before this line.
    mode_ = Mode::kSending;
    ConfigDates().lastDownload = MakeRfc822Date();
}

void ConfigSession::SendComplete() {
    if (mode_ != Mode::kSending) return;
    DropDownloadFile();
    mode_ = Mode::kCommand;
    // Handles the commands that came in during the sending; without this they would wait for the
    // next input.
    Process();
}

void ConfigSession::Setf() {
    std::optional<NewQueueFile> file =
        CreateQueueFile(setup_.GetSmtpInbound(), kConfigWorkPriority, kConfigFilePrefix, ".wrk");
    if (!file) {
        Reply("-ERR the upload can't be stored now");
        return;
    }
    workPath_ = file->path;
    workFd_ = file->fd;
    workFailed_ = false;
    if (io_.log) io_.log(ConfigText(kCfgReceiving, workPath_, remoteIp_));
    reader_ = std::make_unique<UploadReader>(setup_.GetYesNo(setting::kSpecialSunOsCompatible));
    // Set before the reply, because a failed send sets kEnded and a later assignment would
    // overwrite it.
    mode_ = Mode::kReceiving;
    // Reply adds CR LF itself, so the constant's own two closing characters are cut off.
    if (!Reply(std::string(kConfigSendFileLine.substr(0, kConfigSendFileLine.size() - 2)))) return;
    // What came with the SETF line is the upload's first piece.
    std::string first;
    // pending_ is emptied by the swap because Receive appends to it whatever follows the upload's
    // end, and must not do so while reading from it.
    first.swap(pending_);
    if (!first.empty()) Receive(first);
}

void ConfigSession::Receive(std::string_view bytes) {
    if (io_.uploadProgress) io_.uploadProgress(bytes.size());
    std::string data;
    // Taken before Feed, which moves the count on; the room for this piece depends on what came
    // earlier.
    const std::uint64_t before = reader_->Count();
    const std::size_t used = reader_->Feed(bytes, data);
    // Bytes past the announced size are counted but not stored: such an
    // upload is refused anyway, and the disk is not the client's to fill.
    const std::uint64_t room =
        expected_ < 0 || before >= static_cast<std::uint64_t>(expected_) ? 0 : static_cast<std::uint64_t>(expected_) - before;
    // With 1000 bytes announced, 900 counted so far and 200 more decoded, the room is 100 and the
    // first 100 are stored.
    std::string_view keep(data.data(), std::min<std::uint64_t>(data.size(), room));
    // A write error is remembered and not answered yet: the upload is still read to its end, so
    // that its remaining data is not taken for commands.
    if (!keep.empty() && workFd_ >= 0 && !plat::WriteAll(workFd_, keep)) workFailed_ = true;
    if (!reader_->Ended()) return;
    pending_.append(bytes.substr(used));   // the client's next command
    EndOfUpload();
}

void ConfigSession::EndOfUpload() {
    if (io_.log) io_.log(ConfigText(kCfgTransmissionDone));
    CloseWorkFile();
    // The count must be read before the reader is released.
    const long long received = static_cast<long long>(reader_->Count());
    reader_.reset();
    mode_ = Mode::kCommand;
    // A size that differs in either direction discards the upload before anything is applied.
    if (received != expected_) {
        DropWorkFile();
        Reply(ConfigText(kCfgSizeMismatch, expected_, received));
        return;
    }
    std::optional<std::string> package = workFailed_ ? std::nullopt : plat::ReadFile(workPath_);
    // The package is in memory by now, so the work file is gone before the apply starts.
    DropWorkFile();
    if (!package) {
        Reply("-ERR the upload could not be stored; nothing was applied");
        return;
    }
    ApplyResult result = ApplyUpload(setup_, level_, *package, io_.log, engine_);
    // The date is set even when some parts failed; the reply then names them.
    ConfigDates().lastUpdate = MakeRfc822Date();
    Reply(result.failed.empty() ? ConfigText(kCfgUploadOk) : FailedReply(result.failed));
}

void ConfigSession::CloseWorkFile() {
    if (workFd_ >= 0) ::close(workFd_);
    // -1 marks the file as closed, so a second call does nothing.
    workFd_ = -1;
}

void ConfigSession::DropWorkFile() {
    CloseWorkFile();
    if (!workPath_.empty()) std::remove(workPath_.c_str());
    workPath_.clear();
}

void ConfigSession::DropDownloadFile() {
    if (!downloadPath_.empty()) std::remove(downloadPath_.c_str());
    downloadPath_.clear();
}

// May run more than once, as EndNow and the destructor both call it: the reader, descriptor and
// paths are cleared after their first use.
void ConfigSession::Finish() {
    reader_.reset();
    DropWorkFile();
    DropDownloadFile();
}

}  // namespace qn
