// Owns the files the web configuration program ships inside itself: the page
// templates (one ".html" per view) and the default "FileList.dat". On a start
// that finds one missing it writes the shipped copy, so a new installation
// works at once and an administrator's edited templates are never replaced.
// Used by the program's start.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qn::admin {

struct ShippedFile {
    const char* name;
    const unsigned char* data;
    std::size_t size;
};
// Built from webadmin/templates/ (see cmake/EmbedFiles.cmake).
extern const ShippedFile kShippedFiles[];
extern const std::size_t kShippedFileCount;

// The shipped file of that name; empty when there is none.
std::string_view ShippedText(std::string_view name);

// Writes each shipped ".html" missing from templateDir (creating the folder).
void InstallShippedTemplates(const std::string& templateDir);
// Writes the shipped "FileList.dat" beside the program when it is missing,
// with the mail server's application folder in its Program line.
void InstallShippedFileList(const std::string& programDir, const std::string& appDir);

}  // namespace qn::admin
