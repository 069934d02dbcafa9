#include "server/queue/quiet_folders.h"

#include <unordered_map>

#include "platform/dir_watch.h"

namespace qn {

namespace {

// Folder -> its change count when a pass last found nothing to do there.
std::unordered_map<std::string, std::uint64_t>& Quiet() {
    static std::unordered_map<std::string, std::uint64_t> quiet;
    return quiet;
}

}  // namespace

QuietFolderCheck::QuietFolderCheck(std::string dir) : dir_(std::move(dir)), count_(plat::DirWatch::Shared().Count(dir_)) {}

bool QuietFolderCheck::Unchanged() const {
    if (!count_) return false;
    const auto it = Quiet().find(dir_);
    return it != Quiet().end() && it->second == *count_;
}

void QuietFolderCheck::NoteNothingToDo() const {
    if (count_) Quiet()[dir_] = *count_;
}

void ForgetQuietFolders() { Quiet().clear(); }

}  // namespace qn
