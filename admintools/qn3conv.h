// Owns the conversion of an older (2.x) installation's settings and data
// files to the current formats: the pass context, the preview pass and the
// real pass (one code path with one switch), the record file QN3Conv.log
// that makes a second run convert only what is left, the back-ups in
// "../OldFiles/", and every converter (user list and account side files,
// aliases, domain mappings, lists, IP screen, suppressions, translation
// table, digests, help text, macro files, content-filter rules). Used by the
// QN3Conv program (its dialogs or its command line) and its tests. Never
// talks to a running server. Every converted file is first copied to its
// back-up and then replaced atomically, so a pass that stops anywhere leaves
// each file either old or converted, never half written; a file whose
// conversion began but was not recorded is converted again from its back-up.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

constexpr std::size_t kConvDirMax = 255;
constexpr std::size_t kConvVersionRead = 50;       // [Version] Version, 49 characters
constexpr std::size_t kConvDomainRead = 46;        // converted domain, 45 characters
constexpr std::size_t kConvAddressRead = 50;       // domain address, 49 characters
constexpr std::size_t kConvRecordRead = 50;        // a key of QN3Conv.log
constexpr std::size_t kConvPreviewLineMax = 511;
constexpr std::size_t kOldUserRecordChars = 300;
constexpr std::size_t kNewUserRecordChars = 235;
constexpr int kUserProgressEvery = 50;
constexpr int kReportNumberMax = 99999;
inline constexpr std::string_view kConvVersion = "3.0.1";

// What the program shows; each may be empty.
struct ConvertOutput {
    // A progress line appended to the dialog's text ("Processing ...\r\n").
    std::function<void(std::string_view)> text;
    // The pass has done step of steps (a progress bar).
    std::function<void(int step, int steps)> progress;
    // A message box (caption, text).
    std::function<void(std::string_view, std::string_view)> message;
    // A line for the standard output.
    std::function<void(std::string_view)> console;
};

class Qn3Conv {
public:
    explicit Qn3Conv(ConvertOutput out = {});

    // Command line: directories separated by blanks, a double-quoted one may hold blanks;
    // each gets a trailing '/'.
    static std::vector<std::string> SplitCommandLine(std::string_view line);
    // One or two existing directories; otherwise shows the usage box and answers false.
    bool ParseCommandLine(const std::vector<std::string>& dirs);
    static std::string UsageText();

    // 0: preview written; -2: nothing to convert; -1: failure.
    int RunPreviewPass();
    // The preview file's lines, each ended by "\r\n".
    std::string PreviewText() const;
    // Converts for real; false when the pass cannot start (the files stay as they are).
    bool RunRealPass();
    void DeleteCancelMarker() const;
    void WriteCancelMarker() const;

    bool NeedsConversion(std::string_view name) const;
    void MarkFileConverted(std::string_view name) const;
    static void ReplaceMacros(std::string& line);

    const std::string& MainDir() const { return main_; }
    const std::string& SecondaryDir() const { return secondary_; }
    const std::string& Domain() const { return domain_; }
    bool Preview() const { return preview_; }
    std::string OldFilesDir() const { return main_ + "../OldFiles/"; }
    // The web mail service of the old installation that the real pass removes, when it is one.
    static constexpr std::string_view kOldWebMailService = "TWStandard";

    // The converters, in pass order (public for the tests).
    int ConvertHelpFile();
    int ConvertRuleFile();
    int ConvertAliases();
    int ConvertDomainMappings();
    int ConvertUserList();
    int ConvertFormats();
    int ConvertForwards();
    int ConvertRoundfetch();
    int ConvertAutoResponders();
    int ConvertWebAccess();
    int ConvertListFiles();
    int ConvertIpScreen();
    int ConvertSuppressions();
    int CreateTranslationTable();
    int ConvertDigestFiles();
    int ConvertDigestIndex();
    int ScanResponseFiles();
    int ScanDataFiles();
    int ConvertMacroFile(const std::string& dir, const std::string& name);

    // The mailbox map filled by the user-list conversion ("old = new" lines).
    bool LookupChangedMailbox(std::string& address) const;
    const std::vector<std::string>& ChangedMailboxes() const { return changed_; }
    static bool IsValidOldUserRecord(std::string_view line);

private:
    // The line is the rule's to change (by reference: a string by value through
    // std::function trips a GCC 12 -Wmaybe-uninitialized false positive at -O2).
    using LineRule = std::function<void(std::string& line, std::vector<std::string>& out)>;
    struct FileJob {
        std::string name;         // bookkeeping and file name
        std::string markName;     // name recorded (defaults to name)
        std::string target;       // full path written
        std::string backup;       // full back-up path (main mode)
        std::optional<std::string> source;   // content to convert; none: missing
    };

    bool LoadContext();
    // A preview line for the file recorded as mark; the rest of the preview takes it as converted.
    void PreviewLine(std::string_view mark, const std::string& line);
    void Text(const std::string& line) const;
    void Step();
    std::string SettingsFile() const;   // the converted installation's QUILLON.INI
    std::string MainSettingsFile() const;
    std::string FilesKey(std::string_view key, std::string_view def) const;
    std::string Record(std::string_view name) const;
    void SetRecord(std::string_view name, std::string_view value) const;

    // The shared pattern for one file converted line by line.
    struct LineJob {
        std::string name;                 // the file's name; also its record key
        std::string markName;             // record key when it differs
        std::string target;               // file written in the main directory (default: name)
        std::string sourceDir, targetDir, backupDir;   // defaults: the pass's directories
        std::vector<std::string> head;    // lines written before the converted ones
        bool macros = true;               // rename old macros in merged lines
        bool removeSource = false;        // main mode: the old file goes once converted (it was moved)
        bool console = false;             // progress to the standard output instead of the dialog
        bool append = false;              // append even in main mode
        std::string word = "Processing";
    };
    int ConvertByLines(const std::string& name, const LineRule& rule);
    int ConvertByLines(LineJob job, const LineRule& rule);
    // The old content of main_ + name after its back-up is safe (or from the back-up of an
    // unfinished earlier run); none when the file does not exist.
    std::optional<std::string> BackedUpSource(const std::string& dir, const std::string& name,
                                              const std::string& backupDir, std::string_view recordName);
    // Writes text to target: replaced, or appended when merging (append: true).
    bool WriteTarget(const std::string& target, const std::string& text, bool append, std::string_view recordName);
    bool RemoveOldWebMailService();
    bool AddChangedMailboxAliases();
    std::string ChangedMailboxSection() const;
    std::vector<std::string> LoadChangedMailboxes() const;
    bool SaveChangedMailboxes() const;
    bool WriteConversionReport(const std::string& trakPop, const std::string& trakDir);

    ConvertOutput out_;
    std::string main_, secondary_;
    std::string domain_, domainIp_, ipScreenMode_ = "Allow", convertOutbound_, outboundDomain_;
    std::string raw_, rootMailPath_, digest_, primaryDomain_, secondaryDigest_;
    std::string date_;
    bool preview_ = false;
    std::string previewFile_;
    std::set<std::string> previewed_;   // marks (lower case) the preview has listed
    std::string previewText_;
    std::vector<std::string> changed_;
    std::string aliasName_ = "alias.dat";
    int step_ = 0;
    int steps_ = 0;
};

// Line and path helpers of the converters.
std::string DirWithSlash(std::string dir);
std::string JoinLines(const std::vector<std::string>& lines);   // each ended by "\r\n"

}  // namespace qn
