// Owns what the store of received messages shares with the parts around it,
// one object per engine: the work files a session or a store holds, the
// local queue files a store still holds while local delivery may already
// take them, and the mailbox copies a crash left before their queue file was
// safe. Used by the SMTP seal, the store, local delivery, the mailbox writer
// and the start-up repair. Never writes or removes a file: the callers do,
// in the order these answers allow.
//
// A local queue file, from the store's link to its removal:
//
//   state        it is                                  delivery may        it leaves by
//   storing      linked, its record a second link       leave it            Hold (local files only)
//   ready early  held: whole, its name maybe not synced write its copy, link Settle, or
//                                                       it once AfterNameSynced  NameSynced(false)
//   taken early  ready early, a pass took it (Taken)    nothing more        the store's end
//   settled      held, its copy safe, removal waiting   nothing             LetGo: the removal runs
//   let go       an ordinary queue file                 anything            -
//
// A store waits (WaitForDelivery) until delivery has answered for each of its
// held files (Settle, Left) or for a short bound; it syncs the content of the
// files not settled by then. A pass asked for by a store that began since the
// store asked (PassBegins) and left some of its files makes the store ask
// again at its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/rfc822.h"
#include "platform/window.h"

namespace qn {

class DurableWriter;

// A held file's header block as its store's worker parsed it (log lines kept
// for the loop's log), so that delivery does not parse it again on the loop.
struct HeldHeaders {
    HeldHeaders(const std::string& queuePath, std::shared_ptr<const std::string> text, const Rfc822Settings& settings);
    HeldHeaders(const HeldHeaders&) = delete;
    HeldHeaders& operator=(const HeldHeaders&) = delete;

    Rfc822Settings settings;
    Rfc822LogLines lines;   // what the parse logged, for the loop's log
    Rfc822 message;         // parsed with the two above as its context
    bool parsed = false;    // ParseHeaders's answer
};

// The longest a store waits for delivery to answer for its local files
// before it syncs their content itself.
constexpr std::chrono::milliseconds kDeliveryWait{150};

// True while a store still holds queuePath (its record's second link): no run
// takes it, bar local delivery's early take. Reads the file system only.
bool IsQueueFileStoring(const std::string& queuePath);
// The same from one look that also tells whether queuePath is a plain file:
// nullopt when it is none (gone, a link).
std::optional<bool> PlainQueueFileStoring(const std::string& queuePath);

// The note a mailbox copy of workFile's entry numbered key carries: the work
// file by name and identity (the inode numbers of it and of its envelope,
// which a rewrite of the recipient list replaces), the key and a hash of the
// entry.
std::string CopyOriginNote(const std::string& workFile, const std::string& key, const std::string& entry);
// The same in two steps, for a store that notes several entries of one work
// file: the identity is read once.
std::string WorkFileIdentity(const std::string& workFile);
std::string OriginNoteFor(const std::string& identity, const std::string& key, const std::string& entry);

constexpr std::size_t kMaxReadySpares = 64;

class StoreHandover {
public:
    StoreHandover();
    ~StoreHandover();
    StoreHandover(const StoreHandover&) = delete;
    StoreHandover& operator=(const StoreHandover&) = delete;

    // --- Work files, from the session's seal (before the 250) to the store's
    // end. A claimed file is left alone by the retry. Loop thread only.
    void Claim(const std::string& workFile);
    void Release(const std::string& workFile);
    bool IsClaimed(const std::string& workFile) const;
    // The seal of a message held in memory: its sealed file does not exist
    // until the seal answers (Sealed with its text, or Release).
    void ClaimSealing(const std::string& sealedFile);
    // The seal answered: the session's work file name gives way to the
    // sealed file, whose text the store then takes from here.
    void Sealed(const std::string& workFile, const std::string& sealedFile, std::shared_ptr<const std::string> text);
    std::shared_ptr<const std::string> SealedText(const std::string& workFile) const;
    // Drops the claims of work files that are gone (a session dropped its
    // message before the 250); seals under way stay.
    void DropVanishedClaims();

    // --- Spare sealed files: empty files made and named ahead (their names
    // synced to disk), which a seal fills in place. Loop thread only.
    void AddSpares(const std::vector<std::string>& sealedFiles);
    std::size_t SparesReady() const { return spares_.size(); }
    // The sealed name of a ready spare, known as taken from now on; nullopt
    // when none is ready.
    std::optional<std::string> TakeSpare();
    // The seal of sealedFile starts: true when it is a taken spare (which is
    // forgotten as a spare from now on).
    bool UseSpare(const std::string& sealedFile);
    // A taken spare its session will not fill: removed.
    void DropSpare(const std::string& sealedFile);
    // Ready or taken: the retry leaves it alone.
    bool IsSpare(const std::string& sealedFile) const;
    // Every ready spare goes (another inbound folder, or the end).
    void DropReadySpares();
    // The folder spares are made in; another one drops the ready spares.
    void UseSpareFolder(const std::string& inboundDir);
    const std::string& SpareFolder() const { return spareDir_; }
    // A stored message's sealed file, emptied and named again (its name on
    // disk): a ready spare when it lies in the spare folder and fewer than
    // kMaxReadySpares wait, else removed.
    void AddRecycledSpare(const std::string& sealedFile);

    // --- Local queue files the store holds (see the table above).
    enum class Held {
        None,      // not held: storing (link count) or an ordinary file
        Ready,     // ready early (or taken early)
        Settled,   // its copy is safe; its removal waits for LetGo
    };
    Held State(const std::string& queuePath) const;   // thread-safe
    // The store's worker: queuePath is linked under its name. origin: the
    // note its mailbox copy carries ("" none: the copy waits for the name).
    // text: all the file holds, as written (nullptr: not kept in memory).
    // headers: its header block, parsed from text.
    void Hold(const std::string& queuePath, std::string origin = {},
              std::shared_ptr<const std::string> text = nullptr, std::unique_ptr<HeldHeaders> headers = nullptr);
    // The origin note given for queuePath while held, else "". Thread-safe.
    std::string Origin(const std::string& queuePath) const;
    // The text given for queuePath while held, else nullptr: delivery reads
    // it instead of the file the store wrote a moment before. Thread-safe.
    std::shared_ptr<const std::string> HeldText(const std::string& queuePath) const;
    // The parsed header block given for queuePath while held, once (a
    // later pass parses the text). Thread-safe.
    std::unique_ptr<HeldHeaders> TakeHeldHeaders(const std::string& queuePath);
    // The store's worker: the sync of queuePath's directory ended (ok: its
    // name is on disk). Runs the mailbox links that waited for it, with ok;
    // when it failed, no pass takes the file again before a retry made it safe.
    void NameSynced(const std::string& queuePath, bool ok);
    // True when queuePath's name is on disk (or no store holds it): the
    // caller links its mailbox copy now, and link is dropped. Else false:
    // link runs on the store's worker when the sync of its directory ends,
    // with false when that failed (the copy must not be linked), or at once
    // with false when it has failed already. noted: the copy carries the
    // file's origin note, which takes the place of the synced name. Thread-safe.
    bool AfterNameSynced(const std::string& queuePath, std::function<void(bool synced)> link, bool noted = false);
    // Runs remove (which deletes the delivered queue file) at once when no
    // store holds queuePath, else right after the store lets go of it. Call
    // it only once the mailbox copy is safe (its delivery record linked, the
    // mail directory synced): the store then leaves the file's content
    // unsynced. Worker threads.
    void Settle(const std::string& queuePath, std::function<void()> remove);
    // Delivery leaves queuePath for now, or could not make its copy (loop
    // thread): a store waiting for that copy syncs the file itself.
    void Left(const std::string& queuePath);
    // The store's worker: the store has let go of queuePath (its record is
    // gone); the removals that waited for that run now.
    void LetGo(const std::string& queuePath);

    // Runs resume once delivery has answered for every held file of paths,
    // or once kDeliveryWait has passed (a timer on the loop, armed through
    // writer); answers false (resume dropped) when it already has. onLoop:
    // resume runs on the loop thread.
    bool WaitForDelivery(const std::vector<std::string>& paths, DurableWriter& writer,
                         std::function<void(bool onLoop)> resume);

    // Local delivery took queuePath while the store held it; a pass over the
    // local queue begins. Loop thread only.
    void Taken(const std::string& queuePath);
    void PassBegins() { ++passes_; }
    // The store's end (loop thread): whether a pass took queuePath early
    // (forgotten now), and the passes begun so far.
    bool ForgetTaken(const std::string& queuePath) { return taken_.erase(queuePath) > 0; }
    std::uint64_t Passes() const { return passes_; }

    // --- Copies a crash left: the start-up repair hands on the notes of
    // delivered copies whose queue file is not there (or no longer held),
    // and the store made again from the work file passes those entries by.
    // Loop thread only.
    // True when the note's work file still waits in inboundDir to be stored:
    // its store passes the note's entry by, and the copy's record is to be
    // kept until that store has ended.
    bool NoteCopyMadeBeforeCrash(const std::string& note, const std::string& inboundDir);
    // The entry numbered key of workFile was delivered before a crash.
    bool ServedBeforeCrash(const std::string& workFile, const std::string& key, const std::string& entry) const;

private:
    struct ClaimedFile {
        std::shared_ptr<const std::string> text;   // a sealed message's text until the store takes it
        bool sealing = false;                      // its file does not exist until the seal answers
    };
    // A store waiting for delivery to make or give up its files' copies.
    struct DeliveryWait {
        std::size_t left = 0;   // files delivery has not yet answered for
        bool over = false;      // resumed: every file answered, or the bound passed
        std::function<void(bool onLoop)> resume;
    };
    struct HeldFile {
        bool synced = false;
        std::string origin;      // a copy noted with it needs no synced name (a file for one recipient)
        std::shared_ptr<const std::string> text;   // the file's text as written, when kept
        std::unique_ptr<HeldHeaders> headers;      // its header block parsed, until a pass takes it
        bool answered = false;   // delivered (a removal waits), or left by delivery for now
        std::vector<std::function<void(bool)>> linking;   // mailbox links waiting for the name's sync
        std::vector<std::function<void()>> removals;      // waiting for the store to let go
        bool lettingGo = false;                           // the store let go; its removals run now
        std::shared_ptr<DeliveryWait> wait;
    };
    class Bound;

    void Answer(const std::string& queuePath, bool onLoop);
    void EndWait(const std::shared_ptr<DeliveryWait>& wait, bool onLoop);
    void ArmBound(std::shared_ptr<DeliveryWait> wait);

    std::map<std::string, ClaimedFile> claims_;                        // loop thread
    std::deque<std::string> spares_;                                   // loop thread: ready
    std::set<std::string> takenSpares_;                                // loop thread
    std::string spareDir_;                                             // loop thread
    std::map<std::string, std::vector<std::string>> crashCopies_;     // notes by work file name, loop thread
    mutable std::mutex mutex_;                                        // guards held_ and the waits
    std::map<std::string, HeldFile> held_;
    std::set<std::string> taken_;                                     // loop thread
    std::uint64_t passes_ = 0;                                        // loop thread
    std::unique_ptr<Bound> bound_;                                    // loop thread
};

}  // namespace qn
