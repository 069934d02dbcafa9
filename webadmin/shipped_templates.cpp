/*
 * Finds embedded files by exact name and writes the ones an installation lacks. Both installers
 * look in the target folder for the name in any letter case, leave a file that is found as it is,
 * and otherwise write what ShippedText returns.
 */
#include "webadmin/shipped_templates.h"

#include "foundation/helpers.h"
#include "platform/files.h"
#include "webadmin/file_list.h"

namespace qn::admin {
namespace {
constexpr std::string_view kAppDirMark = "$APPDIR$";
}

std::string_view ShippedText(std::string_view name) {
    for (std::size_t i = 0; i < kShippedFileCount; ++i)
        if (name == kShippedFiles[i].name)
            return {reinterpret_cast<const char*>(kShippedFiles[i].data), kShippedFiles[i].size};
    return {};
}

void InstallShippedTemplates(const std::string& templateDir) {
    bool made = false;
    for (std::size_t i = 0; i < kShippedFileCount; ++i) {
        const std::string_view name = kShippedFiles[i].name;
        // The length test comes first because size() - 5 would wrap around for a shorter name.
        if (name.size() < 5 || name.substr(name.size() - 5) != ".html") continue;
        // The folder is made once, at the first ".html" entry. templateDir must not be empty,
        // since back() needs a character.
        if (!made) {
            MakeDirPath(templateDir.back() == '/' ? templateDir : templateDir + "/");
            made = true;
        }
        const std::string path = plat::JoinPath(templateDir, std::string(name));
        if (!plat::FindNoCase(templateDir, name)) plat::AtomicReplace(path, ShippedText(name));
    }
}

void InstallShippedFileList(const std::string& programDir, const std::string& appDir) {
    if (plat::FindNoCase(programDir, kFileListFile)) return;
    std::string text(ShippedText(kFileListFile));
    ReplaceAllNoCase(text, kAppDirMark, appDir, text.size() + appDir.size() * 4 + 1);
    plat::AtomicReplace(plat::JoinPath(programDir, std::string(kFileListFile)), text, true, 0600);
}

}  // namespace qn::admin
