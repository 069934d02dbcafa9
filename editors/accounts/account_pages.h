// Owns the rules every page of the account editor shares: the page check
// (controls into the record, the library's check of the page's group, the
// message that names the failure, the refresh with what the library
// normalised, then the page's own tests), leaving a page only when its check
// passes, and the Apply that reports a failed check to the editor. Used by
// the seven pages of account_editor.cpp and account_roundfetch.cpp.
#pragma once

#include <string>

#include "editors/accounts/account_editor.h"
#include "platform/ui/ui.h"

namespace qn {

class AccountPageBase : public plat::ui::PropertyPage {
public:
    AccountPageBase(AccountEditor& editor, int index, int group) : editor_(editor), index_(index), group_(group) {}
    bool KillActive(plat::ui::Dialog& page) override { return Validate(page) == 0; }
    void Apply(plat::ui::Dialog& page) override {
        if (Validate(page) != 0) editor_.PageFailed(index_);
    }
    // 0, or the number of the failure (its message was shown).
    int Validate(plat::ui::Dialog& page);

protected:
    virtual void Get() = 0;          // buffer into the record
    virtual void FromRecord() = 0;   // record into the buffer
    // Before the library's check; a failure shows its own message.
    virtual int Prepare(plat::ui::Dialog& page) { return 0; }
    // After the refresh.
    virtual int Further(plat::ui::Dialog& page) { return 0; }
    void Refresh(plat::ui::Dialog& page) {
        FromRecord();
        page.TransferToControls(Transfer());
    }
    void Say(plat::ui::Dialog& page, const std::string& text) const;
    QN_UserRecord& Rec() { return editor_.Record(); }
    bool IsNew() const { return editor_.IsNew(); }
    bool IsSystem() const { return IsSystemAccount(editor_.Opened().Email); }

    AccountEditor& editor_;
    int index_;
    int group_;
};

// Copies text into a record field of size bytes (cut to size - 1).
void PutField(char* field, std::size_t size, std::string_view text);
template <std::size_t N>
void PutField(char (&field)[N], std::string_view text) {
    PutField(field, N, text);
}
std::string FieldText(const char* field, std::size_t size);
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
    return FieldText(field, N);
}
// The decimal value of the text's leading digits (0 when there are none).
long LeadingNumber(std::string_view text);
// True when text is empty or only digits.
bool AllDigits(std::string_view text);

}  // namespace qn
