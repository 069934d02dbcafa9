// Test support (include it from one source file of a test program): a
// fixture that runs the round trips of round_trip.h on windows a test opens
// modally, answering the message boxes a case expects.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "editors/settings/tests/round_trip.h"
#include "platform/ui/tests/toolkit_fixture.h"

namespace roundtrip {

// A test over real windows that runs round trips.
class RoundTripTest : public plat::ui::script::ToolkitTest {
public:
    // A message box the window may ask while it saves, and the answer.
    struct Answer {
        std::string part;
        int button;
    };

    // Opens the window twice through `open` (which runs it modally): the
    // first time every page is changed by its rules and confirmed, the
    // second time every page must show what was given. Rules are by page
    // index (a dialog is page 0).
    void Check(const std::function<void()>& open, const std::map<int, Rules>& rules,
               const std::vector<Answer>& answers = {}) {
        std::map<int, Values> given;
        // Rules of kAnyPage hold for every page (control numbers are unique in a sheet).
        auto rulesOf = [&rules](int page) {
            auto it = rules.find(page);
            Rules r = it == rules.end() ? Rules{} : it->second;
            if (auto any = rules.find(kAnyPage); any != rules.end()) {
                r.Give(any->second.give).Keep(any->second.keep);
                r.unshown.insert(any->second.unshown.begin(), any->second.unshown.end());
            }
            return r;
        };
        auto each = [](const std::function<void(int, ui::Dialog&)>& act) {
            ui::Widget* w = ui::Tk().ActiveModal();
            if (auto* sheet = dynamic_cast<ui::PropertySheet*>(w)) {
                for (int i = 0; i < sheet->PageCount(); ++i) {
                    sheet->SelectPage(i);
                    ASSERT_EQ(sheet->CurrentPage(), i);
                    act(i, *sheet->Page(i));
                }
            } else if (auto* d = dynamic_cast<ui::Dialog*>(w)) {
                act(0, *d);
            }
        };
        auto press = [](int button) {
            ui::Widget* w = ui::Tk().ActiveModal();
            if (auto* sheet = dynamic_cast<ui::PropertySheet*>(w)) sheet->Click(button);
            else if (auto* d = dynamic_cast<ui::Dialog*>(w)) d->Click(button);
        };
        auto opened = [] { return ui::Tk().ActiveModal() != nullptr; };
        bool changed = false, compared = false;
        std::vector<plat::ui::script::Step> steps = {plat::ui::script::Wait(opened), plat::ui::script::Do([&] {
                                       changed = true;
                                       each([&](int i, ui::Dialog& page) {
                                           std::vector<int> stuck;
                                           roundtrip::Change(page, rulesOf(i), &stuck);
                                           EXPECT_TRUE(stuck.empty()) << "page " << i << ": control "
                                                                      << (stuck.empty() ? 0 : stuck.front())
                                                                      << " took no other value";
                                           given[i] = roundtrip::Snapshot(page);
                                       });
                                       press(ui::IDOK);
                                   })};
        int answered = 0;
        for (const Answer& a : answers)
            steps.push_back({[a] { return plat::ui::script::BoxShows(a.part); }, [a, &answered] {
                                 ++answered;
                                 ui::Tk().AnswerMessageBox(a.button);
                             }});
        // Never reached unless a box nobody expected shows: the window
        // refused what it was given.
        steps.push_back(Unexpected(ui::IDOK));
        Drive(open, std::move(steps), 15);
        EXPECT_EQ(answered, static_cast<int>(answers.size()));
        ASSERT_TRUE(changed);
        ASSERT_FALSE(::testing::Test::HasFailure());
        // Cancel may ask whether to drop the changes: yes.
        Drive(open, {plat::ui::script::Wait(opened), plat::ui::script::Do([&] {
                         compared = true;
                         each([&](int i, ui::Dialog& page) {
                             roundtrip::Compare(given[i], page, rulesOf(i), "page " + std::to_string(i));
                         });
                         ui::Widget* w = ui::Tk().ActiveModal();
                         if (auto* sheet = dynamic_cast<ui::PropertySheet*>(w)) sheet->Click(ui::IDCANCEL);
                         else if (auto* d = dynamic_cast<ui::Dialog*>(w)) d->Click(ui::IDCANCEL);
                     }),
                     {[] { return !ui::Tk().MessageBoxText().empty(); },
                      [] { ui::Tk().AnswerMessageBox(ui::IDYES); }},
                     Unexpected(ui::IDYES)},
              15);
        EXPECT_TRUE(compared);
    }
    static plat::ui::script::Step Unexpected(int answer) {
        return {[] { return !ui::Tk().MessageBoxText().empty(); }, [answer] {
                    ADD_FAILURE() << "unexpected message: " << ui::Tk().MessageBoxText();
                    ui::Tk().AnswerMessageBox(answer);
                }};
    }

};

}  // namespace roundtrip
