/*
 * Turns a queued message into a file in an account's mail directory and removes the queue file
 * once that copy stands. WriteToMailbox renders the message into a work file, picks a free name
 * and then goes one of two ways: SubmitMailboxFile hands a temp file to the shared writer and the
 * result is pending, or CopyQueueFile stores it before the call returns. A handover that can't be
 * made falls back to the second way. When storing fails on either way, the queue file stays and
 * LogNotDelivered reports it.
 */
#include "server/router/mailbox_writer.h"

#include <unistd.h>

#include <cstdio>

#include "foundation/codecs.h"
#include "foundation/dates.h"
#include "foundation/helpers.h"
#include "foundation/log.h"
#include "foundation/mbf.h"
#include "foundation/queue_names.h"
#include "foundation/rfc822.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "server/router/delivery_texts.h"
#include "server/router/durable_writer.h"
#include "server/router/templates.h"

namespace qn {

namespace {

constexpr int kMaxNameTries = 1000;

}  // namespace

using texts::Say;

namespace {

void LogNotDelivered(const DeliveryServices& s, const std::string& name, const std::string& queuePath,
                     const std::string& fullName) {
    s.Log(Say(texts::k9375, name));
    s.Log(texts::k9377);
    s.Log(Say(texts::k9376, queuePath, fullName));
    s.Log(texts::k9333);
    s.Log(kLogGroupEnd);
}

// A write may take just part of the data, so the loop goes on from done: with 10 bytes of which 4
// were taken, the next call gets the last 6. Zero or an error gives false.
bool WriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The queue file's own lock companion: while it exists no pass takes the file again.
std::string QueueLockOf(const std::string& queuePath) {
    // A dot counts only behind the last slash: "/q/A1.MSG" gives "/q/A1.LCK", while "/q.d/A1" has
    // no extension to cut and gives "/q.d/A1.LCK".
    const auto slash = queuePath.rfind('/');
    const auto dot = queuePath.rfind('.');
    const std::string base = (dot == std::string::npos || (slash != std::string::npos && dot < slash))
                                 ? queuePath
                                 : queuePath.substr(0, dot);
    return base + ".LCK";
}

// The loop-friendly write: the rendered message goes into a temp file beside
// the mailbox name, the writer's worker fsyncs and renames it, and only its
// completion (back on the loop) deletes the queue file. Both lock companions
// hold meanwhile, so readers skip the mailbox name and passes skip the queue file.
bool SubmitMailboxFile(const DeliveryServices& s, DurableWriter& writer, const std::string& work,
                       const std::string& name, bool encrypt, const std::string& queuePath,
                       const std::string& fullName, const std::string& account) {
    auto content = plat::ReadFile(work);
    if (!content) return false;
    // Content that is already enciphered passes as it is; a second round would leave the reader
    // with cipher text.
    if (encrypt && !IsEncryptedMessage(*content)) *content = EncryptMessage(*content);
    const std::string mailboxLock = LockFileFor(name);
    const std::string queueLock = QueueLockOf(queuePath);
    auto temp = MakeDurableTemp(name);
    if (!temp) return false;
    const bool written = WriteAll(temp->fd, *content);
    ::close(temp->fd);
    // The exclusive create is the gate: if the companion already exists the handover is refused.
    // Until here only the temp file was made, so removing it undoes everything.
    if (!written || !plat::CreateExclusive(queueLock, kLockFileText, 0600)) {
        std::remove(temp->path.c_str());
        return false;
    }
    plat::CreateExclusive(mailboxLock, kLockFileText, 0600);
    // The completion can run after this function has returned, so it holds copies of the names; s
    // is held by reference and has to outlive it.
    writer.CommitFile(temp->path, name, [&s, name, queuePath, queueLock, mailboxLock, fullName, account](bool ok) {
        if (ok) std::remove(queuePath.c_str());
        else LogNotDelivered(s, name, queuePath, fullName);
        // The locks go after the queue file. Released earlier, the queue lock would let a pass
        // pick up a message that is already stored and deliver it twice.
        std::remove(mailboxLock.c_str());
        std::remove(queueLock.c_str());
        if (s.hasRunProcess && s.runAccountProcess && s.hasRunProcess(account)) s.runAccountProcess(account, name);
    });
    return true;
}

}  // namespace

MailboxWriteResult WriteToMailbox(const DeliveryServices& s, Rfc822& message, int idx,
                                  const std::string& accountAddress, const std::string& queuePath) {
    MailboxWriteResult result;
    const UserDbApi& db = UserDb();
    char format[QN_MAILFORMAT_SIZE] = {};
    char mailDirBuf[QN_MAILDIR_SIZE] = {};
    db.QN_GetMailFormat(idx, format);
    db.QN_GetMailDir(idx, mailDirBuf);
    std::string mailDir = mailDirBuf;
    if (!mailDir.empty() && mailDir.back() != '/') mailDir += '/';
    const MBF mbf(s.setup->AppDir(), format);

    const std::string filesDir = mailDir + "FILES/";
    if (!mailDir.empty() && !DirExists(filesDir)) MakeDirPath(filesDir);
    if (db.QN_GetAutoDecode(idx) && !mailDir.empty())
        message.ExtractAttachments(filesDir, mbf.GetAttachPrefix(), mbf.GetAttachExt());

    TemplateOptions options;
    options.formatName = true;
    options.keepSource = true;
    options.stripX = s.setup->GetYesNo("Special", "StripXHeaders", "No");
    // An empty work path means the rendering failed. Both ways of storing test for it, so the call
    // then ends undelivered with the queue file still in place.
    const std::string work = ApplyMessageTemplate(s, message, format, options);
    if (!work.empty()) message.SetFilePath(work);

    std::string receipt;
    if (!work.empty() && message.GetReceiptAddress(receipt) && s.setup->GetYesNo("Special", "HonorConfirm", "No"))
        message.SendReceipt(receipt);

    if (!mailDir.empty() && !DirExists(mailDir)) MakeDirPath(mailDir);
    std::string name;
    // An empty name means none could be made, and a further try is pointless; a name already in
    // use leads to the next try.
    for (int i = 0; i < kMaxNameTries && !mailDir.empty(); ++i) {
        name = MakeQueueFileName(mailDir, kMailboxPriority, mbf.GetMsgPrefix(), "." + mbf.GetMsgExt());
        if (name.empty() || !FileExists(name)) break;
    }
    char fullNameBuf[QN_FULLNAME_SIZE] = {};
    db.QN_GetFullName(idx, fullNameBuf);
    const bool encrypt = db.QN_GetEncryptMail(idx);
    if (DurableWriter* writer = DurableWriter::Shared(); writer && !work.empty() && !name.empty()) {
        if (SubmitMailboxFile(s, *writer, work, name, encrypt, queuePath, fullNameBuf, accountAddress)) {
            result.pending = true;
            result.mailboxFile = name;
            // The content was read from the work file and written to the temp file before the
            // handover, so the work file is no longer needed even though the commit may still be
            // running.
            std::remove(work.c_str());
            return result;
        }
    }
    unsigned flags = kCopyLock | kCopyMove;
    if (encrypt) flags |= kCopyEncrypt;
    const bool copied = !work.empty() && !name.empty() && CopyQueueFile(work, name, flags) > 0;
    if (copied) {
        std::remove(queuePath.c_str());
        result.delivered = true;
        result.mailboxFile = name;
    } else {
        LogNotDelivered(s, name, queuePath, fullNameBuf);
    }
    if (s.hasRunProcess && s.runAccountProcess && s.hasRunProcess(accountAddress))
        s.runAccountProcess(accountAddress, name);
    if (!work.empty()) std::remove(work.c_str());
    return result;
}

}  // namespace qn
