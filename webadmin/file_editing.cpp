/*
 * Shows a listed file in the browser as read-only text, a text area or a form with one control per
 * INI key, and writes back what is posted. RenderEditFile looks up the file, saves first if asked
 * and then renders from disk. For INI files a ".dsc" file beside them supplies descriptions and
 * markers that hide, lock or mask entries. ShowIniForm and CollectIniChanges walk the same
 * sections and keys and must build the same field names, or posted values are not found. Latin-1
 * files are converted to UTF-8 for the page and back when saved.
 */
#include "webadmin/file_editing.h"

#include <vector>

#include "foundation/codecs.h"
#include "foundation/helpers.h"
#include "platform/files.h"
#include "platform/ini.h"

namespace qn::admin {
namespace {

inline constexpr std::string_view kDoNotShow = "_DONOTSHOW_";
inline constexpr std::string_view kNoNewKeys = "_NONEWKEYS_";
inline constexpr std::string_view kDisplayOnly = "_DISPLAYONLY_";
inline constexpr std::string_view kPasswordMark = "_PASSWORD_";
inline constexpr std::string_view kEncryptedMark = "_ENCRYPTED_";
inline constexpr std::string_view kEncryptedField = "_ENC_";
inline constexpr std::string_view kFace = "MS SANS SERIF";

// "conf/a.ini" gives "conf/a.dsc". A dot in a folder name does not count, so "conf.d/list" gives
// an empty path, which HasExtension takes as having no extension.
std::string DescPath(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return path.substr(0, dot) + ".dsc";
}

bool HasExtension(const std::string& path) { return !DescPath(path).empty(); }

bool IsIni(const std::string& path) {
    return path.size() >= 4 && EqualsNoCase(std::string_view(path).substr(path.size() - 4), ".ini");
}

// The description of a key: its text and markers.
struct KeyDesc {
    std::string text;
    // A hidden key is left off the form, and a displayOnly one is shown without a control. The
    // other two get an empty password box; an encrypted one also posts under a suffixed name,
    // which makes the save scramble it.
    bool hidden = false, displayOnly = false, password = false, encrypted = false;
};

// A key is hidden when its whole description equals the marker, in any case. The other markers may
// stand anywhere in the text but must be in upper case; they are cut out so that the page shows
// the remaining words.
KeyDesc DescribeKey(const std::string& dsc, const std::string& section, const std::string& key) {
    KeyDesc d;
    d.text = dsc.empty() ? std::string() : plat::IniGetString(dsc, section, key, "", kEditValueMax + 1);
    d.hidden = EqualsNoCase(d.text, kDoNotShow);
    for (auto [mark, flag] : {std::pair{kDisplayOnly, &d.displayOnly}, std::pair{kPasswordMark, &d.password},
                              std::pair{kEncryptedMark, &d.encrypted}}) {
        if (d.text.find(mark) != std::string::npos) {
            *flag = true;
            ReplaceAllNoCase(d.text, mark, "", d.text.size() + 1);
        }
    }
    // A key that holds a password never goes to the browser, described or not.
    if (ContainsNoCase(key, "password")) d.password = true;
    return d;
}

std::string SectionDesc(const std::string& dsc, const std::string& section) {
    // The section's own description sits among its keys, for a section Mail under "Mail:Desc".
    return dsc.empty() ? std::string() : plat::IniGetString(dsc, section, section + ":Desc", "", kEditValueMax + 1);
}

bool SectionTakesNewKeys(const std::string& dsc, const std::string& section) {
    // New keys are allowed unless the description file forbids them, so a file without one takes
    // them everywhere.
    return dsc.empty() || !EqualsNoCase(plat::IniGetString(dsc, section, section + ":NewKeys", "", 64), kNoNewKeys);
}

bool IsYesNo(const std::string& v) {
    return EqualsNoCase(v, "Yes") || EqualsNoCase(v, "Y") || EqualsNoCase(v, "No") || EqualsNoCase(v, "N");
}

// A file's text for the UTF-8 page, and a posted text for the file.
std::string ForPage(std::string_view text, bool latin1) { return latin1 ? Latin1ToUtf8(text) : std::string(text); }
std::string ForFile(std::string_view posted, bool latin1) {
    // Text with a character that Latin-1 lacks is passed on as the posted UTF-8 bytes, not
    // dropped.
    return latin1 ? Utf8ToLatin1(posted).value_or(std::string(posted)) : std::string(posted);
}
// A file that can't be read counts as empty and therefore as UTF-8.
bool IsLatin1File(const std::string& path) { return !IsUtf8(plat::ReadFile(path).value_or("")); }

bool IsTextControl(const std::string& key, const std::string& value) {
    // Keys that start with "Lang" stay text even when their value reads "No" or "Y", so they don't
    // turn into a Yes/No choice.
    return (key.size() >= 4 && EqualsNoCase(std::string_view(key).substr(0, 4), "Lang")) || !IsYesNo(value);
}

// What the form shows for a plain value: posting it back changes nothing.
std::string ShownValue(const std::string& key, const std::string& value, bool latin1) {
    if (IsTextControl(key, value)) return ForPage(value, latin1);
    // The value can't be empty here, because an empty one is no Yes/No word and has returned as
    // text above. Short forms are widened: "n" is shown as "No" and "y" as "Yes".
    return value[0] == 'N' || value[0] == 'n' ? "No" : "Yes";
}

// One change of an INI file, checked before any is written.
struct IniChange {
    std::string section, key;
    std::optional<std::string> value;   // none: delete
};

std::optional<std::string> NewValue(std::string value) {
    // Typing NULL as the value, in any case, asks for the key to be deleted.
    if (EqualsNoCase(value, "NULL")) return std::nullopt;
    // A leading blank would be lost when the value is read back.
    if (!value.empty() && value[0] == ' ') value = "\"" + value + "\"";
    if (value.size() > kEditValueMax) value.resize(kEditValueMax);
    return value;
}

// The changes a posted INI form asks for; false (message set) when a value
// or key would break the file.
bool CollectIniChanges(const std::string& path, const std::string& dsc, const NameValueList& fields,
                       std::vector<IniChange>& changes, std::string& message) {
    const bool latin1 = IsLatin1File(path);
    // The walk follows the file's sections and keys, not the posted names, so a posted field that
    // matches none of them has no effect.
    for (const std::string& section : plat::IniSectionNames(path)) {
        if (EqualsNoCase(SectionDesc(dsc, section), kDoNotShow)) continue;
        for (const std::string& key : plat::IniKeyNames(path, section)) {
            const KeyDesc d = DescribeKey(dsc, section, key);
            // The form has no control for these keys, so a field posted under such a name is
            // ignored here.
            if (d.hidden || d.displayOnly) continue;
            // Has to equal the name ShowIniForm gives the control, including the conversion to
            // UTF-8.
            const std::string name = ForPage(section + ":" + key, latin1);
            std::optional<std::string> posted;
            bool scramble = false;
            if (const std::string* v = fields.Find(name)) {
                posted = *v;
            } else if (const std::string* e = fields.Find(name + std::string(kEncryptedField))) {
                posted = *e;
                scramble = true;
            }
            if (!posted) continue;
            // The page never shows these: empty means "keep what is stored".
            if ((scramble || d.password || d.encrypted) && posted->empty()) continue;
            // A value posted as the page showed it stays byte for byte as stored.
            if (!scramble && !d.password && !d.encrypted &&
                *posted == ShownValue(key, plat::IniGetString(path, section, key, "", kEditValueMax + 1), latin1))
                continue;
            // One refused value ends the whole collection. Since nothing has been written yet, the
            // file stays as it was.
            if (!IsStorableValue(*posted)) {
                message = "The value of " + key + " may not hold line breaks or control characters.";
                return false;
            }
            // A scrambled value bypasses NewValue, so the word NULL typed there is stored as a
            // value and deletes nothing.
            changes.push_back({section, key, scramble ? std::optional<std::string>(ScrambleValue(*posted))
                                                      : NewValue(ForFile(*posted, latin1))});
        }
        const std::string* added = fields.Find(ForPage(section, latin1) + ":NewKeys");
        if (!SectionTakesNewKeys(dsc, section) || !added || added->empty()) continue;
        for (std::string_view piece : SplitLines(std::string_view(*added).substr(0, kEditValueMax))) {
            const std::string line(piece);
            const std::size_t eq = line.find('=');
            // Lines without '=' are skipped silently, which also covers empty lines.
            if (eq == std::string::npos) continue;
            std::string key = ForFile(line.substr(0, eq), latin1);
            // Just the key is trimmed. "A = 1" gives the key "A" and the value " 1", which
            // NewValue then puts in quotes to keep its blank.
            TrimSpace(key);
            // The split is at the first '=', so the value may contain more of them.
            const std::string value = ForFile(line.substr(eq + 1), latin1);
            if (!IsStorableKey(key) || !IsStorableValue(value)) {
                message = "A new key may not hold '[', ']', '=' or ';', nor a line break or control character.";
                return false;
            }
            changes.push_back({section, key, NewValue(value)});
        }
    }
    return true;
}

// True when the file was written; message set when it could not be.
bool SaveFile(const std::string& path, const std::string& dsc, const NameValueList& fields, std::string& message) {
    if (IsIni(path)) {
        std::vector<IniChange> changes;
        if (!CollectIniChanges(path, dsc, fields, changes, message)) return false;
        // Nothing changed is no error: no message is set, the file is not touched, and the caller
        // does not report a save.
        if (changes.empty()) return false;
        plat::IniBatch batch(path);
        for (const IniChange& c : changes)
            batch.Set(c.section, c.key, c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
        if (batch.Commit()) return true;
        message = "Unable to save " + path + "!";
        return false;
    }
    const std::string* content = fields.Find("Content");
    // An empty text area is treated like a missing one, so a file can't be emptied this way.
    if (!content || content->empty()) return false;
    // The encoding is judged from the file as it stands, before it is replaced, so a Latin-1 file
    // stays Latin-1 where the text allows.
    if (plat::AtomicReplace(path, ForFile(*content, IsLatin1File(path)))) return true;
    message = "Unable to save " + path + "!";
    return false;
}

void ShowReadOnly(const std::string& path, const NameValueList& fields, std::ostream& out) {
    std::string text = plat::ReadFile(path).value_or("");
    if (fields.Has("TailSize")) {
        const long long tail = std::atoll(fields.GetValue("TailSize").c_str());
        // Zero, a negative or non-numeric size, or one not below the file's length shows the whole
        // text.
        if (tail > 0 && static_cast<unsigned long long>(tail) < text.size()) {
            // For "aa\nbb\ncc\n" and a tail of 5, "b\ncc\n" is left, and dropping the partial line
            // leaves "cc\n". If no line break remains, nothing is shown.
            text.erase(0, text.size() - static_cast<std::size_t>(tail));
            const std::size_t nl = text.find('\n');   // the first line is partial
            text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
        }
    }
    out << "<PRE>\n";
    for (std::string_view line : SplitLines(text)) {
        WriteHtml(line, out, false);
        out << "\n";
    }
    out << "</PRE>\n";
}

void ShowTextArea(const std::string& path, std::ostream& out) {
    out << "<CENTER><TEXTAREA WRAP=OFF NAME=\"Content\" STYLE=\"width:90%\" ROWS=30>";
    const std::string text = plat::ReadFile(path).value_or("");
    // Raw output escapes the markup characters but leaves blanks, tabs and line breaks alone,
    // since the browser posts this text back as the new file.
    WriteHtml(ForPage(text, !IsUtf8(text)), out, true);
    out << "</TEXTAREA><BR>\n<INPUT TYPE=\"submit\" NAME=\"Save\" VALUE=\"Save Changes\"></CENTER>\n";
}

// Writes one row per section and key, skipping what the description file hides. Field names and
// shown values must stay in step with CollectIniChanges, which compares against them to tell what
// the user changed.
void ShowIniForm(const std::string& path, const std::string& dsc, std::ostream& out) {
    const bool latin1 = IsLatin1File(path);
    // Converts first and escapes second, for text taken from the INI file. Descriptions come from
    // another file, so their encoding is judged separately.
    auto page = [latin1](std::string_view text) { return Html(ForPage(text, latin1)); };
    out << "<TABLE WIDTH=\"100%\" CELLSPACING=5 CELLPADDING=0>\n";
    for (const std::string& section : plat::IniSectionNames(path)) {
        const std::string sdesc = SectionDesc(dsc, section);
        if (EqualsNoCase(sdesc, kDoNotShow)) continue;
        out << "<TR><TD WIDTH=\"20%\" ALIGN=RIGHT><B><FONT SIZE=2 FACE=\"" << kFace << "\"><BR>" << page(section)
            << "</FONT></B></TD><TD WIDTH=\"30%\" COLSPAN=2><FONT SIZE=2 FACE=\"" << kFace << "\"><BR>"
            << Html(ForPage(sdesc, !IsUtf8(sdesc))) << "</FONT></TD></TR>\n";
        for (const std::string& key : plat::IniKeyNames(path, section)) {
            const KeyDesc d = DescribeKey(dsc, section, key);
            if (d.hidden) continue;
            const std::string value = plat::IniGetString(path, section, key, "", kEditValueMax + 1);
            // The name is escaped for the attribute; the browser undoes that, so the posted name
            // is the plain one CollectIniChanges looks for.
            const std::string name = page(section + ":" + key);
            out << "<TR><TD WIDTH=\"20%\" ALIGN=RIGHT><FONT SIZE=1 FACE=\"" << kFace << "\">" << page(key)
                << "</FONT></TD><TD WIDTH=\"30%\">";
            // Tested first, so a key that is both locked and secret gets no input box, and its
            // value is left out.
            if (d.displayOnly) {
                out << "<FONT SIZE=1 FACE=\"" << kFace << "\">" << (d.password || d.encrypted ? "" : page(value))
                    << "</FONT>";
            } else if (d.encrypted || d.password) {
                // The stored value is never sent, so the box starts empty, and an empty post is
                // taken as no change.
                out << "<INPUT TYPE=\"Password\" NAME=\"" << name << (d.encrypted ? kEncryptedField : "")
                    << "\" VALUE=\"\" STYLE=\"width:100%\" AUTOCOMPLETE=\"new-password\">";
            } else if (IsTextControl(key, value)) {
                out << "<INPUT TYPE=\"Text\" NAME=\"" << name << "\" VALUE=\"" << page(value)
                    << "\" STYLE=\"width:100%\">";
            } else {
                // Choosing through ShownValue means a stored "y" preselects Yes, and posting that
                // back unchanged leaves the "y" in the file.
                const bool no = ShownValue(key, value, latin1) == "No";
                out << "<SELECT NAME=\"" << name << "\"><OPTION" << (no ? "" : " SELECTED") << ">Yes"
                    << "<OPTION" << (no ? " SELECTED" : "") << ">No</SELECT>";
            }
            out << "</TD><TD WIDTH=\"50%\"><FONT SIZE=1 FACE=\"" << kFace << "\">"
                << Html(ForPage(d.text, !IsUtf8(d.text))) << "</FONT></TD></TR>\n";
        }
        if (SectionTakesNewKeys(dsc, section)) {
            out << "<TR><TD WIDTH=\"20%\" ALIGN=RIGHT><FONT SIZE=1 FACE=\"" << kFace << "\">Add/remove keys to <B>"
                << page(section) << "</B> Section</FONT></TD><TD WIDTH=\"30%\"><TEXTAREA WRAP=PHYSICAL COLS=30 ROWS=3"
                << " NAME=\"" << page(section) << ":NewKeys\"></TEXTAREA></TD><TD><FONT SIZE=1 FACE=\"" << kFace
                << "\">Enter new keys like this: <Strong>NewKey=New Value</Strong><Br>Delete keys like this: "
                   "<Strong>ExistingKey=NULL</STRONG></FONT></TD></TR>\n";
        }
    }
    out << "</TABLE>\n<CENTER><INPUT TYPE=\"submit\" NAME=\"Save\" VALUE=\"Save Changes\"></CENTER>\n";
}

}  // namespace

bool IsStorableValue(std::string_view value) {
    // Tabs are allowed. The cast matters for bytes from 0x80 up, which would be negative where
    // char is signed and be refused as control characters.
    for (char c : value)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

bool IsStorableKey(std::string_view key) {
    // A leading ';' or '#' would turn the line into a comment. A ';' further on is accepted.
    if (key.empty() || key[0] == ';' || key[0] == '#' || !IsStorableValue(key)) return false;
    // A bracket could make the line look like a section header, and '=' would end the key early.
    return key.find_first_of("[]=") == std::string_view::npos;
}

void RenderEditFile(const NameValueList& fields, bool isPost, const FileList& list, std::ostream& out,
                    std::string& statusMessage, const std::function<void(const std::string&)>& saved) {
    // The request merely selects an entry of the list; a name that is not listed ends in the
    // message below.
    std::optional<FileListFile> entry = list.Find(fields.GetValue("File").substr(0, kEditPathMax));
    // The listed name is opened, never the requested spelling: another file
    // whose name differs only in case may have been planted beside it.
    const std::string path = entry ? plat::ResolveNoCase(entry->path) : std::string();
    if (!entry || !plat::FileExistsAt(path)) {
        out << "<H3><CENTER>Unable to Load File for Editing!</CENTER></H3>";
        return;
    }
    // Files without an extension are read-only as well, since DescPath gives them no description
    // file.
    const bool readOnly = entry->flags.find("READONLY") != std::string::npos || !HasExtension(path);
    const std::string dsc = DescPath(path);
    if (isPost && fields.Has("Save") && !readOnly) {
        // Saving comes before rendering, so the page shows the file as it now stands. The callback
        // runs after an actual write and may be left unset.
        if (SaveFile(path, dsc, fields, statusMessage) && saved) saved(path);
    }
    // The request's ReadOnly field affects just the view; whether a save was allowed has been
    // settled above by the list's flags and the extension.
    if (readOnly || fields.Has("ReadOnly"))
        ShowReadOnly(path, fields, out);
    else if (!IsIni(path))
        ShowTextArea(path, out);
    else
        ShowIniForm(path, dsc, out);
}

}  // namespace qn::admin
