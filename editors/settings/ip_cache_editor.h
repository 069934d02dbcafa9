// Owns the "IP Cache" dialog (3099): the DNS IP cache's entries, the manual
// entry fields and the cache's settings. It works on a copy of the Router's
// live cache and holds the minute tick's ageing while open; OK puts the
// copy back into the live cache and rewrites ipcache.dat and [Timeouts]
// TimeToLive. Cancel and the close box change nothing ("Clear Cache" too
// waits for OK). Used by the console's IP Cache command.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/modal_editor.h"
#include "platform/ui/ui.h"
#include "server/sessions/ip_cache.h"

namespace qn {

class Setup;

constexpr int kCacheHostEdit = 3000, kCacheIpEdit = 3001, kCacheAddButton = 3002, kCacheList = 3003,
              kCacheAutoCheck = 3005, kCacheMaxEdit = 3006, kCacheClearButton = 3007, kCacheClearCheck = 3008,
              kCacheNoCacheButton = 3009, kCacheTtlEdit = 3010, kCacheRemoveButton = 3011;

struct IpCacheEditorContext {
    LiveIpCache* live = nullptr;     // the running server's cache; null: the file alone
    std::string path;                // ipcache.dat
    const Setup* setup = nullptr;    // [Timeouts] TimeToLive and expert mode
    // The "NoCache" button: edits the exception list; null hides nothing but does nothing.
    std::function<void(plat::ui::Widget* owner)> editNoCache;
    // The remote configuration client's copy: a file without its AutoCache
    // line shows automatic caching on.
    bool workCopy = false;
};

class IpCacheEditor : public plat::ui::ModalEditor {
public:
    IpCacheEditor(IpCacheEditorContext context, plat::ui::Widget* owner);
    ~IpCacheEditor() override;
    // As ModalEditor::Run; the minute tick ages the cache again afterwards.
    int Run();

    void CmManualAdd();
    void CmRemove();
    void CmClearCache();
    bool CmOk();

private:
    bool OnCommand(int id) override;
    bool OnOk() override { return CmOk(); }
    bool OnCancel() override;
    void Say(const std::string& text);
    std::string Minutes() const;   // the time-to-live field, "60" when not a positive number
    void EditorOpen(bool open);    // the live cache's dialog flag

    IpCacheEditorContext context_;
    IpCachePacket packet_;
};

}  // namespace qn
