/*
 * Withholds passwords from the texts of two account files, and checks an edited text against the
 * stored one before it may be written. On the way out the Withhold functions put a marker where
 * each password stood. On the way back the Check functions match accounts by lower-cased address,
 * turn markers into the stored passwords, put back the stored data of higher accounts, and end
 * with either the text to write or a refusal. Most helpers hand out views into the caller's texts,
 * which must outlive their use. RealMailDir brings directories to one form, so that plain prefix
 * comparison can tell where they lie.
 */
#include "server/config/config_reach.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <optional>

#include "foundation/helpers.h"
#include "foundation/userlist_record.h"

namespace qn {
namespace {

std::string Lower(std::string s) {
    ToLowerAscii(s);
    return s;
}

// The comparison is exact, so the list must already be in lower case; AddressOf and EntryAccount
// lower-case the other side.
bool Listed(const std::vector<std::string>& list, const std::string& lowered) {
    return std::find(list.begin(), list.end(), lowered) != list.end();
}

std::string AddressOf(std::string_view record) {
    return Lower(UserListField(record, kUserColMailbox) + "@" + UserListField(record, kUserColDomain));
}

// The column must have exactly the password width, or the fields behind it shift and the record
// changes size. The record must reach at least to the password column, otherwise replace throws.
std::string WithPassword(std::string_view record, std::string_view column) {
    std::string out(record);
    out.replace(kUserColPassword.col, kUserColPassword.width, column);
    return out;
}

// Blanks fill the marker up to the column width so that WithPassword keeps the record's size; the
// check trims them off before comparing.
std::string WithheldColumn() {
    std::string column(kWithheldPassword);
    column.resize(kUserColPassword.width, ' ');
    return column;
}

// The lines of a text, each with its line end.
std::vector<std::string_view> Lines(std::string_view text) {
    // Each view runs up to and including its LF, so joining them gives the text back byte for
    // byte. A last line without LF is kept too.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
    return lines;
}

// Strips every byte up to 32, so CR and tab go as well as blanks. The cast keeps bytes above 127
// from turning negative and being stripped where char is signed.
std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 32) s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32) s.remove_suffix(1);
    return s;
}

// A Roundfetch entry's comma-separated fields (untrimmed, line end left out);
// empty for a comment or an empty line, as the readers skip them.
std::vector<std::string_view> EntryFields(std::string_view line) {
    std::string_view body = line.substr(0, line.find_first_of("\r\n"));
    if (body.empty() || body.front() == '#') return {};
    std::vector<std::string_view> fields;
    // Empty fields are kept so that positions hold: "a,,b," gives "a", "", "b" and "".
    for (;;) {
        const std::size_t comma = body.find(',');
        fields.push_back(body.substr(0, comma));
        if (comma == std::string_view::npos) break;
        body.remove_prefix(comma + 1);
    }
    return fields;
}

// Counted from 0, so an entry needs at least four fields to have a password.
constexpr std::size_t kRoundfetchPasswordField = 3;

// The local account of an entry as the collection takes it.
std::string EntryAccount(std::string_view field, const std::string& primaryDomain) {
    // The account ends at the first blank after trimming: " Joe x" with primary domain "D" becomes
    // "joe@d".
    std::string_view a = Trimmed(field);
    a = a.substr(0, a.find(' '));
    std::string address(a);
    if (address.find('@') == std::string::npos) address += "@" + primaryDomain;
    return Lower(address);
}

// The other fields go back untrimmed, so they keep their exact bytes.
std::string EntryWith(const std::vector<std::string_view>& fields, std::size_t which, std::string_view value,
                      std::string_view lineEnd) {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ',';
        out.append(i == which ? value : fields[i]);
    }
    out.append(lineEnd);
    return out;
}

// Cuts at the same character as EntryFields, so the joined fields plus this end make up the whole
// line again.
std::string_view LineEnd(std::string_view line) {
    const std::size_t at = line.find_first_of("\r\n");
    return at == std::string_view::npos ? std::string_view() : line.substr(at);
}

// Where one directory lies against another (both real, ending in '/').
bool Overlap(const std::string& a, const std::string& b) {
    // Compares over the shorter length. The closing '/' keeps apart names that merely begin alike:
    // "/m/a/" and "/m/a/b/" overlap, while "/m/a/" and "/m/ab/" differ at the fifth character.
    return a.compare(0, std::min(a.size(), b.size()), b, 0, std::min(a.size(), b.size())) == 0;
}

}  // namespace

// The length is tested first, so a string of two letters or fewer gives false and is not read past
// its end.
bool IsWebAdministratorAccess(std::string_view access) {
    return access.size() > kWebAdministratorLetter &&
           (access[kWebAdministratorLetter] == 'Y' || access[kWebAdministratorLetter] == 'y');
}

std::string WithholdUserListPasswords(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // The records are taken to lie back to back from the start, so their count times the line size
    // is where the tail begins.
    const std::vector<std::string_view> records = UserListRecords(text);
    for (std::string_view record : records) out += WithPassword(record, WithheldColumn());
    // A tail cut short is no record; it carries no password the library reads.
    out.append(text.substr(records.size() * kUserLineSize));
    return out;
}

std::string WithholdRoundfetchPasswords(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::string_view line : Lines(text)) {
        std::vector<std::string_view> fields = EntryFields(line);
        // Comments and empty lines have no fields, so they also pass through here unchanged.
        if (fields.size() <= kRoundfetchPasswordField) {
            out.append(line);
            continue;
        }
        out += EntryWith(fields, kRoundfetchPasswordField, " " + std::string(kWithheldPassword), LineEnd(line));
    }
    return out;
}

std::vector<std::string> UserListAddresses(std::string_view text) {
    std::vector<std::string> addresses;
    for (std::string_view record : UserListRecords(text)) addresses.push_back(AddressOf(record));
    return addresses;
}

std::string RealMailDir(std::string_view dir) {
    if (dir.empty() || dir.front() != '/') return {};
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= dir.size();) {
        const std::size_t slash = std::min(dir.find('/', start), dir.size());
        const std::string_view part = dir.substr(start, slash - start);
        // A ".." behind the existing part could not be resolved and would remain in the result,
        // where a prefix comparison would misjudge where the path leads.
        if (part == "..") return {};
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = slash + 1;
    }
    // The longest part that exists is resolved, links and all; the rest is
    // what the server would make below it.
    for (std::size_t n = parts.size() + 1; n-- > 0;) {
        // n is the number of leading parts tried, from all down to none. For "/mail/new/box",
        // where just "/mail" exists and links to "/data/mail", n = 3 and n = 2 fail, n = 1
        // resolves, and the result is "/data/mail/new/box/".
        std::string head = "/";
        for (std::size_t i = 0; i < n; ++i) head += parts[i] + "/";
        char real[PATH_MAX];
        if (!::realpath(head.c_str(), real)) continue;
        std::string path = real;
        if (path.back() != '/') path += '/';
        for (std::size_t i = n; i < parts.size(); ++i) path += parts[i] + "/";
        return Lower(path);
    }
    return {};
}

UserListCheck CheckSupervisorUserList(std::string_view uploaded, std::string_view stored,
                                      const std::vector<std::string>& higher, const std::string& mailRoot) {
    UserListCheck check;
    // One address may have several stored records, hence a multimap. Its values are views into
    // stored.
    std::multimap<std::string, std::string_view> before;
    for (std::string_view record : UserListRecords(stored)) before.emplace(AddressOf(record), record);
    auto storedOf = [&](const std::string& address) -> std::optional<std::string_view> {
        auto it = before.find(address);
        if (it == before.end()) return std::nullopt;
        return it->second;
    };

    // The list as it would be: the upload's records with withheld passwords
    // given back; a higher-rights account's stored record where the upload
    // has its first, and at the end when the upload left it out.
    std::vector<std::string> records;
    // Runs parallel to records: each push to one needs a push to the other, as the directory check
    // below skips kept records by index.
    std::vector<bool> fromUpload;
    std::vector<std::string> placed;
    auto keep = [&](const std::string& address) {
        if (!Listed(check.kept, address)) check.kept.push_back(address);
    };
    for (std::string_view record : UserListRecords(uploaded)) {
        const std::string address = AddressOf(record);
        std::string taken(record);
        const std::optional<std::string_view> was = storedOf(address);
        // The stored password goes in before the comparison with the stored record, so a record
        // returned with its marker and otherwise untouched counts as unchanged.
        if (Trimmed(record.substr(kUserColPassword.col, kUserColPassword.width)) == kWithheldPassword) {
            if (!was) {
                check.refusal = "a withheld password for " + address + ", which has none stored";
                return check;
            }
            taken = WithPassword(record, was->substr(kUserColPassword.col, kUserColPassword.width));
        }
        if (Listed(higher, address)) {
            // The account is reported as kept when the upload repeats it, invents it or changes
            // any byte of it. A repeated or unknown one is then dropped; otherwise all its stored
            // records go in at this place.
            if (Listed(placed, address) || !was || *was != taken) keep(address);
            if (Listed(placed, address) || !was) continue;
            placed.push_back(address);
            for (auto [it, end] = before.equal_range(address); it != end; ++it) {
                records.emplace_back(it->second);
                fromUpload.push_back(false);
            }
            continue;
        }
        records.push_back(std::move(taken));
        fromUpload.push_back(true);
    }
    for (const std::string& address : higher) {
        if (Listed(placed, address)) continue;
        for (auto [it, end] = before.equal_range(address); it != end; ++it) {
            // Reported inside the loop, so a higher account with no stored record is not named as
            // kept.
            keep(address);
            records.emplace_back(it->second);
            fromUpload.push_back(false);
        }
    }

    const std::string root = RealMailDir(mailRoot);
    std::vector<std::string> real;
    // Kept records are resolved too, so that an uploaded directory can be compared with theirs.
    for (const std::string& record : records) real.push_back(RealMailDir(UserListField(record, kUserColMailDir)));
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!fromUpload[i]) continue;
        const std::string address = AddressOf(records[i]);
        const std::string dir = UserListField(records[i], kUserColMailDir);
        // A directory spelled as in one of the account's stored records is accepted as it is, so
        // an older one outside the root does not block the upload.
        bool unchanged = false;
        for (auto [it, end] = before.equal_range(address); it != end && !unchanged; ++it)
            unchanged = UserListField(it->second, kUserColMailDir) == dir;
        if (unchanged || dir.empty()) continue;
        // Both paths end in '/', so root "/mail/" does not match "/mailbox/". The size test
        // refuses the root itself, and an unresolvable root refuses every new directory.
        if (root.empty() || real[i].empty() || real[i].size() <= root.size() || real[i].compare(0, root.size(), root) != 0) {
            check.refusal = "the mail directory of " + address + " outside the mail root";
            return check;
        }
        for (std::size_t j = 0; j < records.size(); ++j) {
            if (j == i || real[j].empty() || !Overlap(real[i], real[j])) continue;
            check.refusal = "the mail directory of " + address + " within or around that of " + AddressOf(records[j]);
            return check;
        }
    }
    // The text is filled after all checks have passed, so a refusal leaves it empty.
    for (const std::string& record : records) check.text += record;
    return check;
}

RoundfetchCheck CheckSupervisorRoundfetch(std::string_view uploaded, std::string_view stored,
                                          const std::vector<std::string>& higher, const std::string& primaryDomain) {
    RoundfetchCheck check;
    std::vector<std::string_view> storedLines = Lines(stored);
    // The same remote mailbox of the same account: address, host, logon.
    auto sameBox = [&](const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
        // Reads fields 0 to 2 unchecked; the caller below compares entries that have a password
        // field, and so at least four fields. Host case is ignored, logon case is not.
        return EntryAccount(a[0], primaryDomain) == EntryAccount(b[0], primaryDomain) &&
               EqualsNoCase(Trimmed(a[1]), Trimmed(b[1])) && Trimmed(a[2]) == Trimmed(b[2]);
    };
    for (std::string_view line : Lines(uploaded)) {
        std::vector<std::string_view> fields = EntryFields(line);
        if (fields.empty()) {
            check.text.append(line);
            continue;
        }
        // Dropped here whatever it says; the stored entries of these accounts are added after the
        // loop.
        if (Listed(higher, EntryAccount(fields[0], primaryDomain))) continue;
        if (fields.size() <= kRoundfetchPasswordField ||
            Trimmed(fields[kRoundfetchPasswordField]) != kWithheldPassword) {
            check.text.append(line);
            continue;
        }
        std::optional<std::string_view> password;
        // Without a break, the last matching stored entry supplies the password. It is copied with
        // the blanks around it.
        for (std::string_view was : storedLines) {
            std::vector<std::string_view> old = EntryFields(was);
            if (old.size() > kRoundfetchPasswordField && sameBox(old, fields)) password = old[kRoundfetchPasswordField];
        }
        if (!password) {
            check.refusal = "a withheld password for " + EntryAccount(fields[0], primaryDomain) + " at " +
                            std::string(Trimmed(fields[1])) + ", which has none stored";
            return check;
        }
        check.text += EntryWith(fields, kRoundfetchPasswordField, *password, LineEnd(line));
    }
    // An upload whose last line has no line end would otherwise run together with the first stored
    // entry added below.
    if (!check.text.empty() && check.text.back() != '\n') check.text += "\r\n";
    for (std::string_view was : storedLines) {
        std::vector<std::string_view> old = EntryFields(was);
        if (!old.empty() && Listed(higher, EntryAccount(old[0], primaryDomain))) {
            check.text.append(was);
            if (check.text.back() != '\n') check.text += "\r\n";
        }
    }
    return check;
}

}  // namespace qn
