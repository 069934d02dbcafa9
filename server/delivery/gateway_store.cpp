/*
 * Takes a message addressed to a gateway domain through extraction, rendering, forwarding and
 * storing, then deletes the queue file. ForwardToGateway drives these steps, and Progress records
 * the finished ones on disk so that a later run resumes after them. The order matters: the
 * progress file is tied to the queue file as extraction leaves it, and the queue file goes only
 * after the wanted copies are made. A failure after the gateway is recognised still answers true,
 * which keeps local delivery from taking the message.
 */
#include "server/delivery/gateway_store.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/dates.h"
#include "foundation/helpers.h"
#include "foundation/mbf.h"
#include "foundation/queue_names.h"
#include "foundation/route_file.h"
#include "foundation/rfc822.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "server/delivery/forwarded_copies.h"
#include "server/delivery/gateway_lookup.h"
#include "server/delivery/templates.h"

namespace qn {

namespace {

inline constexpr std::string_view kForwarderName = "GatewayForwarder";
inline constexpr std::string_view kStepForwarded = "forwarded";
inline constexpr std::string_view kStepStored = "stored";

// Which steps of one queue file are done. The file's identity (size and
// modification time) heads the progress file, so a file left by an earlier
// message of the same name never applies to a new one.
class Progress {
public:
    // Reads the queue file's identity at construction, so the file must not be rewritten while
    // this object is in use.
    explicit Progress(const std::string& queueFile)
        : path_(ReplaceExtension(queueFile, kGatewayProgressExt)), identity_(Identity(queueFile)) {
        auto text = plat::ReadFile(path_);
        if (!text) return;
        std::size_t pos = 0;
        bool first = true;
        while (pos < text->size()) {
            auto nl = text->find('\n', pos);
            std::string line = text->substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            pos = nl == std::string::npos ? text->size() : nl + 1;
            if (first) {
                // Another identity means the record belongs to a different message: no step counts
                // as done, and the next Mark overwrites the file.
                if (line != identity_) return;
                first = false;
                continue;
            }
            if (!line.empty()) done_.push_back(line);
        }
    }
    bool Done(std::string_view step) const {
        for (const auto& d : done_)
            if (d == step) return true;
        return false;
    }
    bool Mark(std::string_view step) {
        done_.emplace_back(step);
        // Writes the whole record again each time. A 2048-byte file modified at 100 seconds and 12
        // nanoseconds, once forwarded, gives the lines "2048 100.12" and "forwarded". The
        // nanoseconds are not padded, as the text is only compared for equality.
        std::string text = identity_ + "\n";
        for (const auto& d : done_) text += d + "\n";
        return plat::AtomicReplace(path_, text, true, 0600);
    }
    void Remove() const { std::remove(path_.c_str()); }

private:
    static std::string Identity(const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return {};
        return std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec);
    }
    std::string path_, identity_;
    std::vector<std::string> done_;
};

constexpr mode_t kGatewayStoreMode = 0600;

void Log(const DeliveryServices& s, const std::string& text) { s.Log("[GATEWAY] " + text); }

}  // namespace

bool ForwardToGateway(const DeliveryServices& s, Rfc822& m) {
    if (!s.setup) return false;
    const std::string recipient = m.GetRecipient();
    GatewayInfo info;
    // The gateway list first: a missing route file is looked up in every case of its name.
    if (!GetGatewayInfo(*s.setup, recipient, info) || m.HasRouteSlip()) return false;
    const std::string queueFile = m.GetFilePath();
    const std::string appDir = s.setup->AppDir();
    const MBF format(appDir, info.format);

    GatewayForwarding forward;
    const bool forwarding = GetGatewayForwarding(*s.setup, recipient, forward);
    // KeepLocalCopy counts only when there is a forwarding target; without one the store copy is
    // the only copy and is kept whatever the setting says.
    bool keep = !forwarding || forward.keepLocalCopy;
    if (keep && info.messagesDir.empty()) {
        if (!forwarding) {
            Log(s, "No store directory for <" + recipient + ">; " + queueFile + " stays in the queue");
            return true;
        }
        keep = false;   // nowhere to keep it: the forwarded copy is the one that counts
    }

    if (keep) {
        MakeDirPath(info.messagesDir);
        MakeDirPath(info.attachDir);
    }
    // Extraction rewrites the queue file; a retry finds nothing left to extract.
    if (info.autoExtract && !info.attachDir.empty())
        m.ExtractAttachments(info.attachDir, format.GetAttachPrefix(), format.GetAttachExt());
    // Must come after the extraction, which can change the queue file's size and time. An identity
    // taken earlier would not match on the next run, and finished steps would be repeated.
    Progress progress(queueFile);

    TemplateOptions options;
    options.formatName = true;
    const std::string work = ApplyMessageTemplate(s, m, info.format, options);
    if (work.empty()) {
        Log(s, "Format " + info.format + " could not render " + queueFile + "; it stays in the queue");
        m.SetFilePath(queueFile);
        return true;
    }
    // Drops the rendered file and points the message back at its queue file. Steps already marked
    // stay marked, so the next run renders again but repeats only what is missing.
    auto giveUp = [&](const std::string& why) {
        std::remove(work.c_str());
        m.SetFilePath(queueFile);
        Log(s, why + "; " + queueFile + " stays in the queue for the next run");
        return true;
    };

    if (forwarding && !progress.Done(kStepForwarded)) {
        const bool toAddress = forward.target.find('@') != std::string::npos;
        const int copies = toAddress ? ForwardCopies(s, m, forward.target, kForwarderName, m.GetSender(), "",
                                                     forward.sender, forward.port, false)
                                     : ForwardCopies(s, m, recipient, kForwarderName, m.GetSender(), forward.target,
                                                     forward.sender, forward.port, false);
        if (copies <= 0) return giveUp("Forwarding to " + forward.target + " failed");
        // Marked before the store is tried, so a failing store does not cause a second forwarding
        // on the next run.
        progress.Mark(kStepForwarded);
    }
    if (keep && !progress.Done(kStepStored)) {
        std::string ext = format.GetMsgExt();
        if (ext.empty() || ext[0] != '.') ext = "." + ext;
        const std::string name = MakeQueueFileName(info.messagesDir, kGatewayStorePriority, format.GetMsgPrefix(), ext);
        // The store may be a folder others can read: the message is the gateway's alone, as a mailbox's is.
        if (name.empty() || ::chmod(work.c_str(), kGatewayStoreMode) != 0 ||
            CopyQueueFile(work, name, kCopyLock | kCopyMove) <= 0)
            return giveUp("The store copy in " + info.messagesDir + " could not be written");
        progress.Mark(kStepStored);
    }
    // The rendered file is still here when no store copy was moved in this run.
    std::remove(work.c_str());
    // The queue file goes before its progress file. Stopping between the two leaves only a stale
    // record, which the identity check ignores for a new message; the other order could leave a
    // finished message looking untouched.
    std::remove(queueFile.c_str());
    progress.Remove();
    return true;
}

}  // namespace qn
