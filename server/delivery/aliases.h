// Owns the address aliases: the live table of alias.dat (AliasPacket), the
// resolution of an address to the one that receives its mail, the rewrites of
// the file (save, removal of a list's aliases, domain rename), and the checks
// of the "Alias Editor"'s Add. The Router holds one live AliasPacket and
// builds it anew on ALIAS.SEM, uploads, account and domain changes; SmtpWnd,
// the relay rules, the queue writers, local delivery and the local-address
// tests ask it. Never reads accounts itself (the caller supplies lookups) and
// never loops: a chain is followed only downwards through '*' targets.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

class Setup;

constexpr std::size_t kAliasLineMax = 499;       // alias.dat lines are cut here
constexpr std::size_t kAliasMatchMax = 255;      // longer sides or addresses never match
constexpr std::size_t kAliasAddressCapacity = 256;  // the callers' address buffers
constexpr std::size_t kAliasRenameLineMax = 512; // lines of a domain rename
constexpr std::size_t kAliasFieldMax = 128;      // the editor's alias text
constexpr int kAliasHeaderFirst = 9070;          // string-table comment block 9070..9073
constexpr int kAliasHeaderLast = 9073;

// The texts of the editor's refusals.
constexpr int kMsgAliasBothValues = 8060;
constexpr int kMsgAliasConflict = 8061;
constexpr int kMsgAliasInUse = 8062;
constexpr int kMsgAliasNoQuestionMark = 8066;
constexpr int kMsgAliasNeedAt = 8067;
constexpr int kMsgAliasNoEquals = 8068;
constexpr int kMsgAliasPointless = 8069;
constexpr int kMsgAliasReserved = 8125;

// Left side (before the last '=') and right side (after the first '='), each
// trimmed of characters with codes up to 32. A line without '=' has empty sides.
struct AliasSides {
    std::string left;
    std::string right;
};
AliasSides SplitAliasLine(std::string_view line);

class AliasPacket {
public:
    AliasPacket() = default;

    // Builds the table from the alias file (missing file: empty table).
    // primaryDomain completes bare names (Setup::GetDomainName).
    static AliasPacket Load(const std::string& aliasFile, std::string primaryDomain, bool relayAliasedMail);
    // The Router's build: AliasFilePath, Setup::GetDomainName and [Special] RelayAliasedMail.
    static AliasPacket Load(const Setup& setup);
    // The same from file content ('#' lines and empty lines skipped).
    static AliasPacket FromText(std::string_view content, std::string primaryDomain, bool relayAliasedMail);

    // True when some entry's left side matches the address (a bare name is
    // taken at the primary domain).
    bool IsAlias(std::string_view address) const;
    // True when an entry matching the address (as given) has the completed
    // name as its right side (no case). "Quillon" asks for the system account.
    bool IsAliasOf(std::string_view address, std::string_view name) const;
    // The address that receives the mail of address. Entries are tried from
    // the top, each once: a plain right side is final; a right side with '*'
    // rewrites (the whole mailbox and domain replace the '*'s) and the search
    // goes on below it. An address with two '@', a target that does not fit
    // capacity (length + 1 > capacity), and an address without an alias come
    // back unchanged.
    std::string Resolve(std::string_view address, std::size_t capacity = kAliasAddressCapacity) const;

    // The entry lines in table order, as they stand in the file.
    const std::vector<std::string>& Entries() const { return entries_; }
    // Replaces the whole table (the editor hands its sorted list back).
    void SetEntries(std::vector<std::string> entries);

    bool RelayAliasedMail() const { return relayAliasedMail_; }
    const std::string& PrimaryDomain() const { return primaryDomain_; }

    // Writes [Special] RelayAliasedMail and the whole alias file. The caller
    // gives the same flag to the live RelayPacket. False when the file could
    // not be written (it is then unchanged).
    bool Save(const std::string& aliasFile, const Setup& setup) const;

    // Drops the entries whose right side equals address (no case, no
    // wildcards) and rewrites the file. False when the file could not be written.
    bool RemoveAliasesTo(const std::string& aliasFile, std::string_view address);

    // ---- the editor's Add ----
    // The editor's alias text after its space rule (spaces become '_' unless
    // it holds exactly two '"'), and the actual address cut before " (" when
    // it ends with ")" (a combo-box entry "address (Full Name)").
    static std::string NormaliseAliasText(std::string_view alias);
    static std::string NormaliseActualAddress(std::string_view actual);
    // 0 when alias = actual may be added, else the string-table number of the
    // first failing check. isAccount / isList: lookups of an address (either may be empty).
    int CheckNewAlias(std::string_view alias, std::string_view actual,
                      const std::function<bool(std::string_view)>& isAccount,
                      const std::function<bool(std::string_view)>& isList) const;
    // Checks and appends "alias = actual" (unless the identical line is
    // there); the result of CheckNewAlias.
    int AddAlias(std::string_view alias, std::string_view actual,
                 const std::function<bool(std::string_view)>& isAccount,
                 const std::function<bool(std::string_view)>& isList);

private:
    struct Entry {
        AliasSides sides;
        bool usable = false;  // has '=' and both sides within kAliasMatchMax
    };
    void Index();
    std::string Complete(std::string_view address) const;

    std::string primaryDomain_;
    bool relayAliasedMail_ = false;
    std::vector<std::string> entries_;
    std::vector<Entry> parsed_;
};

// The alias file: application directory + [Files] Alias.
std::string AliasFilePath(const Setup& setup);

// The header and one line per entry, CR LF line ends.
std::string AliasFileText(const std::vector<std::string>& entries);

// Rewrites the alias file with every "@" + oldDomain replaced by "@" +
// newDomain (no case, both sides, lines kept within 512 characters). False
// when the file could not be written. The caller then rebuilds the table.
bool RenameAliasDomain(const std::string& aliasFile, std::string_view oldDomain, std::string_view newDomain);

}  // namespace qn
