// Owns reading and writing INI files with private-profile semantics:
// case-insensitive section and key names; a missing file reads as empty and
// is created by the first write; a missing key gives the caller's default while
// a present-but-empty key gives ""; a read size N cuts a value to N-1
// characters; writing no value deletes the key, writing no section deletes
// the section. Writes keep the file's other lines and comments and its line
// ends (CR LF for new files) and replace the file atomically.
// A file name missing under its exact spelling is looked up without regard to
// case (files.h, ResolveNoCase) by readers and writers alike, so a data file
// renamed by hand in another case is still the one read and rewritten.
// Reads come from a parse of the file's text kept by the cache of small
// files (cached_file.h): off the loop another program's write is seen by the
// next read (inside an IniTrustScope, settings_watch.h, by the first read
// after the watch's news), inside a message-loop turn from the next turn on,
// and a write through these functions at once. Used by the configuration store, route
// files, HIWATER.MRK, the registry and every other INI reader.
// Thread-safe. Never throws. Takes no lock against other processes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plat {

// No read-size cut (used where a caller wants the whole value).
constexpr std::size_t kNoReadLimit = 0;

// True when text reads as a settings file: no control characters but line
// ends, tabs and form feeds, and at least one section when it holds anything
// but blank and comment lines (random bytes and keys without a section do not).
bool IniIsSettingsText(std::string_view text);

// The value, or nullopt when the file, section or key is missing.
std::optional<std::string> IniFind(const std::string& path, std::string_view section, std::string_view key);

// GetPrivateProfileString: the value (or def when the key is missing), cut to readSize-1 characters
// (readSize 0: no cut). Leading and trailing blanks of the value are dropped; a value in matching
// double quotes loses them.
std::string IniGetString(const std::string& path, std::string_view section, std::string_view key,
                         std::string_view def, std::size_t readSize = kNoReadLimit);

// GetPrivateProfileInt: leading blanks, optional sign, decimal digits; def when the key is missing,
// 0 when it is present but does not start with a number.
long IniGetInt(const std::string& path, std::string_view section, std::string_view key, long def);

// WritePrivateProfileString: nullopt value deletes the key. False when the file cannot be read or
// written, or when the section, key or value would break the file's structure (a line break, '=' or
// a leading '[' or ';' in a key, ']' in a section name). A first write creates the file with mode
// 0600; an existing file keeps its mode. A change that leaves the text as it was writes nothing (so
// deleting from a missing file creates no file). Writers of one file in this process take turns.
bool IniWriteString(const std::string& path, std::string_view section, std::string_view key,
                    std::optional<std::string_view> value);
// The same write without fsync (temp file + rename): for hint values that a
// crash may roll back harmlessly, such as counters checked against a directory.
bool IniWriteHint(const std::string& path, std::string_view section, std::string_view key, std::string_view value);
bool IniDeleteKey(const std::string& path, std::string_view section, std::string_view key);
bool IniDeleteSection(const std::string& path, std::string_view section);

using IniPairs = std::vector<std::pair<std::string, std::string>>;

// Whole-section read: the key=value lines of the section in file order (comment lines skipped).
// Lines without '=' appear with an empty value and the whole line as key.
IniPairs IniGetSection(const std::string& path, std::string_view section);
// Whole-section write: replaces the section's key lines with the pairs (creates it when missing);
// its comment lines stay, ahead of the pairs.
bool IniWriteSection(const std::string& path, std::string_view section, const IniPairs& pairs);

// Section names in file order; key names of a section in file order.
std::vector<std::string> IniSectionNames(const std::string& path);
// Whether the file has a section of that name (any case), with keys or without.
bool IniHasSection(const std::string& path, std::string_view section);
std::vector<std::string> IniKeyNames(const std::string& path, std::string_view section);

// Several changes to one file in one atomic rewrite.
class IniBatch {
public:
    explicit IniBatch(std::string path);
    void Set(std::string_view section, std::string_view key, std::optional<std::string_view> value);
    void DeleteSection(std::string_view section);
    void WriteSection(std::string_view section, const IniPairs& pairs);
    // Mode of the file when the commit creates it (default 0600; an existing file keeps its mode).
    void SetNewFileMode(unsigned mode) { newFileMode_ = mode; }
    // False when the file cannot be read or written, or a name or value would break the file's
    // structure (line breaks, '=' or a leading '[' or ';' in a key, ']' in a section); nothing
    // changes then. The queued changes are dropped after a successful commit.
    bool Commit();
private:
    struct Op { int kind; std::string section, key; std::optional<std::string> value; IniPairs pairs; };
    std::string path_;
    std::vector<Op> ops_;
    unsigned newFileMode_ = 0600;
};

// Inside one scope on a thread that runs no loop turn (a web worker serving
// one request), each file is looked at once: what the first read found holds
// for the scope, as within a loop turn, unless a change is made here.
class IniReadScope {
public:
    IniReadScope();
    ~IniReadScope();
    IniReadScope(const IniReadScope&) = delete;
    IniReadScope& operator=(const IniReadScope&) = delete;

private:
    unsigned long long outer_;
};

// Drops every cached parse (tests and benchmarks of the uncached path).
void IniClearCache();
// Drops the cached parse of one file: its next read goes to the disk.
void IniForget(const std::string& path);
void IniSetCacheEnabled(bool on);
bool IniCacheEnabled();
// Moves with every write through this module, IniForget and IniClearCache
// (any file): a value kept from the cache is good while it holds still.
std::uint64_t IniForgetCount();

}  // namespace plat
