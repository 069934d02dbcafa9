// Owns the mail run's object for the mail the server makes for itself
// (MailProcessor): the RAW queue pass (this file) and the system-mailbox pass
// (system_mailbox.cpp). Made by the mail run for one run and dropped after it.
// Each pass is bracketed by its lock file (QLOCK.LCK in the RAW directory,
// POPLOCK.LCK in the system mailbox); a pass that finds its lock does nothing.
#pragma once

#include <string>
#include <string_view>

#include "server/delivery/delivery_services.h"

namespace qn {

class QuietFolderCheck;

inline constexpr std::string_view kSystemAccountName = "Quillon Server";

class MailProcessor {
public:
    explicit MailProcessor(const DeliveryServices& services) : s_(services) {}

    // Converts the RAW queue (up to [Special] RawConversionLimit files, 0 = all);
    // the number converted.
    int ConvertRawQueue();
    bool ConvertRawFile(const std::string& path);
    // Answers the command messages in the system account's mail directory.
    int ProcessSystemMailbox();
    bool ProcessControlMessage(const std::string& path);

private:
    // Takes the pass's lock file (lockName in dir) when files matching
    // pattern wait there and nobody holds it. Without such files no lock is
    // made only to be removed again (file creation is dear on a busy disk),
    // and the folder is noted quiet: it is not listed again until one of its
    // entries changes. True when the lock was taken; the pass removes it.
    static bool LockFolderWithWork(const QuietFolderCheck& quiet, const std::string& dir, std::string_view pattern,
                                   std::string_view lockName);

    const DeliveryServices& s_;
};

}  // namespace qn
