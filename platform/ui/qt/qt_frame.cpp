// Property sheets, the MDI main frame with its children, and the tray icon.
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>

#include "platform/ui/qt/qt_ui.h"

namespace plat::ui::qt {

// ---------------------------------------------------------------- sheets

namespace {

// Named ahead because SheetWidget keeps a pointer to it. The two SheetWidget handlers are defined
// after SheetImpl, where Click and IsModal are known.
class SheetImpl;

// Sends Escape and the title bar's close button through SheetImpl::Click(IDCANCEL), so they end
// the sheet exactly as the Cancel button does. Once owner is null the widget behaves as a plain
// QDialog.
class SheetWidget : public QDialog {
public:
    explicit SheetWidget(QWidget* parent) : QDialog(parent) {}
    SheetImpl* owner = nullptr;
protected:
    void reject() override;
    void closeEvent(QCloseEvent* e) override;
};

// Pages are built lazily: a tab starts as an empty holder, and EnsurePage fills it when the tab is
// first shown. Data goes from a page's Transfer() buffer to the controls on creation, and back to
// the buffer when the page is left or the sheet is applied. Click decides on OK, Apply and Cancel,
// and Finish ends the sheet in its modal or modeless way.
class SheetImpl : public PropertySheet {
public:
    SheetImpl(const std::string& title, std::vector<PropertyPage*> pages, QWidget* owner, bool apply, int start)
        : pages_(std::move(pages)) {
        w_ = new SheetWidget(owner);
        w_->owner = this;
        w_->setWindowTitle(Q(title));
        auto* layout = new QVBoxLayout(w_);
        tabs_ = new QTabWidget;
        // Every tab caption whole: the sheet widens to its tabs instead of scrolling or eliding them.
        tabs_->setUsesScrollButtons(false);
        tabs_->setElideMode(Qt::ElideNone);
        layout->addWidget(tabs_, 1);
        // The pages are attached before the first EnsurePage, so a page can already reach its
        // sheet from SetupWindow.
        for (PropertyPage* p : pages_) p->AttachSheet(this);
        for (PropertyPage* p : pages_) {
            // The holder stands in for the page until it is opened. Tab number, pages_, holders_
            // and windows_ share one index, so the three vectors must grow together.
            auto* holder = new QWidget;
            auto* hl = new QVBoxLayout(holder);
            hl->setContentsMargins(0, 0, 0, 0);
            tabs_->addTab(holder, Q(p->Template().caption));
            holders_.push_back(holder);
            windows_.emplace_back();
        }
        auto* buttons = new QDialogButtonBox;
        ok_ = buttons->addButton(QDialogButtonBox::Ok);
        cancel_ = buttons->addButton(QDialogButtonBox::Cancel);
        if (apply) {
            apply_ = buttons->addButton(QDialogButtonBox::Apply);
            apply_->setEnabled(false);
        }
        layout->addWidget(buttons);
        // guard_ is the context object, so these connections end with the SheetImpl. The buttons
        // can live a little longer, because the destructor frees the widget with deleteLater.
        QObject::connect(ok_, &QPushButton::clicked, &guard_, [this] { Click(IDOK); });
        QObject::connect(cancel_, &QPushButton::clicked, &guard_, [this] { Click(IDCANCEL); });
        if (apply_) QObject::connect(apply_, &QPushButton::clicked, &guard_, [this] { Click(IDAPPLY); });
        // A start page outside the list falls back to the first one: with 3 pages, both -1 and 3
        // become 0.
        if (start < 0 || start >= static_cast<int>(pages_.size())) start = 0;
        current_ = start;
        tabs_->setCurrentIndex(start);
        EnsurePage(start);
        // Connected after the start tab is chosen, so that adding tabs and setting the first index
        // do not run Switch. The start page therefore gets SetupWindow here, while SetActive comes
        // with later changes of tab.
        QObject::connect(tabs_, &QTabWidget::currentChanged, &guard_, [this](int index) { Switch(index); });
        QSize least = w_->sizeHint().expandedTo(w_->minimumSizeHint());
        // The layout's own need wins where it is larger than 640 by 400. A hint of 500 by 450
        // gives a sheet of 640 by 450.
        w_->resize(std::max(least.width(), 640), std::max(least.height(), 400));
        RegisterTop(this);
    }
    ~SheetImpl() override {
        // A page that has meanwhile been attached to another sheet keeps that link.
        for (PropertyPage* p : pages_)
            if (p->Sheet() == this) p->AttachSheet(nullptr);
        UnregisterTop(this);
        PopModal(this);
        // The page dialogs go first, while the holders they sit in still exist.
        windows_.clear();
        if (w_) {
            // The widget outlives this object until the event loop runs again, so its link back is
            // cut first. deleteLater also allows the sheet to be destroyed from inside one of the
            // widget's own events.
            w_->owner = nullptr;
            w_->hide();
            w_->deleteLater();
        }
    }

    QWidget* widget() const { return w_; }

    // Widget
    void Show(ShowState state) override {
        if (state == ShowState::Hidden) w_->hide();
        else w_->show();
    }
    bool IsVisible() const override { return w_->isVisible(); }
    ShowState State() const override { return w_->isVisible() ? ShowState::Normal : ShowState::Hidden; }
    void SetCaption(const std::string& text) override { w_->setWindowTitle(Q(text)); }
    std::string Caption() const override { return S(w_->windowTitle()); }
    void BringToTop() override {
        w_->show();
        w_->raise();
        w_->activateWindow();
    }
    bool Grab(const std::string& pngPath) override { return w_->grab().save(Q(pngPath), "PNG"); }
    void Close() override { Click(IDCANCEL); }
    void Move(int x, int y) override { w_->move(x, y); }
    void Resize(int width, int height) override { w_->resize(width, height); }
    Rect Geometry() const override { return FrameRect(w_); }
    void Center() override { CenterOver(w_, nullptr); }

    // PropertySheet
    int RunModal() override {
        // Set for the whole modal run: Finish then ends the dialog with done(), and closeEvent
        // leaves the closing to QDialog.
        modal_ = true;
        int result = ExecModal(w_, this);
        modal_ = false;
        return result;
    }
    bool IsModal() const override { return modal_; }
    void SelectPage(int index) override {
        if (index < 0 || index >= static_cast<int>(pages_.size())) return;
        // A refused change whose question is still on its way out has not put
        // the tab back yet: put it back first, or this change would be lost.
        if (tabs_->currentIndex() != current_) {
            // Blocked so that putting the tab back does not run Switch. Example: current_ is 1 and
            // the tab bar already shows 2 while the question is open. Without this step
            // setCurrentIndex(2) would change nothing, send no signal and so never reach Switch.
            QSignalBlocker block(tabs_);
            tabs_->setCurrentIndex(current_);
        }
        // The change of index emits currentChanged, which runs Switch with its check of the page
        // being left. A refusal leaves current_ as it was, so callers should read CurrentPage() to
        // learn the outcome.
        tabs_->setCurrentIndex(index);
    }
    int CurrentPage() const override { return current_; }
    int PageCount() const override { return static_cast<int>(pages_.size()); }
    Dialog* Page(int index) override {
        if (index < 0 || index >= static_cast<int>(windows_.size())) return nullptr;
        // Null also for a page whose tab has not been opened yet, since its dialog does not exist.
        return windows_[index].get();
    }
    void SetChanged() override {
        changed_ = true;
        if (apply_) apply_->setEnabled(true);
    }
    bool Changed() const override { return changed_; }
    void EnableOk(bool enabled) override { ok_->setEnabled(enabled); }
    bool OkEnabled() const override { return ok_->isEnabled(); }
    // Pairs the width a caption needs, without its '&' marker, with the width of its tab that lies
    // inside the bar. A tab 80 wide that starts at 150 in a bar 200 wide counts as 50.
    std::vector<TextFit> TabFits() const override {
        std::vector<TextFit> out;
        QTabBar* bar = tabs_->tabBar();
        for (int i = 0; i < bar->count(); ++i)
            out.push_back({S(bar->tabText(i)), bar->fontMetrics().horizontalAdvance(bar->tabText(i).remove('&')),
                           bar->tabRect(i).intersected(bar->rect()).width()});
        return out;
    }

    // Runs in stages, and each early return leaves the sheet open: the current page's check, the
    // transfer of the opened pages, Apply on those pages, then the onApplied and onOk callbacks.
    // Pages that were not opened are skipped, so their buffers stay as they were.
    void Click(int id) override {
        if (id == IDCANCEL) {
            // Cancel cannot take back an earlier Apply, so the result tells whether something was
            // applied: Apply followed by Cancel gives 1, Cancel alone gives 0.
            Finish(applied_ ? 1 : 0);
            return;
        }
        if (id != IDOK && id != IDAPPLY) return;
        // Click can also be called from code, where a disabled button does not stop it.
        if (id == IDOK && !ok_->isEnabled()) return;
        if (!LeavePage()) return;
        // A buffer that does not fit its page was reported: nothing is applied, the sheet stays.
        for (std::size_t i = 0; i < pages_.size(); ++i)
            if (windows_[i] && !windows_[i]->TransferFromControls(pages_[i]->Transfer())) return;
        if (onApplyBegin) onApplyBegin();
        for (std::size_t i = 0; i < pages_.size(); ++i) {
            if (!windows_[i]) continue;
            pages_[i]->Apply(*windows_[i]);
        }
        // A false from onApplied keeps the sheet marked as changed and leaves applied_ untouched.
        if (onApplied && !onApplied()) return;
        changed_ = false;
        applied_ = true;
        if (apply_) apply_->setEnabled(false);
        // By now the changes count as applied. If onOk refuses, the sheet stays open and a later
        // Cancel still reports 1.
        if (id == IDOK && onOk && !onOk()) return;
        if (id == IDOK) Finish(1);
    }

    // A modal sheet returns the result from its event loop. A modeless one is hidden and reports
    // through onClosed from the event loop, after the current click handler has returned.
    void Finish(int result) {
        if (modal_) {
            w_->done(result);
            return;
        }
        w_->hide();
        // Copied out of the sheet, and the timer does not use this, so the callback may destroy
        // the sheet and still runs if the sheet is gone by then.
        auto done = onClosed;
        if (done) QTimer::singleShot(0, [done, result] { done(result); });
    }

private:
    // Creates the dialog of a page once; later calls return at once. The index must be valid, as
    // it is not checked here.
    void EnsurePage(int index) {
        if (windows_[index]) return;
        PropertyPage* p = pages_[index];
        DialogTemplate t = p->Template();
        auto page = std::make_unique<DialogImpl>(t, holders_[index], true);
        holders_[index]->layout()->addWidget(page->widget());
        page->widget()->show();
        // The reference stays good after the move into windows_ below, because moving a unique_ptr
        // does not move the dialog itself. The callbacks are held by that same dialog.
        Dialog& d = *page;
        // A command marks the sheet as changed whether or not the page handled it. OK and Cancel
        // are reported as handled in either case.
        page->onCommand = [this, p, &d](int id) {
            bool handled = p->OnCommand(d, id);
            SetChanged();
            return handled || id == IDOK || id == IDCANCEL;
        };
        page->onChange = [this, p, &d](int id) {
            p->OnChange(d, id);
            SetChanged();
        };
        page->onLink = [p, &d](int id, const std::string& target) { p->OnLink(d, id, target); };
        // A mismatch is reported by the transfer; the page then shows its template's defaults.
        page->TransferToControls(p->Transfer());
        // Stored before SetupWindow, so that Page(index) already finds the dialog if the page asks
        // its sheet for it there.
        windows_[index] = std::move(page);
        p->SetupWindow(d);
    }

    // The current page's check, on its controls as copied into its buffer.
    bool LeavePage() {
        Dialog* page = Page(current_);
        if (!page) return true;
        if (!page->TransferFromControls(pages_[current_]->Transfer())) return false;
        return pages_[current_]->KillActive(*page);
    }

    // By the time this runs the tab bar already shows the new tab, while current_ still names the
    // old page. A refusal therefore has to move the bar back, with signals blocked so that the
    // move does not come back here.
    void Switch(int index) {
        if (index == current_ || index < 0) return;
        if (!LeavePage()) {
            QSignalBlocker block(tabs_);
            tabs_->setCurrentIndex(current_);
            return;
        }
        // Set before the page is created and activated, so CurrentPage() is right for callbacks
        // made from SetupWindow and SetActive.
        current_ = index;
        EnsurePage(index);
        pages_[index]->SetActive(*windows_[index]);
    }

    // Not owned. The destructor still calls into the pages, so they must outlive the sheet.
    std::vector<PropertyPage*> pages_;
    std::vector<QWidget*> holders_;
    std::vector<std::unique_ptr<DialogImpl>> windows_;
    // Turns null by itself when the owner window deletes the sheet widget first; the destructor
    // tests for that.
    QPointer<SheetWidget> w_;
    QTabWidget* tabs_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* apply_ = nullptr;
    QObject guard_;
    // The page that was last entered with success. It can differ from the tab bar's index while
    // Switch is waiting for LeavePage.
    int current_ = 0;
    bool modal_ = false;
    // Stays true once set, because it decides what a later Cancel returns.
    bool applied_ = false;
    bool changed_ = false;
};

void SheetWidget::reject() {
    if (owner) owner->Click(IDCANCEL);
    else QDialog::reject();
}

void SheetWidget::closeEvent(QCloseEvent* e) {
    // A modeless sheet refuses Qt's close and lets Click hide it and report the result. For a
    // modal one QDialog::closeEvent calls reject(), which reaches the same Click.
    if (owner && !owner->IsModal()) {
        e->ignore();
        owner->Click(IDCANCEL);
        return;
    }
    QDialog::closeEvent(e);
}

}  // namespace

std::unique_ptr<PropertySheet> MakeSheet(const std::string& title, std::vector<PropertyPage*> pages, QWidget* owner,
                                         bool applyButton, int startPage) {
    return std::make_unique<SheetImpl>(title, std::move(pages), owner, applyButton, startPage);
}

// ---------------------------------------------------------------- main frame

namespace {

class FrameImpl;

// Passes the window's close and minimize events to FrameImpl. owner is null while the frame is
// being destroyed, and events are then handled by Qt alone.
class FrameWindow : public QMainWindow {
public:
    FrameImpl* owner = nullptr;
protected:
    void closeEvent(QCloseEvent* e) override;
    void changeEvent(QEvent* e) override;
};

// The MDI area, painting a stretched background picture when there is one.
class Area : public QMdiArea {
public:
    QPixmap picture;
protected:
    void paintEvent(QPaintEvent* e) override {
        if (picture.isNull()) {
            QMdiArea::paintEvent(e);
            return;
        }
        // QMdiArea is a scroll area, so painting goes to its viewport and not to the widget
        // itself. The picture is fitted to the full rectangle without keeping its proportions.
        QPainter p(viewport());
        p.drawPixmap(viewport()->rect(), picture);
    }
};

// Asks canClose before a close and calls closed after Qt's handling. closed runs inside the close
// event, so it must not delete this window directly.
class SubWindow : public QMdiSubWindow {
public:
    std::function<bool()> canClose;
    std::function<void()> closed;
    bool openedOverMaximized = false;   // the child it covered goes back to maximized when it closes
protected:
    void closeEvent(QCloseEvent* e) override {
        if (canClose && !canClose()) {
            e->ignore();
            return;
        }
        QMdiSubWindow::closeEvent(e);
        if (closed) closed();
    }
};

// Joins a dialog with the MDI window around it. The dialog is owned outright; the window belongs
// to the MDI area in Qt's terms, but is released here.
class ChildImpl : public MdiChild {
public:
    ChildImpl(std::unique_ptr<DialogImpl> client, SubWindow* sub) : client_(std::move(client)), sub_(sub) {}
    ~ChildImpl() override {
        // The dialog goes while its surrounding window still exists. The window itself waits for
        // the event loop, since it may still be handling an event.
        client_.reset();
        if (sub_) sub_->deleteLater();
    }
    Dialog& Client() override { return *client_; }
    void Show(ShowState state) override {
        switch (state) {
        case ShowState::Hidden: sub_->hide(); break;
        case ShowState::Normal: sub_->showNormal(); break;
        case ShowState::Minimized: sub_->showMinimized(); break;
        case ShowState::Maximized: sub_->showMaximized(); break;
        }
    }
    ShowState State() const override {
        if (!sub_->isVisible()) return ShowState::Hidden;
        if (sub_->isMinimized()) return ShowState::Minimized;
        if (sub_->isMaximized()) return ShowState::Maximized;
        return ShowState::Normal;
    }
    bool IsVisible() const override { return sub_->isVisible(); }
    void SetCaption(const std::string& text) override { sub_->setWindowTitle(Q(text)); }
    std::string Caption() const override { return S(sub_->windowTitle()); }
    void BringToTop() override {
        if (!sub_->isVisible()) sub_->show();
        // The area is null for a window that is not in one, and then there is nothing to activate.
        if (sub_->mdiArea()) sub_->mdiArea()->setActiveSubWindow(sub_);
        sub_->raise();
    }
    void Close() override { sub_->close(); }
    Widget::Rect Geometry() const override {
        QRect r = sub_->geometry();
        return {r.x(), r.y(), r.width(), r.height()};
    }
    void Place(const Widget::Rect& r) override { sub_->setGeometry(r.x, r.y, r.width, r.height); }
    void FitToContent() override {
        QWidget* cw = client_->widget();
        // Equal minimum and maximum sizes mark a fixed-size child, as AddChild sets it up.
        // Resizable children are left alone.
        if (!cw || cw->minimumSize() != cw->maximumSize()) return;
        // Texts set since the last layout pass are not in the cached hints yet.
        if (cw->layout()) {
            cw->layout()->invalidate();
            cw->layout()->activate();
        }
        // The size can grow but not shrink: a client of 300 by 200 whose hint is 340 by 180
        // becomes 340 by 200.
        QSize need = cw->size().expandedTo(cw->sizeHint()).expandedTo(cw->minimumSizeHint());
        if (need == cw->size()) return;
        cw->setFixedSize(need);
        // The window around the client is locked to its old size. The limits are lifted so that
        // adjustSize can follow the larger client, and then it is locked again.
        sub_->setMinimumSize(0, 0);
        sub_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        sub_->adjustSize();
        sub_->setFixedSize(sub_->size());
    }
    SubWindow* sub() const { return sub_; }

private:
    std::unique_ptr<DialogImpl> client_;
    SubWindow* sub_;
};

class FrameImpl : public MainFrame {
public:
    explicit FrameImpl(const std::string& caption) {
        w_ = new FrameWindow;
        w_->owner = this;
        w_->setWindowTitle(Q(caption));
        area_ = new Area;
        // Activating a child never changes another child's state: a session window opens over the maximized pane.
        area_->setOption(QMdiArea::DontMaximizeSubWindowOnActivation);
        area_->setBackground(QApplication::palette().brush(QPalette::Dark));
        w_->setCentralWidget(area_);
        message_ = new QLabel;
        w_->statusBar()->addWidget(message_, 1);
        w_->resize(1000, 700);
        RegisterTop(this);
    }
    // The order matters. The children and the single client hold pointers to widgets that live
    // under w_, so they are released before the window is deleted. owner is cleared so that events
    // sent during the deletion do not call back into this object.
    ~FrameImpl() override {
        UnregisterTop(this);
        children_.clear();
        client_.reset();
        w_->owner = nullptr;
        delete w_;
    }

    // Without a handler the close is allowed.
    bool AllowClose() { return !onCanClose || onCanClose(); }
    void Minimized() {
        if (onMinimize) onMinimize();
    }

    // Widget
    void Show(ShowState state) override {
        switch (state) {
        case ShowState::Hidden: w_->hide(); break;
        case ShowState::Normal: w_->showNormal(); break;
        case ShowState::Minimized: w_->showMinimized(); break;
        case ShowState::Maximized: w_->showMaximized(); break;
        }
    }
    bool IsVisible() const override { return w_->isVisible(); }
    ShowState State() const override {
        if (!w_->isVisible()) return ShowState::Hidden;
        // Tested before maximized, because Qt keeps the maximized flag on a window that was
        // minimized from that state.
        if (w_->isMinimized()) return ShowState::Minimized;
        if (w_->isMaximized()) return ShowState::Maximized;
        return ShowState::Normal;
    }
    void SetCaption(const std::string& text) override { w_->setWindowTitle(Q(text)); }
    std::string Caption() const override { return S(w_->windowTitle()); }
    void BringToTop() override {
        // A visible maximized frame keeps its state; showNormal is used just to bring back a
        // hidden or minimized one.
        if (!w_->isVisible() || w_->isMinimized()) w_->showNormal();
        w_->raise();
        w_->activateWindow();
    }
    bool Grab(const std::string& pngPath) override { return w_->grab().save(Q(pngPath), "PNG"); }
    void Close() override { w_->close(); }
    void Move(int x, int y) override { w_->move(x, y); }
    void Resize(int width, int height) override { w_->resize(width, height); }
    Rect Geometry() const override { return FrameRect(w_); }
    void Center() override { CenterOver(w_, nullptr); }

    // MainFrame
    void SetMenu(const std::vector<MenuItem>& menu) override {
        w_->menuBar()->clear();
        for (const MenuItem& top : menu) {
            QMenu* m = w_->menuBar()->addMenu(Q(top.text));
            BuildMenu(m, top.items);
            Hook(m);
        }
        // Wires the leaf actions of the submenus too, as findChildren searches through the nested
        // levels.
        for (QAction* a : w_->menuBar()->findChildren<QAction*>()) Connect(a);
    }
    void RemoveCommand(int command) override {
        // The command can sit in several menus and is taken out of each. actions() returns a copy
        // of the list, so removing during the loop is fine. The tool bar is not touched.
        for (QMenu* m : w_->menuBar()->findChildren<QMenu*>())
            for (QAction* a : m->actions())
                if (a->data().isValid() && a->data().toInt() == command) m->removeAction(a);
    }
    void SetToolBar(const std::string& title, const std::vector<ToolButton>& buttons,
                    const std::vector<int>& layout) override {
        buttons_ = buttons;
        // The bar is created on the first call; later calls change its title and contents. The
        // custom policy makes a right click open Customize in place of the main window's own menu.
        if (!bar_) {
            bar_ = w_->addToolBar(Q(title));
            bar_->setObjectName("toolbar");
            bar_->setIconSize(QSize(20, 20));
            bar_->setContextMenuPolicy(Qt::CustomContextMenu);
            QObject::connect(bar_, &QToolBar::customContextMenuRequested, &guard_, [this](const QPoint& p) {
                Customize(bar_->mapToGlobal(p));
            });
        }
        bar_->setWindowTitle(Q(title));
        FillBar(layout);
    }
    std::vector<int> ToolBarLayout() const override { return layout_; }
    void SetStatusGadgets(const std::vector<std::string>& texts) override {
        // Deleting a label also takes it out of the status bar, so the old gadgets need no
        // separate removal.
        for (QLabel* l : gadgets_) delete l;
        gadgets_.clear();
        for (const std::string& t : texts) {
            auto* l = new QLabel(Q(t));
            l->setFrameStyle(QFrame::Panel | QFrame::Sunken);
            l->setAlignment(Qt::AlignCenter);
            // Room for 14 wide letters, so that shorter texts do not shift the neighbouring
            // gadgets when they change.
            l->setMinimumWidth(l->fontMetrics().horizontalAdvance(QString(14, 'M')));
            w_->statusBar()->addPermanentWidget(l);
            gadgets_.push_back(l);
        }
    }
    void SetGadgetText(int index, const std::string& text) override {
        if (index >= 0 && index < static_cast<int>(gadgets_.size())) gadgets_[index]->setText(Q(text));
    }
    std::string GadgetText(int index) const override {
        if (index < 0 || index >= static_cast<int>(gadgets_.size())) return {};
        return S(gadgets_[index]->text());
    }
    void SetMessageText(const std::string& text) override { message_->setText(Q(text)); }

    MdiChild* AddChild(std::unique_ptr<Dialog> client, const ChildOptions& o) override {
        // Takes over the dialog. The cast is unchecked, so the client must be a DialogImpl.
        std::unique_ptr<DialogImpl> impl(static_cast<DialogImpl*>(client.release()));
        auto* sub = new SubWindow;
        QWidget* cw = impl->widget();
        // Turns the dialog from a window of its own into an ordinary child widget that the MDI
        // window can hold.
        cw->setWindowFlags(Qt::Widget);
        sub->setWidget(cw);
        // A close must not free the window, as ChildImpl still points to it and releases it in its
        // destructor.
        sub->setAttribute(Qt::WA_DeleteOnClose, false);
        sub->setWindowTitle(Q(o.caption));
        if (o.icon) sub->setWindowIcon(Icon(o.icon));
        if (o.fixedSize) {
            sub->setWindowFlags(Qt::SubWindow | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
            // The template's size, or the content's when that is larger.
            cw->setFixedSize(cw->size().expandedTo(cw->sizeHint()).expandedTo(cw->minimumSizeHint()));
        }
        // Over a maximized child a new one opens maximized too (unless its size is fixed).
        QMdiSubWindow* current = area_->activeSubWindow();
        // Read before addSubWindow, so that the new window cannot itself be the active one.
        const bool overMaximized = current && current->isMaximized() && current->isVisible();
        const bool joinMaximized = o.show == ShowState::Normal && !o.fixedSize && overMaximized;
        sub->openedOverMaximized = joinMaximized;
        area_->addSubWindow(sub);
        if (o.fixedSize) {
            sub->adjustSize();
            sub->setFixedSize(sub->size());
        }
        // A size needs both values above zero, while a position may be zero: 0,0 is the top left
        // corner, and a negative value leaves the placing to the area.
        if (o.width > 0 && o.height > 0) sub->resize(o.width, o.height);
        if (o.x >= 0 && o.y >= 0) sub->move(o.x, o.y);
        cw->show();
        auto child = std::make_unique<ChildImpl>(std::move(impl), sub);
        ChildImpl* raw = child.get();
        // The child's own handler is asked first, then the dialog inside it; either one can stop
        // the close.
        sub->canClose = [raw] {
            if (raw->onCanClose && !raw->onCanClose()) return false;
            DialogImpl& d = static_cast<DialogImpl&>(raw->Client());
            return d.AllowClose();
        };
        // The state is read now, while the window still has it. The cleanup waits for the event
        // loop and is tied to guard_, so it is dropped if the frame is destroyed first.
        sub->closed = [this, raw, sub] {
            const bool wasMaximized = sub->isMaximized() || sub->openedOverMaximized;
            // Freed after Qt's handler has returned.
            QTimer::singleShot(0, &guard_, [this, raw, sub, wasMaximized] {
                // The child that takes over from a maximized one is maximized in its place.
                QMdiSubWindow* next = nullptr;
                // The list runs from bottom to top, so the last match is the topmost visible
                // window. With A, B, C stacked in that order and C closing, next ends as B.
                for (QMdiSubWindow* w : area_->subWindowList(QMdiArea::StackingOrder))
                    if (w != sub && w->isVisible()) next = w;
                // A fixed-size child, with equal minimum and maximum, is not stretched to fill the
                // area.
                if (wasMaximized && next && next->minimumSize() != next->maximumSize()) next->showMaximized();
                // Called before the erase, so the handler can still use the child. Pointers to it
                // are dead once this callback is done.
                if (raw->onClosed) raw->onClosed();
                auto it = std::find_if(children_.begin(), children_.end(),
                                       [raw](const auto& c) { return c.get() == raw; });
                if (it != children_.end()) children_.erase(it);
            });
        };
        raw->Show(joinMaximized ? ShowState::Maximized : o.show);
        children_.push_back(std::move(child));
        return raw;
    }
    Dialog* SetClient(std::unique_ptr<Dialog> client) override {
        std::unique_ptr<DialogImpl> impl(static_cast<DialogImpl*>(client.release()));
        QWidget* cw = impl->widget();
        cw->setWindowFlags(Qt::Widget);
        // The MDI area stays a hidden child of the frame (it goes with it).
        if (w_->centralWidget() == area_) {
            // setCentralWidget deletes the widget it replaces, so the current one is taken out
            // first. The area has to survive, because ActiveChild, SetBackground and others go on
            // using it.
            w_->takeCentralWidget();
            area_->setParent(w_);
            area_->hide();
        } else {
            // An earlier client's widget is detached in the same way. The assignment to client_
            // below then frees the old dialog through its owner.
            w_->takeCentralWidget();
        }
        w_->setCentralWidget(cw);
        cw->show();
        client_ = std::move(impl);
        return client_.get();
    }
    MdiChild* ActiveChild() const override {
        QMdiSubWindow* active = area_->activeSubWindow();
        // activeSubWindow is null while the application is not the active one; currentSubWindow
        // still names the child that was last in use.
        if (!active) active = area_->currentSubWindow();
        for (const auto& c : children_)
            if (c->sub() == active) return c.get();
        return nullptr;
    }
    std::vector<MdiChild*> Children() const override {
        std::vector<MdiChild*> out;
        for (const auto& c : children_) out.push_back(c.get());
        return out;
    }
    void Cascade() override { area_->cascadeSubWindows(); }
    void Tile() override { area_->tileSubWindows(); }
    void ArrangeIcons() override { area_->tileSubWindows(); }
    Rect ClientArea() const override {
        QSize s = client_ ? client_->widget()->size() : area_->viewport()->size();
        // A width below 100, as before the first layout, is replaced by an estimate from the frame
        // that leaves room for its borders and bars. A frame of 1000 by 700 gives 980 by 580.
        if (s.width() < 100) s = QSize(w_->width() - 20, w_->height() - 120);
        return {0, 0, s.width(), s.height()};
    }
    bool SetBackground(const std::string& imagePath) override {
        if (imagePath.empty()) {
            area_->picture = QPixmap();
            area_->viewport()->update();
            return true;
        }
        QPixmap p(Q(imagePath));
        // A picture that cannot be loaded leaves the present background in place. An empty path,
        // handled above, removes it and counts as success.
        if (p.isNull()) return false;
        area_->picture = p;
        area_->viewport()->update();
        return true;
    }
    void SetIcon(int image) override {
        w_->setWindowIcon(Icon(image));
        QApplication::setWindowIcon(Icon(image));
    }

private:
    void Connect(QAction* a) {
        // Submenu entries and separators carry no data and are skipped. connected_ keeps an action
        // that SetMenu meets again from being wired twice, which would send its command twice per
        // click.
        if (!a->data().isValid() || connected_.count(a)) return;
        connected_.insert(a);
        QObject::connect(a, &QAction::triggered, &guard_, [this, a] {
            if (onCommand) onCommand(a->data().toInt());
        });
    }
    // States are asked for just before the menu opens, so nobody has to push changes of state into
    // it.
    void Hook(QMenu* m) {
        QObject::connect(m, &QMenu::aboutToShow, &guard_, [this, m] { UpdateStates(m); });
        for (QMenu* sub : m->findChildren<QMenu*>()) Hook(sub);
    }
    void UpdateStates(QMenu* m) {
        if (!onCommandState) return;
        for (QAction* a : m->actions()) {
            if (!a->data().isValid()) continue;
            CommandState s = onCommandState(a->data().toInt());
            a->setEnabled(s.enabled);
            if (a->isCheckable()) a->setChecked(s.checked);
        }
    }
    // Rebuilds the bar from command numbers in display order, where 0 is a separator. A number
    // with no matching button is not shown, but it stays in layout_ and so in what ToolBarLayout
    // returns.
    void FillBar(const std::vector<int>& layout) {
        bar_->clear();
        layout_ = layout;
        for (int cmd : layout) {
            if (cmd == 0) {
                bar_->addSeparator();
                continue;
            }
            auto it = std::find_if(buttons_.begin(), buttons_.end(), [cmd](const ToolButton& b) {
                return b.command == cmd;
            });
            if (it == buttons_.end()) continue;
            // An image of 0 means that the command number also serves as the image number.
            QAction* a = bar_->addAction(ThemedIcon(it->themeIcon, it->image ? it->image : cmd), Q(it->tip));
            a->setToolTip(Q(it->tip));
            a->setData(cmd);
            QObject::connect(a, &QAction::triggered, &guard_, [this, cmd] {
                if (onCommand) onCommand(cmd);
            });
        }
    }
    // The tool bar's own menu: every button that may be shown, checked when it is.
    void Customize(const QPoint& at) {
        QMenu menu;
        for (const ToolButton& b : buttons_) {
            QAction* a = menu.addAction(ThemedIcon(b.themeIcon, b.image ? b.image : b.command), Q(b.tip));
            a->setCheckable(true);
            a->setChecked(std::find(layout_.begin(), layout_.end(), b.command) != layout_.end());
            a->setData(b.command);
        }
        QAction* chosen;
        {
            // The pump is scoped to the menu's own event loop and is gone before the choice is
            // acted on.
            NestedPump pump;
            chosen = menu.exec(at);
        }
        if (!chosen) return;
        int cmd = chosen->data().toInt();
        std::vector<int> next = layout_;
        auto it = std::find(next.begin(), next.end(), cmd);
        // Choosing a button toggles it. From 10, 0, 20, choosing 20 gives 10, 0, and choosing 30
        // gives 10, 0, 20, 30; a button that is put back therefore lands at the end.
        if (it != next.end()) next.erase(it);
        else next.push_back(cmd);
        FillBar(next);
        if (onToolBarChanged) onToolBarChanged(layout_);
    }

    FrameWindow* w_ = nullptr;
    Area* area_ = nullptr;
    QToolBar* bar_ = nullptr;
    QLabel* message_ = nullptr;
    std::vector<QLabel*> gadgets_;
    // The full set of buttons on offer; layout_ holds the choice and order now on the bar.
    std::vector<ToolButton> buttons_;
    std::vector<int> layout_;
    std::set<QAction*> connected_;
    std::vector<std::unique_ptr<ChildImpl>> children_;
    std::unique_ptr<DialogImpl> client_;   // the single client, when SetClient hosts one
    // Context for the connections and the delayed cleanup. Declared last so that it is destroyed
    // first, which cancels them before the other members go.
    QObject guard_;
};

void FrameWindow::closeEvent(QCloseEvent* e) {
    if (owner && !owner->AllowClose()) {
        e->ignore();
        return;
    }
    QMainWindow::closeEvent(e);
}

void FrameWindow::changeEvent(QEvent* e) {
    QMainWindow::changeEvent(e);
    // Tested after the base class has handled the event. Other changes of state, such as
    // maximizing, pass without a call.
    if (e->type() == QEvent::WindowStateChange && isMinimized() && owner) owner->Minimized();
}

}  // namespace

std::unique_ptr<MainFrame> MakeMainFrame(const std::string& caption) { return std::make_unique<FrameImpl>(caption); }

// Adds the items to the given menu and returns that menu. An item with children becomes a submenu
// by recursion and its own command is not used; one with neither text nor command becomes a
// separator.
QMenu* BuildMenu(QMenu* menu, const std::vector<MenuItem>& items) {
    for (const MenuItem& item : items) {
        if (!item.items.empty()) {
            BuildMenu(menu->addMenu(Q(item.text)), item.items);
        } else if (item.command == 0 && item.text.empty()) {
            menu->addSeparator();
        } else {
            QString text = Q(item.text);
            QString key;
            // The part after a tab is the shortcut. "Open\tCtrl and O" gives the text "Open" and
            // the key "Ctrl+O".
            if (int tab = text.indexOf('\t'); tab >= 0) {
                key = text.mid(tab + 1);
                text = text.left(tab);
            }
            QAction* a = menu->addAction(text);
            if (!key.isEmpty()) a->setShortcut(QKeySequence(key.replace(" and ", "+")));
            // This number is what FrameImpl later reads to send, update or remove the command.
            a->setData(item.command);
            a->setCheckable(item.checkable);
            // Text without a command is a plain label and is created disabled.
            if (item.command == 0) a->setEnabled(false);
        }
    }
    return menu;
}

// ---------------------------------------------------------------- tray

namespace {

class TrayImpl : public TrayIcon {
public:
    TrayImpl() {
        // Queued: the handler may remove the icon (Exit does), and on X11 that deletes the widget whose
        // mouse event is still being delivered.
        QObject::connect(
            &icon_, &QSystemTrayIcon::activated, &guard_,
            [this](QSystemTrayIcon::ActivationReason r) {
                if (r == QSystemTrayIcon::DoubleClick && onDoubleClick) onDoubleClick();
                if (r == QSystemTrayIcon::Context && onContextMenu) {
                    // The signal carries no position, so the mouse position at the time of
                    // handling is used.
                    QPoint p = QCursor::pos();
                    onContextMenu(p.x(), p.y());
                }
            },
            Qt::QueuedConnection);
    }
    bool Add(int image, const std::string& tip) override {
        // The tip is kept even when there is no tray, so Tip() returns the last text asked for and
        // not what is on screen.
        tip_ = tip;
        if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
        icon_.setIcon(Icon(image));
        icon_.setToolTip(Q(tip));
        icon_.show();
        return icon_.isVisible();
    }
    bool Modify(int image, const std::string& tip) override {
        tip_ = tip;
        // Before Add, or after Remove, just the stored tip changes.
        if (!icon_.isVisible()) return false;
        icon_.setIcon(Icon(image));
        icon_.setToolTip(Q(tip));
        return true;
    }
    void Remove() override { icon_.hide(); }
    std::string Tip() const override { return tip_; }

private:
    QSystemTrayIcon icon_;
    // Declared after icon_ and so destroyed before it, which drops queued activations before the
    // icon goes.
    QObject guard_;
    std::string tip_;
};

}  // namespace

std::unique_ptr<TrayIcon> MakeTrayIcon() { return std::make_unique<TrayImpl>(); }

// Finds the Qt widget behind a Widget by trying the known classes in turn. Null input and other
// kinds give null.
QWidget* WidgetOf(Widget* w) {
    if (!w) return nullptr;
    if (auto* d = dynamic_cast<DialogImpl*>(w)) return d->widget();
    if (auto* s = dynamic_cast<SheetImpl*>(w)) return s->widget();
    if (auto* f = dynamic_cast<FrameImpl*>(w)) {
        (void)f;
        // FrameImpl does not hand out its window, so the top-level windows are searched for the
        // one whose owner is this frame.
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* fw = dynamic_cast<FrameWindow*>(top); fw && fw->owner == f) return fw;
    }
    return nullptr;
}

}  // namespace plat::ui::qt
