// Owns the files that mark a received message as answered: the envelope file
// beside an SMTP work file, or the sealed file that holds envelope and text
// in one, written and fsynced before the 250 goes out. Used by the SMTP
// dialogue (through the engine), the store and its start-up recovery. Never
// answers the client and never makes a queue file.
//
// A message the session held in memory is sealed into one file (envelope,
// then text: one fsync before the 250); a longer one, written to its work
// file as it arrived, gets an envelope file beside it. Both forms are stored
// and retried alike.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/queue_names.h"
#include "server/store/durable_writer.h"
#include "server/store/queue_writer.h"

namespace qn {

class StoreHandover;

inline constexpr std::string_view kEnvelopeExtension = ".env";
inline constexpr std::string_view kWorkFileExtension = ".tmp";
inline constexpr std::string_view kSealedMark = "QN-Sealed-Message 1";   // a sealed file's first line
constexpr std::size_t kSealedEnvelopeMax = 4 * 1024 * 1024;             // longest envelope read back

// The envelope file of a work file: the same name with ".env". Its presence
// means: the work file is complete, on disk and was answered with 250.
std::string EnvelopePathFor(const std::string& workFile);
std::string EnvelopeText(const ReceivedMessage& message);
std::optional<ReceivedMessage> ParseEnvelope(std::string_view text, const std::string& workFile);

// The sealed file of a work file: its name with ".rcv". It holds the mark
// line, the envelope, an empty line and the message text, and gets its name
// only once all of it is on disk: its presence means answered with 250. An
// envelope file beside it (the store's rewrite) takes the place of its own.
std::string SealedPathFor(const std::string& workFile);
// The envelope of a sealed file: workFile is path, textOffset where the text
// begins. nullopt: not a whole sealed file, or one written under another name.
std::optional<ReceivedMessage> ReadSealedMessage(const std::string& path);

// A file written in place (see SealReceivedMessage) records its text's length
// and check value: whether the text on disk has that check (true when none
// is recorded). Reads the whole file: for the start-up recovery.
bool SealedTextWhole(const ReceivedMessage& sealed);
// A sealed file's name that holds no message and never will: empty (named
// ahead and never filled), filled in part before a crash (blocks never
// written, or the recorded length or check not met), or a stored message's
// file named again as a spare whose emptying a crash kept from the disk (it
// records another name). Never true for a file
// that does not begin with the mark or the zeros of unwritten blocks.
bool SealedFileUnfinished(const std::string& path);

// The message of workFile was answered and is not stored yet: its envelope is
// there, or it is a sealed file that is still there.
bool WaitsToBeStored(const std::string& workFile);

// After the end of data and before the 250. With text: writes the envelope
// and the text into a new sealed file (never over another message's files),
// fsyncs it, names it and fsyncs the directory; or, when the sealed name is a
// spare the session took from handover (made and named ahead, empty), writes
// them into that file and fsyncs it; either way recording the text's length
// and check. Without: fsyncs the work file
// (closed by the session) and writes its envelope beside it. done on the
// loop with the file that now holds the message: ok, send 250; not ok,
// answer with a temporary failure and drop the work file. The seal is the
// writer's client work: a session waits on it. The sealed file is claimed in
// handover from the start (the retry leaves it alone), with its text once
// the seal answered, which the store then takes instead of reading the file.
using SealDone = std::function<void(bool ok, const std::string& messageFile)>;
void SealReceivedMessage(DurableWriter& writer, StoreHandover& handover, ReceivedMessage message, SealDone done,
                         std::shared_ptr<const std::string> text = nullptr);

}  // namespace qn
