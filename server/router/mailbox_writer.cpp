#include "server/router/mailbox_writer.h"

#include <cstdio>

#include "foundation/dates.h"
#include "foundation/helpers.h"
#include "foundation/log.h"
#include "foundation/mbf.h"
#include "foundation/queue_names.h"
#include "foundation/rfc822.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "server/router/delivery_texts.h"
#include "server/router/templates.h"

namespace qn {

namespace {

constexpr int kMaxNameTries = 1000;

}  // namespace

using texts::Say;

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
    const std::string work = ApplyMessageTemplate(s, message, format, options);
    if (!work.empty()) message.SetFilePath(work);

    std::string receipt;
    if (!work.empty() && message.GetReceiptAddress(receipt) && s.setup->GetYesNo("Special", "HonorConfirm", "No"))
        message.SendReceipt(receipt);

    if (!mailDir.empty() && !DirExists(mailDir)) MakeDirPath(mailDir);
    std::string name;
    for (int i = 0; i < kMaxNameTries && !mailDir.empty(); ++i) {
        name = MakeQueueFileName(mailDir, kMailboxPriority, mbf.GetMsgPrefix(), "." + mbf.GetMsgExt());
        if (name.empty() || !FileExists(name)) break;
    }
    unsigned flags = kCopyLock | kCopyMove;
    if (db.QN_GetEncryptMail(idx)) flags |= kCopyEncrypt;
    const bool copied = !work.empty() && !name.empty() && CopyQueueFile(work, name, flags) > 0;
    if (copied) {
        std::remove(queuePath.c_str());
        result.delivered = true;
        result.mailboxFile = name;
    } else {
        char fullName[QN_FULLNAME_SIZE] = {};
        db.QN_GetFullName(idx, fullName);
        s.Log(Say(texts::k9375, name));
        s.Log(texts::k9377);
        s.Log(Say(texts::k9376, queuePath, fullName));
        s.Log(texts::k9333);
        s.Log(kLogGroupEnd);
    }
    if (s.hasRunProcess && s.runAccountProcess && s.hasRunProcess(accountAddress))
        s.runAccountProcess(accountAddress, name);
    if (!work.empty()) std::remove(work.c_str());
    return result;
}

}  // namespace qn
