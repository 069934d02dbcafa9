// Test support: a round trip over a page or editor of the console. Every
// transfer control of a window is given a value unlike the one it shows (or
// the value a case names where the page checks what it takes), the window is
// confirmed, then built anew from the same files: each control must show
// what was given. A save line that is missing leaves a control at its old
// value and fails the comparison.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace roundtrip {

namespace ui = plat::ui;

// What one control shows, as text, for comparing.
inline std::string ValueOf(ui::Dialog& d, int id, ui::CtlKind kind) {
    switch (kind) {
        case ui::CtlKind::Check:
        case ui::CtlKind::Radio:
            return d.Checked(id) ? "checked" : "unchecked";
        case ui::CtlKind::Number:
        case ui::CtlKind::Slider:
            return std::to_string(d.Value(id));
        case ui::CtlKind::Gauge:
            return std::to_string(d.GaugePosition(id));
        case ui::CtlKind::Combo: {
            ui::ListData l = d.List(id);
            return l.SelectedText();
        }
        case ui::CtlKind::List:
        case ui::CtlKind::MultiList:
        case ui::CtlKind::CheckList: {
            ui::ListData l = d.List(id);
            std::string out;
            for (std::size_t i = 0; i < l.items.size(); ++i) out += l.items[i] + "|";
            out += " chosen:";
            for (int s : l.selected) out += " " + std::to_string(s);
            return out;
        }
        default:
            return d.Text(id);
    }
}

using Values = std::map<int, std::string>;

inline Values Snapshot(ui::Dialog& d) {
    Values v;
    for (const auto& [id, kind] : d.TransferControls()) v[id] = ValueOf(d, id, kind);
    return v;
}

constexpr int kAnyPage = -1;

// How a case treats its controls.
struct Rules {
    // The value to give (edits: the text; numbers: the number; combos: the
    // item's text; checks and radios: "checked" or "unchecked").
    std::map<int, std::string> give;
    // Controls left as they are: display-only, or not written by design
    // (the reason stands beside each in the case).
    std::set<int> keep;
    // Controls that are given a value but never show a stored one (passwords).
    std::set<int> unshown;

    // Runs before the controls are changed: fills lists through the window's own buttons.
    std::function<void(ui::Dialog&)> before;
    // Runs before the controls are changed and before they are compared:
    // brings a window to the part that was changed (a domain chosen in a combo).
    std::function<void(ui::Dialog&)> choose;

    Rules& Give(std::map<int, std::string> g) { give.merge(g); return *this; }
    Rules& Keep(std::set<int> k) { keep.merge(k); return *this; }
    Rules& Before(std::function<void(ui::Dialog&)> act) { before = std::move(act); return *this; }
    Rules& Choose(std::function<void(ui::Dialog&)> act) { choose = std::move(act); return *this; }
    Rules& Unshown(int id, std::string value) { give[id] = std::move(value); unshown.insert(id); return *this; }
};

// Gives every transfer control of d a value unlike the one it shows, as a
// user would (clicks for checks and radios, a change notice for the rest).
// Controls that cannot change (a combo with one item) are named in `stuck`.
inline void Change(ui::Dialog& d, const Rules& rules, std::vector<int>* stuck = nullptr) {
    if (rules.choose) rules.choose(d);
    if (rules.before) rules.before(d);
    const auto controls = d.TransferControls();
    const Values before = Snapshot(d);
    for (const auto& [id, kind] : controls) {
        if (rules.keep.count(id) || kind == ui::CtlKind::Gauge) continue;
        auto given = rules.give.find(id);
        switch (kind) {
            case ui::CtlKind::Check:
            case ui::CtlKind::Radio: {
                // Radios: every one that was off is clicked, so each group
                // ends on one that was off at the start.
                bool want = given != rules.give.end() ? given->second == "checked"
                            : kind == ui::CtlKind::Check ? !d.Checked(id)
                                                          : before.at(id) == "unchecked";
                if (kind == ui::CtlKind::Radio && !want) break;
                if (d.Checked(id) == want) break;
                // A control another one switched off still holds a value that is saved.
                if (d.Enabled(id)) {
                    d.Click(id);
                } else {
                    d.SetChecked(id, want);
                    d.NotifyChanged(id);
                }
                break;
            }
            case ui::CtlKind::Number:
            case ui::CtlKind::Slider: {
                int old = d.Value(id);
                if (given != rules.give.end()) {
                    d.SetValue(id, std::stoi(given->second));
                } else {
                    d.SetValue(id, old + 1);
                    if (d.Value(id) == old) d.SetValue(id, old - 1);
                }
                d.NotifyChanged(id);
                break;
            }
            case ui::CtlKind::Combo: {
                ui::ListData l = d.List(id);
                if (given != rules.give.end()) {
                    l.SelectText(given->second);
                } else if (l.items.size() > 1) {
                    int at = l.selected.empty() ? 0 : l.selected.front();
                    l.SelectIndex((at + 1) % static_cast<int>(l.items.size()));
                }
                d.SetList(id, l);
                d.NotifyChanged(id);
                break;
            }
            case ui::CtlKind::List:
            case ui::CtlKind::MultiList:
            case ui::CtlKind::CheckList:
                // Their items change through the window's own buttons: a case
                // does that itself before Change.
                break;
            default: {
                std::string text;
                if (given != rules.give.end()) {
                    text = given->second;
                } else {
                    // A number goes up by one; other text gets a mark of its control.
                    const std::string old = d.Text(id);
                    bool digits = !old.empty() && old.find_first_not_of("0123456789") == std::string::npos;
                    text = digits ? std::to_string(std::stol(old) + 1) : "rt" + std::to_string(id);
                }
                d.SetText(id, text);
                d.NotifyChanged(id);
                break;
            }
        }
    }
    const Values after = Snapshot(d);
    for (const auto& [id, kind] : controls) {
        if (rules.keep.count(id) || rules.unshown.count(id) || kind == ui::CtlKind::Gauge ||
            kind == ui::CtlKind::List || kind == ui::CtlKind::MultiList || kind == ui::CtlKind::CheckList)
            continue;
        // A radio that stayed off is fine: another of its group took the change.
        if (kind == ui::CtlKind::Radio && after.at(id) == "unchecked") continue;
        // One of a set of exclusive checks that a case names stays as it was:
        // another of the set takes the change.
        if (auto g = rules.give.find(id); g != rules.give.end() && g->second == after.at(id)) continue;
        if (after.at(id) == before.at(id) && stuck) stuck->push_back(id);
    }
}

// Compares what a window built anew shows with what was given; `where`
// names the page in failures.
inline void Compare(const Values& given, ui::Dialog& anew, const Rules& rules, const std::string& where) {
    if (rules.choose) rules.choose(anew);
    const Values now = Snapshot(anew);
    for (const auto& [id, value] : given) {
        if (rules.keep.count(id) || rules.unshown.count(id)) continue;
        auto it = now.find(id);
        if (it == now.end()) {
            ADD_FAILURE() << where << ": control " << id << " is gone";
            continue;
        }
        EXPECT_EQ(it->second, value) << where << ": control " << id << " was not saved";
    }
}

}  // namespace roundtrip
