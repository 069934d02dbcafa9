// Owns the "Catalog Editor" dialog and its "Add File To Catalog" sub-dialog:
// a file catalog's name, password and "magic name, path" entries, written to
// "<name>.cat" of the application directory (the folder the catalogs live
// in). An entry may only name a regular file inside that folder: no "..", no
// path outside it, no link that leads out; such a file is refused with the
// reason, as the mailed "Get" command would refuse to send it. Entries are
// stored relative to the folder. Used by the console's New catalog and Edit
// catalog commands.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/modal_editor.h"
#include "platform/ui/ui.h"
#include "server/lists/catalogs.h"

namespace qn {

constexpr int kCatalogNameEdit = 101, kCatalogPassEdit = 102, kCatalogBrowseButton = 103, kCatalogEntryList = 104,
              kCatalogRemoveButton = 105;
constexpr int kMagicNameEdit = 201, kMagicPathEdit = 202;

// Why an entry's path may not stand in a catalog of appDir ("" when it may):
// "..", a path outside the folder, a link leading out, or no such file.
std::string CatalogPathProblem(const std::string& appDir, const std::string& path);
// The form an accepted path is stored in: relative to appDir, '/' separated.
std::string CatalogStoredPath(const std::string& appDir, const std::string& path);

class CatalogEditor : public plat::ui::ModalEditor {
public:
    // A new catalog when catalog is null; else the loaded catalog (its name
    // is the old name a rename deletes).
    CatalogEditor(std::string appDir, const CatalogPacket* catalog, plat::ui::Widget* owner,
                  std::function<bool()> expertMode = {});
    // OK saves; a save that failed is told and keeps the dialog open with
    // its entries. 1 saved, 0 cancelled.
    int Run();

    // Adds an entry for the file under the magic name; false (with the
    // reason shown) when the file or the name may not be used.
    bool AddFile(const std::string& magicName, const std::string& path);
    bool Validate();
    bool Save();   // writes "<name>.cat" atomically, then removes the old name's file
    const std::string& Name() const { return packet_.name; }
    const CatalogPacket& Packet() const { return packet_; }

private:
    bool OnCommand(int id) override;
    bool OnOk() override { return Validate() && Save(); }
    bool OnCancel() override;
    void CmBrowse();
    void CmRemove();
    void Info(const std::string& text);

    std::string appDir_;
    CatalogPacket packet_;
    std::string oldName_;
    bool isNew_;
    bool isPublic_ = false;
    std::function<bool()> expertMode_;
};

// "Add File To Catalog": answers the magic name and path on OK.
struct MagicNamePacket {
    std::string magicName, path;
};
bool RunMagicNameEditor(plat::ui::Widget* owner, MagicNamePacket& packet);

}  // namespace qn
