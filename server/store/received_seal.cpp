#include "server/store/received_seal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/helpers.h"
#include "foundation/queue_names.h"
#include "foundation/route_file.h"
#include "platform/files.h"
#include "server/store/store_batch.h"
#include "server/store/store_handover.h"

namespace qn {

using storing::Clean;

namespace {

// A recorded text length: digits only, else -2 (never a file's length).
std::int64_t LengthOf(std::string_view value) {
    if (value.empty() || value.size() > 18) return -2;
    std::int64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return -2;
        n = n * 10 + (c - '0');
    }
    return n;
}

// A 64-bit check value of text, as sixteen hex digits: enough to tell a
// text from one with blocks a crash never wrote, at memory speed (eight
// bytes a step).
std::string CheckOf(std::string_view text) {
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
    std::uint64_t h = 0x243F6A8885A308D3ull ^ text.size();
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        h = ((h ^ word) * kMul);
        h ^= h >> 29;
    }
    for (; i < text.size(); ++i) h = ((h ^ static_cast<unsigned char>(text[i])) * kMul) ^ (h >> 29);
    h ^= h >> 32;
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return out;
}

enum class SpareFill { kFilled, kFailed, kGone };

// Writes parts into the empty file named ahead at path and fsyncs it. kGone:
// the file is not there or not an empty file of ours any more (left as it
// is); kFailed: not surely on disk, and removed (never answered).
SpareFill FillSpare(const std::string& path, std::initializer_list<std::string_view> parts) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return SpareFill::kGone;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0 || st.st_nlink != 1) {
        ::close(fd);
        return SpareFill::kGone;
    }
    bool ok = plat::WriteParts(fd, parts) && plat::SyncFile(fd);
    ok = ::close(fd) == 0 && ok;
    if (ok) return SpareFill::kFilled;
    ::unlink(path.c_str());
    return SpareFill::kFailed;
}

}  // namespace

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
    if (m.textLength >= 0) put("Length", std::to_string(m.textLength));
    if (!m.textCheck.empty()) put("Check", m.textCheck);
    if (!m.sealedName.empty()) put("Name", m.sealedName);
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
        else if (key == "Length") m.textLength = LengthOf(value);
        else if (key == "Check") m.textCheck = value;
        else if (key == "Name") m.sealedName = value;
    }
    if (!sender) return std::nullopt;
    return m;
}

std::string SealedPathFor(const std::string& workFile) { return ReplaceExtension(workFile, kSealedExtension); }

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
    struct stat st {};
    const bool sized = ::fstat(fd, &st) == 0;
    ::close(fd);
    const std::string mark = std::string(kSealedMark) + "\r\n";
    if (end == std::string::npos || head.compare(0, mark.size(), mark) != 0) return std::nullopt;
    auto m = ParseEnvelope(std::string_view(head).substr(mark.size(), end + 2 - mark.size()), path);
    if (!m) return m;
    m->textOffset = end + 4;
    // Written under another name: a spare made of a stored message's file
    // whose emptying a crash kept from the disk.
    if (!m->sealedName.empty() && m->sealedName != plat::BaseOf(path)) return std::nullopt;
    // A recorded length the file does not have: its filling was cut short.
    if (m->textLength != -1 &&
        (!sized || m->textLength < 0 ||
         static_cast<std::uint64_t>(st.st_size) != m->textOffset + static_cast<std::uint64_t>(m->textLength)))
        return std::nullopt;
    return m;
}

bool SealedTextWhole(const ReceivedMessage& m) {
    if (m.textCheck.empty()) return true;
    auto text = plat::ReadFile(m.workFile);
    if (!text || text->size() < m.textOffset) return false;
    return CheckOf(std::string_view(*text).substr(m.textOffset)) == m.textCheck;
}

bool SealedFileUnfinished(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    char head[64];
    ssize_t got = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) got = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    if (got < 0) return false;
    if (got == 0) return true;   // named ahead, never filled
    // Filled in part: blocks the crash never wrote read as zeros, or the
    // mark is there and the recorded length or check is not met.
    if (head[0] == '\0') return true;
    const std::string mark = std::string(kSealedMark) + "\r\n";
    if (std::string_view(head, static_cast<std::size_t>(got)).substr(0, mark.size()) != mark) return false;
    auto m = ReadSealedMessage(path);
    if (m) return !SealedTextWhole(*m);
    // Only a file filled in place records its length; one of the older form
    // was named once whole, so it is never taken for a cut one.
    auto text = plat::ReadFile(path);
    if (!text) return false;
    const std::size_t end = text->find("\r\n\r\n");
    return text->substr(0, end).find("\r\nLength=") != std::string::npos;
}

void SealReceivedMessage(DurableWriter& writer, StoreHandover& handover, ReceivedMessage message, SealDone done,
                         std::shared_ptr<const std::string> messageText) {
    if (messageText) {
        // One file, one fsync: the envelope and the text go into a file that
        // is named only when it is on disk, then the directory is synced; or
        // into a file the store made and named ahead (its name is on disk
        // already), which then needs no directory sync before the 250.
        struct Sealed {
            std::string work, sealed, envelope;
            ReceivedMessage recorded;
            bool spare = false;
        };
        auto seal = std::make_shared<Sealed>();
        seal->work = message.workFile;
        seal->sealed = SealedPathFor(message.workFile);
        seal->recorded = std::move(message);
        seal->spare = handover.UseSpare(seal->sealed);
        auto task = [seal, messageText] {
            // A name another message already uses is never written over.
            if (plat::FileExistsAt(seal->work) || plat::FileExistsAt(EnvelopePathFor(seal->work))) return false;
            seal->recorded.textLength = static_cast<std::int64_t>(messageText->size());
            seal->recorded.textCheck = CheckOf(*messageText);
            seal->recorded.sealedName = plat::BaseOf(seal->sealed);
            seal->envelope = std::string(kSealedMark) + "\r\n" + EnvelopeText(seal->recorded) + "\r\n";
            if (seal->spare) {
                switch (FillSpare(seal->sealed, {seal->envelope, *messageText})) {
                case SpareFill::kFilled: return true;
                case SpareFill::kFailed: return false;
                case SpareFill::kGone: break;   // made and named below instead
                }
            }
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
