// Dialog data shared by the program and the toolkit module: template
// builders, list contents and the transfer of buffers to and from controls.
#include "platform/ui/ui.h"

namespace plat::ui {
namespace {


Ctl Make(CtlKind kind, int id, std::string text = {}) {
    Ctl c;
    c.kind = kind;
    c.id = id;
    c.text = std::move(text);
    return c;
}

Ctl Sized(Ctl c, int width, int height) {
    c.width = width;
    c.height = height;
    return c;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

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
    case CtlKind::MultiList: return std::holds_alternative<ListData*>(field);
    case CtlKind::Gauge: return std::holds_alternative<int*>(field);
    default: return false;
    }
}

bool Matches(const std::vector<std::pair<int, CtlKind>>& controls, const std::vector<TransferField>& fields) {
    if (controls.size() != fields.size()) return false;
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!KindMatches(controls[i].second, fields[i])) return false;
    return true;
}

}  // namespace

Ctl Label(std::string text, int id) { return Make(CtlKind::Label, id, std::move(text)); }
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
Ctl Button(int id, std::string text) { return Make(CtlKind::Button, id, std::move(text)); }
Ctl DefButton(int id, std::string text) { return Make(CtlKind::DefButton, id, std::move(text)); }
Ctl Gauge(int id, std::uint32_t barColor) {
    Ctl c = Make(CtlKind::Gauge, id);
    c.color = barColor;
    return c;
}
Ctl ListViewCtl(int id, int width, int height) { return Sized(Make(CtlKind::ListView, id), width, height); }
Ctl TreeViewCtl(int id, int width, int height) { return Sized(Make(CtlKind::TreeView, id), width, height); }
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
Ctl Field(std::string label, Ctl control) { return Row({Label(std::move(label)), std::move(control)}); }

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
    case CtlKind::Gauge: return true;
    default: return false;
    }
}

void ListData::SelectIndex(int index) {
    selected.clear();
    if (index >= 0 && index < static_cast<int>(items.size())) selected.push_back(index);
}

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
    if (selected.empty() || selected[0] < 0 || selected[0] >= static_cast<int>(items.size())) return {};
    return items[selected[0]];
}

bool Dialog::TransferToControls(const std::vector<TransferField>& fields) {
    auto controls = TransferControls();
    if (!Matches(controls, fields)) return false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        int id = controls[i].first;
        if (auto* s = std::get_if<std::string*>(&fields[i])) {
            SetText(id, **s);
            SetModified(id, false);
        } else if (auto* b = std::get_if<bool*>(&fields[i])) {
            SetChecked(id, **b);
        } else if (auto* l = std::get_if<ListData*>(&fields[i])) {
            SetList(id, **l);
        } else if (auto* n = std::get_if<int*>(&fields[i])) {
            SetGauge(id, **n, 100);
        }
    }
    return true;
}

bool Dialog::TransferFromControls(const std::vector<TransferField>& fields) {
    auto controls = TransferControls();
    if (!Matches(controls, fields)) return false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        int id = controls[i].first;
        if (auto* s = std::get_if<std::string*>(&fields[i])) {
            **s = Text(id);
        } else if (auto* b = std::get_if<bool*>(&fields[i])) {
            **b = Checked(id);
        } else if (auto* l = std::get_if<ListData*>(&fields[i])) {
            **l = List(id);
        } else if (auto* n = std::get_if<int*>(&fields[i])) {
            **n = GaugePosition(id);
        }
    }
    return true;
}

}  // namespace plat::ui
