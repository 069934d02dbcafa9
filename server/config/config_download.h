// Owns building the download `ConfigPackage` of one session: the servers'
// states and the dial-up facts written into the main INI first, then for an
// administrator the status report and every file of its column, for a
// supervisor a main INI made of the account templates and the primary
// domain, then the files of its column. Used by the remote-configuration
// session on GETF. Reads the engine's state only through its ConfigPort;
// never writes any file but the main INI's download-only sections.
#pragma once

#include <cstddef>
#include <string>

namespace qn {

class Setup;
class ConfigPort;

// The supervisor's main INI carries at most this much of [Templates].
constexpr std::size_t kSupervisorTemplatesMax = 5000;

// Writes [RasProfiles] RasInstalled and the [Transfer] server states into the
// main INI (the client shows them; the store drops both sections at start).
// engine: null when no engine runs (every server off, no status lines).
void WriteTransferStates(const Setup& setup, const ConfigPort* engine);

// The whole package text for a session of level on domain (empty for a
// session without access).
std::string BuildPackage(const Setup& setup, int level, const std::string& domain, const ConfigPort* engine);

// The supervisor's main INI: "[Templates]" with the section's lines (at most
// kSupervisorTemplatesMax bytes of them), then "[Domain]" with DomainName.
std::string SupervisorIni(const Setup& setup);

}  // namespace qn
