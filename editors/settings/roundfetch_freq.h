// Owns the "Roundfetch Frequency" dialog: whether the accounts' remote
// mailboxes are collected on every remote cycle or on every n-th one
// ([Roundfetch] AlwaysCheck, SometimesCheck, Frequency). Shown each time the
// console switches the collection on; after OK the remote cycle's count
// starts over (the caller's part).
#pragma once

#include <memory>

#include "platform/ui/modal_editor.h"
#include "platform/ui/ui.h"

namespace qn {

class Setup;

constexpr int kFreqAlwaysRadio = 801, kFreqSometimesRadio = 802, kFreqEdit = 803;

class RoundfetchFreq : public plat::ui::ModalEditor {
public:
    RoundfetchFreq(const Setup& setup, plat::ui::Widget* owner);
    bool Save();   // false: not written (told), the dialog stays

private:
    bool OnCommand(int id) override;
    bool OnOk() override;
    const Setup& setup_;
};

}  // namespace qn
