// Owns the writing of a new durable file whose content is produced as it is
// written (a rendered mail copy): the same promise as WriteNewFileSynced in
// files.h, without holding the content in memory first. Used by the mailbox
// writer and the collection. Never replaces an existing file.
#pragma once

#include <functional>
#include <string>

#include "platform/files.h"

namespace plat {

// WriteNewFileSynced with the content written by write(fd), which answers
// false on a failed write (errno set). write may be called a second time,
// on a second file, when the first way of making the file is not available.
bool WriteNewFileSynced(const std::string& path, const std::function<bool(int fd)>& write, unsigned mode,
                        FileNote* note = nullptr);

}  // namespace plat
