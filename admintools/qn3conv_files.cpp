// The server-wide data files: aliases and domain mappings, mailing lists,
// the IP screen, the global kill file, the header translation table,
// digests, the help text, the files that may hold old template macros, and
// the content-filter rules.
#include <algorithm>
#include <cstdio>

#include "admintools/qn3conv.h"
#include "admintools/qn3conv_rules.h"
#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "server/filter/sifter_rules.h"

namespace qn {

namespace {

// Rewrites data files made for a single domain so that several domains can share them: bare names
// gain "@" and the domain, settings move into a section named after the domain or its address, and
// list and digest files get the domain in their names. Files read line by line go through
// ConvertByLines with a rule that keeps its counters in local variables. The scans over a
// directory do their own back-up, write, removal and mark, in that order. When merging, input
// comes from the secondary installation, which stays untouched, and output goes to the main one.
constexpr std::size_t kRuleReadSize = 2048;   // old rule values, 2047 characters


// Counts only the dots, so an entry with wildcards in place of numbers passes too, while one with
// two or four dots does not.
bool IsDottedQuad(std::string_view text) { return std::count(text.begin(), text.end(), '.') == 3; }

std::string Trimmed(std::string s) {
    TrimSpace(s);
    return s;
}

// "name" -> "name@domain" unless it already holds an address.
std::string Qualified(std::string name, const std::string& domain) {
    if (name.find('@') == std::string::npos) name += "@" + domain;
    return name;
}

// The name without its extension (found without regard to case).
std::string Stem(const std::string& name, std::string_view ext) {
    // The last match counts: "Sales.GRP" gives "Sales" and "a.grp.grp" gives "a.grp".
    const std::size_t at = FindLastNoCase(name, ext);
    return at == npos ? name : name.substr(0, at);
}

// The line must hold an "=": without one the position wraps to 0 and the whole line would be taken
// as the value. Anything not starting with Y, an empty value included, becomes "No".
std::string YesNo(const std::string& line) {
    std::string v = Trimmed(line.substr(line.find('=') + 1));
    return !v.empty() && (v[0] == 'Y' || v[0] == 'y') ? "Yes" : "No";
}

}  // namespace

int Qn3Conv::ConvertAliases() {
    const bool merging = !secondary_.empty();
    LineJob job;
    job.name = FilesKey("Alias", "alias.dat");
    // Merged lines are appended to the main alias file, so they go without this heading.
    if (!merging)
        job.head = {"# Alias Translation Table", "#", "# Note: Lines beginning with # are comments",
                    "# Create entries of the form:", "# Alias Address = Mailbox Address", "# Examples:", "#",
                    "# sales@" + domain_ + " = alice@" + domain_, "# info@" + domain_ + " = bob@" + domain_,
                    "# lists@" + domain_ + " = Quillon@" + domain_, "# *@old." + domain_ + " = *@" + domain_, "#",
                    ""};
    return ConvertByLines(job, [&](std::string& line, std::vector<std::string>& out) {
        TrimSpace(line);
        // Old comments and blank lines are not carried over.
        if (line.empty() || line[0] == '#') return;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) return out.push_back(line);
        const std::string key = Trimmed(line.substr(0, eq)), value = Trimmed(line.substr(eq + 1));
        if (merging && EqualsNoCase(key, "postmaster")) return;
        // In a merge these names point to the same name at the primary domain, whatever the old
        // line said. With domain_ as two and primaryDomain_ as one, "listserv = bob" becomes
        // "listserv@two = listserv@one".
        if (merging && (EqualsNoCase(key, "quillon") || EqualsNoCase(key, "listserv") ||
                        EqualsNoCase(key, "listserver") || EqualsNoCase(key, "list-serv")))
            return out.push_back(Qualified(key, domain_) + " = " + Qualified(key, primaryDomain_));
        // A side that already names a domain keeps it.
        out.push_back(Qualified(key, domain_) + " = " + Qualified(value, domain_));
    });
}

int Qn3Conv::ConvertDomainMappings() {
    LineJob job;
    job.name = FilesKey("DomainMappings", "domains.dat");
    job.target = aliasName_;
    // The target is the alias file that ConvertAliases wrote earlier in the pass; replacing it
    // would lose those entries.
    job.append = true;
    job.console = true;
    job.macros = false;
    job.removeSource = true;   // the domain file is written anew from the kill file
    if (!secondary_.empty()) job.head = {""};
    std::vector<std::string> seen;
    return ConvertByLines(job, [&](std::string& line, std::vector<std::string>& out) {
        TrimSpace(line);
        const std::size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) return;
        std::string right = line.substr(eq + 1);
        // Drops what follows the last comma on the right side: "old = new, x" becomes "*@old =
        // *@new".
        CutAtLastChar(right, ',');
        const std::string alias = "*@" + Trimmed(line.substr(0, eq)) + " = *@" + Trimmed(right);
        // Compares whole finished lines without regard to case, and only those of this file; the
        // first one stays.
        if (FindStringNoCase(seen, alias) >= 0) return;
        seen.push_back(alias);
        out.push_back(alias);
    });
}

// One list file's lines with its addresses completed by the domain.
static std::vector<std::string> ConvertListSettings(const std::string& text, const std::string& domain) {
    std::vector<std::string> out;
    for (std::string line : SplitLines(text)) {
        TrimSpace(line);
        if (!line.empty() && line[0] == ';') {
            std::string setting = line.substr(1);
            TrimSpace(setting);
            const bool addressSetting = HasPrefixNoCase(setting, "ReplyAddress") ||
                                        HasPrefixNoCase(setting, "Notifications-To") ||
                                        HasPrefixNoCase(setting, "SendNotesTo") || HasPrefixNoCase(setting, "Moderator");
            if (addressSetting && !ContainsNoCase(line, "[trash]") && !HasAddress(setting)) {
                const std::size_t eq = setting.find("= ");
                if (eq == std::string::npos) continue;
                // For "Moderator = bob first choice" the "= " is at 10, the value starts at 12 and
                // the blank behind it is at 15, so the domain goes in after bob and the comment
                // stays.
                const std::size_t blank = setting.find(' ', eq + 2);
                // A value without a comment after it is completed too rather than lost.
                line = "; " + (blank == std::string::npos ? setting + "@" + domain
                                                          : setting.substr(0, blank) + "@" + domain + " " +
                                                                setting.substr(blank + 1));
            }
            out.push_back(line);
        } else if (line.empty() || line[0] == '#') {
            out.push_back(line);
        } else if (!HasAddress(line)) {
            // A member given by bare name loses whatever follows the first blank, so that the
            // domain joins the name itself. Members with a full address are kept as they are.
            CutAtChar(line, ' ');
            out.push_back(line + "@" + domain);
        } else {
            out.push_back(line);
        }
    }
    return out;
}

int Qn3Conv::ConvertListFiles() {
    const bool merging = !secondary_.empty();
    const std::string dir = merging ? secondary_ : main_;
    for (const std::string& name : plat::ListNoCase(dir, "*.grp")) {
        // Converted lists are written with an "@" in their names and, in place, into this same
        // directory. Skipping such names keeps a later run from adding the domain a second time.
        if (DirExists(dir + name) || ContainsNoCase(name, domain_) || name.find('@') != std::string::npos) continue;
        if (!NeedsConversion(name)) continue;
        if (preview_) {
            PreviewLine(name, merging ? "Process " + name + "..." : "Backup and process " + name + " (../OldFiles/" + name + ")");
            continue;
        }
        const std::optional<std::string> source =
            merging ? plat::ReadFile(dir + name) : BackedUpSource(main_, name, OldFilesDir(), name);
        // Left unmarked, so the next run tries this list again.
        if (!source) continue;
        // "staff.grp" becomes "staff@", the domain and ".grp". The name therefore differs from the
        // source, and removing the source below cannot hit the result.
        const std::string target = main_ + Stem(name, ".grp") + "@" + domain_ + ".grp";
        if (!plat::AtomicReplace(target, JoinLines(ConvertListSettings(*source, domain_)), true, 0600)) continue;
        if (!merging) std::remove((dir + name).c_str());   // moved to the back-up
        Text("Scanning " + dir + name + "...\r\n");
        MarkFileConverted(name);
    }
    return 0;
}

int Qn3Conv::ConvertIpScreen() {
    LineJob job;
    job.name = FilesKey("IpScreen", "ipscreen.dat");
    job.word = "Scanning";
    if (!secondary_.empty()) job.head.push_back("");
    // Each domain's entries stand in a section named after its address, so a merged installation
    // adds a section instead of mixing with the main one.
    job.head.push_back("[" + domainIp_ + "]");
    job.head.push_back("IPScreenDefault=Allow");
    int n = 0;
    return ConvertByLines(job, [&](std::string& line, std::vector<std::string>& out) {
        if (line.empty() || line[0] == '#' || !IsDottedQuad(line)) return;
        // The number counts accepted entries only, so skipped lines leave no gaps: the third one
        // accepted is IPScreen2. The mode from the settings applies to each entry.
        out.push_back("IPScreen" + std::to_string(n++) + "=" + line + "," + ipScreenMode_);
    });
}

int Qn3Conv::ConvertSuppressions() {
    LineJob job;
    job.name = FilesKey("GlobalKill", "killfile.sup");
    // The result goes to the domain file. In place it replaces the old mappings there, so
    // ConvertDomainMappings must have moved them to the alias file first.
    job.target = FilesKey("DomainMappings", "domains.dat");
    job.console = true;
    job.removeSource = true;
    if (!secondary_.empty()) job.head.push_back("");
    job.head.push_back("[" + domain_ + "]");
    int n = 0;
    return ConvertByLines(job, [&](std::string& line, std::vector<std::string>& out) {
        if (line.empty() || line[0] == '#') return;
        // Settings may stand behind a semicolon: "; RefuseToAccept = yes" is read like the plain
        // form and becomes "RefuseDuringSMTP=Yes".
        if (line[0] == ';') line.erase(0, 1);
        TrimSpace(line);
        // A setting without "=" is dropped, because YesNo would read its name as the value.
        const bool hasValue = line.find('=') != std::string::npos;
        if (HasPrefixNoCase(line, "RefuseToAccept")) {
            if (hasValue) out.push_back("RefuseDuringSMTP=" + YesNo(line));
        } else if (HasPrefixNoCase(line, "InformSender")) {
            if (hasValue) out.push_back("InformSuppressedAddresses=" + YesNo(line));
        } else if (HasAddress(line)) {
            out.push_back("Suppress" + std::to_string(n++) + "=" + line);
        }
    });
}

// Reads no old table: the lines come from the settings alone, with one real entry at most, the one
// that maps the domain to the outbound domain.
int Qn3Conv::CreateTranslationTable() {
    const std::string name = "translat.dat";
    if (!NeedsConversion(name)) return 0;
    const bool merging = !secondary_.empty();
    if (preview_) {
        PreviewLine(name, merging ? "Process " + name + "..." : "Backup and process " + name + " (../OldFiles/" + name + ")");
        return 0;
    }
    const std::string target = main_ + name;
    Text("Scanning " + target + "...\r\n");
    std::vector<std::string> lines;
    if (!merging)
        lines = {"# Header Translation Table", "#", "# Note: Lines beginning with # are comments",
                 "# Create entries of the form:", "# Original Text = New Text", "# Examples:", "#",
                 "# @inside." + domain_ + " = @" + domain_, "# original text = new text", "#",
                 "# Don't use '=' chars in your text or there will be errors.", ""};
    if (!convertOutbound_.empty() && (convertOutbound_[0] == 'Y' || convertOutbound_[0] == 'y'))
        lines.push_back("@" + domain_ + " = @" + outboundDomain_);
    // A merge with outbound conversion off has no lines to add; the table is then written back
    // with its old content and still marked.
    if (!WriteTarget(target, JoinLines(lines), merging, name)) return -1;
    MarkFileConverted(name);
    return 0;
}

int Qn3Conv::ConvertDigestFiles() {
    const bool merging = !secondary_.empty();
    const std::string dir = merging ? secondaryDigest_ : digest_;
    const std::string backupDir = OldFilesDir() + "Digests/";
    if (!merging) MakeDirPath(backupDir);
    for (const std::string& name : plat::ListNoCase(dir, "*.dgt")) {
        // A name that holds the domain has been converted before.
        if (DirExists(dir + name) || ContainsNoCase(name, domain_)) continue;
        if (!NeedsConversion(name)) continue;
        if (preview_) {
            PreviewLine(name, merging ? "Process " + name + "..."
                                : "Backup and process " + name + " (../OldFiles/Digests/" + name + ")");
            continue;
        }
        const std::optional<std::string> source =
            merging ? plat::ReadFile(dir + name) : BackedUpSource(dir, name, backupDir, name);
        if (!source) continue;
        const std::string target = digest_ + Stem(name, ".dgt") + "@" + domain_ + ".dgt";
        MakeDirPath(digest_);
        // The content is copied unchanged under the new name. A target that already exists is kept
        // and counts as done, which also covers a run that stopped between this write and the
        // mark.
        if (!FileExists(target) && !plat::AtomicReplace(target, *source, true, 0600)) continue;
        if (!merging) std::remove((dir + name).c_str());
        MarkFileConverted(name);
        Text("Scanning " + target + "...\r\n");
    }
    return 0;
}

int Qn3Conv::ConvertDigestIndex() {
    LineJob job;
    job.name = "digests.dat";
    job.markName = "Digests.dat";
    job.sourceDir = secondary_.empty() ? digest_ : secondaryDigest_;
    job.targetDir = digest_;
    job.backupDir = OldFilesDir() + "Digests/";
    return ConvertByLines(job, [&](std::string& line, std::vector<std::string>& out) {
        const std::size_t close = line.find(']');
        if (line.empty() || line[0] != '[' || close == std::string::npos) return out.push_back(line);
        // Only the bracketed name changes: "[staff]" has its bracket at 6, so 5 characters are
        // taken, and the text behind the bracket follows as it was.
        out.push_back("[" + line.substr(1, close - 1) + "@" + domain_ + "]" + line.substr(close + 1));
    });
}

int Qn3Conv::ConvertHelpFile() {
    LineJob job;
    job.name = ReadSetting(MainSettingsFile(), setting::kFilesHelpFile, 260);
    // Carries over from line to line: a heading for one of the two old macros starts the drop, and
    // the next blank line ends it and is dropped as well.
    bool dropping = false;
    return ConvertByLines(job, [&](std::string& line, std::vector<std::string>& out) {
        if (dropping) {
            if (line.empty()) dropping = false;
            return;
        }
        if (HasPrefixNoCase(line, "POP NAME") || HasPrefixNoCase(line, "FILE DIRECTORY")) {
            dropping = true;
            return;
        }
        // "MAILBOX" with three blanks is 10 characters wide, as is "MAILFORMAT", so the columns
        // stay aligned. The blanks also keep a sentence that merely starts with the word from
        // matching.
        if (HasPrefixNoCase(line, "MAILBOX   ")) line = "MAILFORMAT" + line.substr(10);
        out.push_back(line);
    });
}

// Catches the files without a converter of their own, so it has to run after the others have
// marked theirs; otherwise it would process those files too.
int Qn3Conv::ScanDataFiles() {
    for (const char* pattern : {"*.dat", "*.rsp"}) {
        for (const std::string& name : plat::ListNoCase(main_, pattern)) {
            if (DirExists(main_ + name) || !NeedsConversion(name)) continue;
            Text("Scanning " + main_ + name + "...\r\n");
            if (preview_) PreviewLine(name, "Backup and process " + name + " (../OldFiles/" + name + ")");
            else ConvertMacroFile(main_, name);
        }
    }
    return 0;
}

// Response files of a merged installation that the main one lacks.
int Qn3Conv::ScanResponseFiles() {
    if (secondary_.empty()) return 0;
    for (const std::string& name : plat::ListNoCase(secondary_, "*.rsp")) {
        // A response file of the same name in the main installation wins, whatever its case.
        if (DirExists(secondary_ + name) || plat::FindNoCase(main_, name) || !NeedsConversion(name)) continue;
        if (preview_) {
            PreviewLine(name, "Process " + name + "...");
            continue;
        }
        const auto content = plat::ReadFile(secondary_ + name);
        if (!content) return -1;
        std::vector<std::string> lines = SplitLines(*content);
        for (std::string& l : lines) ReplaceMacros(l);
        // If the run stops before the mark, the file is found in the main directory next time and
        // passed over; it is already complete by then.
        if (!plat::AtomicReplace(main_ + name, JoinLines(lines), true, 0600)) return -1;
        Text("Scanning " + secondary_ + name + "...\r\n");
        MarkFileConverted(name);
    }
    return 0;
}

int Qn3Conv::ConvertRuleFile() {
    const std::string name = "sifter.ini", mark = "Sifter.ini";
    if (!NeedsConversion(mark)) return 0;
    if (preview_) {
        PreviewLine(mark, "Backup and process " + name + " (../OldFiles/" + name + ")");
        return 0;
    }
    const std::optional<std::string> source = BackedUpSource(main_, name, OldFilesDir(), mark);
    if (!source) {
        MarkFileConverted(mark);
        return 0;
    }
    const std::string target = [&] {
        const auto found = plat::FindNoCase(main_, name);
        return found ? *found : main_ + name;
    }();
    Text("Scanning " + target + "...\r\n");
    // The rules are read from the back-up, not from the file in place: after a run that stopped
    // late, the latter may already be in the new format. The content returned by BackedUpSource
    // serves only to show that there is a source.
    const std::string old = OldFilesDir() + name;
    const std::string enable = plat::IniGetString(old, "ContentFilter", "Enable", "Yes", kRuleReadSize);
    std::string text = "[ContentFilter]\r\nEnableAll=" +
                       std::string(!enable.empty() && (enable[0] == 'Y' || enable[0] == 'y') ? "Yes" : "No") + "\r\n";
    // Rules are numbered from Rule001 without gaps; the first empty one ends the loop.
    for (int n = 1;; ++n) {
        char key[16];
        std::snprintf(key, sizeof key, "Rule%03d", n);
        const std::string value = plat::IniGetString(old, "ContentFilter", key, "", kRuleReadSize);
        if (value.empty()) break;
        const std::size_t bar1 = value.find('|');
        const std::size_t bar2 = bar1 == std::string::npos ? bar1 : value.find('|', bar1 + 1);
        bool enabled = !value.empty() && value[0] == '1';
        // "1|Spam|text" has its bars at 1 and 6: the leading 1 switches the rule on, 4 characters
        // from 2 are the name, and the sentence starts at 7. Without a second bar the length runs
        // past the end and the name takes the rest.
        const std::string ruleName = bar1 == std::string::npos ? std::string() : value.substr(bar1 + 1, bar2 - bar1 - 1);
        std::string condition, action;
        if (bar2 != std::string::npos) {
            OldRuleSentence r;
            const bool parsed = ConvertOldRule(value.substr(bar2 + 1), r);
            condition = FormatConditionValue(r);
            std::string parameter;
            // Only a note needs this check, and the parameter text itself is not used here. If it
            // cannot be formed, the action stays empty and the rule is switched off.
            const bool noteOk = r.action != kActSendNote || FormatActionParameter(r, domain_, parameter);
            action = noteOk ? FormatActionValue(r, domain_) : std::string();
            // A sentence that could not be read whole is kept, switched off, for the administrator to mend.
            if (!parsed || r.op < 0 || r.action < 0 || !noteOk) enabled = false;
        }
        text += std::string("\r\n[") + key + "]\r\nRuleName=" + ruleName + "\r\nThisRuleCondition=All\r\nEnable=" +
                (enabled ? "Yes" : "No") + "\r\nCondition01=" + condition + "\r\nAction01=" + action + "\r\n";
    }
    // All rules are collected first and written at once, and the mark follows only when that
    // succeeded.
    if (!plat::AtomicReplace(target, text, true, 0600)) return -1;
    MarkFileConverted(mark);
    return 0;
}

}  // namespace qn
