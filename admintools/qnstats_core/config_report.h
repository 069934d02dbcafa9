// Owns the configuration report: a plain-text description of the server's
// settings (QUILLON.INI, SWEEPBOX.INI, SCHEDULE.DAT and the data files they
// name) in 26 sections. Passwords, scrambled values and keys are never
// printed: their rows say "<not displayed>". Used by the report page. Never
// writes a file.
#pragma once

#include <functional>
#include <string>

namespace qn::stats {

struct StatsPaths;

constexpr int kReportSections = 26;
inline constexpr const char* kNotDisplayed = "<not displayed>";

// The whole report; sectionDone(n) after each of the 26 sections.
std::string BuildConfigReport(const StatsPaths& paths, const std::function<void(int)>& sectionDone = {});

}  // namespace qn::stats
