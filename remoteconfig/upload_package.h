// Owns the package text of the client's sessions: building an upload from the
// work directory (by mode and access level, with the pending account
// commands) and unpacking a downloaded package into the work directory. The
// file blocks use the server's package framing; each file's "+FILE" line
// carries its byte count so both sides restore it exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "remoteconfig/config_client.h"

namespace qn::rc {

// The semaphore a queue mode uploads ("" for other modes).
std::string SemaphoreFor(SessionMode mode);
// smUpload and smToggleImap send the whole work copy.
bool IsFullUpload(SessionMode mode);

struct UploadPackage {
    std::string text;                    // BuildUpload: the package; empty when refused
    std::uint64_t bytes = 0;             // the package's size
    bool written = true;                 // WriteUpload: every byte reached the file
    // Set when a work file would not reach the server byte for byte (the
    // server cannot tell some files apart); names the file and its line.
    std::string refused;
    std::vector<std::string> skipped;    // work files left out: links, no regular file
    std::vector<std::string> sent;       // work files carried, as named in their blocks
};

// The whole upload package of mode (lines end in CR LF). A queue mode writes
// its semaphore into the work directory, packs it and deletes it again.
UploadPackage BuildUpload(SessionMode mode, int access, const std::string& workDir,
                          const std::vector<std::string>& pending);
// BuildUpload written into the file fd through a bounded buffer: the
// package is never held whole, only its largest work file. When refused the
// file holds a part of it.
UploadPackage WriteUpload(SessionMode mode, int access, const std::string& workDir,
                          const std::vector<std::string>& pending, int fd);
// The work files changed since the download (or made since) that the package
// of sent does not carry: an editor's change the server would never get.
// Files of the session itself (HOST.INI, its temporary files) are not the
// work copy's; without HOST.INI (no download) nothing is answered.
std::vector<std::string> UnsentChanges(const std::string& workDir, const std::vector<std::string>& sent,
                                       int access);
// The work copy as the pane loaded it (its settings store opened) is the
// state UnsentChanges compares with: HOST.INI's time is set to now.
void MarkWorkCopyLoaded(const std::string& workDir);
// BuildUpload's text alone.
std::string BuildUploadPackage(SessionMode mode, int access, const std::string& workDir,
                               const std::vector<std::string>& pending);

struct UnpackResult {
    bool ok = false;                     // the package could be read and every file written
    int access = alNone;                 // from "+ACCESS" (alNone when missing or unknown)
    std::string domain;                  // "+DOMAIN"
    std::vector<std::string> display;    // "+DISPLAY" texts in order
    std::vector<std::string> written;    // file names written
    std::vector<std::string> skipped;    // file names not written (not a plain name, or reserved)
    // Files whose lines came with line ends of more than one kind (no reading
    // has the size): written with CR LF throughout.
    std::vector<std::string> reformed;
    std::string error;                   // why ok is false
};

// Splits the package in packagePath into the work directory: each "+FILE"
// block becomes its file, restored byte for byte from its size and the
// "+JOINED" lines before it. A block whose cut lines cannot be told apart
// (an older server's, without "+JOINED") stops the unpacking: error names
// the file and line. A block
// larger than maxFileBytes is not written. The package is read twice per
// block in bounded pieces (count, then write): memory stays small however
// long a line is.
UnpackResult UnpackPackage(const std::string& packagePath, const std::string& workDir,
                           std::uint64_t maxFileBytes = 256ull * 1024 * 1024);

// Sending a package: every line that is a single "." goes as "..", wherever
// the pieces cut it; no other byte changes. Feed the pieces in order, then
// Finish once (a last "." without a line end is doubled too).
class DotStuffer {
public:
    std::string Feed(std::string_view piece);
    std::string Finish();

private:
    bool atLineStart_ = true;
    std::string held_;   // "." or ".\r" at a line start, not yet decided
};

// Receiving a download: the data ends at CR LF "." CR LF (at the very start,
// "." CR LF alone), also when the marker is cut between reads. Feed answers
// the bytes that are surely data; the marker and what follows it are never
// data.
class DownloadEnd {
public:
    std::string Feed(std::string_view chunk);
    bool Ended() const { return ended_; }

private:
    std::string carry_;   // up to the last 4 bytes, a marker may begin there
    bool started_ = false;
    bool ended_ = false;
};

}  // namespace qn::rc
