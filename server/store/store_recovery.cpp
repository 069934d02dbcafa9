#include "server/store/store_recovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "foundation/route_file.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "server/store/received_seal.h"
#include "server/store/store_handover.h"

namespace qn {

namespace {

// Removes the store records that name the message of path (its work file,
// sealed file or envelope): that message is no longer to be stored, so they
// only keep their queue files from the runs.
void DropStoreRecords(const QueueServices& s, const std::string& path) {
    if (!s.setup) return;
    for (const std::string& dir : {s.setup->GetLocalQ(), s.setup->GetRemoteQ(), s.setup->GetLanDomainQ()}) {
        for (std::string_view extension : {kWorkFileExtension, kSealedExtension}) {
            const std::string work = plat::BaseOf(ReplaceExtension(path, extension));
            for (const auto& record : plat::ListNoCase(dir, std::string(kStoreRecordPrefix) + work + ".*"))
                ::unlink(plat::JoinPath(dir, record).c_str());
        }
    }
}

// Removes an envelope whose message is gone (a store that ended between its
// last steps: its queue files are made) and the records that store left.
void DropStaleEnvelope(const QueueServices& s, const std::string& envelope) {
    ::unlink(envelope.c_str());
    DropStoreRecords(s, envelope);
}

// Every acknowledged message of inboundDir not claimed by a session or a
// store under way goes to the store: sealed files (an envelope beside one
// takes the place of its own) and work files with an envelope (the form of
// long messages and of older versions). Envelopes whose message is gone go.
int StoreAcknowledged(const QueueServices& s, const std::string& inboundDir, const StoreDone& done, bool recovered) {
    auto claimed = [&s](const std::string& path) { return s.handover && s.handover->IsClaimed(path); };
    int count = 0;
    for (const auto& name : plat::ListNoCase(inboundDir, std::string("*").append(kSealedExtension))) {
        const std::string sealed = plat::JoinPath(inboundDir, name);
        if (claimed(sealed) || (s.handover && s.handover->IsSpare(sealed))) continue;
        auto m = ReadSealedMessage(sealed);
        // A spare named ahead and never filled, or one a crash cut short
        // while it was filled: never answered. Removed only at start-up,
        // when no session or seal can hold one.
        if (recovered && (m ? !SealedTextWhole(*m) : SealedFileUnfinished(sealed))) {
            ::unlink(sealed.c_str());
            // Records that name it are a store's that was emptying it at its
            // end (its queue files are whole), or an older message's under
            // the same name: left, they would hold their queue files for good
            // and meet the next message given this name.
            DropStoreRecords(s, sealed);
            continue;
        }
        if (!m) continue;   // not ours, or a spare
        const std::string envelope = plat::ResolveNoCase(EnvelopePathFor(sealed));
        if (plat::FileExistsAt(envelope)) {
            auto text = plat::ReadFile(envelope);
            auto rewritten = text ? ParseEnvelope(*text, sealed) : std::nullopt;
            if (!rewritten) continue;
            rewritten->textOffset = m->textOffset;
            m = std::move(rewritten);
        }
        m->recovered = recovered;
        ++count;
        StoreReceivedMessage(s, std::move(*m), done);
    }
    const std::string pattern = std::string("*").append(kEnvelopeExtension);
    for (const auto& name : plat::ListNoCase(inboundDir, pattern)) {
        const std::string envelope = plat::JoinPath(inboundDir, name);
        const std::string sealed = plat::ResolveNoCase(SealedPathFor(envelope));
        // Stored above (or held) with its sealed file; an empty spare of that name is no message.
        struct stat st {};
        if (::stat(sealed.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) continue;
        const std::string work = plat::ResolveNoCase(ReplaceExtension(envelope, kWorkFileExtension));
        if (claimed(work)) continue;
        auto text = plat::ReadFile(envelope);
        std::optional<ReceivedMessage> m;
        if (text) m = ParseEnvelope(*text, work);
        if (!m || !plat::FileExistsAt(work)) {
            DropStaleEnvelope(s, envelope);
            continue;
        }
        m->recovered = recovered;
        ++count;
        StoreReceivedMessage(s, std::move(*m), done);
    }
    return count;
}

}  // namespace

int RecoverReceivedMessages(const QueueServices& s, const std::string& inboundDir, StoreDone done) {
    return StoreAcknowledged(s, inboundDir, done, true);
}

int RetryReceivedMessages(const QueueServices& s, const std::string& inboundDir, StoreDone done) {
    // A claim whose work file is gone belonged to a session that dropped its
    // message before the 250.
    if (s.handover) s.handover->DropVanishedClaims();
    return StoreAcknowledged(s, inboundDir, done, false);
}

int PurgeStoreRecords(const std::string& queueDir, const std::string& inboundDir) {
    int removed = 0;
    for (const auto& name : plat::ListNoCase(queueDir, std::string(kStoreRecordPrefix) + "*")) {
        // ".qn-store.<work file>.<key>": the work file's envelope decides.
        std::string work = name.substr(kStoreRecordPrefix.size());
        const auto keyDot = work.rfind('.');
        if (keyDot == std::string::npos) continue;
        work.resize(keyDot);
        if (WaitsToBeStored(plat::JoinPath(inboundDir, work))) continue;
        if (::unlink(plat::JoinPath(queueDir, name).c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace qn
