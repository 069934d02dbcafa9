// Owns the user page's figures: one row per account of USERLIST.DAT with
// its mail format, the messages (or files) and bytes its mail directory
// holds, counted the way the quota counts them, its forwarding address and
// its last access; and the writer of those rows. Reads the user library's
// files directly; never calls the library and never writes its files.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qn::stats {

struct StatsPaths;

constexpr int kUserRecordWithEnd = 237;

struct UserRow {
    std::string fullName, mailbox, domain, format, count, bytes, forward, lastAccess;
    std::string mailDir;
    std::array<std::string, 8> Columns() const {
        return {fullName, mailbox, domain, format, count, bytes, forward, lastAccess};
    }
};

struct DirCount {
    std::uint32_t files = 0;
    std::uint64_t bytes = 0;
};
// Non-empty files that are not .LCK or .MRK; hidden ones only when asked;
// sub-directories only when descending.
DirCount CountMailDir(const std::string& dir, bool descend, bool countHidden);
// Every file below dir, at any depth.
DirCount CountAllFiles(const std::string& dir);
// A stored last-access date in its display form.
std::string LastAccessText(const std::string& stored);

// The rows of every account; progress(accounts read, expected) after every
// second account, and a false answer ends the reading.
std::vector<UserRow> ReadUserRows(const StatsPaths& paths, const std::function<bool(int, int)>& progress = {});
// The count column's heading.
std::string CountHeading(const StatsPaths& paths);
std::string FormatUserRow(const std::array<std::string, 8>& columns, bool commaDelimited);

}  // namespace qn::stats
