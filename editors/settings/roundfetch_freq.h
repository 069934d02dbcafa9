// Owns the "Roundfetch Frequency" dialog: whether the accounts' remote
// mailboxes are collected on every remote cycle or on every n-th one
// ([Roundfetch] AlwaysCheck, SometimesCheck, Frequency). Shown each time the
// console switches the collection on; after OK the remote cycle's count
// starts over (the caller's part).
#pragma once

#include <memory>

#include "platform/ui/ui.h"

namespace qn {

class Setup;

constexpr int kFreqAlwaysRadio = 801, kFreqSometimesRadio = 802, kFreqEdit = 803;

class RoundfetchFreq {
public:
    RoundfetchFreq(const Setup& setup, plat::ui::Widget* owner);
    ~RoundfetchFreq();
    plat::ui::Dialog& Dialog() { return *dialog_; }
    int Run();   // 1 saved, 0 closed without saving
    bool Save();   // false: not written (told), the dialog stays

private:
    const Setup& setup_;
    std::unique_ptr<plat::ui::Dialog> dialog_;
};

}  // namespace qn
