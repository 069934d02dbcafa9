// Owns the "NoCache Settings" dialog: the host names and addresses the IP
// cache must never store (one whole text per line, no wildcards), and
// WriteNoCacheFile, which rewrites the no-cache file with its comment block.
// Opened by the IP cache dialog on the table it keeps; the caller writes the
// file after OK and has the engine load it again.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "foundation/unless.h"
#include "platform/ui/modal_editor.h"
#include "platform/ui/ui.h"

namespace qn {

constexpr int kNoCacheEntryEdit = 1401, kNoCacheList = 1402, kNoCacheAddButton = 1403, kNoCacheRemoveButton = 1404;
constexpr int kNoCacheHeaderFirst = 9180, kNoCacheHeaderEnd = 9184;

bool WriteNoCacheFile(const std::string& path, const UnlessPacket& table);

class NoCacheEditor : public plat::ui::ModalEditor {
public:
    // table is edited in place on OK only.
    NoCacheEditor(UnlessPacket& table, plat::ui::Widget* owner, std::function<bool()> expertMode = {});

private:
    bool OnCommand(int id) override;
    bool OnOk() override;
    bool OnCancel() override;
    UnlessPacket& table_;
    std::function<bool()> expertMode_;
};

}  // namespace qn
