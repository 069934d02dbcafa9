// Owns the wiring of the domain sheet's pages and the retry editor into the
// console: the pages reach the running engine (listeners, the editor
// window, the session count) and the retry editor its retry countdown.
// Used by RegisterSettingsEditors and by tests that run the console.
#pragma once

#include "editors/settings/domain_pages.h"

namespace qn {

class EditorHost;

// Registers "RetryEditor" and the domain sheet's pages.
void RegisterDomainEditors();

// What the pages use of the running server (empty members without one).
DomainPageServices EngineDomainServices(EditorHost* host);

}  // namespace qn
