// Internal header of the toolkit module libqnui.so: the Qt classes behind
// the framework's interfaces. Only the module's sources include it.
#pragma once

#include <QBoxLayout>
#include <QButtonGroup>
#include <QComboBox>
#include <QGridLayout>
#include <QSystemTrayIcon>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QProgressBar>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QTabWidget>
#include <QTreeWidget>

#include <functional>
#include <map>
#include <memory>
#include <set>

#include "platform/ui/ui.h"

namespace plat::ui::qt {

QString Q(const std::string& s);
std::string S(const QString& s);
// "\r\n" and lone "\r" as line breaks.
QString Lines(const std::string& s);
QIcon Icon(int image);
// The desktop theme's icon by freedesktop name, else the bundled picture.
QIcon ThemedIcon(const std::string& name, int image);
// The toolkit object (for its programming-error hook).
Toolkit* TheToolkit();
QPixmap Pixmap(int image, int width, int height);

// Keeps the platform loop running inside nested toolkit loops (modal
// dialogs, menus, message boxes): while one lives, a second notifier on the
// loop's descriptor is active.
class NestedPump {
public:
    NestedPump();
    ~NestedPump();
private:
    std::unique_ptr<QSocketNotifier> notifier_;
};
void InstallPump(int fd, std::function<bool()> runOnce);

class DialogImpl;

class DialogWidget : public QDialog {
public:
    explicit DialogWidget(QWidget* parent) : QDialog(parent) {}
    DialogImpl* owner = nullptr;
protected:
    void closeEvent(QCloseEvent* e) override;
    void reject() override;
    void keyPressEvent(QKeyEvent* e) override;
};

class ListViewImpl;
class TreeViewImpl;
class ListBoxImpl;

class DialogImpl : public Dialog {
public:
    DialogImpl(const DialogTemplate& t, QWidget* parent, bool embedded);
    ~DialogImpl() override;

    QWidget* widget() const { return w_; }
    // Called by the widget.
    bool AllowClose();
    void ClosedByUser();
    void Command(int id);
    bool Closing() const { return closing_; }
    bool Embedded() const { return embedded_; }

    // Widget
    void Show(ShowState state) override;
    bool IsVisible() const override;
    ShowState State() const override;
    void SetCaption(const std::string& text) override;
    std::string Caption() const override;
    void BringToTop() override;
    bool Grab(const std::string& pngPath) override;
    void Close() override;
    void Move(int x, int y) override;
    void Resize(int width, int height) override;
    Rect Geometry() const override;
    void Center() override;

    // Dialog
    bool HasControl(int id) const override;
    void SetText(int id, const std::string& text) override;
    std::string Text(int id) const override;
    void SetChecked(int id, bool checked) override;
    bool Checked(int id) const override;
    void Enable(int id, bool enabled) override;
    bool Enabled(int id) const override;
    void ShowControl(int id, bool shown) override;
    bool ControlVisible(int id) const override;
    void Focus(int id) override;
    void TypeKey(int id, int key) override;
    void SetList(int id, const ListData& data) override;
    ListData List(int id) const override;
    void SetGauge(int id, int position, int max) override;
    int GaugePosition(int id) const override;
    std::string GaugeText(int id) const override;
    void SetLinkTarget(int id, const std::string& target) override;
    ListView* ListViewOf(int id) override;
    TreeView* TreeViewOf(int id) override;
    ListBox* ListBoxOf(int id) override;
    void AppendText(int id, const std::string& text) override;
    bool Modified(int id) const override;
    void SetModified(int id, bool modified) override;
    void ArrangePanes(int splitterId, const PaneSplit& first, const PaneSplit& second) override;
    void SetValue(int id, int value) override;
    int Value(int id) const override;
    void NotifyChanged(int id) override;
    std::vector<TextFit> TextFits() const override;
    void ReportProgrammingError(const std::string& what) override;
    Rect ControlRect(int id) const override;
    bool ActivateLink(int id, const std::string& target) override;
    int RunModal() override;
    void EndModal(int result) override;
    bool IsModal() const override { return modal_; }
    void Click(int id) override;
    void PressCloseBox() override;
    void TypeText(int id, const std::string& text) override;
    std::vector<std::pair<int, CtlKind>> TransferControls() const override { return transfer_; }

private:
    void Build(const Ctl& c, QBoxLayout* into, std::vector<QButtonGroup*>& radioGroup);
    void BuildForm(const Ctl& c, QBoxLayout* into);
    // Every form of the window gets the widest label's width as its label column.
    void AlignForms();
    QWidget* Find(int id) const;
    CtlKind KindOf(int id) const;

    // A dialog with an owner window dies with it: the pointer notices.
    QPointer<DialogWidget> w_;
    QObject guard_;   // connections die with this object
    bool embedded_ = false;
    bool closing_ = false;
    bool modal_ = false;
    std::map<int, QWidget*> controls_;
    std::map<int, CtlKind> kinds_;
    std::map<int, bool> sorted_;
    std::map<int, std::string> links_;
    std::map<int, std::unique_ptr<ListViewImpl>> listViews_;
    std::map<int, std::unique_ptr<TreeViewImpl>> treeViews_;
    std::map<int, std::unique_ptr<ListBoxImpl>> listBoxes_;
    std::map<int, QWidget*> panes_;            // pane id -> its widget (splitter children)
    std::map<int, QWidget*> splitterHosts_;   // splitter id -> host widget
    std::vector<std::pair<int, CtlKind>> transfer_;
    QLabel* pendingBuddy_ = nullptr;   // a label with an access key, waiting for its control
    QWidget* lastField_ = nullptr;     // the last transfer control made, for a trailing label
    std::vector<QGridLayout*> forms_;
};

class ListViewImpl : public ListView {
public:
    explicit ListViewImpl(QTreeWidget* w);
    void SetColumns(const std::vector<Column>& columns) override;
    void SetStateImages(const std::vector<int>& images) override;
    int InsertRow(const std::vector<std::string>& cells, std::uintptr_t data, int stateImage, int at) override;
    void SetCell(int row, int column, const std::string& text) override;
    std::string Cell(int row, int column) const override;
    std::uintptr_t Data(int row) const override;
    int StateImage(int row) const override;
    int RowCount() const override;
    void DeleteRow(int row) override;
    void Clear() override;
    std::vector<int> Selected() const override;
    void Select(int row, bool selected) override;
    void Sort(const std::function<int(int, int)>& compare) override;
    void Refresh() override;
    bool Activate(int row) override;
    QTreeWidget* w;
private:
    std::vector<int> images_;
    // Drawn once per image and shared by every item that shows it.
    std::vector<QIcon> icons_;
    QObject guard_;
};

class TreeViewImpl : public TreeView {
public:
    explicit TreeViewImpl(QTreeWidget* w);
    void SetImages(const std::vector<int>& images) override;
    Item AddItem(Item parent, const std::string& text, std::uintptr_t data, int image) override;
    void SetItemText(Item item, const std::string& text) override;
    std::string ItemText(Item item) const override;
    std::uintptr_t ItemData(Item item) const override;
    std::vector<Item> Children(Item parent) const override;
    void DeleteChildren(Item item) override;
    void Expand(Item item, bool expanded) override;
    bool IsExpanded(Item item) const override;
    Item Selected() const override;
    void Select(Item item) override;
    QTreeWidget* w;
private:
    std::vector<int> images_;
    // Drawn once per image and shared by every item that shows it.
    std::vector<QIcon> icons_;
    QObject guard_;
};

class ListBoxImpl : public ListBox {
public:
    explicit ListBoxImpl(QListWidget* w);
    int AddLine(const std::string& text) override;
    int Count() const override;
    std::string Line(int index) const override;
    void DeleteLine(int index) override;
    void Clear() override;
    std::vector<int> Selected() const override;
    void Select(int index, bool selected) override;
    void SelectAll() override;
    int TopIndex() const override;
    void SetTopIndex(int index) override;
    int VisibleLines() const override;
    void SetUpdates(bool enabled) override;
    void SetFont(const std::string& face, int height) override;
    void ScrollToEnd() override;
    bool LineFullyVisible(int index) const override;
    bool HorizontalScrollBarShown() const override { return w->horizontalScrollBar()->isVisible(); }
    bool Activate(int index) override;
    QListWidget* w;
private:
    QObject guard_;
    bool following_ = false;
};

std::unique_ptr<PropertySheet> MakeSheet(const std::string& title, std::vector<PropertyPage*> pages, QWidget* owner,
                                         bool applyButton, int startPage);
std::unique_ptr<MainFrame> MakeMainFrame(const std::string& caption);
std::unique_ptr<TrayIcon> MakeTrayIcon();
QMenu* BuildMenu(QMenu* menu, const std::vector<MenuItem>& items);
QWidget* WidgetOf(Widget* w);

// Registry of our top-level windows and modal stack (automation).
void RegisterTop(Widget* w);
void UnregisterTop(Widget* w);
void PushModal(Widget* w);
void PopModal(Widget* w);

// Shared by every window kind: the frame's rectangle, centring over a window
// (null: the screen), and a modal run that keeps the platform loop going.
Widget::Rect FrameRect(const QWidget* w);
void CenterOver(QWidget* w, const QWidget* over);
int ExecModal(QDialog* d, Widget* self);

}  // namespace plat::ui::qt
