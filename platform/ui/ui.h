// Owns the program's window framework: top-level windows, dialogs built from
// control templates, property sheets, list and tree views, panes in
// splitters, the MDI main frame with menu, tool bar and status bar, the tray
// icon, message boxes, file and folder dialogs, printing and the string
// table by number. Used by the server console and by every GUI program of
// the project. Never includes Qt here: the toolkit lives in the module
// libqnui.so, which LoadToolkit loads on demand, so a program that never
// opens a window never has a GUI library in its process.
//
// Contract in short:
// - Call LoadToolkit once (it creates the GUI application), then build
//   windows with Tk(). Everything runs on the thread that loaded it.
// - RunLoop makes the toolkit's event loop drive the platform message loop
//   (window messages, timers and socket notices keep working exactly as
//   headless); modal dialogs and menus keep driving it while they are open.
// - A dialog is a DialogTemplate: a tree of controls with the numbers the
//   program gives them. Controls are reached by number (SetText, Checked,
//   List ...). "Creation order" is the template's depth-first order.
// - Transfer buffers: a *Packet/*Struct lists its fields, one per
//   transfer-enabled control (edits, number edits, check boxes, radio
//   buttons, combo, list and check-list boxes, sliders, gauges), in creation
//   order; TransferToControls and TransferFromControls copy them field by
//   field. A buffer that does not match the controls in number or kind is a
//   programming error: nothing is copied, the call answers false and the
//   toolkit's onProgrammingError hears what differs (stderr when unset).
// - Forms: Form({Field(..), Field(..), Group(..)}) puts labels in one
//   column and fields in the next; every form of one window shares the
//   label column's width, so fields in group boxes line up with the rest.
// - Property sheets: a page reaches its sheet through Sheet() from its
//   first call on (the start page's SetupWindow runs while the sheet is
//   being made). The sheet never owns its pages.
// - Command numbers 1 (IDOK) and 2 (IDCANCEL) end a modal dialog unless
//   onCommand answers true; onCanClose can refuse the close box. An
//   OK/Cancel editor derives from ModalEditor (modal_editor.h), which holds
//   that switch, the close box, centring and the modal run.
// - Message boxes carry kInfoCaption or kQuestionCaption; texts may hold
//   "\r\n" line breaks.
// - A settings page, in short:
//     class PortsPage : public PropertyPage {
//         DialogTemplate Template() override {       // caption = the tab
//             DialogTemplate t;
//             t.caption = "Ports";
//             t.body = Column({Form({Field("&SMTP port:", Number(101, 1, 65535)),
//                                    Field("&Greeting:", EditBuf(102, 128))}),
//                              Stretch()});
//             return t;
//         }
//         std::vector<TransferField> Transfer() override { return {&port, &greeting}; }
//         void Apply(Dialog&) override { /* save port and greeting */ }
//         int port = 25;
//         std::string greeting;
//     };
//   The page owns its buffer; the sheet copies it into the controls when the
//   tab is first shown and back before KillActive and Apply. User edits
//   enable Apply; a program's change does so through NotifyChanged.
// - Automation (tests, screenshots): Click, ActiveModal, FindWindow,
//   TopLevels, Grab, ProcessEvents and the file and print overrides drive
//   the real windows without a user.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace plat::ui {

inline constexpr std::string_view kInfoCaption = "Program Information";
inline constexpr std::string_view kQuestionCaption = "Program Question";
inline constexpr std::string_view kErrorCaption = "Program Error";
inline constexpr const char* kModuleName = "libqnui.so";

// Standard command numbers.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
constexpr int IDAPPLY = 12321;   // a property sheet's Apply button

// ---------------------------------------------------------------- templates

enum class CtlKind {
    Label,        // static text
    Edit,         // one-line edit (limit = characters kept)
    Password,     // one-line edit showing no characters
    MultiEdit,    // multi-line editor (fixed font when fixedFont)
    Check,        // check box
    Radio,        // radio button (consecutive radios of one container form a group)
    Combo,        // drop-down list (no typing)
    ComboEdit,    // drop-down with an edit
    List,         // list box, one selection
    MultiList,    // list box, extended selection
    Button,
    DefButton,    // the button Enter presses
    Gauge,        // progress bar with "%d%%" text
    ListView,     // report-style list view (see ListView)
    TreeView,     // tree (see TreeView)
    Picture,      // an image by icon/bitmap number, scaled to width x height
    Link,         // clickable hyperlink text (opens with the desktop)
    Group,        // group box with a title holding children in a column
    Row,          // children side by side
    Column,       // children one under another
    Splitter,     // panes that ArrangePanes places
    Stretch,      // empty space that takes what is left
    Form,         // labelled rows: labels in one column, fields in the next
    Number,       // numeric edit with a range (minimum..maximum)
    Slider,       // horizontal slider over minimum..maximum
    CheckList,    // list box whose items carry check boxes (ListBoxOf gives its selection)
    RichText,     // text with bold parts and clickable parts (see RichLink)
};

struct Ctl {
    CtlKind kind = CtlKind::Label;
    int id = 0;                  // control number; 0 for layout-only items
    std::string text;            // label, caption, title
    int limit = 0;               // edit: characters kept (0: no limit)
    int width = 0, height = 0;   // size hints in pixels (0: natural)
    bool readOnly = false;
    bool sorted = false;         // combo and list boxes keep their items sorted
    bool fixedFont = false;      // MultiEdit, List: the fixed-width font
    bool hidden = false;
    bool trailing = false;       // Label: its access key leads to the control just before it
    int columns = 0;             // List, MultiList: items flow into this many equal columns (0: one)
    std::uint32_t color = 0;     // Gauge: the bar's colour 0xRRGGBB (0: the desktop style's own)
    int minimum = 0, maximum = 0;   // Number, Slider: the range
    std::vector<Ctl> children;
};

// Builders, for readable templates.
Ctl Label(std::string text, int id = 0);
// A label after its field ("Wait [30] Seconds For &Sockets ..."): its access key leads back to that field.
Ctl TrailingLabel(std::string text);
Ctl Edit(int id, int limit, int width = 0);
// An edit for a record field of bufferSize bytes that hold a terminating
// zero: it keeps bufferSize - 1 characters.
Ctl EditBuf(int id, int bufferSize, int width = 0);
constexpr int CharsOf(int bufferSize) { return bufferSize > 0 ? bufferSize - 1 : 0; }
Ctl Password(int id, int limit);
Ctl MultiEdit(int id, bool fixedFont = true);
Ctl Check(int id, std::string text);
Ctl Radio(int id, std::string text);
Ctl Combo(int id, int width = 0, bool sorted = false);
Ctl ComboEdit(int id, int width = 0);
Ctl List(int id, int height = 0, bool sorted = false);
Ctl MultiList(int id, int height = 0, bool sorted = false);
// An extended-selection list whose items flow into `columns` equal columns.
Ctl MultiColumnList(int id, int height, int columns);
Ctl Button(int id, std::string text);
Ctl DefButton(int id, std::string text);
Ctl Gauge(int id, std::uint32_t barColor = 0);
Ctl ListViewCtl(int id, int width = 0, int height = 0);
Ctl TreeViewCtl(int id, int width = 0, int height = 0);
Ctl Picture(int image, int width, int height);
Ctl Link(int id, std::string text);
Ctl Group(int id, std::string title, std::vector<Ctl> children);
Ctl Row(std::vector<Ctl> children);
Ctl Column(std::vector<Ctl> children);
Ctl SplitterCtl(int id, std::vector<Ctl> panes);
Ctl Stretch();
// Labelled field: the label, then the control, in one row (inside a Form:
// the label in the label column).
Ctl Field(std::string label, Ctl control);
Ctl Form(std::vector<Ctl> rows);
Ctl Number(int id, int minimum, int maximum, int width = 0);
Ctl Slider(int id, int minimum, int maximum, int width = 0);
Ctl CheckList(int id, int height = 0);
Ctl RichText(int id, std::string markup);

// RichText markup: plain text with "\n" line breaks, <b>..</b> and links.
// Escape outside text before it goes into markup.
std::string RichEscape(std::string_view text);
// A clickable part: pressing it calls Dialog::onLink(id, target).
std::string RichLink(std::string_view text, std::string_view target);

struct DialogTemplate {
    int resource = 0;            // the dialog's number (informational)
    std::string caption;
    Ctl body = Column({});
    bool frameless = false;      // no caption or border (splash windows)
    bool toolWindow = false;     // a pane hosted by another window
    int width = 0, height = 0;   // initial size (0: fitted to the content)
};

// True for the kinds that take part in transfers.
bool IsTransferKind(CtlKind kind);

// ---------------------------------------------------------------- transfer

// The contents of a combo or list box: its items and the chosen ones
// (indexes into items); for a combo box the first one counts.
struct ListData {
    std::vector<std::string> items;
    std::vector<int> selected;
    void Add(std::string item) { items.push_back(std::move(item)); }
    void SelectIndex(int index);
    // Selects the first item equal to text ignoring case; false when none is.
    bool SelectText(std::string_view text);
    // The first chosen item's text, or "" when nothing is chosen.
    std::string SelectedText() const;
    void Clear() { items.clear(); selected.clear(); }
};

// One field of a transfer buffer: an edit's text, a check box's or radio
// button's state, a combo or list box's contents (a check-list box: the
// checked items are `selected`), a number edit's, slider's or gauge's value.
using TransferField = std::variant<std::string*, bool*, ListData*, int*>;

// Whether a buffer fits the controls: "" when it does, else what differs
// (for the programming-error report).
std::string TransferMismatch(const std::vector<std::pair<int, CtlKind>>& controls,
                             const std::vector<TransferField>& fields);

// How much room a caption needs and has (pixels), for checks that no text is cut.
struct TextFit {
    std::string text;
    int needed = 0;
    int given = 0;
};

// ---------------------------------------------------------------- windows

enum class ShowState { Hidden, Normal, Minimized, Maximized };

class Widget {
public:
    virtual ~Widget() = default;
    virtual void Show(ShowState state) = 0;
    virtual bool IsVisible() const = 0;
    virtual ShowState State() const = 0;
    virtual void SetCaption(const std::string& text) = 0;
    virtual std::string Caption() const = 0;
    // Raises the window, activates it and gives it the focus.
    virtual void BringToTop() = 0;
    // Writes what the window shows as a PNG file; false when it cannot.
    virtual bool Grab(const std::string& pngPath) = 0;
    // Asks the window to close (onCanClose may refuse).
    virtual void Close() = 0;
    // Moves the window (top-level windows: screen coordinates).
    virtual void Move(int x, int y) = 0;
    virtual void Resize(int width, int height) = 0;
    struct Rect { int x = 0, y = 0, width = 0, height = 0; };
    virtual Rect Geometry() const = 0;
    // Centres the window on the screen (over its owner when it has one).
    virtual void Center() = 0;
};

class ListView;
class TreeView;
class ListBox;

// How ArrangePanes places the panes of a Splitter control: a first split of
// pane `first.pane` with `first.beside`, then a split of pane `second.pane`
// with `second.beside` (a second split whose `beside` is 0: two panes, the
// first split only).
// Horizontal splits put `beside` under the pane, vertical ones at its right;
// fraction is the share the split pane keeps.
struct PaneSplit {
    int pane = 0, beside = 0;
    bool vertical = false;
    double fraction = 0.5;
};

class Dialog : public Widget {
public:
    // ---- controls by number ----
    virtual bool HasControl(int id) const = 0;
    virtual void SetText(int id, const std::string& text) = 0;
    virtual std::string Text(int id) const = 0;
    virtual void SetChecked(int id, bool checked) = 0;
    virtual bool Checked(int id) const = 0;
    virtual void Enable(int id, bool enabled) = 0;
    virtual bool Enabled(int id) const = 0;
    virtual void ShowControl(int id, bool shown) = 0;
    virtual bool ControlVisible(int id) const = 0;
    virtual void Focus(int id) = 0;
    // A key (KeyCode) pressed and released on the control, as from the keyboard:
    // what the control does not take goes on to the windows around it.
    virtual void TypeKey(int id, int key) = 0;
    // Combo and list boxes.
    virtual void SetList(int id, const ListData& data) = 0;
    virtual ListData List(int id) const = 0;
    // Number edits and sliders: the value, kept inside the range.
    virtual void SetValue(int id, int value) = 0;
    virtual int Value(int id) const = 0;
    // Gauge: position of range 0..max.
    virtual void SetGauge(int id, int position, int max) = 0;
    virtual int GaugePosition(int id) const = 0;
    virtual std::string GaugeText(int id) const = 0;
    // Link target (opened with the desktop's "open").
    virtual void SetLinkTarget(int id, const std::string& target) = 0;
    virtual ListView* ListViewOf(int id) = 0;
    virtual TreeView* TreeViewOf(int id) = 0;
    virtual ListBox* ListBoxOf(int id) = 0;
    // Multi-line edits: adds text at the end ("\r\n" breaks lines) and scrolls to it.
    virtual void AppendText(int id, const std::string& text) = 0;
    // Multi-line edits: whether the text changed since SetText / SetModified(false).
    virtual bool Modified(int id) const = 0;
    virtual void SetModified(int id, bool modified) = 0;
    // Splitter controls: replaces the arrangement of its panes.
    virtual void ArrangePanes(int splitterId, const PaneSplit& first, const PaneSplit& second) = 0;
    // A change made by the program that counts as the user's: onChange runs
    // (on a property page this enables Apply). Set* calls alone never do.
    virtual void NotifyChanged(int id) = 0;
    // Every visible caption (labels, check boxes, radio buttons, buttons,
    // group titles) with the width it needs and the width it has.
    virtual std::vector<TextFit> TextFits() const = 0;
    // Where a control is, in the window's coordinates (empty when hidden or unknown).
    virtual Rect ControlRect(int id) const = 0;
    // Automation: presses the clickable part of a RichText control that
    // leads to target; false when the control has no such part.
    virtual bool ActivateLink(int id, const std::string& target) = 0;
    // A programming error in the use of this window (see onProgrammingError).
    virtual void ReportProgrammingError(const std::string& what) = 0;

    // ---- running ----
    // Modal: answers the command number that ended it.
    virtual int RunModal() = 0;
    // Ends the dialog however it runs: a modal one returns result from
    // RunModal; a modeless one closes without asking onCanClose again, and
    // onClosed follows, posted. So one OK path serves both uses.
    virtual void EndModal(int result) = 0;
    virtual bool IsModal() const = 0;
    // Automation: as if the user pressed the button (or clicked the check box / radio).
    virtual void Click(int id) = 0;
    // Automation: as if the user pressed the window's close box.
    virtual void PressCloseBox() = 0;
    // Automation: types text key by key at the end of an edit (or a combo
    // box's edit), as the user would, so whatever reacts to typing runs.
    virtual void TypeText(int id, const std::string& text) = 0;
    // The transfer-enabled controls in creation order.
    virtual std::vector<std::pair<int, CtlKind>> TransferControls() const = 0;

    // ---- events (set by the owner) ----
    // A button, check box, radio button or link was pressed; true when handled
    // (IDOK and IDCANCEL then do not end a modal dialog).
    std::function<bool(int id)> onCommand;
    // An edit's text or a list's selection changed.
    std::function<void(int id)> onChange;
    // The close box or Esc: false keeps the window.
    std::function<bool()> onCanClose;
    // After the window is gone (modeless windows free themselves here).
    std::function<void()> onClosed;
    // Key pressed in the dialog (key codes of KeyCode); true when consumed.
    std::function<bool(int id, int key)> onKey;
    // A clickable part of a RichText control was pressed.
    std::function<void(int id, const std::string& target)> onLink;
    // A clickable part of a RichText control was right-clicked.
    std::function<void(int id, const std::string& target)> onLinkMenu;
    // The window's own menu was asked for (a right click on the window
    // outside any control that has a menu of its own, or the menu key), at
    // (x, y) on the screen. Linux window managers keep their window menu to
    // themselves, so a program's items for it (an About box) are offered here.
    std::function<void(int x, int y)> onWindowMenu;

    // ---- transfer buffers ----
    // Copy fields to the controls / controls to fields, in creation order.
    // False (nothing copied, the mismatch reported as a programming error)
    // when the field list does not match the transfer-enabled controls in
    // number and kind.
    bool TransferToControls(const std::vector<TransferField>& fields);
    bool TransferFromControls(const std::vector<TransferField>& fields);
};

enum KeyCode : int { KeyDelete = 1, KeyReturn = 2, KeyEscape = 3, KeyF1 = 4 };

// Report-style list view with state icons and sortable columns.
class ListView {
public:
    virtual ~ListView() = default;
    struct Column {
        std::string title;
        int width = 100;
    };
    virtual void SetColumns(const std::vector<Column>& columns) = 0;
    // The icons (numbers of the program's images) that rows show as their state image.
    virtual void SetStateImages(const std::vector<int>& images) = 0;
    // Appends a row (or inserts at index); answers its index.
    virtual int InsertRow(const std::vector<std::string>& cells, std::uintptr_t data, int stateImage,
                          int at = -1) = 0;
    virtual void SetCell(int row, int column, const std::string& text) = 0;
    virtual std::string Cell(int row, int column) const = 0;
    virtual std::uintptr_t Data(int row) const = 0;
    virtual int StateImage(int row) const = 0;
    virtual int RowCount() const = 0;
    virtual void DeleteRow(int row) = 0;
    virtual void Clear() = 0;
    virtual std::vector<int> Selected() const = 0;   // ascending
    virtual void Select(int row, bool selected) = 0;
    // Reorders the rows by a comparison of two rows (negative, 0, positive);
    // data, cells and state images move with their rows.
    virtual void Sort(const std::function<int(int rowA, int rowB)>& compare) = 0;
    virtual void Refresh() = 0;
    // Acts as a double click on the row (automation): it becomes the only
    // selected row, then onActivate; false: no such row.
    virtual bool Activate(int row) = 0;

    std::function<void(int column)> onColumnClick;
    std::function<void(int row)> onActivate;               // double click or Enter
    std::function<void(int row, int x, int y)> onContextMenu;   // right button; row -1: none
    std::function<bool(int key)> onKey;                    // true when consumed
    std::function<void()> onSelectionChanged;
    // One row's selection changed (by the user or the program): once per
    // row that was selected or unselected, in ascending order.
    std::function<void(int row)> onItemChanged;
};

class TreeView {
public:
    using Item = std::uintptr_t;   // 0: none / the root
    virtual ~TreeView() = default;
    virtual void SetImages(const std::vector<int>& images) = 0;
    virtual Item AddItem(Item parent, const std::string& text, std::uintptr_t data, int image) = 0;
    virtual void SetItemText(Item item, const std::string& text) = 0;
    virtual std::string ItemText(Item item) const = 0;
    virtual std::uintptr_t ItemData(Item item) const = 0;
    virtual std::vector<Item> Children(Item parent) const = 0;
    virtual void DeleteChildren(Item item) = 0;   // item 0: every item of the tree
    virtual void Expand(Item item, bool expanded) = 0;
    virtual bool IsExpanded(Item item) const = 0;
    virtual Item Selected() const = 0;
    virtual void Select(Item item) = 0;

    std::function<void(Item item)> onActivate;                   // double click
    std::function<void(Item item)> onSelect;                     // the selected item changed (0: none)
    std::function<void(Item item, int x, int y)> onContextMenu;  // item 0: none under the pointer
};

// A list of text lines with extended selection (the log window).
class ListBox {
public:
    virtual ~ListBox() = default;
    virtual int AddLine(const std::string& text) = 0;   // answers its index
    virtual int Count() const = 0;
    virtual std::string Line(int index) const = 0;
    virtual void DeleteLine(int index) = 0;
    virtual void Clear() = 0;
    virtual std::vector<int> Selected() const = 0;   // ascending
    virtual void Select(int index, bool selected) = 0;
    virtual void SelectAll() = 0;
    virtual int TopIndex() const = 0;
    virtual void SetTopIndex(int index) = 0;
    virtual int VisibleLines() const = 0;   // 0 while not laid out
    // Shows the last line fully and keeps following the end (new lines, a
    // horizontal scroll bar that appears) until the user scrolls away.
    virtual void ScrollToEnd() = 0;
    // The line lies wholly inside the visible part of the list.
    virtual bool LineFullyVisible(int index) const = 0;
    // The horizontal scroll bar is shown (only while a line is wider than the list).
    virtual bool HorizontalScrollBarShown() const = 0;
    virtual void SetUpdates(bool enabled) = 0;   // redraw on/off
    virtual void SetFont(const std::string& face, int height) = 0;
    // Acts as a double click on the line (automation): it becomes the only
    // selected line, then onActivate; false: no such line.
    virtual bool Activate(int index) = 0;

    // Double click on a line; Enter stays with the dialog's default button.
    std::function<void(int index)> onActivate;
    std::function<void(int x, int y)> onContextMenu;
    std::function<bool(int key)> onKey;   // true when consumed
};

// ---------------------------------------------------------------- sheets

class PropertySheet;

// The owner's side of one property page; the sheet creates the page's
// window from Template() the first time its tab is shown. Transfer() must
// list one field per transfer-enabled control of Template() (see Dialog).
class PropertyPage {
public:
    virtual ~PropertyPage() = default;
    // The sheet showing this page: set before the sheet calls the page
    // first, null while the page is in no sheet.
    PropertySheet* Sheet() const { return sheet_; }
    void AttachSheet(PropertySheet* sheet) { sheet_ = sheet; }
    virtual DialogTemplate Template() = 0;   // caption = the tab's title
    virtual std::vector<TransferField> Transfer() { return {}; }
    // After the controls were filled from Transfer().
    virtual void SetupWindow(Dialog& page) {}
    virtual void SetActive(Dialog& page) {}
    // Leaving the page, OK or Apply, after the controls were copied into
    // Transfer(): false keeps the page in front.
    virtual bool KillActive(Dialog& page) { return true; }
    // OK or Apply, for every page whose window exists, in page order; the
    // controls were copied into Transfer() first.
    virtual void Apply(Dialog& page) {}
    virtual bool OnCommand(Dialog& page, int id) { return false; }
    virtual void OnChange(Dialog& page, int id) {}
    // A clickable part of a RichText control was pressed.
    virtual void OnLink(Dialog& page, int id, const std::string& target) {}
private:
    PropertySheet* sheet_ = nullptr;
};

class PropertySheet : public Widget {
public:
    // Modal: answers a positive value when changes were applied (OK, or
    // Apply followed by Cancel), 0 when cancelled without any Apply.
    virtual int RunModal() = 0;
    virtual bool IsModal() const = 0;
    virtual void SelectPage(int index) = 0;
    virtual int CurrentPage() const = 0;
    virtual int PageCount() const = 0;
    // The page's window, or null while its tab was never shown.
    virtual Dialog* Page(int index) = 0;
    virtual void SetChanged() = 0;   // enables Apply
    virtual bool Changed() const = 0;   // Apply is enabled
    virtual void EnableOk(bool enabled) = 0;
    virtual bool OkEnabled() const = 0;
    // The tab captions with the width each needs and has.
    virtual std::vector<TextFit> TabFits() const = 0;
    // Automation: IDOK, IDCANCEL or IDAPPLY.
    virtual void Click(int id) = 0;
    std::function<void(int result)> onClosed;   // modeless sheets: after the sheet ended
    // OK, after every shown page applied: false keeps the sheet open (a save
    // that failed, a page that refused its values).
    std::function<bool()> onOk;
    // OK or Apply: before the first page applies, and after the last one.
    // onApplied false (a save that failed, told) keeps the sheet open as if
    // nothing had been applied.
    std::function<void()> onApplyBegin;
    std::function<bool()> onApplied;
};

// ---------------------------------------------------------------- main frame

struct MenuItem {
    std::string text;                 // "&" marks the access key; "\t" then the key name
    int command = 0;                  // 0 with no text: a separator
    std::vector<MenuItem> items;      // a popup when not empty
    bool checkable = false;
    static MenuItem Separator() { return {}; }
};

// What a command's menu item and tool button show.
struct CommandState {
    bool enabled = true;
    bool checked = false;
};

class MdiChild;

class MainFrame : public Widget {
public:
    virtual void SetMenu(const std::vector<MenuItem>& menu) = 0;
    // Removes every menu item of the command.
    virtual void RemoveCommand(int command) = 0;
    // Tool bar: the buttons that may be chosen (command, tip, image) and the
    // layout shown (commands, 0 a separator). The layout the user arranges
    // is handed back through onToolBarChanged.
    struct ToolButton {
        int command = 0;
        std::string tip;
        int image = 0;            // the bundled picture
        std::string themeIcon;    // freedesktop icon name, used when the desktop's theme has it
    };
    virtual void SetToolBar(const std::string& title, const std::vector<ToolButton>& buttons,
                            const std::vector<int>& layout) = 0;
    virtual std::vector<int> ToolBarLayout() const = 0;
    virtual void SetStatusGadgets(const std::vector<std::string>& texts) = 0;
    virtual void SetGadgetText(int index, const std::string& text) = 0;
    virtual std::string GadgetText(int index) const = 0;
    virtual void SetMessageText(const std::string& text) = 0;   // the message bar
    // Hosts a window (a dialog used as a pane) in a new MDI child.
    struct ChildOptions {
        std::string caption;
        int icon = 0;
        bool fixedSize = false;   // frame fitted to the hosted window, no maximize box
        ShowState show = ShowState::Normal;
        int x = -1, y = -1, width = 0, height = 0;
    };
    virtual MdiChild* AddChild(std::unique_ptr<Dialog> client, const ChildOptions& options) = 0;
    virtual MdiChild* ActiveChild() const = 0;
    // Hosts one window (a dialog used as a pane) as the whole client area in
    // place of the MDI children; the frame owns it. Answers it.
    virtual Dialog* SetClient(std::unique_ptr<Dialog> client) = 0;
    virtual std::vector<MdiChild*> Children() const = 0;
    virtual void Cascade() = 0;
    virtual void Tile() = 0;
    virtual void ArrangeIcons() = 0;
    // The client area's size.
    virtual Rect ClientArea() const = 0;
    // Background picture over the client area (an image file; "" clears it).
    virtual bool SetBackground(const std::string& imagePath) = 0;
    virtual void SetIcon(int image) = 0;

    std::function<void(int command)> onCommand;
    std::function<CommandState(int command)> onCommandState;   // asked before a menu opens
    std::function<bool()> onCanClose;        // the close box
    std::function<void()> onMinimize;        // the window was minimized
    std::function<void(const std::vector<int>& layout)> onToolBarChanged;
};

class MdiChild {
public:
    virtual ~MdiChild() = default;
    virtual Dialog& Client() = 0;
    virtual void Show(ShowState state) = 0;
    virtual ShowState State() const = 0;
    virtual bool IsVisible() const = 0;
    virtual void SetCaption(const std::string& text) = 0;
    virtual std::string Caption() const = 0;
    virtual void BringToTop() = 0;
    // The frame's rectangle in the client area.
    virtual Widget::Rect Geometry() const = 0;
    // Moves and sizes the frame within the client area (a normal-sized child).
    virtual void Place(const Widget::Rect& r) = 0;
    // A child of fixed size grows to what its client now shows (longer
    // texts); it never shrinks. Other children resize freely: nothing to do.
    virtual void FitToContent() = 0;
    // Closes the child; onCanClose of the client may refuse. The child and
    // its client are deleted after onClosed ran.
    virtual void Close() = 0;
    std::function<bool()> onCanClose;
    std::function<void()> onClosed;
};

// ---------------------------------------------------------------- tray

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    // False when the desktop has no notification area.
    virtual bool Add(int image, const std::string& tip) = 0;
    virtual bool Modify(int image, const std::string& tip) = 0;
    virtual void Remove() = 0;
    virtual std::string Tip() const = 0;
    std::function<void()> onDoubleClick;
    std::function<void(int x, int y)> onContextMenu;
};

// ---------------------------------------------------------------- printing

struct PrintJob {
    std::string title;
    std::vector<std::string> lines;   // text to print, one per line (fixed font)
    const Widget* image = nullptr;    // or a window printed as its picture, on one page
    std::string pdfPath;              // print straight into this PDF file when set
};

struct FileFilter {
    std::string name;      // "Text Files *.TXT"
    std::string pattern;   // "*.TXT"
};

// ---------------------------------------------------------------- toolkit

enum MessageFlags : unsigned {
    MbOk = 0, MbYesNo = 1, MbOkCancel = 2, MbYesNoCancel = 3,
    MbInfo = 0x10, MbQuestion = 0x20, MbWarning = 0x40, MbError = 0x80,
};

class Toolkit {
public:
    virtual ~Toolkit() = default;

    // ---- the loop ----
    // Runs the toolkit's event loop with the platform loop's epoll
    // descriptor watched: whenever it is readable, runOnce runs; when it
    // answers false the loop ends with exitCode().
    virtual int RunLoop(int epollFd, std::function<bool()> runOnce, std::function<int()> exitCode) = 0;
    // Lets modal windows opened before RunLoop (start-up messages) keep the
    // platform loop running too; RunLoop does this itself.
    virtual void AttachLoop(int epollFd, std::function<bool()> runOnce) = 0;
    // Handles pending toolkit events (repaints) now.
    virtual void ProcessEvents() = 0;

    // ---- windows ----
    virtual std::unique_ptr<Dialog> CreateDialog(const DialogTemplate& t, Widget* owner) = 0;
    // Sheet over pages the caller owns (they must outlive the sheet).
    virtual std::unique_ptr<PropertySheet> CreatePropertySheet(const std::string& title,
                                                               std::vector<PropertyPage*> pages, Widget* owner,
                                                               bool applyButton, int startPage = 0) = 0;
    virtual std::unique_ptr<MainFrame> CreateMainFrame(const std::string& caption) = 0;
    virtual std::unique_ptr<TrayIcon> CreateTrayIcon() = 0;
    virtual bool TrayAvailable() const = 0;

    // ---- small dialogs ----
    virtual int MessageBox(Widget* owner, const std::string& text, std::string_view caption, unsigned flags) = 0;
    // A popup menu at (x, y) (screen; -1, -1: the pointer); answers the
    // chosen command or 0.
    virtual int TrackPopupMenu(const std::vector<MenuItem>& items, int x, int y,
                               const std::function<CommandState(int)>& state) = 0;
    virtual std::optional<std::string> OpenFileName(Widget* owner, const std::string& caption,
                                                    const std::vector<FileFilter>& filters,
                                                    const std::string& startDir) = 0;
    virtual std::optional<std::string> SaveFileName(Widget* owner, const std::string& caption,
                                                    const std::vector<FileFilter>& filters,
                                                    const std::string& startDir) = 0;
    virtual std::optional<std::string> FolderName(Widget* owner, const std::string& caption,
                                                  const std::string& startDir) = 0;
    // Prints a job: into job.pdfPath, else through the print dialog (a
    // printer, or a PDF file the user names). False when cancelled or failed.
    virtual bool Print(Widget* owner, const PrintJob& job) = 0;
    // Shows an HTML page (a file path, "#anchor" allowed) in the program's
    // own viewer window, which follows its links; false when it cannot be read.
    virtual bool ShowPage(const std::string& path, const std::string& caption) = 0;
    // The desktop icon theme in use ("" when the bundled pictures are used).
    virtual std::string IconTheme() const = 0;
    // Programming errors (a transfer buffer that does not fit its window):
    // the program logs them; unset, they go to stderr.
    std::function<void(const std::string& what)> onProgrammingError;

    // ---- automation ----
    virtual std::vector<Widget*> TopLevels() const = 0;
    // The innermost modal dialog or sheet of ours, or null.
    virtual Widget* ActiveModal() const = 0;
    // The visible popup menu's commands (empty when none), and choosing one.
    virtual std::vector<int> PopupCommands() const = 0;
    virtual bool GrabPopup(const std::string& pngPath) const = 0;
    // The whole screen as it shows now (windows side by side, as stacked).
    virtual bool GrabScreen(const std::string& pngPath) const = 0;
    virtual void ChoosePopup(int command) = 0;
    // The page the viewer of ShowPage shows ("" when it is closed).
    virtual std::string PageShown() const = 0;
    // The open message box's text ("" when none) and answering it.
    virtual std::string MessageBoxText() const = 0;
    virtual void AnswerMessageBox(int id) = 0;
    // Instead of showing file dialogs / the print dialog, ask these (tests).
    std::function<std::optional<std::string>(const std::string& caption)> fileDialogOverride;
    std::function<std::optional<std::string>(const std::string& title)> printTargetOverride;
};

// Loads the toolkit module (modulePath, else libqnui.so beside the running
// program, else by name) and starts the GUI application. False with a
// reason when there is no display or the module cannot be loaded.
bool LoadToolkit(const std::string& modulePath, std::string& error);
bool ToolkitLoaded();
Toolkit& Tk();   // only after LoadToolkit succeeded
// Ends the GUI application (every window must be gone); the module stays mapped.
void UnloadToolkit();

// Whether the environment names a display (DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM).
bool DisplayAvailable();

}  // namespace plat::ui

// The module's one export: answers the toolkit, or null when the GUI
// application cannot start (error filled).
extern "C" plat::ui::Toolkit* QnUiCreateToolkit(const char** error);
