// Owns the wire form of one message a POP3 client retrieves (RETR) or peeks
// at (TOP): the bytes of the file exactly as stored, every line that begins
// with "." byte-stuffed, and the terminating ".". An enciphered message file
// is deciphered in memory; nothing deciphered is ever written to disk. Used
// by the POP3 dialogue, which hands it to the session window's sender, and by
// the tests. Never touches a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/message_file.h"

namespace qn {

constexpr std::size_t kRetrFirstRead = 8192;    // the first read (holds every enciphered message)
constexpr std::size_t kRetrChunk = 4096;        // every later read

class PopRetrieval {
public:
    // Opens the message file; null when it cannot be opened. topLines < 0:
    // the whole message (RETR); else the header, its empty line and at most
    // topLines lines of the body (TOP).
    static std::unique_ptr<PopRetrieval> Open(const std::string& path, long topLines = -1);

    // Appends the next piece of wire bytes to out; false once everything,
    // the terminating line included, has been given.
    bool Next(std::string& out);
    bool Finished() const { return finished_; }

private:
    PopRetrieval() = default;
    PopRetrieval(const PopRetrieval&) = delete;
    PopRetrieval& operator=(const PopRetrieval&) = delete;
    // Up to n more source bytes (within the limit); empty at the end.
    std::string ReadSource(std::size_t n);
    void Emit(std::string_view bytes, std::string& out);

    std::optional<StoredMessage> file_;   // a message sent as stored
    std::uint64_t filePos_ = 0;
    std::optional<std::string> memory_;   // the deciphered message, or the text TOP cuts
    std::size_t memoryPos_ = 0;
    std::size_t remaining_ = 0;           // source bytes still to send
    std::string held_;                    // tail held back until the end is known
    bool atLineStart_ = true;
    bool first_ = true;
    bool finished_ = false;
    char last_[2] = {0, 0};               // the last two bytes sent
};

// The number of bytes of text that TOP with lines body lines sends: the
// header through its empty line, then up to lines lines.
std::size_t TopLength(std::istream& in, long lines);

}  // namespace qn
