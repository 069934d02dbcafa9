// Message spooling: a QN_MessageInfo written as a RAW file into the server's RAW queue.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "foundation/queue_names.h"
#include "platform/files.h"
#include "userdb/library.h"

namespace qnu {
namespace {

constexpr int kSpoolPriority = 50;
constexpr std::size_t kRawDirReadSize = 260;
constexpr int kDefaultInfoNumber = 50;
constexpr int kSpoolNameTries = 1000;
// The writers' temp-file form (".<name>.tmpXXXXXX"), which the server's
// start-up removes as leftovers of a crash.
constexpr std::string_view kSpoolTempPrefix = ".spool.raw.tmp";

// Outside text that lands in a header line of the RAW file: without CR and LF
// it cannot start a line of its own (another directive or recipient).
std::string HeaderValue(const char* field, std::size_t size) {
    std::string v = Field(field, size);
    std::erase_if(v, [](char c) { return c == '\r' || c == '\n'; });
    return v;
}

std::string WithSlash(std::string dir) {
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}

}  // namespace
}  // namespace qnu

using namespace qnu;

extern "C" {

QN_EXPORT QN_MessageInfo* QN_InitMessageInfo(QN_MessageInfo* info) {
    if (!info) return info;
    std::memset(info, 0, sizeof(*info));
    info->Priority = kDefaultInfoNumber;
    return info;
}

QN_EXPORT int QN_VerifyMessageInfo(const QN_MessageInfo* info) {
    if (!info || info->To[0] == '\0') return QN_ERR_NO_TO;
    if (info->From[0] == '\0') return QN_ERR_NO_FROM;
    std::string bodyFile = Field(info->BodyFile, sizeof(info->BodyFile));
    std::string attachment = Field(info->AttachmentFile, sizeof(info->AttachmentFile));
    if (info->Body[0] == '\0' && bodyFile.empty()) return QN_ERR_NO_BODY;
    if (!bodyFile.empty() && !plat::FileExistsAt(bodyFile)) return QN_ERR_NO_BODY_FILE;
    if (!attachment.empty() && !plat::FileExistsAt(attachment)) return QN_ERR_NO_ATTACHMENT_FILE;
    return 0;
}

QN_EXPORT int QN_SpoolMessage(const QN_MessageInfo* info) {
    if (int err = QN_VerifyMessageInfo(info)) return err;
    std::string rawDir = WithSlash(IniString(qn::setting::kDirRaw, "", kRawDirReadSize));
    if (rawDir.empty()) return QN_ERR_NO_RAW_DIR;

    std::string content = "To <" + HeaderValue(info->To, sizeof(info->To)) + ">\r\n";
    content += "From <" + HeaderValue(info->From, sizeof(info->From)) + ">\r\n";
    content += "Subject <" + HeaderValue(info->Subject, sizeof(info->Subject)) + ">\r\n";
    std::string attachment = Field(info->AttachmentFile, sizeof(info->AttachmentFile));
    if (!attachment.empty() && plat::FileExistsAt(attachment)) {
        content += "x-flag=attach <" + HeaderValue(info->AttachmentFile, sizeof(info->AttachmentFile)) + ", MIME>";
        if (info->DeleteAttachment) content += " -X";
        content += "\r\n";
    }
    content += "\r\n";
    content += Field(info->Body, sizeof(info->Body));
    std::string bodyFile = Field(info->BodyFile, sizeof(info->BodyFile));
    if (!bodyFile.empty()) {
        auto body = plat::ReadFile(bodyFile);
        if (!body) return QN_ERR_CANT_OPEN_BODY_FILE;
        content += *body;
    }

    // The file appears under its .raw name only once it is complete and on
    // disk, and never over another writer's file: the server and other
    // programs name files in this directory too.
    auto temp = plat::MakeTempFile(rawDir, std::string(kSpoolTempPrefix));
    if (!temp) return QN_ERR_CANT_CREATE_RAW;
    ::fchmod(temp->fd, 0600);
    const bool written = plat::WriteAll(temp->fd, content);
    if (::close(temp->fd) != 0 || !written) {
        ::unlink(temp->path.c_str());
        return QN_ERR_CANT_CREATE_RAW;
    }
    int result = QN_ERR_NO_RAW_NAME;
    for (int tries = 0; tries < kSpoolNameTries; ++tries) {
        std::string path = qn::MakeQueueFileName(rawDir, kSpoolPriority, "QN", ".raw");
        if (path.empty()) break;
        std::string lock = path.substr(0, path.size() - 4) + ".LCK";
        if (!plat::CreateExclusive(lock, {}, 0600)) {
            if (errno == EEXIST) continue;   // another writer holds this number
            result = QN_ERR_NO_RAW_LOCK;
            break;
        }
        const bool committed = plat::CommitTempFileNew(temp->path, path, true);
        const int error = errno;
        ::unlink(lock.c_str());
        if (committed) return 0;
        if (error != EEXIST) {
            result = QN_ERR_CANT_CREATE_RAW;
            break;
        }
    }
    ::unlink(temp->path.c_str());
    return result;
}

}  // extern "C"
