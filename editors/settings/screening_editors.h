// Registers the editors of the connection and sender screening tables
// (relay rules, address suppression, IP shield, IP cache, remote
// configuration) with the console's editor door; each open function hands
// its editor the engine's files and, on OK, lets the running Router take the
// change up. Called by RegisterSettingsEditors.
#pragma once

namespace qn {

void RegisterScreeningEditors();

}  // namespace qn
