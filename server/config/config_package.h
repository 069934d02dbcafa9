// Owns the `ConfigPackage` as text: writing embedded files into a download
// (lines cut into pieces, "+FILE" and "+CUT HERE" around them), reading an
// upload into its directives and embedded files, and the rules on the file
// names an upload may replace. Used by the remote-configuration session's
// download and upload steps and by the fuzz target. Pure: text in, text or
// items out; never reads settings, never touches a file or a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/helpers.h"

namespace qn {

// A download cuts a file's lines into pieces of at most this many characters.
constexpr std::size_t kPackageLinePiece = 1000;

inline constexpr std::string_view kPackageCutLine = "+CUT HERE";
// "+JOINED" lines before a "+FILE" line name the pieces of its block that a
// download cut from a longer line; a reader that knows no such line skips it.
inline constexpr std::string_view kPackageJoinedLine = "+JOINED";
// The most join ranges one block may name (a range costs a line of more than
// a piece, so a download within its limit never comes near).
constexpr std::size_t kPackageJoinRangesMax = 1u << 19;

// Access levels of a session.
enum ConfigAccess : int { kAccessNone = 0, kAccessAdministrator = 1, kAccessSupervisor = 2 };

// The server switches an upload may flip.
enum class ConfigToggle { kSmtp, kPop, kSweepbox, kRoundfetch, kHelmsite, kTidewell };

// ---- writing a download ----

// Appends the lines of a file's text: each line (its CR LF or LF dropped) in
// pieces of kPackageLinePiece characters, each piece followed by CR LF; a last
// line without a line end is written too. An empty text adds nothing. A piece
// that is a single "." is written "..", the package's only stuffing (a client
// turns every ".." line back into "."; a file line ".." thus reads as ".").
// piece: the longest piece (npos: lines are never cut, as an upload sends them).
void AppendPackageLines(std::string_view text, std::string& out, std::size_t piece = kPackageLinePiece);
// Pieces first..last of a block, each joined to the piece after it.
struct PackageJoinRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};
// Where AppendPackageLines cuts text's lines: the ranges of pieces joined
// to the next, ascending.
std::vector<PackageJoinRange> PackageJoins(std::string_view text, std::size_t piece = kPackageLinePiece);
// Reads the ranges of a "+JOINED" line ("+JOINED 3-5 9 ...") onto joins;
// false (joins as it was) when the line is malformed, out of order after
// joins or would bring joins past kPackageJoinRangesMax.
bool ReadPackageJoins(std::string_view line, std::vector<PackageJoinRange>& joins);
// "+JOINED" lines naming the ranges of text's cut lines (none when no line
// was cut), "+FILE " name " " size, the text's lines, "+CUT HERE"; size is
// the file's byte count.
void AppendPackageFile(std::string_view name, std::string_view text, std::string& out,
                       std::size_t piece = kPackageLinePiece);

// ---- restoring a file ----

// The file's exact bytes from the lines its block carried (each without its
// CR LF), the byte count of its "+FILE" line and its "+JOINED" ranges (when
// the block came with them: a download of an older server sends none). The lines alone lose the
// line-end kind (CR LF or LF), whether the last line had one, where a long
// line was cut and whether ".." stood for "."; the first reading (in this
// order: CR LF, LF; last line end kept, dropped; no piece joined, every
// full-length piece joined; no dot restored, every ".." restored) whose size
// matches wins. Without a size, or when none matches (mixed line ends), every
// line ends in CR LF as it arrived.
std::string RestorePackageFile(const std::vector<std::string>& lines, std::optional<std::uint64_t> size,
                               std::size_t piece = kPackageLinePiece,
                               const std::vector<PackageJoinRange>* joins = nullptr);

// RestorePackageFile's choice for a block too large to hold: the lines are
// counted one at a time (PackageLineTally), the plan says how each becomes
// bytes.
struct PackageRestorePlan {
    unsigned lineEnd = 2;                 // 2: CR LF, 1: LF
    bool lastLineEnd = true;              // the last line keeps its line end
    bool undot = false;                   // every ".." line stands for "."
    std::vector<std::uint64_t> joined;    // indices of lines joined to the next, ascending
    // False when the pieces may be joined in more than one way (a line as
    // long as a piece followed by a longer one, and no "+JOINED" lines), or
    // the "+JOINED" lines do not fit the block: the file cannot be restored.
    bool sure = true;
    std::uint64_t doubtLine = 0;          // !sure: the file's first line in doubt (1-based)
    // False when no reading has the size (line ends of both kinds): every
    // line then ends in CR LF.
    bool fits = true;
};
class PackageLineTally {
public:
    explicit PackageLineTally(std::size_t piece = kPackageLinePiece) : piece_(piece) {}
    // The next line: its length without the line end; doubleDot: it is "..".
    void Add(std::uint64_t size, bool doubleDot);
    // joins: the block's "+JOINED" ranges, when it had any.
    PackageRestorePlan Plan(std::optional<std::uint64_t> size,
                            const std::vector<PackageJoinRange>* joins = nullptr) const;

private:
    std::size_t piece_;
    std::uint64_t n_ = 0, chars_ = 0, dots_ = 0;
    std::vector<std::uint64_t> full_;   // indices of the lines of exactly piece characters
};

// ---- reading an upload ----

struct PackageItem {
    enum class Kind {
        kDeleteGroups,    // "+DELETE GRPS"
        kDeleteCatalogs,  // "+DELETE CATS"
        kApply,           // "+APPLY"
        kAddUser,         // "+ADD USER " address
        kDeleteUser,      // "+DELETE USER " address
        kChangeUser,      // "+CHANGE USER " old|password|domain|full name|new
        kToggle,          // "+TOGGLE_..."
        kFile,            // "+FILE " name " " size, lines, "+CUT HERE"
    };
    Kind kind = Kind::kApply;
    std::string line;                 // the directive line as sent
    std::string name;                 // kFile: the file name; kAddUser, kDeleteUser: the address
    std::vector<std::string> fields;  // kChangeUser: the five fields, trimmed (fewer when fewer were sent)
    ConfigToggle toggle = ConfigToggle::kSmtp;
    std::optional<std::uint64_t> size;  // kFile: the byte count the line gives
    std::string content;              // kFile: the file restored (RestorePackageFile)
    bool complete = false;            // kFile: its "+CUT HERE" arrived
};

// Reads an upload package's text item by item, in file order. Lines end in
// LF (a CR before it is dropped); a last line without one counts. Lines that
// are no directive are skipped. A file's lines are kept whole, however long.
class ConfigPackageReader {
public:
    explicit ConfigPackageReader(std::string_view text) : text_(text) {}
    // The next item, or nullopt at the end of the text.
    std::optional<PackageItem> Next();

private:
    bool NextLine(std::string_view& line);
    std::string_view text_;
    std::size_t pos_ = 0;
};

// What a directive line is, without the file text that may follow it
// (nullopt: no directive).
std::optional<PackageItem> ClassifyPackageLine(std::string_view line);

// ---- file names an upload may replace ----

// The configured file names each level may send back (see UploadNamesFor in
// config_apply.h); compared without regard to case.
struct UploadNames {
    std::vector<std::string> administrator;
    std::vector<std::string> supervisor;
};

// IsPlainFileName (foundation/helpers.h): a bare file name.
// Whether a session of level may replace the file name: both levels the
// queue semaphores; each level its listed names and its kinds by extension
// (administrator .GRP .CAT .MBF .RSP .SUP, supervisor .MBF .RSP).
bool ReceiveFileAllowed(std::string_view name, int level, const UploadNames& names);

}  // namespace qn
