#include "server/queue/mail_run.h"

#include <dirent.h>

#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "server/delivery/local_delivery.h"
#include "server/queue/quiet_folders.h"
#include "server/queue/raw_queue.h"
#include "server/store/store_handover.h"

namespace qn {

MailRunResult RunMailRun(const DeliveryServices& s, MailRunKind kind, const std::vector<std::string>* stored,
                         bool lookForOthers) {
    MailRunResult r;
    if (!s.setup) return r;
    if (kind == MailRunKind::BadQueue) {
        r.localPassRan = DeliverLocalQueue(s, s.setup->GetBadMessages(), true);
        return r;
    }
    // The regular run lists every queue folder, whatever their change watches say.
    if (kind == MailRunKind::Timed) ForgetQuietFolders();
    // A store's files go first: their mailbox copies are under way before
    // the RAW queue and the system mailbox are looked at.
    const bool onlyStored = stored && kind == MailRunKind::LocalOnly;
    if (onlyStored) r.localPassRan = DeliverLocalFiles(s, *stored, lookForOthers);
    {
        MailProcessor mp(s);
        r.rawConverted = mp.ConvertRawQueue();
        r.commandsProcessed = mp.ProcessSystemMailbox();
        if (s.ui) s.ui->AddRawStatistics(r.rawConverted);
    }
    // What those just made waits in the local queue: a full pass follows.
    if (onlyStored) r.localPassWanted = r.rawConverted > 0 || r.commandsProcessed > 0;
    else r.localPassRan = DeliverLocalQueue(s, s.setup->GetLocalQ(), false);
    if (kind == MailRunKind::Timed && s.schedule && s.schedule->RemoteOnMailRun() && s.sends)
        s.sends->ProcessRemoteQueue();
    return r;
}

namespace {

template <typename F>
void ForEachEntry(const std::string& dir, F f) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        f(name);
    }
    ::closedir(d);
}

}  // namespace

void ListQueueFiles(const std::string& dir, QueueList& list) {
    list.clear();
    // One listing: each file's lock companion is looked up in it.
    const plat::DirNames names(dir);
    for (const std::string& name : names.Matching("*")) {
        const std::size_t pos = FindLastNoCase(name, ".msg");
        if (pos == npos) continue;
        // The lock companion: the name cut at its last ".msg", plus ".lck" (any case).
        if (names.Has(name.substr(0, pos) + ".lck")) continue;
        // A file the store still holds is not ready to be sent.
        if (IsQueueFileStoring(plat::JoinPath(dir, name))) continue;
        // Only the name is lower-cased: the directory must stay as it is to be opened.
        std::string lower = name;
        ToLowerAscii(lower);
        list.insert(plat::JoinPath(dir, lower));
    }
}

int CountQueueFiles(const std::string& dir, std::string_view ext) {
    std::string e(ext);
    ToLowerAscii(e);
    int sum = 0;
    ForEachEntry(dir, [&](std::string name) {
        ToLowerAscii(name);
        if (name.find(e) != std::string::npos) ++sum;
        if (name.find(".lck") != std::string::npos && name.rfind("qn", 0) == 0) --sum;
    });
    return sum < 0 ? 0 : sum;
}

int CountQueue(const DeliveryServices& s, int kind) {
    if (!s.setup) return 0;
    switch (kind) {
        case kQueueRemote: return CountQueueFiles(s.setup->GetRemoteQ(), ".msg");
        case kQueueLocal: return CountQueueFiles(s.setup->GetLocalQ(), ".msg");
        case kQueueRetry: return CountQueueFiles(s.setup->GetRetryQ(), ".msg");
        case kQueueLan: return CountQueueFiles(s.setup->GetLanDomainQ(), ".msg");
        case kQueueRaw: return CountQueueFiles(s.setup->GetRaw(), ".raw");
        case kQueueBad: return CountQueueFiles(s.setup->GetBadMessages(), ".msg");
        default: return 0;
    }
}

}  // namespace qn
