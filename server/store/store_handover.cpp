/*
 * Keeps the records that let local delivery take a queue file while the store that wrote it is
 * still busy with it. Hold enters a path in held_; delivery then answers through Settle or Left,
 * both of which go through Answer, which counts down the DeliveryWait made by WaitForDelivery. If
 * answers stay away, the Bound timer ends that wait instead. NameSynced runs the links
 * AfterNameSynced parked, and LetGo runs the parked removals and drops the entry. held_ and the
 * waits are guarded by mutex_, and callbacks run with it released because they may call back in.
 * Claims, spares and crash notes take no lock and belong to the loop thread.
 */
#include "server/store/store_handover.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <utility>

#include "platform/files.h"
#include "server/store/durable_writer.h"
#include "server/store/received_seal.h"

namespace qn {

namespace {

// Notes carrying this hash are compared again after a restart, so a change to the arithmetic would
// leave earlier notes unmatched. The product wraps modulo 2^64, which is defined for unsigned
// types. Reading bytes as unsigned char keeps values from 0x80 up from being sign-extended where
// char is signed.
std::uint64_t EntryHash(std::string_view entry) {
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char ch : entry) h = (h ^ ch) * 1099511628211ULL;
    return h;
}

}  // namespace

bool IsQueueFileStoring(const std::string& queuePath) {
    struct stat st {};
    // The queue name and the store's record make two hard links, so the count is 2 until the
    // record is unlinked. lstat looks at the path itself and does not follow a symbolic link. A
    // path that cannot be examined counts as not storing.
    return ::lstat(queuePath.c_str(), &st) == 0 && st.st_nlink > 1;
}

std::optional<bool> PlainQueueFileStoring(const std::string& queuePath) {
    struct stat st {};
    if (::lstat(queuePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return st.st_nlink > 1;
}

// Gives, for example, "m1 41 57" for work file inode 41 and envelope inode 57; a replaced envelope
// with inode 58 no longer matches it. A file that cannot be examined counts as 0. The name stands
// first because NoteCopyMadeBeforeCrash cuts it off at the first space.
std::string WorkFileIdentity(const std::string& workFile) {
    struct stat st {};
    const unsigned long long work = ::stat(workFile.c_str(), &st) == 0 ? st.st_ino : 0;
    const unsigned long long envelope = ::stat(EnvelopePathFor(workFile).c_str(), &st) == 0 ? st.st_ino : 0;
    return plat::BaseOf(workFile) + " " + std::to_string(work) + " " + std::to_string(envelope);
}

std::string OriginNoteFor(const std::string& identity, const std::string& key, const std::string& entry) {
    // Sixteen hex digits and the terminating null need 17 bytes. The zero padding keeps the width
    // fixed; notes are compared as whole strings, so the format must stay the same wherever one is
    // built.
    char hash[24];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(EntryHash(entry)));
    return identity + " " + key + " " + hash;
}

std::string CopyOriginNote(const std::string& workFile, const std::string& key, const std::string& entry) {
    return OriginNoteFor(WorkFileIdentity(workFile), key, entry);
}

// Ends the waits whose bound has passed (loop thread). One timer serves them
// all: they are armed in the order they end.
class StoreHandover::Bound : public plat::Window {
public:
    explicit Bound(StoreHandover& owner) : owner_(owner) {}
    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) override {
        if (msg != plat::WM_TIMER || wParam != kTimerId) return plat::Window::WindowProc(msg, wParam, lParam);
        const auto now = std::chrono::steady_clock::now();
        // A wait that delivery has already answered stays queued until its bound passes; EndWait
        // then finds it over and does nothing.
        while (!waits_.empty() && waits_.front().first <= now) {
            // Taken out of the queue before EndWait runs, since the resume may start another wait
            // and so append to waits_.
            const auto wait = std::move(waits_.front().second);
            waits_.pop_front();
            owner_.EndWait(wait, true);
        }
        // armed_ is still true during the loop above, so an Arm called from a resume only appends;
        // this call sets the timer for whatever is now in front.
        Rearm(now);
        return 0;
    }
    void Arm(std::shared_ptr<DeliveryWait> wait) {
        const auto now = std::chrono::steady_clock::now();
        // Every wait gets the same length on a clock that never goes back, so the front is always
        // the next to end. Bounds of differing length would break that order.
        waits_.emplace_back(now + kDeliveryWait, std::move(wait));
        if (!armed_) Rearm(now);
    }

private:
    static constexpr unsigned kTimerId = 1;
    void Rearm(std::chrono::steady_clock::time_point now) {
        armed_ = !waits_.empty();
        if (!armed_) {
            plat::KillTimer(Handle(), kTimerId);
            return;
        }
        // Rounded up so that the timer is not set short of the bound: 0.4 ms left becomes 1 ms,
        // where truncation would give 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(waits_.front().first - now).count();
        plat::SetTimer(Handle(), kTimerId, static_cast<unsigned>(std::max<long long>(left, 1)));
    }
    StoreHandover& owner_;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<DeliveryWait>>> waits_;
    // True while a timer is set for the front wait; Arm then has no need to set one, as a later
    // wait cannot end sooner.
    bool armed_ = false;
};

StoreHandover::StoreHandover() = default;
// Ready spares go with it; taken ones belong to seals, and the start-up
// recovery removes any left empty.
StoreHandover::~StoreHandover() { DropReadySpares(); }

// emplace leaves an existing claim untouched, so claiming a sealed file again keeps its text.
// ClaimSealing and Sealed overwrite instead.
void StoreHandover::Claim(const std::string& workFile) { claims_.emplace(workFile, ClaimedFile{}); }
void StoreHandover::Release(const std::string& workFile) { claims_.erase(workFile); }
bool StoreHandover::IsClaimed(const std::string& workFile) const { return claims_.count(workFile) > 0; }

void StoreHandover::ClaimSealing(const std::string& sealedFile) { claims_[sealedFile] = ClaimedFile{nullptr, true}; }

void StoreHandover::Sealed(const std::string& workFile, const std::string& sealedFile,
                           std::shared_ptr<const std::string> text) {
    // Erased before the new claim is set, so that the claim survives even if both names are the
    // same.
    claims_.erase(workFile);
    claims_[sealedFile] = ClaimedFile{std::move(text), false};
}

// nullptr means either no claim or a claim without text, as Claim and ClaimSealing make; IsClaimed
// tells the two apart.
std::shared_ptr<const std::string> StoreHandover::SealedText(const std::string& workFile) const {
    auto it = claims_.find(workFile);
    return it == claims_.end() ? nullptr : it->second.text;
}

void StoreHandover::DropVanishedClaims() {
    for (auto it = claims_.begin(); it != claims_.end();) {
        // The flag is tested first because a file still being sealed does not exist yet and would
        // otherwise look vanished.
        if (it->second.sealing || plat::FileExistsAt(it->first)) ++it;
        else it = claims_.erase(it);
    }
}

void StoreHandover::AddSpares(const std::vector<std::string>& sealedFiles) {
    spares_.insert(spares_.end(), sealedFiles.begin(), sealedFiles.end());
}

std::optional<std::string> StoreHandover::TakeSpare() {
    if (spares_.empty()) return std::nullopt;
    std::string spare = std::move(spares_.front());
    spares_.pop_front();
    // The name moves from one set to the other, so IsSpare stays true until UseSpare or DropSpare,
    // while DropReadySpares no longer reaches the file.
    takenSpares_.insert(spare);
    return spare;
}

bool StoreHandover::UseSpare(const std::string& sealedFile) { return takenSpares_.erase(sealedFile) > 0; }

void StoreHandover::DropSpare(const std::string& sealedFile) {
    // Removed only while still listed as taken: once UseSpare has forgotten it, the file belongs
    // to a message and a late call here must leave it.
    if (takenSpares_.erase(sealedFile) > 0) ::unlink(sealedFile.c_str());
}

bool StoreHandover::IsSpare(const std::string& sealedFile) const {
    return takenSpares_.count(sealedFile) > 0 || std::find(spares_.begin(), spares_.end(), sealedFile) != spares_.end();
}

void StoreHandover::DropReadySpares() {
    for (const std::string& spare : spares_) ::unlink(spare.c_str());
    spares_.clear();
}

void StoreHandover::UseSpareFolder(const std::string& inboundDir) {
    // Naming the same folder again keeps the ready spares.
    if (inboundDir == spareDir_) return;
    DropReadySpares();
    spareDir_ = inboundDir;
}

void StoreHandover::AddRecycledSpare(const std::string& sealedFile) {
    // The "x" is only a last component for DirOf to cut off, so both folders are compared in the
    // form DirOf gives. With 63 spares ready the file becomes the 64th; with 64 it is removed.
    if (!spareDir_.empty() && plat::DirOf(sealedFile) == plat::DirOf(plat::JoinPath(spareDir_, "x")) &&
        spares_.size() < kMaxReadySpares)
        spares_.push_back(sealedFile);
    else
        ::unlink(sealedFile.c_str());
}

StoreHandover::Held StoreHandover::State(const std::string& queuePath) const {
    std::lock_guard lock(mutex_);
    auto it = held_.find(queuePath);
    if (it == held_.end()) return Held::None;
    // lettingGo covers the moment in LetGo when the removals have been swapped out but not yet
    // finished; by the empty list alone the file would look Ready again.
    return it->second.removals.empty() && !it->second.lettingGo ? Held::Ready : Held::Settled;
}

// message keeps pointers to the lines and settings members, so both must be declared before it and
// the object must stay where it was built. The pointer goes to the copied settings, not to the
// caller's given.
HeldHeaders::HeldHeaders(const std::string& queuePath, std::shared_ptr<const std::string> text,
                         const Rfc822Settings& given)
    : settings(given), message(queuePath, Rfc822Context{nullptr, &lines, &settings}) {
    message.SetWrittenText(std::move(text));
    parsed = message.ParseQueueFileHeaders();
}

void StoreHandover::Hold(const std::string& queuePath, std::string origin, std::shared_ptr<const std::string> text,
                         std::unique_ptr<HeldHeaders> headers) {
    std::lock_guard lock(mutex_);
    HeldFile file;
    file.origin = std::move(origin);
    file.text = std::move(text);
    file.headers = std::move(headers);
    // A path already held keeps its entry, with the links and removals waiting in it; the new
    // values are dropped.
    held_.emplace(queuePath, std::move(file));
}

std::unique_ptr<HeldHeaders> StoreHandover::TakeHeldHeaders(const std::string& queuePath) {
    std::lock_guard lock(mutex_);
    auto it = held_.find(queuePath);
    return it == held_.end() ? nullptr : std::move(it->second.headers);
}

std::string StoreHandover::Origin(const std::string& queuePath) const {
    std::lock_guard lock(mutex_);
    auto it = held_.find(queuePath);
    return it == held_.end() ? std::string() : it->second.origin;
}

std::shared_ptr<const std::string> StoreHandover::HeldText(const std::string& queuePath) const {
    std::lock_guard lock(mutex_);
    auto it = held_.find(queuePath);
    return it == held_.end() ? nullptr : it->second.text;
}

void StoreHandover::NameSynced(const std::string& queuePath, bool ok) {
    std::vector<std::function<void(bool)>> linking;
    {
        std::lock_guard lock(mutex_);
        auto it = held_.find(queuePath);
        if (it == held_.end()) return;
        // Swapped out under the lock and run after it, so a link may call into this object without
        // deadlock.
        linking.swap(it->second.linking);
        if (ok) {
            it->second.synced = true;
        } else if (it->second.removals.empty()) {
            // Held until a retry lets go of it; no pass takes it meanwhile.
            held_.erase(it);
        }
    }
    for (auto& link : linking)
        if (link) link(ok);
}

bool StoreHandover::AfterNameSynced(const std::string& queuePath, std::function<void(bool synced)> link, bool noted) {
    bool waits = false, hurry = false;
    {
        std::lock_guard lock(mutex_);
        auto it = held_.find(queuePath);
        if (it != held_.end()) {
            // Either the name is on disk, or the copy carries the note by which a restart
            // recognises it. noted alone is not enough: the file must have been held with an
            // origin.
            if (it->second.synced || (noted && !it->second.origin.empty())) return true;
            it->second.linking.push_back(std::move(link));
            waits = true;
            hurry = !it->second.origin.empty();
        }
    }
    // Done outside the block above because Answer takes mutex_ itself, and the mutex is not
    // recursive. link has been moved into the entry and must not be used here.
    if (waits) {
        // The store syncs such a name only when its wait for the copy ends:
        // a copy that could not carry its note ends that wait now.
        if (hurry) Answer(queuePath, false);
        return false;
    }
    // Taken early from a store whose sync of the name failed since: held by
    // its record until a retry has made it safe, it is not linked now.
    if (IsQueueFileStoring(queuePath)) {
        if (link) link(false);
        return false;
    }
    return true;
}

void StoreHandover::Settle(const std::string& queuePath, std::function<void()> remove) {
    bool held = false;
    {
        std::lock_guard lock(mutex_);
        auto it = held_.find(queuePath);
        if (it != held_.end()) {
            // Looking up and queuing under one lock leaves no gap: LetGo either sees this removal
            // or has already erased the entry, in which case remove runs here.
            it->second.removals.push_back(std::move(remove));
            held = true;
        }
    }
    if (!held) {
        if (remove) remove();
        return;
    }
    Answer(queuePath, false);
}

void StoreHandover::Left(const std::string& queuePath) { Answer(queuePath, true); }

void StoreHandover::LetGo(const std::string& queuePath) {
    // The file stays settled to every look until its removals have run: a
    // pass in between must not take a delivered file for a waiting one.
    for (;;) {
        // With one removal waiting, the first round swaps it out and runs it, and the second finds
        // the list empty and erases the entry. A removal that Settle adds while others run is
        // picked up by the next round.
        std::vector<std::function<void()>> removals;
        {
            std::lock_guard lock(mutex_);
            auto it = held_.find(queuePath);
            if (it == held_.end()) return;
            if (it->second.removals.empty()) {
                held_.erase(it);
                return;
            }
            removals.swap(it->second.removals);
            it->second.lettingGo = true;
        }
        for (auto& remove : removals)
            if (remove) remove();
    }
}

void StoreHandover::Taken(const std::string& queuePath) { taken_.insert(queuePath); }

void StoreHandover::EndWait(const std::shared_ptr<DeliveryWait>& wait, bool onLoop) {
    std::function<void(bool)> resume;
    {
        std::lock_guard lock(mutex_);
        // The timer and the last answer can arrive together on different threads; the flag, set
        // under the lock, lets only the first take resume, so it runs at most once.
        if (wait->over) return;
        wait->over = true;
        resume.swap(wait->resume);
    }
    if (resume) resume(onLoop);
}

// Delivery answered for queuePath: the store waiting for it resumes once it
// was the last.
void StoreHandover::Answer(const std::string& queuePath, bool onLoop) {
    std::shared_ptr<DeliveryWait> last;
    {
        std::lock_guard lock(mutex_);
        auto it = held_.find(queuePath);
        // Only a file's first answer counts, so Left followed by Settle does not count down twice.
        // The answer is recorded even with no store waiting, and WaitForDelivery then skips the
        // file.
        if (it == held_.end() || it->second.answered) return;
        it->second.answered = true;
        const auto& wait = it->second.wait;
        // Copied to last because wait refers into held_ and is valid only under the lock. With two
        // files outstanding, the first answer brings left to 1 and the second to 0, which ends the
        // wait.
        if (wait && !wait->over && --wait->left == 0) last = wait;
    }
    if (last) EndWait(last, onLoop);
}

void StoreHandover::ArmBound(std::shared_ptr<DeliveryWait> wait) {
    {
        std::lock_guard lock(mutex_);
        if (wait->over) return;   // answered before the loop came to it
    }
    // The timer's window is made on first need, here on the loop, and made again if its handle no
    // longer leads to a window.
    if (!bound_ || !plat::WindowFromHandle(bound_->Handle())) {
        auto made = std::make_unique<Bound>(*this);
        if (!made->Create()) {
            // Without a window there would be no bound, and the store could wait forever for a
            // missing answer, so it resumes at once.
            EndWait(wait, true);
            return;
        }
        bound_ = std::move(made);
    }
    bound_->Arm(std::move(wait));
}

// Each path should appear once: a repeat would be counted twice but answered once, and the wait
// would last until its bound. On false, resume has not run and will not, so the caller carries on
// itself.
bool StoreHandover::WaitForDelivery(const std::vector<std::string>& paths, DurableWriter& writer,
                                    std::function<void(bool onLoop)> resume) {
    auto wait = std::make_shared<DeliveryWait>();
    wait->resume = std::move(resume);
    {
        std::lock_guard lock(mutex_);
        // All files are counted under one lock, so no answer can bring left to 0 before the count
        // is complete. Paths not held, or answered already, are left out.
        for (const std::string& path : paths) {
            auto it = held_.find(path);
            if (it == held_.end() || it->second.answered) continue;
            it->second.wait = wait;
            ++wait->left;
        }
        if (wait->left == 0) return false;
    }
    // The posted call shares ownership of wait but only borrows this, so the object must outlive
    // it. An answer may end the wait before the call runs, which ArmBound checks.
    writer.Post([this, wait] { ArmBound(wait); });
    return true;
}

bool StoreHandover::NoteCopyMadeBeforeCrash(const std::string& note, const std::string& inboundDir) {
    const auto space = note.find(' ');
    if (space == std::string::npos || space == 0 || inboundDir.empty()) return false;
    // The name taken from the note is joined to inboundDir, so a slash is refused to keep the path
    // within that folder.
    if (note.find('/') != std::string::npos) return false;
    const std::string workFile = plat::JoinPath(inboundDir, note.substr(0, space));
    // The work file must still be waiting to be stored, as the same file.
    if (!WaitsToBeStored(workFile)) return false;
    const std::string identity = WorkFileIdentity(workFile);
    // The added space makes the last inode number match as a whole: an identity ending in 5 would
    // otherwise also match a note with 57.
    if (note.compare(0, identity.size() + 1, identity + " ") != 0) return false;
    auto& notes = crashCopies_[plat::BaseOf(workFile)];
    // The same note handed in twice is stored once and still answers true.
    if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(note);
    return true;
}

bool StoreHandover::ServedBeforeCrash(const std::string& workFile, const std::string& key,
                                      const std::string& entry) const {
    if (crashCopies_.empty()) return false;
    auto it = crashCopies_.find(plat::BaseOf(workFile));
    if (it == crashCopies_.end()) return false;
    // The identity is read afresh, so a work file or envelope replaced since the note was accepted
    // no longer matches, and the entry is not passed by. Key and entry hash must match too.
    const std::string note = CopyOriginNote(workFile, key, entry);
    return std::find(it->second.begin(), it->second.end(), note) != it->second.end();
}

}  // namespace qn
