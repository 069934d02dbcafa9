// Owns the memory of queue folders in which a pass found nothing to do, so
// that the passes run for every stored message skip listing a folder in
// which no entry changed since (a change watch, platform/dir_watch.h, says
// so). The regular mail run forgets it all and lists every folder again: a
// file put on a shared disk by another host (which no watch reports) waits
// at most until then. Used by the RAW and LAN queue passes and the system
// mailbox pass; loop thread only. Never lists, reads or changes a folder
// itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qn {

class QuietFolderCheck {
public:
    // Takes the folder's change count: make it before listing the folder, so
    // that a change during the listing is not missed.
    explicit QuietFolderCheck(std::string dir);
    // True when a pass found nothing to do in the folder and no entry of it
    // changed since: its listing can be skipped.
    bool Unchanged() const;
    // The listing made after the check was taken found nothing to do.
    void NoteNothingToDo() const;

private:
    std::string dir_;
    std::optional<std::uint64_t> count_;   // none: the folder cannot be watched, never trusted
};

// Every folder is listed by its next pass (the regular mail run).
void ForgetQuietFolders();

}  // namespace qn
