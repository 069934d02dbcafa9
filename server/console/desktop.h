// Owns starting desktop programs from the console without blocking it: a
// program watched until it ends (through the loop, with a bound), the text
// editor named by VISUAL or EDITOR, and the desktop's opener (xdg-open) for
// documents and web pages. Used by the log window, the help commands and the
// console's outside programs. Never runs a program through a shell and never
// waits on the console's thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qn {

// Starts argv (argv[0] searched in PATH when it has no '/'); done gets the
// exit code when the program ends within boundMs, or nullopt when it could
// not start (startError then holds errno) or is still running after boundMs
// (it is left to run). False when it could not start; done runs then too.
bool StartWatched(const std::vector<std::string>& argv, int boundMs,
                  std::function<void(std::optional<int> exitCode)> done, int* startError = nullptr);

// As StartWatched, with the program's error output kept in an unlinked file
// of the temporary folder: done also gets the last line the program wrote
// there ("" when none, or when it still runs after boundMs).
bool StartKeepingErrors(const std::vector<std::string>& argv, int boundMs,
                        std::function<void(std::optional<int> exitCode, const std::string& lastError)> done,
                        int* startError = nullptr);

// The system's folder for temporary files (TMPDIR when it names a
// directory, else /tmp/), ending with '/': for files handed to other
// programs, never for the server's data.
std::string TempFolder();

// The editor command for a file: VISUAL, else EDITOR (program before the
// first blank, the rest as arguments), else xdg-open; the file last.
std::vector<std::string> EditorCommand(const std::string& file);

// Removes a file after ms milliseconds (a timer; nothing waits).
void RemoveFileLater(const std::string& path, int ms);

// Whether the desktop names a web browser: BROWSER, or a handler for HTML
// pages or web links in the freedesktop MIME application lists. Reads a few
// small files; starts nothing.
bool DesktopHasBrowser();

// Opens target (a file path or URL) with the desktop's opener; failed gets a
// text saying why when no opener could start or it reported failure.
void OpenWithDesktop(const std::string& target, std::function<void(const std::string& why)> failed);

}  // namespace qn
