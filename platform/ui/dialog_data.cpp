// Dialog data shared by the program and the toolkit module: template
// builders, list contents and the transfer of buffers to and from controls.
#include "platform/ui/ui.h"

namespace plat::ui {
namespace {


// Starting point of the builders below. Fields they don't set keep the defaults of Ctl.
Ctl Make(CtlKind kind, int id, std::string text = {}) {
    Ctl c;
    c.kind = kind;
    c.id = id;
    c.text = std::move(text);
    return c;
}

// Takes the control by value and hands back the changed one, so calls can be nested. Builders that
// control only one dimension pass 0 for the other, as Combo does for the height and List for the
// width.
Ctl Sized(Ctl c, int width, int height) {
    c.width = width;
    c.height = height;
    return c;
}

// Folds A to Z only, independent of the locale. Other bytes, including those of multi-byte
// characters, stay as they are, so an accented capital does not match its small letter.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

// Says whether a buffer field has the type a control exchanges. ComboEdit is the one kind that
// takes either of two, a string or a ListData. Kinds without a case fit no field, so the list has
// to keep step with IsTransferKind.
bool KindMatches(CtlKind kind, const TransferField& field) {
    switch (kind) {
    case CtlKind::Edit:
    case CtlKind::Password:
    case CtlKind::MultiEdit:
    case CtlKind::ComboEdit: return std::holds_alternative<std::string*>(field) ||
                                    (kind == CtlKind::ComboEdit && std::holds_alternative<ListData*>(field));
    case CtlKind::Check:
    case CtlKind::Radio: return std::holds_alternative<bool*>(field);
    case CtlKind::Combo:
    case CtlKind::List:
    case CtlKind::MultiList:
    case CtlKind::CheckList: return std::holds_alternative<ListData*>(field);
    case CtlKind::Gauge:
    case CtlKind::Number:
    case CtlKind::Slider: return std::holds_alternative<int*>(field);
    default: return false;
    }
}

// The numbers are positions among the alternatives of TransferField, so reordering those changes
// which name is reported here.
const char* FieldName(const TransferField& f) {
    switch (f.index()) {
    case 0: return "text";
    case 1: return "bool";
    case 2: return "list";
    default: return "int";
    }
}

const char* KindName(CtlKind kind) {
    switch (kind) {
    case CtlKind::Edit: return "edit";
    case CtlKind::Password: return "password edit";
    case CtlKind::MultiEdit: return "multi-line edit";
    case CtlKind::Check: return "check box";
    case CtlKind::Radio: return "radio button";
    case CtlKind::Combo: return "combo box";
    case CtlKind::ComboEdit: return "combo edit";
    case CtlKind::List: return "list box";
    case CtlKind::MultiList: return "multi-selection list box";
    case CtlKind::CheckList: return "check-list box";
    case CtlKind::Gauge: return "gauge";
    case CtlKind::Number: return "number edit";
    case CtlKind::Slider: return "slider";
    default: return "control";
    }
}

// Works in a single pass over the input, so the ampersand of a replacement is never escaped again.
// Text that is already escaped does get escaped once more, so callers must pass it raw.
std::string Escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

Ctl Label(std::string text, int id) { return Make(CtlKind::Label, id, std::move(text)); }
Ctl TrailingLabel(std::string text) {
    Ctl c = Make(CtlKind::Label, 0, std::move(text));
    c.trailing = true;
    return c;
}
Ctl Edit(int id, int limit, int width) {
    Ctl c = Make(CtlKind::Edit, id);
    c.limit = limit;
    c.width = width;
    return c;
}
Ctl Password(int id, int limit) {
    Ctl c = Make(CtlKind::Password, id);
    c.limit = limit;
    return c;
}
Ctl MultiEdit(int id, bool fixedFont) {
    Ctl c = Make(CtlKind::MultiEdit, id);
    c.fixedFont = fixedFont;
    return c;
}
Ctl Check(int id, std::string text) { return Make(CtlKind::Check, id, std::move(text)); }
Ctl Radio(int id, std::string text) { return Make(CtlKind::Radio, id, std::move(text)); }
Ctl Combo(int id, int width, bool sorted) {
    Ctl c = Sized(Make(CtlKind::Combo, id), width, 0);
    c.sorted = sorted;
    return c;
}
Ctl ComboEdit(int id, int width) { return Sized(Make(CtlKind::ComboEdit, id), width, 0); }
Ctl List(int id, int height, bool sorted) {
    Ctl c = Sized(Make(CtlKind::List, id), 0, height);
    c.sorted = sorted;
    return c;
}
Ctl MultiList(int id, int height, bool sorted) {
    Ctl c = Sized(Make(CtlKind::MultiList, id), 0, height);
    c.sorted = sorted;
    return c;
}
// Stays a MultiList in kind and differs only in columns, so it exchanges a ListData like the plain
// one.
Ctl MultiColumnList(int id, int height, int columns) {
    Ctl c = MultiList(id, height);
    c.columns = columns;
    return c;
}
Ctl Button(int id, std::string text) { return Make(CtlKind::Button, id, std::move(text)); }
Ctl DefButton(int id, std::string text) { return Make(CtlKind::DefButton, id, std::move(text)); }
Ctl Gauge(int id, std::uint32_t barColor) {
    Ctl c = Make(CtlKind::Gauge, id);
    c.color = barColor;
    return c;
}
Ctl ListViewCtl(int id, int width, int height) { return Sized(Make(CtlKind::ListView, id), width, height); }
Ctl TreeViewCtl(int id, int width, int height) { return Sized(Make(CtlKind::TreeView, id), width, height); }
// A picture has no command id of its own here: the id field carries the image number.
Ctl Picture(int image, int width, int height) { return Sized(Make(CtlKind::Picture, image), width, height); }
Ctl Link(int id, std::string text) { return Make(CtlKind::Link, id, std::move(text)); }
Ctl Group(int id, std::string title, std::vector<Ctl> children) {
    Ctl c = Make(CtlKind::Group, id, std::move(title));
    c.children = std::move(children);
    return c;
}
Ctl Row(std::vector<Ctl> children) {
    Ctl c = Make(CtlKind::Row, 0);
    c.children = std::move(children);
    return c;
}
Ctl Column(std::vector<Ctl> children) {
    Ctl c = Make(CtlKind::Column, 0);
    c.children = std::move(children);
    return c;
}
Ctl SplitterCtl(int id, std::vector<Ctl> panes) {
    Ctl c = Make(CtlKind::Splitter, id);
    c.children = std::move(panes);
    return c;
}
Ctl Stretch() { return Make(CtlKind::Stretch, 0); }
// The label comes first in the row and keeps the default id of Label.
Ctl Field(std::string label, Ctl control) { return Row({Label(std::move(label)), std::move(control)}); }
// Takes a buffer size instead of a character limit and lets CharsOf convert it.
Ctl EditBuf(int id, int bufferSize, int width) { return Edit(id, CharsOf(bufferSize), width); }
Ctl Form(std::vector<Ctl> rows) {
    Ctl c = Make(CtlKind::Form, 0);
    c.children = std::move(rows);
    return c;
}
Ctl Number(int id, int minimum, int maximum, int width) {
    Ctl c = Sized(Make(CtlKind::Number, id), width, 0);
    c.minimum = minimum;
    c.maximum = maximum;
    return c;
}
// Built as a Number and then given its own kind, so a change to how Number stores range or width
// reaches sliders as well.
Ctl Slider(int id, int minimum, int maximum, int width) {
    Ctl c = Number(id, minimum, maximum, width);
    c.kind = CtlKind::Slider;
    return c;
}
Ctl CheckList(int id, int height) { return Sized(Make(CtlKind::CheckList, id), 0, height); }
Ctl RichText(int id, std::string markup) { return Make(CtlKind::RichText, id, std::move(markup)); }

std::string RichEscape(std::string_view text) { return Escape(text); }
// Both parts are escaped. The target stands between double quotes, so a quote in it would
// otherwise end the attribute early.
std::string RichLink(std::string_view text, std::string_view target) {
    return "<a href=\"" + Escape(target) + "\">" + Escape(text) + "</a>";
}

// Pairs fields and controls by position and answers an empty string when all fit, otherwise a text
// about the first problem. With controls 101 (Edit) and 102 (Check) and fields of string and int,
// it says that field 2 is int but control 102 is a check box.
std::string TransferMismatch(const std::vector<std::pair<int, CtlKind>>& controls,
                             const std::vector<TransferField>& fields) {
    // The counts must be compared first, because the loop below indexes controls by the number of
    // fields.
    if (controls.size() != fields.size())
        return "the buffer has " + std::to_string(fields.size()) + " fields for " + std::to_string(controls.size()) +
               " transfer controls";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (KindMatches(controls[i].second, fields[i])) continue;
        return "field " + std::to_string(i + 1) + " is " + FieldName(fields[i]) + " but control " +
               std::to_string(controls[i].first) + " is a " + KindName(controls[i].second);
    }
    return {};
}

// These are the same kinds that KindMatches has a case for. One added only here could never be
// matched with a field.
bool IsTransferKind(CtlKind kind) {
    switch (kind) {
    case CtlKind::Edit:
    case CtlKind::Password:
    case CtlKind::MultiEdit:
    case CtlKind::Check:
    case CtlKind::Radio:
    case CtlKind::Combo:
    case CtlKind::ComboEdit:
    case CtlKind::List:
    case CtlKind::MultiList:
    case CtlKind::CheckList:
    case CtlKind::Number:
    case CtlKind::Slider:
    case CtlKind::Gauge: return true;
    default: return false;
    }
}

// Leaves at most one entry selected. The old selection is cleared before the range check, so -1 or
// an index past the end deselects everything.
void ListData::SelectIndex(int index) {
    selected.clear();
    if (index >= 0 && index < static_cast<int>(items.size())) selected.push_back(index);
}

// Compares whole texts, ignoring ASCII case, and takes the first of several equal items. When
// nothing matches, the old selection stays, unlike in SelectIndex with a bad index.
bool ListData::SelectText(std::string_view text) {
    std::string want = Lower(text);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (Lower(items[i]) == want) {
            SelectIndex(static_cast<int>(i));
            return true;
        }
    }
    return false;
}

std::string ListData::SelectedText() const {
    // The stored index is checked again because items can have changed since it was set. With
    // several entries selected only the first counts.
    if (selected.empty() || selected[0] < 0 || selected[0] >= static_cast<int>(items.size())) return {};
    return items[selected[0]];
}

namespace {

// Shared check of both transfer directions. It runs before anything is copied, so a buffer that
// doesn't fit is reported and refused as a whole, never half transferred.
bool Fits(Dialog& d, const std::vector<std::pair<int, CtlKind>>& controls, const std::vector<TransferField>& fields,
          const char* direction) {
    std::string why = TransferMismatch(controls, fields);
    if (why.empty()) return true;
    d.ReportProgrammingError("transfer " + std::string(direction) + " window \"" + d.Caption() + "\": " + why);
    return false;
}

}  // namespace

// Fields are matched to controls purely by the order TransferControls gives, so adding or moving a
// control in the template means changing the buffer's field list too. The pointers in fields are
// dereferenced unchecked and must be valid.
bool Dialog::TransferToControls(const std::vector<TransferField>& fields) {
    auto controls = TransferControls();
    if (!Fits(*this, controls, fields, "into")) return false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        int id = controls[i].first;
        if (auto* s = std::get_if<std::string*>(&fields[i])) {
            SetText(id, **s);
            // Text put in by the program must not count as the user's edit, so the mark is cleared
            // after the text is set.
            SetModified(id, false);
        } else if (auto* b = std::get_if<bool*>(&fields[i])) {
            SetChecked(id, **b);
        } else if (auto* l = std::get_if<ListData*>(&fields[i])) {
            SetList(id, **l);
        } else if (auto* n = std::get_if<int*>(&fields[i])) {
            // A gauge takes its int together with a fixed 100, so 40 becomes SetGauge(id, 40,
            // 100). Number and Slider pass the plain value.
            if (controls[i].second == CtlKind::Gauge) SetGauge(id, **n, 100);
            else SetValue(id, **n);
        }
    }
    return true;
}

// The way back, with the same pairing by position. On a mismatch it returns false and the caller's
// variables keep their values.
bool Dialog::TransferFromControls(const std::vector<TransferField>& fields) {
    auto controls = TransferControls();
    if (!Fits(*this, controls, fields, "out of")) return false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        int id = controls[i].first;
        // List(id) in the ListData branch is the dialog's own method that reads a control, not the
        // builder of the same name above, which yields a Ctl.
        if (auto* s = std::get_if<std::string*>(&fields[i])) {
            **s = Text(id);
        } else if (auto* b = std::get_if<bool*>(&fields[i])) {
            **b = Checked(id);
        } else if (auto* l = std::get_if<ListData*>(&fields[i])) {
            **l = List(id);
        } else if (auto* n = std::get_if<int*>(&fields[i])) {
            **n = controls[i].second == CtlKind::Gauge ? GaugePosition(id) : Value(id);
        }
    }
    return true;
}

}  // namespace plat::ui
