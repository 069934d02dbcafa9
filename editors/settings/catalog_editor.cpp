/*
 * Edits one catalog, a text file in the catalog folder with the password on its first line and
 * then entries of the form "magic name, path". A browsed file goes through RunMagicNameEditor to
 * AddFile, which checks it with CatalogPathProblem and stores the path relative to the folder.
 * Validate copies the controls into packet_ and checks them; Save writes packet_ as it stands, so
 * Validate has to succeed first. oldName_ keeps the name the catalog was opened with, which is how
 * both recognise a rename.
 */
#include "editors/settings/catalog_editor.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "editors/settings/list_edit.h"
#include "foundation/helpers.h"
#include "platform/files.h"
#include "server/console/editors.h"

namespace qn {
namespace {

namespace ui = plat::ui;
namespace fs = std::filesystem;

// Lets the path functions see the same steps whichever slash was used. Where only '/' separates,
// "..\a.txt" would otherwise be a single step and not be recognised as "..".
std::string Slashed(std::string path) {
    ReplaceChar(path, '\\', '/');
    return path;
}

// Resolves links in the folder, so that it can be compared with fully resolved file paths. If that
// fails, the path is only tidied as text.
fs::path FolderOf(const std::string& appDir) {
    std::error_code ec;
    fs::path dir = fs::weakly_canonical(appDir, ec);
    return ec ? fs::path(appDir).lexically_normal() : dir;
}

// The path as given, made absolute against the folder (no link resolved).
fs::path Absolute(const std::string& appDir, const std::string& path) {
    const std::string p = Slashed(path);
    return !p.empty() && p[0] == '/' ? fs::path(p) : fs::path(appDir) / p;
}

// Compares step by step and not as text: against "/cat", "/cat/a.txt" gives "a.txt" and is inside,
// while "/cat2/a.txt" gives "../cat2/a.txt" and is not. The directory itself gives "." and counts
// as inside; CatalogPathProblem refuses it later because it is no regular file.
bool Within(const fs::path& path, const fs::path& dir) {
    const fs::path rel = path.lexically_relative(dir);
    return !rel.empty() && *rel.begin() != ".." && !rel.is_absolute();
}

}  // namespace

// Returns the reason why a path can't be in a catalog, or an empty string. It judges the path
// first as text and then with its links resolved, since a link inside the folder may lead
// elsewhere.
std::string CatalogPathProblem(const std::string& appDir, const std::string& path) {
    const std::string p = Slashed(path);
    if (p.empty()) return "No file is named.";
    // Has to come before lexically_normal, which would fold the steps away. Even "a/../b.txt" is
    // refused, although it ends up inside the folder.
    for (const auto& part : fs::path(p))
        if (part == "..") return "The path " + path + " climbs out of its folder with \"..\".";
    const fs::path folder = FolderOf(appDir);
    const fs::path given = Absolute(appDir, p).lexically_normal();
    // The path may be spelled through appDir as given or through its resolved form, so either
    // match is enough.
    if (!Within(given, fs::path(appDir).lexically_normal()) && !Within(given, folder))
        return "The file " + path + " lies outside the catalog folder " + appDir + ".";
    std::error_code ec;
    // A link whose target is missing also counts as a file that does not exist. Validate searches
    // for the words "does not exist" in this text, so the two must be changed together.
    if (!fs::exists(fs::symlink_status(given, ec)) || !fs::exists(given, ec))
        return "The file " + path + " does not exist.";
    // Every link is resolved here, so the result is compared only with the resolved folder.
    const fs::path real = fs::canonical(given, ec);
    if (ec || !Within(real, folder)) return "The file " + path + " is reached through a link that leads out of the "
                                            "catalog folder " + appDir + ".";
    if (!fs::is_regular_file(real, ec)) return "The path " + path + " does not name a file.";
    return "";
}

// Gives the path relative to the folder with forward slashes: for "/srv/cat",
// "/srv/cat/docs/a.txt" becomes "docs/a.txt". If the path doesn't lie below appDir as spelled, the
// resolved folder is tried. Nothing is refused here, so callers run CatalogPathProblem first.
std::string CatalogStoredPath(const std::string& appDir, const std::string& path) {
    const fs::path given = Absolute(appDir, Slashed(path)).lexically_normal();
    fs::path rel = given.lexically_relative(fs::path(appDir).lexically_normal());
    if (rel.empty() || *rel.begin() == "..") rel = given.lexically_relative(FolderOf(appDir));
    return rel.generic_string();
}

bool RunMagicNameEditor(ui::Widget* owner, MagicNamePacket& packet) {
    ui::DialogTemplate t;
    t.caption = "Add File To Catalog";
    t.body = ui::Column({
        ui::Group(0, "File Information",
                  {ui::Form({ui::Field("&Enter A Magic Name (Shortcut) For This File:",
                                       ui::EditBuf(kMagicNameEdit, 30, 160)),
                             ui::Field("&Add This File To The Catalog:", ui::EditBuf(kMagicPathEdit, 256, 320))})}),
        ui::Row({ui::Stretch(), ui::DefButton(ui::IDOK, "&OK"), ui::Button(ui::IDCANCEL, "&Cancel")}),
    });
    std::unique_ptr<ui::Dialog> d = ui::Tk().CreateDialog(t, owner);
    d->SetText(kMagicNameEdit, packet.magicName);
    d->SetText(kMagicPathEdit, packet.path);
    // Returning true counts OK as handled and keeps the dialog open; false lets it close.
    // Capturing d by reference works because the dialog runs and ends inside this function.
    d->onCommand = [&d](int id) {
        if (id != ui::IDOK) return false;
        if (TrimBlanks(d->Text(kMagicNameEdit)).empty()) {
            ui::Tk().MessageBox(d.get(), "You must provide a magic name first.\r\n\r\nClick OK to continue",
                                ui::kInfoCaption, ui::MbOk | ui::MbInfo);
            return true;
        }
        return false;
    };
    d->Center();
    if (d->RunModal() != ui::IDOK) return false;
    // The packet changes only after OK. The path is not checked here, as AddFile does that.
    packet.magicName = TrimBlanks(d->Text(kMagicNameEdit));
    packet.path = TrimBlanks(d->Text(kMagicPathEdit));
    return true;
}

CatalogEditor::CatalogEditor(std::string appDir, const CatalogPacket* catalog, ui::Widget* owner,
                             std::function<bool()> expertMode)
    : appDir_(std::move(appDir)), isNew_(catalog == nullptr), expertMode_(std::move(expertMode)) {
    if (catalog) packet_ = *catalog;
    // For a new catalog this is the name of a default packet; Save removes no old file when it is
    // empty.
    oldName_ = packet_.name;
    ui::DialogTemplate t;
    t.caption = "Catalog Editor";
    ui::Ctl entries = ui::MultiList(kCatalogEntryList, 180, true);
    entries.width = 420;
    t.body = ui::Column({
        ui::Group(0, "Catalog",
                  {ui::Form({ui::Field("&Name:", ui::EditBuf(kCatalogNameEdit, 9, 110)),
                             ui::Field("&Pass:", ui::Password(kCatalogPassEdit, 29))})}),
        ui::Group(0, "Add New File",
                  {ui::Row({ui::Label("Click the Browse button to add a new file to this catalog"), ui::Stretch(),
                            ui::Button(kCatalogBrowseButton, "&Browse")})}),
        ui::Group(0, "File Listing", {entries, ui::Row({ui::Stretch(), ui::Button(kCatalogRemoveButton, "&Remove")})}),
        ui::Row({ui::Stretch(), ui::DefButton(ui::IDOK, "&OK"), ui::Button(ui::IDCANCEL, "&Cancel")}),
    });
    Open(t, owner);
    dialog_->SetText(kCatalogNameEdit, packet_.name);
    dialog_->SetText(kCatalogPassEdit, packet_.password);
    ui::ListData list;
    list.items = packet_.entries;
    dialog_->SetList(kCatalogEntryList, list);
    // The public catalog keeps its name and password. The flag also lets Validate accept the
    // reserved name, which it refuses for any other catalog.
    if (!isNew_ && EqualsNoCase(packet_.name, kPublicCatalog)) {
        isPublic_ = true;
        dialog_->Enable(kCatalogNameEdit, false);
        dialog_->Enable(kCatalogPassEdit, false);
    }
    dialog_->onKey = [this](int id, int key) {
        if (id != kCatalogEntryList || key != ui::KeyDelete) return false;
        CmRemove();
        return true;
    };
    Wire();
}

bool CatalogEditor::OnCommand(int id) {
    switch (id) {
    case kCatalogBrowseButton: CmBrowse(); return true;
    case kCatalogRemoveButton: CmRemove(); return true;
    default: return false;
    }
}

bool CatalogEditor::OnCancel() {
    // In expert mode the dialog closes without asking; an unset callback means that the question
    // is shown.
    if (expertMode_ && expertMode_()) return true;
    return AskYes(*dialog_, "Cancel editing this catalog?\r\n\r\nAre you sure?");
}

int CatalogEditor::Run() { return ModalEditor::Run() == 1 ? 1 : 0; }

void CatalogEditor::Info(const std::string& text) {
    ui::Tk().MessageBox(dialog_.get(), text, ui::kInfoCaption, ui::MbOk | ui::MbInfo);
}

// Returns true when the entry is in the list afterwards, including when it was there before. An
// empty name is refused without a message, since RunMagicNameEditor has already asked for one.
bool CatalogEditor::AddFile(const std::string& magicName, const std::string& path) {
    if (magicName.empty()) return false;
    // The reader splits an entry at its first comma.
    if (magicName.find(',') != std::string::npos) {
        Info("A magic name can't contain a comma.\r\n\r\nClick OK to continue");
        return false;
    }
    if (std::string why = CatalogPathProblem(appDir_, path); !why.empty()) {
        Info(why + "\r\n\r\nA catalog can only name files inside its folder.\r\n\r\nClick OK to continue");
        return false;
    }
    const std::string entry = magicName + ", " + CatalogStoredPath(appDir_, path);
    ui::ListData list = dialog_->List(kCatalogEntryList);
    // Compares whole entries with case, so the same magic name with another path is a separate
    // entry.
    if (std::find(list.items.begin(), list.items.end(), entry) == list.items.end()) {
        list.items.push_back(entry);
        list.selected.clear();
        dialog_->SetList(kCatalogEntryList, list);
    }
    return true;
}

void CatalogEditor::CmBrowse() {
    std::optional<std::string> chosen =
        ui::Tk().OpenFileName(dialog_.get(), "Add File To Catalog", {{"All Files *.*", "*.*"}}, appDir_);
    // Cancelling either dialog leaves the list alone. The path can still be edited in the second
    // one, so AddFile checks what comes back from there and not the file first chosen.
    if (!chosen) return;
    MagicNamePacket magic{"", *chosen};
    if (!RunMagicNameEditor(dialog_.get(), magic)) return;
    AddFile(magic.magicName, magic.path);
}

void CatalogEditor::CmRemove() { RemoveSelectedLines(*dialog_, kCatalogEntryList); }

// Fills packet_ even when it then returns false, so after a refusal packet_ holds the refused
// values until the next call.
bool CatalogEditor::Validate() {
    packet_.name = dialog_->Text(kCatalogNameEdit);
    packet_.password = dialog_->Text(kCatalogPassEdit);
    packet_.entries = dialog_->List(kCatalogEntryList).items;
    const std::string& name = packet_.name;
    if (name.empty() || name.size() > kCatalogNameMax) {
        Info("Catalogs must have a name from 1 to 8 characters in length.\r\n\r\nClick OK to continue");
        return false;
    }
    // The letter check below would refuse a space too; this one comes first to give the more exact
    // message.
    if (name.find(' ') != std::string::npos) {
        Info("Catalogs can't contain space characters as part of their name.\r\n\r\nClick OK to continue");
        return false;
    }
    // The name becomes a file name of the folder.
    if (!std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; })) {
        Info("Catalog names may only use letters, digits, '-' and '_'.\r\n\r\nClick OK to continue");
        return false;
    }
    if (EqualsNoCase(name, kPublicCatalog) && !isPublic_) {
        Info("You cannot create a catalog called \"Public\".  That name is reserved for system use.\r\n\r\n"
             "Click OK to continue");
        return false;
    }
    // A catalog that keeps its name, apart from case, skips the search, which would otherwise find
    // its own file. A new or renamed one is compared with every .cat file ignoring case, so
    // "News.cat" blocks "news".
    if (isNew_ || !EqualsNoCase(name, oldName_)) {
        for (const std::string& file : plat::ListNoCase(appDir_, "*.cat")) {
            std::string base = file;
            CutAtLastChar(base, '.');
            if (EqualsNoCase(base, name)) {
                Info("A catalog with that name already exists.  Please choose another.\r\n\r\nClick OK to contine");
                return false;
            }
        }
    }
    // Entries written by hand earlier get the same check as new ones.
    for (const std::string& line : packet_.entries) {
        const CatalogEntry e = SplitCatalogEntry(line);
        const std::string why = CatalogPathProblem(appDir_, e.path);
        // An entry whose file is merely missing may stay; any other problem blocks OK until the
        // entry is removed.
        if (!why.empty() && why.find("does not exist") == std::string::npos) {
            Info("The entry \"" + line + "\" can't stay: " + why +
                 "\r\n\r\nRemove it first.\r\n\r\nClick OK to continue");
            return false;
        }
    }
    return true;
}

bool CatalogEditor::Save() {
    // The password always takes the first line, even when empty, so the entries start on the
    // second.
    std::string content = packet_.password + "\r\n";
    std::vector<std::string> entries = packet_.entries;
    // Sorts a copy, so the dialog's list and packet_ keep their order.
    std::sort(entries.begin(), entries.end());
    for (const std::string& e : entries) content += e + "\r\n";
    // Plain string joining, so appDir_ must end with a separator.
    const std::string path = appDir_ + packet_.name + std::string(kCatalogExtension);
    // The new file is written before any other is removed, so a failure here leaves the earlier
    // catalog in place.
    if (!plat::AtomicReplace(path, content)) {
        Info(kSettingsNotSavedText);
        return false;
    }
    // Any other spelling of the new name goes, so the engine finds this one.
    for (const std::string& file : plat::ListNoCase(appDir_, packet_.name + std::string(kCatalogExtension)))
        if (appDir_ + file != path) std::remove((appDir_ + file).c_str());
    // After a rename the file under the old name goes as well. A change of case alone is left to
    // the loop above, which spares the file just written.
    if (!oldName_.empty() && !EqualsNoCase(oldName_, packet_.name))
        for (const std::string& file : plat::ListNoCase(appDir_, oldName_ + std::string(kCatalogExtension)))
            std::remove((appDir_ + file).c_str());
    return true;
}

}  // namespace qn
