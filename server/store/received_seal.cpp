#include "server/store/received_seal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "foundation/helpers.h"
#include "foundation/queue_names.h"
#include "foundation/route_file.h"
#include "platform/files.h"
#include "server/store/store_batch.h"
#include "server/store/store_handover.h"

namespace qn {

using storing::Clean;

std::string EnvelopePathFor(const std::string& workFile) { return ReplaceExtension(workFile, kEnvelopeExtension); }

std::string EnvelopeText(const ReceivedMessage& m) {
    std::string t;
    auto put = [&](std::string_view key, std::string_view value) {
        t += key;
        t += '=';
        t += Clean(value);
        t += "\r\n";
    };
    put("Sender", m.sender);
    for (const auto& r : m.recipients) put("Rcpt", r);
    put("Expanded", m.expanded ? "1" : "0");
    put("LastRecipient", m.lastRecipient);
    put("Esmtp", m.esmtp ? "1" : "0");
    put("MessageId", m.messageId);
    put("RblWarning", m.rblWarning);
    put("RemoteHost", m.remoteHost);
    put("RemoteIp", m.remoteIp);
    put("LocalDomain", m.localDomain);
    put("Socket", std::to_string(m.socketHandle));
    put("Session", std::to_string(m.sessionNumber));
    return t;
}

std::optional<ReceivedMessage> ParseEnvelope(std::string_view text, const std::string& workFile) {
    ReceivedMessage m;
    m.workFile = workFile;
    bool sender = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        std::string line(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "Sender") { m.sender = value; sender = true; }
        else if (key == "Rcpt") m.recipients.push_back(value);
        else if (key == "Expanded") m.expanded = value == "1";
        else if (key == "LastRecipient") m.lastRecipient = value;
        else if (key == "Esmtp") m.esmtp = value == "1";
        else if (key == "MessageId") m.messageId = value;
        else if (key == "RblWarning") m.rblWarning = value;
        else if (key == "RemoteHost") m.remoteHost = value;
        else if (key == "RemoteIp") m.remoteIp = value;
        else if (key == "LocalDomain") m.localDomain = value;
        else if (key == "Socket") m.socketHandle = DecimalToInt(value);
        else if (key == "Session") m.sessionNumber = DecimalToInt(value);
    }
    if (!sender) return std::nullopt;
    return m;
}

std::string SealedPathFor(const std::string& workFile) { return ReplaceExtension(workFile, kSealedExtension); }

bool IsSealedFile(const std::string& path) {
    return path.size() > kSealedExtension.size() &&
           EqualsNoCase(std::string_view(path).substr(path.size() - kSealedExtension.size()), kSealedExtension);
}

std::optional<ReceivedMessage> ReadSealedMessage(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string head;
    std::size_t end = std::string::npos;
    char buffer[16 * 1024];
    while (end == std::string::npos && head.size() < kSealedEnvelopeMax) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const std::size_t from = head.size() < 3 ? 0 : head.size() - 3;
        head.append(buffer, static_cast<std::size_t>(got));
        end = head.find("\r\n\r\n", from);
    }
    ::close(fd);
    const std::string mark = std::string(kSealedMark) + "\r\n";
    if (end == std::string::npos || head.compare(0, mark.size(), mark) != 0) return std::nullopt;
    auto m = ParseEnvelope(std::string_view(head).substr(mark.size(), end + 2 - mark.size()), path);
    if (m) m->textOffset = end + 4;
    return m;
}

void SealReceivedMessage(DurableWriter& writer, StoreHandover& handover, const ReceivedMessage& message,
                         SealDone done, std::shared_ptr<const std::string> messageText) {
    if (messageText) {
        // One file, one fsync: the envelope and the text go into a file that
        // is named only when it is on disk, then the directory is synced.
        struct Sealed {
            std::string work, sealed, envelope;
        };
        auto seal = std::make_shared<Sealed>();
        seal->work = message.workFile;
        seal->sealed = SealedPathFor(message.workFile);
        seal->envelope = std::string(kSealedMark) + "\r\n" + EnvelopeText(message) + "\r\n";
        auto task = [seal, messageText] {
            // A name another message already uses is never written over.
            if (plat::FileExistsAt(seal->work) || plat::FileExistsAt(EnvelopePathFor(seal->work))) return false;
            if (!plat::WriteNewFileSynced(seal->sealed, {seal->envelope, *messageText}, kDurableMailMode))
                return false;
            if (!plat::SyncDir(plat::DirOf(seal->sealed))) {
                // Not surely on disk: not answered, so it must not be stored either.
                ::unlink(seal->sealed.c_str());
                return false;
            }
            return true;
        };
        // Claimed from now on: a retry running before the answer leaves it to the session.
        handover.ClaimSealing(seal->sealed);
        writer.RunTask(std::move(task), [claims = &handover, seal, messageText, done = std::move(done)](bool ok) {
            if (ok) {
                // The store takes the text from the claim instead of reading the file.
                claims->Sealed(seal->work, seal->sealed, messageText);
            } else {
                claims->Release(seal->sealed);
            }
            if (done) done(ok, ok ? seal->sealed : seal->work);
        }, DurableWriter::Urgency::Client);
        return;
    }
    // The work file fsynced and the envelope's temp written and fsynced run
    // at once; the rename and the directory fsync follow when both are on
    // disk. That directory fsync also makes the work file's entry durable.
    struct Seal {
        std::string work, envelope, text;
        std::optional<plat::TempFile> temp;
    };
    auto seal = std::make_shared<Seal>();
    seal->work = message.workFile;
    seal->envelope = EnvelopePathFor(message.workFile);
    seal->text = EnvelopeText(message);
    std::vector<std::function<bool()>> parts;
    parts.emplace_back([seal] { return plat::SyncPath(seal->work); });
    parts.emplace_back([seal] {
        seal->temp = MakeDurableTemp(seal->envelope);
        if (!seal->temp) return false;
        bool ok = plat::WriteAll(seal->temp->fd, seal->text) && plat::SyncFile(seal->temp->fd);
        ok = ::close(seal->temp->fd) == 0 && ok;
        return ok;
    });
    auto commit = [seal] {
        return ::rename(seal->temp->path.c_str(), seal->envelope.c_str()) == 0 && plat::SyncDir(plat::DirOf(seal->envelope));
    };
    writer.RunTasks(std::move(parts), std::move(commit), [seal, done = std::move(done)](bool ok) {
        // A temp the rename did not take (a part failed) goes.
        if (!ok && seal->temp) ::unlink(seal->temp->path.c_str());
        if (done) done(ok, seal->work);
    }, DurableWriter::Urgency::Client);
}

bool WaitsToBeStored(const std::string& workFile) {
    return plat::FileExistsAt(EnvelopePathFor(workFile)) || (IsSealedFile(workFile) && plat::FileExistsAt(workFile));
}

}  // namespace qn
