// Owns the "Sweepbox Mail Collection" property sheet: the pages Account,
// Parsing, Name Matching, Processing, Routing Rules, Foreign Mail and
// Security over SWEEPBOX.INI, their rules and checks, and the save: every
// page that was shown writes its own keys, all in one atomic rewrite of the
// file, which the collection reads afresh at its next run (the routing rules
// at the next address). Used by the console's Sweepbox command. Never writes
// SWEEPBOX.INI on Cancel; the exception lists behind the Foreign Mail buttons
// are written by their own dialog's OK.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ini.h"
#include "platform/ui/ui.h"

namespace qn {

class Setup;

// Control numbers of the pages.
constexpr int kSbEnableCheck = 2715, kSbHostEdit = 2714, kSbUserEdit = 2713, kSbPasswordEdit = 2712,
              kSbLeaveMailCheck = 2709, kSbCountEdit = 2755, kSbSizeEdit = 2747, kSbDeleteLargeCheck = 2753,
              kSbWarnLargeCheck = 2754;
constexpr int kSbDedupeCheck = 2723, kSbDedupeCombo = 2724, kSbReceivedCheck = 2725, kSbSkipEdit = 2731,
              kSbStopCheck = 2726, kSbSubjectCheck = 2716, kSbHeaderList = 2722, kSbNewHeaderCombo = 2717,
              kSbAddHeaderButton = 2703, kSbRemoveHeaderButton = 2721, kSbDefaultHeadersButton = 2702;
constexpr int kSbRealNameCheck = 2749, kSbTriggerCheck = 2750, kSbTriggerEdit = 2751;
constexpr int kSbReplaceCheck = 2701, kSbReplaceEdit = 2700, kSbIgnoreUnknownCheck = 2748, kSbStripEdit = 2735,
              kSbStripLeftCheck = 2734, kSbStripRightCheck = 2733, kSbStripMiddleCheck = 2732;
constexpr int kSbRulesList = 2746, kSbActionsList = 2737, kSbEqualRadio = 2742, kSbNotEqualRadio = 2741,
              kSbContainsRadio = 2740, kSbNotContainRadio = 2739, kSbValueEdit = 2738, kSbAddRuleButton = 2736,
              kSbRemoveRuleButton = 2745, kSbDefaultRuleButton = 2744, kSbClearRulesButton = 2743;
constexpr int kSbDeleteRadio = 2707, kSbForwardRadio = 2706, kSbDeliverRadio = 2705, kSbDeleteUnlessButton = 2729,
              kSbForwardUnlessButton = 2728, kSbDeliverUnlessButton = 2730;
constexpr int kSbSaveCheck = 2711, kSbSavePathEdit = 2710, kSbBrowseButton = 2752;

inline constexpr const char* kSbSendTo = "Send to user or group of users";
inline constexpr const char* kSbDontDeliver = "Don't deliver to this address";

struct SweepboxEditorContext {
    const Setup* setup = nullptr;        // SWEEPBOX.INI, the exception-list file names
    std::vector<std::string> accounts;   // e-mail addresses for the user selection
    // Stands in for the user selection (tests): the chosen addresses, nullopt on Cancel.
    std::function<std::optional<std::vector<std::string>>()> chooseUsers;
    // Stands in for the folder browser (tests).
    std::function<std::optional<std::string>()> browse;
    // After a save: the console shows the collection on or off.
    std::function<void(bool on)> saved;
};

// The settings as the pages show them (defaults for missing keys).
struct SweepboxPackets {
    // Account
    bool enable = false, leaveMail = false, warnLarge = true, deleteLarge = false;
    std::string host, user, password, size = "0", count = "100";
    bool storedPassword = false;   // a password is stored (never shown)
    // Parsing
    bool parseReceived = true, stopParsing = false, dedupe = true, parseSubject = false;
    std::string skip = "0";
    plat::ui::ListData dedupeHeader, newHeader, headers;
    // Name Matching
    bool realName = false, trigger = false;
    std::string triggerAddress;
    // Processing
    std::string replacementDomain, stripText;
    bool replace = false, ignoreUnknown = true, stripLeft = false, stripRight = false, stripMiddle = false;
    // Routing Rules
    plat::ui::ListData rules, actions;
    bool equal = true, notEqual = false, contains = false, notContain = false;
    std::string value;
    // Foreign Mail
    bool deleteRemote = true, forwardRemote = false, deliverRemote = false;
    // Security
    bool saveMessages = false;
    std::string savePath;

    void Read(const Setup& setup);
};

class SweepboxEditor {
public:
    SweepboxEditor(SweepboxEditorContext context, plat::ui::Widget* owner);
    ~SweepboxEditor();
    plat::ui::PropertySheet& Sheet();
    // Modal: 1 when something was saved, 0 otherwise.
    int Run();

    const SweepboxEditorContext& Context() const { return context_; }
    SweepboxPackets& Packets() { return packets_; }
    // The engine switch as the Account page left it (the other pages follow it).
    bool engineOn = false;

    plat::IniBatch& Batch() { return batch_; }
    void PageApplied(const plat::ui::PropertyPage* page);

private:
    SweepboxEditorContext context_;
    plat::ui::Widget* owner_ = nullptr;
    SweepboxPackets packets_;
    plat::IniBatch batch_;
    bool saved_ = false;
    bool commitFailed_ = false;
    std::vector<std::unique_ptr<plat::ui::PropertyPage>> pages_;
    std::unique_ptr<plat::ui::PropertySheet> sheet_;
};

// One routing rule line as the page stores it.
std::string SweepboxRuleLine(int index, int action, const std::string& op, const std::string& value,
                             const std::vector<std::string>& targets);

}  // namespace qn
