/*
 * Compares the free disk space with a warning and a shutdown threshold, logs and mails a notice
 * when one is reached, and at the lower service level switches servers off through the caller's
 * hooks. The two checks are independent, so one call may do both. DiskWatchState must live on
 * between calls: its flags keep an action from being repeated until the space has risen above that
 * threshold again.
 */
#include "server/router/disk_watch.h"

#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "foundation/setup_defaults.h"
#include "foundation/string_table.h"
#include "platform/sysinfo.h"
#include "server/lists/notices.h"

namespace qn {

namespace {

constexpr std::string_view kWarningText =
    "[ROUTER] Free disk space: %.0f bytes, falls below warning threhold: %.0f bytes.";
constexpr std::string_view kShutdownText =
    "[ROUTER] Free disk space: %.0f bytes, falls below automatic service shutdown threshold: %.0f bytes.";
constexpr std::string_view kSendingWarningText = "[ROUTER] Sending warning message to: %s";
constexpr std::string_view kSendingShutdownText = "[ROUTER] Sending auto-shutdown notification message to: %s";

std::string Say(std::string_view fmt, double a, double b) {
    const FormatArg args[] = {a, b};
    return FormatText(fmt, args, 2);
}

std::string Say(std::string_view fmt, const std::string& a) {
    const FormatArg args[] = {std::string_view(a)};
    return FormatText(fmt, args, 1);
}

}  // namespace

bool CheckDiskSpace(const Setup& setup, const NoticeServices& notices, DiskWatchState& state,
                    const DiskWatchSwitches& sw, std::optional<double> freeBytes) {
    if (!freeBytes) {
        auto space = plat::GetDiskSpace(setup.AppDir());
        // When the space cannot be read nothing is decided, and both flags stay as they were.
        if (!space) return false;
        freeBytes = static_cast<double>(space->availableBytes);
    }
    const double free = *freeBytes;
    bool logged = false;
    auto log = [&](const std::string& line) {
        notices.Log(line);
        logged = true;
    };
    const std::string to = setup.GetSendWarningTo();

    const double warnAt = setup.GetLowDiskThresholdBytes();
    // Reaching the threshold exactly counts as low: at a threshold of 1000 bytes, 1000 free warns
    // and 1001 clears the flag.
    if (free <= warnAt) {
        if (setup.GetYesNo(setting::kDiskSendLowDiskWarning) && !state.warned) {
            log(Say(kWarningText, free, warnAt));
            if (!to.empty()) {
                log(Say(kSendingWarningText, to));
                SendLowDiskNotice(notices, to, free, warnAt);
            }
            // Set even without an address to write to, and only when the setting is on, so
            // switching the setting on while space is still low warns at the next check.
            state.warned = true;
        }
    } else {
        state.warned = false;
    }

    const double stopAt = setup.GetAutoShutdownThresholdBytes();
    if (free <= stopAt) {
        if (setup.GetYesNo(setting::kDiskLowDiskAutoShutdown) && !state.shutDown) {
            log(Say(kShutdownText, free, stopAt));
            log("[ROUTER] Switching off SMTP server");
            log("[ROUTER] Switching off Sweepbox server");
            log("[ROUTER] Switching off Roundfetch server");
            log("[ROUTER] Services must be manually restarted once some disk space has been freed.");
            if (!to.empty()) {
                log(Say(kSendingShutdownText, to));
                SendShutdownDiskNotice(notices, to, free, stopAt);
            }
            // The hook toggles, so the server must be known to be on first; an unset hook skips
            // the step.
            if (sw.smtpOn && sw.smtpOn() && sw.toggleSmtp) sw.toggleSmtp();
            if (sw.roundfetchOn && sw.roundfetchOn() && sw.toggleRoundfetch) sw.toggleRoundfetch();
            if (setup.GetYesNo(setting::kSweepboxUseSweepbox) && sw.toggleSweepbox)
                sw.toggleSweepbox();
            // Keeps later checks from toggling again, so a service restarted by hand stays up
            // while space is still low.
            state.shutDown = true;
        }
    } else {
        state.shutDown = false;
    }
    if (logged) notices.Log("----------");
    return logged;
}

}  // namespace qn
