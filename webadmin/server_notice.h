// Owns telling the running mail server that a file it reads was saved
// through the pages: the semaphore file of that file's table (ALIAS.SEM for
// the aliases, GRPLIST.SEM for a list, ...) dropped into the application
// directory, which the server's five-second poll picks up; for a file without
// one the page says a restart is needed. Used by the EditFile view after a
// save. Never reads the saved file.
#pragma once

#include <functional>
#include <string>

namespace qn::admin {

// The path of the user library's data file of a type (QN_GetDBPath); "" when unknown.
using DataFileLookup = std::function<std::string(int type)>;

// The semaphore that makes the server read path again; empty when none does.
std::string SemaphoreFor(const std::string& path, const std::string& appDir, const DataFileLookup& dataFile);

// Drops that semaphore (when there is one) and answers the status line for the page.
std::string TellServer(const std::string& path, const std::string& appDir, const DataFileLookup& dataFile);

}  // namespace qn::admin
