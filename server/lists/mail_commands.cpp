/*
 * Carries out the commands that users mail to the server. ProcessMailCommands makes one
 * Interpreter for one message file; its Run settles the sender, treats a confirmation by its
 * subject alone, checks the account logon in the subject and then reads commands from the body.
 * Execute hands them to the handlers, whose notices go through Gather: plain answers to the sender
 * are held back, and SendGathered mails them together at the end, so it must run last. The
 * handlers share the reply address, the account, the read position in the body and the count of
 * other addresses mailed.
 */
#include "server/lists/mail_commands.h"

#include <cstring>
#include <fstream>
#include <vector>

#include "foundation/helpers.h"
#include "foundation/queue_names.h"
#include "foundation/rfc822.h"
#include "foundation/served_files.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "server/lists/catalogs.h"
#include "server/lists/group_list.h"
#include "server/lists/list_file.h"
#include "server/lists/notice_text.h"

namespace qn {

namespace {

struct CommandRow {
    std::string_view text;
    // True when the whole line must equal the text, false when the line need only begin with it,
    // both without regard to case. So "List" asks for all lists and "List news" for one. The blank
    // that ends a prefix keeps "Listing" from matching.
    bool exact;
    MailCommand command;
};

// The order of the table decides: "Mail Formats" before "Mail ", "Get Address" before "Get ".
constexpr CommandRow kCommands[] = {
    {"Results To ", false, MailCommand::kResultsTo},     {"Suppress ", false, MailCommand::kSuppress},
    {"Unsuppress ", false, MailCommand::kUnsuppress},    {"Digest ", false, MailCommand::kDigest},
    {"Normal ", false, MailCommand::kNormal},            {"Nomail ", false, MailCommand::kNomail},
    {"Mail Formats", true, MailCommand::kMailFormats},   {"Mail ", false, MailCommand::kMail},
    {"Subscribe ", false, MailCommand::kSubscribe},      {"Unsubscribe ", false, MailCommand::kUnsubscribe},
    {"Signoff ", false, MailCommand::kUnsubscribe},      {"List", true, MailCommand::kListAll},
    {"List ", false, MailCommand::kList},                {"Welcome-Packet ", false, MailCommand::kWelcomePacket},
    {"Help", true, MailCommand::kHelp},                  {"Users", true, MailCommand::kUsers},
    {"Status", true, MailCommand::kStatus},              {"Get Address", true, MailCommand::kGetAddress},
    {"Roundfetch", false, MailCommand::kRoundfetch},     {"Password ", false, MailCommand::kPassword},
    {"Forward To ", false, MailCommand::kForwardTo},     {"UnForward", false, MailCommand::kUnForward},
    {"MailFormat ", false, MailCommand::kMailFormat},    {"AutoDecode ", false, MailCommand::kAutoDecode},
    {"Begin Signature", false, MailCommand::kBeginSignature},
    {"Begin AutoResponder", false, MailCommand::kBeginAutoResponder},
    {"Dir ", false, MailCommand::kDir},                  {"Index ", false, MailCommand::kDir},
    {"Get ", false, MailCommand::kGet},                  {"Account Info", true, MailCommand::kAccountInfo},
};

std::string Trimmed(std::string text) {
    TrimSpace(text);
    return text;
}

// Everything through the first '<' and from the last '>' removed.
std::string StripBrackets(std::string s) {
    // Makes "Joe <a@x>" and "<a@x>" both "a@x".
    DropThroughChar(s, '<');
    CutAtLastChar(s, '>');
    return s;
}

// The line after its first blank, twice (the second removal does nothing without a blank).
std::string SecondArgument(std::string_view line) {
    // Serves commands of one word and of two: "Password abc" gives "abc", and "Forward To a@x"
    // gives "a@x".
    std::string s(line);
    DropThroughChar(s, ' ');
    DropThroughChar(s, ' ');
    return s;
}

// Unlike SecondArgument it keeps later blanks, so a catalog or file name may hold some. A line
// without a blank gives an empty string.
std::string AfterFirstBlank(std::string_view line) {
    auto blank = line.find(' ');
    return blank == std::string_view::npos ? std::string() : std::string(line.substr(blank + 1));
}

std::string Complete(std::string address, std::string_view domain) {
    if (!address.empty() && address.find('@') == std::string::npos) address += "@" + std::string(domain);
    if (address.size() >= kCommandArgumentMax) address.clear();
    return address;
}

// strnlen stops at the end of the buffer, so a field filled to its last byte without a closing
// zero is not read past.
std::string Field(const char* buffer, std::size_t size) { return std::string(buffer, strnlen(buffer, size)); }

// One run over one message.
class Interpreter {
public:
    // n_ is a copy, so the hook set here does not reach the caller's services. The hook holds
    // this, so an Interpreter must stay where it was built and not be copied. s_ is a reference
    // and must outlive the run.
    Interpreter(const CommandServices& s, const std::string& path) : s_(s), n_(s.notices), path_(path) {
        n_.collect = [this](const RawSpec& spec) { return Gather(spec); };
    }

    bool Run();

private:
    // Returns false so that Run can log and leave in one statement.
    bool Ignore(const std::string& why) {
        n_.Log("[MAILCMD] The command message " + path_ + " from <" + sender_ + "> is ignored: " + why);
        return false;
    }
    // One written answer is enough: a later failure does not take it back.
    void Answered(bool written) { answered_ = answered_ || written; }
    bool Gather(const RawSpec& spec);
    // False when the notice would mail more addresses than the sender's
    // than one message may reach; otherwise they are counted.
    bool MayMail(const RawSpec& spec);
    void SendGathered();
    bool SubjectLogon();
    void Execute(MailCommand command, const std::string& line);
    void Subscribe(const std::string& line, bool subscribe);
    void ModeSwitch(const std::string& line, bool digestSwitch, bool set);
    void Suppress(const std::string& line, bool add);
    void Get(const std::string& line);
    void TextBlock(bool signature);
    void AccountCommand(MailCommand command, const std::string& line);
    void Confirm(bool subscribe);
    std::string PrimaryDomain() const { return n_.setup->GetDomainName(); }
    ListArguments Split(const std::string& line) const { return SplitListCommand(line, sender_, PrimaryDomain()); }

    const CommandServices& s_;
    NoticeServices n_;
    std::string path_;
    // sender_ stays as Run sets it and is what addresses are compared with. reply_ starts as the
    // same address and is where answers go; "Results To" changes it.
    std::string sender_, reply_, subject_;
    // Set by "Results To"; Subscribe then answers to reply_ instead of the address named in the
    // command.
    bool resultsSet_ = false;
    std::string logon_, password_;
    // Below 0 while no account is logged on; Execute then skips the account commands.
    int account_ = -1;
    std::vector<std::string> body_;
    // The next body line to read. Run and TextBlock both move it, so the lines of a text block are
    // not taken for commands afterwards.
    std::size_t next_ = 0;
    bool answered_ = false;
    std::size_t notRun_ = 0;          // commands past kMailCommandsPerMessage
    std::vector<std::string> thirdParties_;   // addresses other than the sender's mailed so far
    std::size_t refused_ = 0;         // answers not sent: too many other addresses
    std::vector<RawSpec> gathered_;   // the answers to the sender, in order
};

// An answer to the sender in plain text is kept for the one message; any
// other notice is written as usual.
bool Interpreter::MayMail(const RawSpec& spec) {
    std::vector<std::string> added;
    // Both fields go into one string with commas only, so one loop can cut it. To "a@x; b@x"
    // without a copy address becomes "a@x, b@x,", which gives two addresses and an empty piece
    // that is skipped.
    std::string all = spec.to + "," + spec.cc;
    for (char& c : all)
        if (c == ';') c = ',';
    std::size_t pos = 0;
    // The last piece has no comma after it; its end is set to the length of the string, and pos
    // then passes that length and ends the loop.
    while (pos <= all.size()) {
        std::size_t comma = all.find(',', pos);
        if (comma == std::string::npos) comma = all.size();
        std::string address = StripBrackets(all.substr(pos, comma - pos));
        TrimSpace(address);
        pos = comma + 1;
        if (address.empty() || EqualsNoCase(address, sender_)) continue;
        // An address counts once for the whole message, so it is looked up among those mailed
        // earlier and those met in this notice.
        bool known = false;
        for (const std::string& a : thirdParties_) known = known || EqualsNoCase(a, address);
        for (const std::string& a : added) known = known || EqualsNoCase(a, address);
        if (!known) added.push_back(std::move(address));
    }
    // All or nothing: a refused notice adds none of its addresses, so a later, smaller one may
    // still pass. Reaching the limit exactly is allowed.
    if (thirdParties_.size() + added.size() > kMailCommandThirdParties) return false;
    for (std::string& a : added) thirdParties_.push_back(std::move(a));
    return true;
}

// True means that the notice is dealt with, kept or dropped; false leaves the writing to the
// caller.
bool Interpreter::Gather(const RawSpec& spec) {
    if (!MayMail(spec)) {
        ++refused_;
        // A dropped notice is never written, so the temporary body file it was to use up is
        // deleted here.
        if (spec.deleteBodyFile && !spec.bodyFile.empty()) std::remove(spec.bodyFile.c_str());
        n_.Log("[MAILCMD] An answer of " + path_ + " from <" + sender_ + "> to <" + spec.to +
               "> is not sent: too many addresses other than the sender's");
        return true;
    }
    // A confirmation request must keep its own subject and Reply-To: the
    // answer to it is what confirms.
    const RawSpec plain = notice_detail::Notice(n_, reply_, spec.subject);
    // The held answers become one plain message to one address, so a notice with an attachment,
    // copies, a content type or keyword lines cannot join them. A Reply-To is accepted only when
    // it equals that of an ordinary notice, as built just above.
    if (!EqualsNoCase(spec.to, reply_) || !spec.attachment.empty() || !spec.cc.empty() ||
        !spec.contentType.empty() || !spec.keywordLines.empty() ||
        (!spec.replyTo.empty() && spec.replyTo != plain.replyTo))
        return false;
    RawSpec kept = spec;
    // The text of the body file is taken into the body now, since the notice is written later. If
    // the file cannot be read, the notice goes the usual way, unchanged.
    if (!kept.bodyFile.empty()) {
        auto text = plat::ReadFile(kept.bodyFile);
        if (!text) return false;
        kept.body += *text;
        if (kept.deleteBodyFile) std::remove(kept.bodyFile.c_str());
        // With its text taken over, the file must not be named any more, or the later write would
        // look for it again.
        kept.bodyFile.clear();
        kept.deleteBodyFile = false;
    }
    gathered_.push_back(std::move(kept));
    return true;
}

// Adds the notes on refused and skipped commands, then mails what was held: a single answer as it
// is, several as one message with a heading for each.
void Interpreter::SendGathered() {
    if (refused_ > 0) {
        // This note is for the sender even when "Results To" names another address. In that case
        // it is written on its own: Gather does not hold it, as it does not go to reply_.
        RawSpec note = notice_detail::Notice(n_, sender_, "Commands refused");
        note.body = std::to_string(refused_) + (refused_ == 1 ? " command was" : " commands were") +
                    " refused: one message may cause mail to at most " + std::to_string(kMailCommandThirdParties) +
                    " addresses other than its sender's, and only one \"Results To\" address.\r\n";
        // With the other answers when they go to the sender too.
        if (EqualsNoCase(reply_, sender_)) gathered_.push_back(std::move(note));
        else Answered(notice_detail::Write(n_, note));
    }
    if (notRun_ > 0) {
        // Only address, subject and body are filled in, because this note is never mailed by
        // itself: with notRun_ above 0 the joined message below is used.
        RawSpec note;
        note.to = reply_;
        note.subject = "Commands not run";
        note.body = std::to_string(notRun_) + " further command" + (notRun_ == 1 ? " was" : "s were") +
                    " not run: at most " + std::to_string(kMailCommandsPerMessage) +
                    " commands are run from one message.\r\n";
        gathered_.push_back(std::move(note));
    }
    if (gathered_.empty()) return;
    // Without this the message would be handed to Gather again instead of being written.
    n_.collect = nullptr;
    // The second condition covers the case where the note on skipped commands is all there is: it
    // is not a full notice and needs the one built below.
    if (gathered_.size() == 1 && notRun_ == 0) {
        answered_ = notice_detail::Write(n_, gathered_.front());
        return;
    }
    RawSpec one = notice_detail::Notice(n_, reply_, "Answers to your commands");
    // Points into gathered_, which must not grow while the loop runs.
    std::vector<const RawSpec*> shown;
    for (const RawSpec& answer : gathered_) {
        // The same answer asked for again is given once.
        bool seen = false;
        for (const RawSpec* earlier : shown)
            seen = seen || (earlier->subject == answer.subject && earlier->body == answer.body);
        if (seen) continue;
        shown.push_back(&answer);
        one.body += "----- " + answer.subject + " -----\r\n\r\n" + answer.body;
        // An answer that does not end with a line end gets one, so that the next heading starts on
        // a line of its own.
        if (one.body.size() < 2 || one.body.compare(one.body.size() - 2, 2, "\r\n") != 0) one.body += "\r\n";
        one.body += "\r\n";
    }
    answered_ = notice_detail::Write(n_, one);
}

// Reads the subject as logon and password with a comma between: "a@x, abc" gives "a@x" and "abc".
// True lets the message run, with an account or without one; a subject that names no account, such
// as "Hello", is no error. False means that the account exists but the password is wrong or it may
// not be changed by mail.
bool Interpreter::SubjectLogon() {
    logon_ = subject_;
    password_ = subject_;
    CutAtLastChar(logon_, ',');
    DropThroughChar(password_, ',');
    TrimSpace(logon_);
    TrimSpace(password_);
    // Without the user library account_ stays -1, and the list commands still work.
    if (!IsUserLibraryLoaded()) return true;
    const UserDbApi& db = UserDb();
    account_ = logon_.empty() ? -1 : db.QN_GetByEmail(logon_.c_str());
    if (account_ < 0) return true;
    char stored[QN_PASSWORD_SIZE] = {};
    db.QN_GetPassword(account_, stored);
    std::string compare = Field(stored, sizeof stored);
    // A dynamic password cannot be compared with the stored text, so the library checks it. The
    // value is then copied to make the comparison below succeed.
    if (db.QN_IsDynamicPasswordStr(stored)) {
        if (!db.QN_ValidateUser(account_, password_.c_str())) return false;
        compare = password_;
    }
    if (compare != password_) return false;
    // The right password is not enough: the account must also allow changes by mail, or the whole
    // message is ignored.
    return db.QN_GetAllowChangeViaEmail(account_);
}

void Interpreter::Confirm(bool subscribe) {
    // Address and list come from the pending entry found by the subject, not from the confirming
    // message. Without an entry nothing is done, and Run logs that nothing matched.
    auto entry = n_.files ? n_.files->TakeListAuthEntry(subject_) : std::nullopt;
    if (!entry) return;
    if (subscribe) {
        if (n_.files->AddListMember(entry->list, entry->address)) {
            NotifyListSubscribe(n_, path_, entry->address, entry->list);
            answered_ = true;
        } else {
            // Reached when the list did not take the address, for example because it is a member
            // already; the address is then sent the subscribe information instead of the welcome.
            Answered(SendSubscribeInfo(n_, entry->address, entry->list, false));
        }
        n_.Log("[MAILCMD] <" + entry->address + "> confirmed the subscription to <" + entry->list + ">");
    } else {
        const bool removed = n_.files->RemoveListMember(entry->list, entry->address);
        // Goes out whether or not a member was removed; the last argument tells which.
        Answered(SendUnsubscribeInfo(n_, sender_, entry->address, entry->list, removed));
        n_.Log("[MAILCMD] <" + entry->address + "> confirmed the unsubscription from <" + entry->list + ">");
    }
}

// Handles both directions in a fixed order: missing arguments, the list password, what the list
// permits, confirmation, and only then the change. Each step that stops the command, except an
// address equal to the list's own, gives an answer.
void Interpreter::Subscribe(const std::string& line, bool subscribe) {
    if (!n_.files) return;
    const ListArguments a = Split(line);
    // The address is empty when it was too long for Complete, or when none was given and the
    // sender is unknown.
    if (a.list.empty() || a.address.empty()) {
        Answered(subscribe ? SendSubscribeInfo(n_, sender_, a.list, false)
                           : SendUnsubscribeInfo(n_, sender_, a.address, a.list, false));
        return;
    }
    std::string listPassword;
    // A password counts only when one was given and the list has one. A valid one replaces both
    // the permission of the list and the confirmation.
    const bool validPassword = !a.password.empty() && n_.files->GetListPassword(a.list, listPassword) &&
                               EqualsNoCase(a.password, listPassword);
    // Without "Results To" the answer goes to the address concerned, which need not be the
    // sender's.
    const std::string answer = resultsSet_ ? reply_ : a.address;
    const bool allowed = subscribe ? n_.files->CanSubscribeToList(a.list) : n_.files->GetListUnsubscribe(a.list);
    if (!validPassword && !allowed) {
        Answered(subscribe ? SendSubscribeInfo(n_, answer, a.list, false)
                           : SendUnsubscribeInfo(n_, answer, a.address, a.list, false));
        return;
    }
    if (EqualsNoCase(a.address, a.list)) return;
    // Somebody else's address is changed only when that address confirms it.
    const bool thirdParty = !EqualsNoCase(a.address, sender_);
    const bool confirm = subscribe ? n_.files->GetListAuthSubscribe(a.list) : n_.files->GetListAuthUnsubscribe(a.list);
    // If b@x mails "Subscribe news a@x" without a password, the request goes to a@x and the list
    // stays as it is. The member is added later, in Confirm, when the answer comes back. The
    // request goes to a.address and not to answer, because only its owner can confirm.
    if (!validPassword && (confirm || thirdParty)) {
        Answered(subscribe ? SendSubscribeConfirmRequest(n_, a.address, a.list)
                           : SendUnsubscribeConfirmRequest(n_, a.address, a.list));
        return;
    }
    if (subscribe) {
        if (n_.files->AddListMember(a.list, a.address)) {
            NotifyListSubscribe(n_, path_, answer, a.list);
            // Set directly, as no result of the notification is used here.
            answered_ = true;
        } else {
            Answered(SendSubscribeInfo(n_, answer, a.list, false));
        }
    } else {
        Answered(SendUnsubscribeInfo(n_, answer, a.address, a.list, n_.files->RemoveListMember(a.list, a.address)));
    }
}

// One body for four commands: digestSwitch chooses between digest and post only, set between on
// and off. So Digest is true and true, Normal true and false, Nomail false and true, Mail false
// and false.
void Interpreter::ModeSwitch(const std::string& line, bool digestSwitch, bool set) {
    if (!n_.files) return;
    const ListArguments a = Split(line);
    bool readOnly = false;
    // A non-member or a read-only member gets no answer; Run logs a message that ends without any.
    if (a.list.empty() || !n_.files->IsListMember(a.list, a.address, readOnly) || readOnly) return;
    const bool changed = digestSwitch ? n_.files->SetListMemberDigest(a.list, a.address, set)
                                      : n_.files->SetListMemberPostOnly(a.list, a.address, set);
    // Also reached when there was nothing to clear, such as Normal for a member who is not on
    // digest.
    if (!changed) return;
    Answered(digestSwitch ? SendDigestModeReply(n_, a.address, reply_, a.list, set)
                          : SendNoMailModeReply(n_, a.address, reply_, a.list, set));
}

void Interpreter::Suppress(const std::string& line, bool add) {
    if (!n_.files) return;
    const ListArguments a = Split(line);
    std::string listPassword;
    // Here the list password is required in each case, also for the sender's own address. Without
    // a valid one the command ends with no answer.
    if (a.password.empty() || !n_.files->GetListPassword(a.list, listPassword) || !EqualsNoCase(a.password, listPassword))
        return;
    const bool result = add ? n_.files->AddToListKillFile(a.list, a.address)
                            : n_.files->RemoveFromListKillFile(a.list, a.address);
    // Answers a failure as well, with result false, for instance for an address that is already in
    // the kill file.
    Answered(SendSuppressReply(n_, reply_, a.list, a.address, add, result));
}

void Interpreter::Get(const std::string& line) {
    // The argument is "catalog,password,file". For "docs,abc,a.txt" the two cuts from the end
    // leave "docs", the text between the commas is "abc", and what follows the second comma is
    // "a.txt".
    const std::string text = StripBrackets(AfterFirstBlank(line));
    std::string beforeLast = text;
    CutAtLastChar(beforeLast, ',');
    std::string catalog = beforeLast;
    CutAtLastChar(catalog, ',');
    std::string password = text;
    DropThroughChar(password, ',');
    std::string file = password;
    CutAtChar(password, ',');
    DropThroughChar(file, ',');
    TrimSpace(catalog);
    TrimSpace(password);
    TrimSpace(file);
    // Without a comma none of the cuts does anything and all three hold the same text. "Get a.txt"
    // therefore means the file a.txt of the public catalog.
    if (catalog == password && password == file) catalog = password = std::string(kPublicCatalog);
    // A file that is not found is answered with the index of the catalog.
    if (auto found = FindCatalogFile(n_.setup->AppDir(), catalog, password, file))
        Answered(SendCatalogFile(n_, reply_, *found));
    else
        Answered(SendCatalogIndex(n_, catalog, reply_, file, password));
}

// Collects the lines up to one that begins with "End", or to the end of the body, and stores them
// as a new file for the account. Lines are taken through next_, so Run goes on after the block. A
// refused text is used up in the same way.
void Interpreter::TextBlock(bool signature) {
    std::string text;
    while (next_ < body_.size()) {
        std::string line = body_[next_++];
        if (BeginsNoCase(line, "End")) break;
        if (line.size() > kTextBlockLineMax) line.resize(kTextBlockLineMax);
        text += line + "\r\n";
    }
    // A response would mail out whatever file it names: a mailed one names none.
    if (!signature && ReadsServerFile(text)) {
        n_.Log("[MAILCMD] The auto-responder of <" + sender_ + "> was refused: it names a file of the server");
        Answered(SendSettingRefusedReply(n_, reply_, "Auto-Responder File", std::string(kNamesServerFileRefusal)));
        return;
    }
    const std::string appDir = n_.setup->AppDir();
    // Each block gets a file of its own, and the account is pointed to it only after the file has
    // been written.
    const std::string file = MakeQueueFileName(appDir, kTextBlockPriority, "QN", signature ? ".SIG" : ".RSP");
    if (file.empty() || !plat::AtomicReplace(file, text, true, 0600)) {
        n_.Log("[MAILCMD] The " + std::string(signature ? "signature" : "auto-responder") + " file of <" + sender_ +
               "> could not be written");
        return;
    }
    const UserDbApi& db = UserDb();
    if (signature) {
        if (db.QN_SetSignatureFile(account_, file.c_str()))
            Answered(SendSettingChangedReply(n_, reply_, "Signature File", file));
        return;
    }
    // The setter is optional. Without it, or when it fails, the new file is removed, since no
    // account refers to it.
    if (s_.setAutoResponder && s_.setAutoResponder(account_, file))
        Answered(SendSettingChangedReply(n_, reply_, "Auto-Responder File", file));
    else
        std::remove(file.c_str());
}

// Execute calls this only with an account logged on and the user library loaded, so neither is
// tested again here.
void Interpreter::AccountCommand(MailCommand command, const std::string& line) {
    const UserDbApi& db = UserDb();
    switch (command) {
    case MailCommand::kRoundfetch:
    case MailCommand::kAutoDecode: {
        auto blank = line.find(' ');
        if (blank == std::string::npos) return;
        // The value keeps its leading blank, which is why it is compared with " on" and " off".
        // Another value changes no setting.
        const std::string value = line.substr(blank);
        const bool on = EqualsNoCase(value, " on"), off = EqualsNoCase(value, " off");
        const bool roundfetch = command == MailCommand::kRoundfetch;
        if (on || off) roundfetch ? db.QN_SetEnableRoundfetch(account_, on) : db.QN_SetAutoDecode(account_, on);
        Answered(SendSettingChangedReply(n_, reply_, roundfetch ? "Roundfetch" : "AutoDecode", value));
        return;
    }
    case MailCommand::kPassword: {
        const std::string password = StripBrackets(SecondArgument(line));
        if (!password.empty() && db.QN_SetPassword(account_, password.c_str()))
            Answered(SendSettingChangedReply(n_, reply_, "Password", "<not displayed>"));
        return;
    }
    case MailCommand::kForwardTo: {
        std::string target = StripBrackets(SecondArgument(line));
        TrimSpace(target);
        if (target.empty() || target.size() > kCommandArgumentMax) return;
        // Filled from the present settings and written back below, so that a new target keeps the
        // server, the sending address and the port.
        char address[QN_FWD_ADDRESS_SIZE] = {}, server[QN_FWD_SERVER_SIZE] = {}, sendAs[QN_FWD_SENDAS_SIZE] = {},
             port[QN_FWD_PORT_SIZE] = {};
        db.QN_GetForwardingInfo(account_, address, server, sendAs, port);
        db.QN_SetIsForwarding(account_, true);
        if (db.QN_SetForwardingInfo(account_, target.c_str(), server, sendAs, port))
            Answered(SendSettingChangedReply(n_, reply_, "Forwarding To", target));
        return;
    }
    case MailCommand::kUnForward:
        if (db.QN_SetIsForwarding(account_, false))
            Answered(SendSettingChangedReply(n_, reply_, "Forwarding", "no longer forwarding mail"));
        return;
    case MailCommand::kMailFormat: {
        // "mbox" becomes "MBOX", and a file MBOX.mbf must exist in the application directory, in
        // upper or lower case. Otherwise the command ends without a change or an answer.
        std::string format = StripBrackets(AfterFirstBlank(line));
        TrimSpace(format);
        ToUpperAscii(format);
        // Only a format of the application directory: the name becomes part of a path.
        if (format.empty() || format.find_first_of("/\\:") != std::string::npos || format == "." || format == ".." ||
            !plat::FindNoCase(n_.setup->AppDir(), format + ".mbf"))
            return;
        if (db.QN_SetMailFormat(account_, format.c_str()))
            Answered(SendSettingChangedReply(n_, reply_, "Mailbox Format", format));
        return;
    }
    case MailCommand::kBeginSignature: TextBlock(true); return;
    case MailCommand::kBeginAutoResponder: TextBlock(false); return;
    case MailCommand::kAccountInfo: Answered(SendAccountInfoReply(n_, account_, reply_)); return;
    default: return;
    }
}

void Interpreter::Execute(MailCommand command, const std::string& line) {
    // Account commands without a logon are passed over without an answer of their own.
    if (IsAccountCommand(command)) {
        if (account_ >= 0 && IsUserLibraryLoaded()) AccountCommand(command, line);
        return;
    }
    switch (command) {
    case MailCommand::kResultsTo: {
        std::string to = StripBrackets(SecondArgument(line));
        TrimSpace(to);
        // One address: a list would make one answer reach many.
        if (to.empty() || to.find_first_of(",; \t<>") != std::string::npos) {
            // Counted so that SendGathered tells the sender about it. reply_ keeps its old value,
            // and the commands that follow still run.
            ++refused_;
            n_.Log("[MAILCMD] A \"Results To\" of " + path_ + " from <" + sender_ + "> names more than one address");
            return;
        }
        // Another address than the sender's is used too (a forged sender
        // reaches any address anyway), and logged for the administrator.
        if (!EqualsNoCase(to, sender_))
            n_.Log("[MAILCMD] A \"Results To\" address other than the sender <" + sender_ + "> is used: <" + to + ">");
        reply_ = to;
        resultsSet_ = true;
        return;
    }
    case MailCommand::kSuppress: Suppress(line, true); return;
    case MailCommand::kUnsuppress: Suppress(line, false); return;
    case MailCommand::kDigest: ModeSwitch(line, true, true); return;
    case MailCommand::kNormal: ModeSwitch(line, true, false); return;
    case MailCommand::kNomail: ModeSwitch(line, false, true); return;
    case MailCommand::kMail: ModeSwitch(line, false, false); return;
    case MailCommand::kMailFormats: Answered(SendMailFormatsReply(n_, reply_)); return;
    case MailCommand::kSubscribe: Subscribe(line, true); return;
    case MailCommand::kUnsubscribe: Subscribe(line, false); return;
    case MailCommand::kListAll: Answered(SendListListing(n_, reply_, "", "")); return;
    case MailCommand::kList: {
        const ListArguments a = Split(line);
        Answered(SendListListing(n_, reply_, a.list, a.password));
        return;
    }
    case MailCommand::kWelcomePacket: {
        const ListArguments a = Split(line);
        // The welcome file goes to the named address: mail to another address like any answer.
        RawSpec welcome;
        // MayMail looks only at the recipients, so the rest can stay empty. Asking here, before
        // the packet is sent, counts the address against the limit.
        welcome.to = a.address;
        if (!MayMail(welcome)) {
            ++refused_;
            n_.Log("[MAILCMD] A welcome packet of " + path_ + " from <" + sender_ + "> to <" + a.address +
                   "> is not sent: too many addresses other than the sender's");
            return;
        }
        Answered(SendWelcomePacketReply(n_, path_, a.address, a.list));
        return;
    }
    case MailCommand::kHelp: Answered(SendHelpReply(n_, reply_)); return;
    case MailCommand::kUsers: Answered(SendUserListReply(n_, reply_)); return;
    // Not an account command, so it also runs without an account. The two parts of the subject are
    // passed on as they were read.
    case MailCommand::kStatus: Answered(SendServerStatus(n_, logon_, password_, reply_)); return;
    case MailCommand::kGetAddress: Answered(SendIpAddressReport(n_, logon_, password_, reply_)); return;
    case MailCommand::kDir: {
        std::string catalog = StripBrackets(AfterFirstBlank(line));
        TrimSpace(catalog);
        // "Dir <>" leaves an empty name and gets no answer.
        if (!catalog.empty()) Answered(SendCatalogIndex(n_, catalog, reply_, "", ""));
        return;
    }
    case MailCommand::kGet: Get(line); return;
    default: return;
    }
}

// False means that the message was ignored, true that it was dealt with, even if no command was
// found or no answer was written.
bool Interpreter::Run() {
    if (!n_.setup) return false;
    Rfc822 m(path_, {n_.setup, nullptr});
    if (!m.ParseHeaders(false, SystemAddress(n_), kRfc822AddressKeep)) return Ignore("its header cannot be read");
    // A Reply-To address takes the place of the sender, for the answers and for the comparisons
    // with the sender alike.
    sender_ = m.GetReplyTo().empty() ? m.GetSender() : m.GetReplyTo();
    reply_ = sender_;
    subject_ = m.GetSubject();
    // Answering the server's own mail could start an endless exchange of notices.
    if (BeginsNoCase(sender_, "Quillon@") || BeginsNoCase(sender_, "Mailer-Daemon") ||
        (n_.isAliasOf && n_.isAliasOf(sender_, "Quillon")))
        return Ignore("it comes from the server itself");
    // Confirmations come before the logon, because their subject holds a confirmation mark and not
    // an account. Their body is not read.
    if (subject_.find(kAuthSubscribe) != std::string::npos) {
        Confirm(true);
        SendGathered();
        if (!answered_) n_.Log("[MAILCMD] A subscription confirmation from <" + sender_ + "> matched no pending request");
        return true;
    }
    if (subject_.find(kAuthUnsubscribe) != std::string::npos) {
        Confirm(false);
        SendGathered();
        if (!answered_) n_.Log("[MAILCMD] An unsubscription confirmation from <" + sender_ + "> matched no pending request");
        return true;
    }
    if (!SubjectLogon()) return Ignore("the account logon of its subject failed");

    // The file is read again as plain lines; the parser above served for the header only.
    auto text = plat::ReadFile(path_);
    if (!text) return Ignore("it cannot be read");
    std::size_t pos = 0;
    bool inBody = false;
    while (pos < text->size()) {
        auto nl = text->find('\n', pos);
        std::string line = text->substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text->size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!inBody) {
            // The first blank line ends the header and is not part of the body. A line of blanks
            // alone counts as blank too.
            inBody = Trimmed(line).empty();
            continue;
        }
        body_.push_back(std::move(line));
    }
    // No blank line was found. A message with a blank line and nothing after it passes, and is
    // answered as one without a command.
    if (!inBody) return Ignore("it has no body");

    bool seen = false;
    std::size_t run = 0;
    while (next_ < body_.size()) {
        std::string line = body_[next_++];
        if (line.size() > kCommandLineMax) line.resize(kCommandLineMax);
        line = Trimmed(line);
        if (line.empty()) {
            // Blank lines before the first command are skipped; the first one after it ends the
            // commands, so a mail signature is not run. With the lines "Hi", "", "Help", "",
            // "List", only Help is run.
            if (seen) break;
            continue;
        }
        const MailCommand command = ParseMailCommand(line);
        // Other text is skipped, between commands too.
        if (command == MailCommand::kNone) continue;
        seen = true;
        // Commands past the limit are counted but not run, so that the note can give their number.
        if (++run > kMailCommandsPerMessage) {
            ++notRun_;
            continue;
        }
        Execute(command, line);
    }
    if (!seen) Answered(SendNoCommandReply(n_, path_, reply_));
    SendGathered();
    if (notRun_ > 0) n_.Log("[MAILCMD] " + std::to_string(notRun_) + " commands of " + path_ + " from <" + sender_ +
                            "> were not run");
    if (!answered_) n_.Log("[MAILCMD] The command message " + path_ + " from <" + sender_ + "> got no answer");
    return true;
}

}  // namespace

// The first row that matches wins. The line must be trimmed: exact rows compare all of it, so
// "Help" with a blank after it would give kNone.
MailCommand ParseMailCommand(std::string_view line) {
    for (const auto& row : kCommands) {
        if (row.exact ? EqualsNoCase(line, row.text) : BeginsNoCase(line, row.text)) return row.command;
    }
    return MailCommand::kNone;
}

// Must name the same commands as the cases of AccountCommand. One named only here would do nothing
// there, and one left out here would never get there.
bool IsAccountCommand(MailCommand command) {
    switch (command) {
    case MailCommand::kRoundfetch: case MailCommand::kPassword: case MailCommand::kForwardTo:
    case MailCommand::kUnForward: case MailCommand::kMailFormat: case MailCommand::kAutoDecode:
    case MailCommand::kBeginSignature: case MailCommand::kBeginAutoResponder: case MailCommand::kAccountInfo:
        return true;
    default: return false;
    }
}

ListArguments SplitListCommand(std::string_view lineIn, std::string_view defaultAddress, std::string_view domain) {
    ListArguments a;
    std::string line(lineIn);
    const auto open = line.find('('), close = line.rfind(')');
    // A pair in the wrong order, or a single bracket, is left in the text as it is.
    if (open != std::string::npos && close != std::string::npos && close > open) {
        a.password = line.substr(open + 1, close - open - 1);
        const auto firstClose = line.find(')', open);
        line.erase(open, firstClose - open + 1);
        line = Trimmed(line);
    }
    // The words: the command, the list, then the address (runs of blanks count as one).
    auto word = [&](std::size_t& pos) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        // pos is left on the blank after the word, or at the end of the line, so that pos <
        // line.size() tells whether more follows.
        const auto end = line.find(' ', pos);
        std::string w = line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? line.size() : end;
        return w;
    };
    std::size_t pos = 0;
    word(pos);   // the command
    const bool hasList = pos < line.size();
    a.list = hasList ? Complete(Trimmed(word(pos)), domain) : std::string();
    std::string rest = pos < line.size() ? Trimmed(line.substr(pos)) : std::string();
    // The default address is used as it is; only a typed one gets the domain added.
    a.address = rest.empty() ? std::string(defaultAddress) : Complete(rest, domain);
    return a;
}

// Each message gets a new Interpreter, so no logon, reply address or count passes from one message
// to the next.
bool ProcessMailCommands(const CommandServices& s, const std::string& path) {
    Interpreter run(s, path);
    return run.Run();
}

}  // namespace qn
