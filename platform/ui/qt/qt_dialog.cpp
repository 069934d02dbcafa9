// Dialogs built from templates, and the list view, tree view and list box
// controls they hold.
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QTextCursor>
#include <QSplitter>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <numeric>

#include "platform/ui/qt/qt_ui.h"

namespace plat::ui::qt {
namespace {

// Roles under which rows keep the caller's own values in column 0: kStateRole holds the state
// image index of a list view row, kDataRole the data word of list view and tree rows. Code that
// reads them back must use column 0 too.
constexpr int kStateRole = Qt::UserRole + 1;
constexpr int kDataRole = Qt::UserRole + 2;

// Translates a Qt key into the toolkit's key code. 0 means the key is not one the toolkit reports,
// and callers then leave it to Qt. Modifiers are not looked at, so Shift+Delete reports the same
// as Delete.
int KeyOf(QKeyEvent* e) {
    switch (e->key()) {
    case Qt::Key_Delete: return KeyDelete;
    case Qt::Key_Return:
    case Qt::Key_Enter: return KeyReturn;
    case Qt::Key_Escape: return KeyEscape;
    case Qt::Key_F1: return KeyF1;
    default: return 0;
    }
}

// Tree widgets that report keys and the context menu to their owner.
class KeyTree : public QTreeWidget {
public:
    using QTreeWidget::QTreeWidget;
    // Returning true consumes the key. When it is unset or returns false, the tree's own key
    // handling runs.
    std::function<bool(int)> onKey;
protected:
    void keyPressEvent(QKeyEvent* e) override {
        int k = KeyOf(e);
        if (k && onKey && onKey(k)) return;
        QTreeWidget::keyPressEvent(e);
    }
};

class KeyList : public QListWidget {
public:
    using QListWidget::QListWidget;
    // Same contract as in KeyTree: true consumes the key, false passes it on to the list.
    std::function<bool(int)> onKey;
    // Newspaper columns: items run down one column, then the next, each an equal share of the width.
    void SetColumns(int columns) {
        // Columns come from wrapping a top-to-bottom flow, so wrapping and the grid width have to
        // be set together. FitGrid runs here for the present width and again on each resize.
        columns_ = columns;
        setFlow(QListView::TopToBottom);
        setWrapping(true);
        setResizeMode(QListView::Adjust);
        setUniformItemSizes(true);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        FitGrid();
    }
protected:
    void keyPressEvent(QKeyEvent* e) override {
        int k = KeyOf(e);
        if (k && onKey && onKey(k)) return;
        QListWidget::keyPressEvent(e);
    }
    void resizeEvent(QResizeEvent* e) override {
        QListWidget::resizeEvent(e);
        FitGrid();
    }
private:
    // Gives each column an equal, rounded-down share of the viewport, so the columns don't add up
    // to more than its width: 301 pixels in 3 columns gives 100 each. The floor of 1 keeps the
    // grid valid while the list has next to no width. With fewer than two columns the grid is left
    // alone.
    void FitGrid() {
        if (columns_ < 2) return;
        int w = std::max(1, viewport()->width() / columns_);
        setGridSize(QSize(w, fontMetrics().height() + 4));
    }
    int columns_ = 0;
};

// The href is only there to make the label emit linkActivated. The real target is looked up by
// control id in links_ when the link is clicked. The text is escaped, so a '<' in a caption shows
// as typed.
QString LinkHtml(const QString& text) {
    return "<a href=\"#\" style=\"color:#0000ff;\">" + text.toHtmlEscaped() + "</a>";
}

// Unlike LinkHtml, this passes the text on as markup: tags in it take effect, and a literal '<' or
// '&' must already be written as an entity by the caller.
QString RichHtml(const std::string& markup) {
    QString q = Lines(markup);
    q.replace("\n", "<br>");
    return "<qt>" + q + "</qt>";
}

// Turns markup back into readable text. Tags go before the entities are decoded, so a decoded
// "&lt;" isn't taken for a tag. "&amp;" is decoded last: "&amp;lt;" must end as "&lt;", and
// decoding it earlier would turn it into "<".
QString Plain(QString text) {
    text.remove(QRegularExpression("<[^>]*>"));
    text.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", "\"").replace("&amp;", "&");
    return text;
}

// A caption's text as drawn: without the access key's '&'.
QString Drawn(QString text) {
    // A doubled "&&" stands for one drawn '&', so it is parked under a control character while the
    // single ones are removed: "Save && &Quit" becomes "Save & Quit".
    text.replace("&&", "\x01");
    text.remove('&');
    text.replace("\x01", "&");
    return text;
}

}  // namespace

// ---------------------------------------------------------------- widget

void DialogWidget::closeEvent(QCloseEvent* e) {
    // The destructor of DialogImpl clears owner but leaves the widget to a deferred deletion, so
    // events can still arrive with no owner. They then get plain QDialog behaviour.
    if (!owner) {
        QDialog::closeEvent(e);
        return;
    }
    // A close begun by Command or EndModal, which set closing_ around it. It has to be accepted
    // here: treating it as a Cancel again would lead back to Command and no close would ever
    // finish.
    if (owner->Closing()) {
        e->accept();
        owner->ClosedByUser();
        return;
    }
    // The close box is the Cancel command.
    e->ignore();
    // Command ends the modal run through EndModal, so the close event itself stays ignored. If a
    // handler or the close check refuses, the dialog simply remains open.
    if (owner->IsModal()) {
        owner->Command(IDCANCEL);
        return;
    }
    // A modeless window's Cancel closes it, which can't happen inside this
    // close: it runs once this event is done.
    QTimer::singleShot(0, this, [this] {
        // The timer is bound to the widget and dies with it, but the owner can go before the
        // widget does, so it is checked again when the timer fires.
        if (owner) owner->Command(IDCANCEL);
    });
}

void DialogWidget::reject() {
    // Esc and the close box of a modal dialog: the Cancel command.
    if (owner) {
        owner->Command(IDCANCEL);
        return;
    }
    QDialog::reject();
}

// The window's onKey is asked first, with control id 0 standing for the window itself, and true
// consumes the key. What is left goes to QDialog, where Esc leads to reject and Enter presses the
// default button.
void DialogWidget::keyPressEvent(QKeyEvent* e) {
    int k = KeyOf(e);
    if (owner && k && owner->onKey && owner->onKey(0, k)) return;
    // A page inside a sheet has no Cancel of its own: Esc goes on to the sheet around it.
    if (owner && owner->Embedded() && e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
        // An ignored key event travels on to the parent widget, which is how the surrounding sheet
        // gets to see it.
        e->ignore();
        return;
    }
    QDialog::keyPressEvent(e);
}

// ---------------------------------------------------------------- dialog

DialogImpl::DialogImpl(const DialogTemplate& t, QWidget* parent, bool embedded) : embedded_(embedded) {
    // The order below matters. The whole body is built first, since AlignForms needs every form in
    // its final place among the group boxes. The size is taken last, because aligning widens label
    // columns and so changes the size hint.
    w_ = new DialogWidget(parent);
    w_->owner = this;
    if (embedded) w_->setWindowFlags(Qt::Widget);
    else if (t.frameless) w_->setWindowFlags(Qt::SplashScreen | Qt::FramelessWindowHint);
    w_->setWindowTitle(Q(t.caption));
    auto* layout = new QVBoxLayout(w_);
    // Embedded pages get a thin margin of 4 and frameless windows none. Other windows keep the
    // margins of the Qt style.
    if (embedded || t.frameless) layout->setContentsMargins(embedded ? 4 : 0, embedded ? 4 : 0, embedded ? 4 : 0,
                                                            embedded ? 4 : 0);
    std::vector<QButtonGroup*> radios;
    Build(t.body, layout, radios);
    AlignForms();
    // The template's size is the least a window gets: never smaller than its content.
    QSize fitted = w_->sizeHint().expandedTo(w_->minimumSizeHint());
    // Width and height are compared separately: content needing 420x180 with a template of 300x200
    // opens at 420x200. A template without both sizes gets just what its content needs.
    if (t.width > 0 && t.height > 0) w_->resize(fitted.expandedTo(QSize(t.width, t.height)));
    else w_->resize(fitted);
    if (!embedded) {
        w_->setContextMenuPolicy(Qt::CustomContextMenu);
        // guard_ is the context object of the signal connections made in this class. They end with
        // this object, although the widgets live on until their deferred deletion, so a lambda
        // holding this can't run after the destructor.
        QObject::connect(w_, &QWidget::customContextMenuRequested, &guard_, [this](const QPoint& p) {
            QPoint g = w_->mapToGlobal(p);
            if (onWindowMenu) onWindowMenu(g.x(), g.y());
        });
        // Paired with UnregisterTop in the destructor under the same condition. Embedded pages are
        // not top windows and stay out of the register.
        RegisterTop(this);
    }
}

// The view wrappers go first, as they hold plain pointers to widgets inside the window. The owner
// is then cleared so late events don't reach this object, and the widget is deleted later because
// the destructor may be running inside one of its own event handlers.
DialogImpl::~DialogImpl() {
    if (!embedded_) UnregisterTop(this);
    PopModal(this);
    listViews_.clear();
    treeViews_.clear();
    listBoxes_.clear();
    if (w_) {
        w_->owner = nullptr;
        w_->hide();
        w_->deleteLater();
    }
}

// Builds one template control into the given layout and recurses for containers. radioGroup is the
// state of one container: its last entry is the button group of the radio run in progress, or null
// when the next radio must start a new one. Radio, Radio, Label, Radio thus gives two groups, and
// a run doesn't cross into another container, as each has its own vector.
void DialogImpl::Build(const Ctl& c, QBoxLayout* into, std::vector<QButtonGroup*>& radioGroup) {
    QWidget* made = nullptr;
    const int id = c.id;
    // Registers the control under its id for Find and KindOf. Controls with id 0 can't be found
    // later but still enter transfer_ when their kind carries data, so transfer_ follows the order
    // of the template. A repeated id replaces the earlier entry in both maps.
    auto remember = [&](QWidget* w) {
        made = w;
        if (id) {
            controls_[id] = w;
            kinds_[id] = c.kind;
        }
        if (IsTransferKind(c.kind)) transfer_.emplace_back(id, c.kind);
    };
    bool radioRun = false;
    switch (c.kind) {
    case CtlKind::Label: {
        auto* l = new QLabel(Lines(c.text));
        // Wraps text that is longer than 60 bytes or has a line break of its own. A one-line
        // caption of exactly 60 bytes stays on one line and widens the window if it must.
        l->setWordWrap(c.text.size() > 60 || c.text.find('\n') != std::string::npos);
        remember(l);
        bool accessKey = c.text.find('&') != std::string::npos;
        if (c.trailing) {
            // A trailing label stands after its field, such as a unit, so its access key goes back
            // to the last field built. Clearing pendingBuddy_ keeps an earlier label's key from
            // jumping over it to the next control.
            if (accessKey && lastField_) l->setBuddy(lastField_);
            pendingBuddy_ = nullptr;
        } else {
            pendingBuddy_ = accessKey ? l : nullptr;
        }
        break;
    }
    case CtlKind::Edit:
    case CtlKind::Password: {
        auto* e = new QLineEdit;
        if (c.limit > 0) e->setMaxLength(c.limit);
        e->setReadOnly(c.readOnly);
        if (c.kind == CtlKind::Password) e->setEchoMode(QLineEdit::Password);
        // textEdited fires for the user's typing but not for setText, so SetText on these kinds
        // doesn't call onChange and needs no signal blocker.
        QObject::connect(e, &QLineEdit::textEdited, &guard_, [this, id] { if (onChange) onChange(id); });
        remember(e);
        break;
    }
    case CtlKind::MultiEdit: {
        auto* e = new QPlainTextEdit;
        e->setLineWrapMode(QPlainTextEdit::NoWrap);
        e->setReadOnly(c.readOnly);
        if (c.fixedFont) e->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        // textChanged also fires when the program changes the text, which is why SetText and
        // AppendText block signals for this kind.
        QObject::connect(e, &QPlainTextEdit::textChanged, &guard_, [this, id] { if (onChange) onChange(id); });
        remember(e);
        break;
    }
    case CtlKind::Check: {
        auto* b = new QCheckBox(Q(c.text));
        // clicked, not toggled: SetChecked from code must not run the command as if the user had
        // pressed the box. The radio buttons follow the same rule.
        QObject::connect(b, &QCheckBox::clicked, &guard_, [this, id] { Command(id); });
        remember(b);
        break;
    }
    case CtlKind::Radio: {
        auto* b = new QRadioButton(Q(c.text));
        // Joins the run in progress or opens a new group. The window owns the groups, so they are
        // deleted with it.
        if (radioGroup.empty() || radioGroup.back() == nullptr) radioGroup.push_back(new QButtonGroup(w_));
        radioGroup.back()->addButton(b);
        radioRun = true;
        QObject::connect(b, &QRadioButton::clicked, &guard_, [this, id] { Command(id); });
        remember(b);
        break;
    }
    case CtlKind::Combo:
    case CtlKind::ComboEdit: {
        auto* b = new QComboBox;
        b->setEditable(c.kind == CtlKind::ComboEdit);
        if (b->isEditable()) {
            // What is typed stays as typed: no completion from the list, no new list line on Enter.
            b->setCompleter(nullptr);
            b->setInsertPolicy(QComboBox::NoInsert);
        }
        b->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        // Sorting is done by SetList, which reads this flag. Lines are not sorted by the widget
        // itself.
        sorted_[id] = c.sorted;
        // Fires for any change of the current line, including one made by code. SetList blocks it,
        // while SetText on a Combo lets it through, so that call can run onChange.
        QObject::connect(b, &QComboBox::currentIndexChanged, &guard_, [this, id] { if (onChange) onChange(id); });
        remember(b);
        break;
    }
    case CtlKind::List:
    case CtlKind::MultiList: {
        auto* l = new KeyList;
        l->setSelectionMode(c.kind == CtlKind::List ? QAbstractItemView::SingleSelection
                                                    : QAbstractItemView::ExtendedSelection);
        if (c.fixedFont) l->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        if (c.columns > 1) l->SetColumns(c.columns);
        sorted_[id] = c.sorted;
        QObject::connect(l, &QListWidget::itemSelectionChanged, &guard_, [this, id] { if (onChange) onChange(id); });
        auto box = std::make_unique<ListBoxImpl>(l);
        // The wrapper is held by unique_ptr, so this pointer stays valid when it moves into
        // listBoxes_ and when that map grows. The lambdas look up the wrapper's handlers at the
        // time of the event, so the handlers can be set after the dialog is built.
        ListBoxImpl* raw = box.get();
        l->onKey = [raw](int k) { return raw->onKey && raw->onKey(k); };
        l->setContextMenuPolicy(Qt::CustomContextMenu);
        QObject::connect(l, &QListWidget::customContextMenuRequested, &guard_, [raw, l](const QPoint& p) {
            // A scrolling view reports the menu position in viewport coordinates, so the viewport
            // does the mapping. Mapping from the list would be off by its frame.
            QPoint g = l->viewport()->mapToGlobal(p);
            if (raw->onContextMenu) raw->onContextMenu(g.x(), g.y());
        });
        listBoxes_[id] = std::move(box);
        remember(l);
        break;
    }
    case CtlKind::Button:
    case CtlKind::DefButton: {
        auto* b = new QPushButton(Q(c.text));
        // Qt makes push buttons in a dialog auto-default, which would let any focused button take
        // over Enter. Switching it off for plain buttons leaves that to the DefButton.
        b->setAutoDefault(c.kind == CtlKind::DefButton);
        b->setDefault(c.kind == CtlKind::DefButton);
        QObject::connect(b, &QPushButton::clicked, &guard_, [this, id] { Command(id); });
        remember(b);
        break;
    }
    case CtlKind::Gauge: {
        auto* g = new QProgressBar;
        g->setRange(0, 100);
        g->setValue(0);
        g->setFormat("%p%");
        g->setTextVisible(true);
        g->setAlignment(Qt::AlignCenter);
        // Color 0 means the style's own look. Other values are written as six hex digits with
        // leading zeros, so 0xff becomes "0000ff", since a shorter string would not be the same
        // color.
        if (c.color != 0)
            g->setStyleSheet(QString("QProgressBar::chunk { background-color: #%1; }").arg(c.color, 6, 16, QChar('0')));
        remember(g);
        break;
    }
    case CtlKind::ListView: {
        auto* t = new KeyTree;
        t->setRootIsDecorated(false);
        t->setSelectionMode(QAbstractItemView::ExtendedSelection);
        t->setSelectionBehavior(QAbstractItemView::SelectRows);
        t->setUniformRowHeights(true);
        t->setAllColumnsShowFocus(true);
        // A tree widget's header doesn't take clicks by default, and ListViewImpl depends on them
        // for onColumnClick.
        t->header()->setSectionsClickable(true);
        t->header()->setStretchLastSection(true);   // the last column takes the room left, never less than its width
        auto view = std::make_unique<ListViewImpl>(t);
        ListViewImpl* raw = view.get();
        // When the view has an onActivate, Enter activates the first selected row, or -1 with
        // nothing selected, and onKey doesn't hear of it. Without onActivate, Enter goes to onKey
        // like the other keys.
        t->onKey = [raw](int k) {
            if (k == KeyReturn && raw->onActivate) {
                auto sel = raw->Selected();
                raw->onActivate(sel.empty() ? -1 : sel.front());
                return true;
            }
            return raw->onKey && raw->onKey(k);
        };
        listViews_[id] = std::move(view);
        remember(t);
        break;
    }
    case CtlKind::TreeView: {
        auto* t = new KeyTree;
        t->setHeaderHidden(true);
        t->setColumnCount(1);
        treeViews_[id] = std::make_unique<TreeViewImpl>(t);
        remember(t);
        break;
    }
    case CtlKind::Picture: {
        auto* l = new QLabel;
        // For a picture the id names the image, not a control. It is therefore not registered, and
        // Find won't return the label by that number.
        l->setPixmap(Pixmap(c.id, c.width, c.height));
        l->setAlignment(Qt::AlignCenter);
        made = l;
        break;
    }
    case CtlKind::Link: {
        auto* l = new QLabel(LinkHtml(Q(c.text)));
        l->setTextFormat(Qt::RichText);
        l->setCursor(Qt::PointingHandCursor);
        // Opens the target set by SetLinkTarget, if there is one, and then reports the command. It
        // calls onCommand directly, so a link doesn't reach the OK and Cancel handling in Command
        // whatever its id is.
        QObject::connect(l, &QLabel::linkActivated, &guard_, [this, id] {
            auto it = links_.find(id);
            if (it != links_.end() && !it->second.empty()) QDesktopServices::openUrl(QUrl(Q(it->second)));
            if (onCommand) onCommand(id);
        });
        remember(l);
        break;
    }
    case CtlKind::Group: {
        auto* g = new QGroupBox(Q(c.text));
        auto* inner = new QVBoxLayout(g);
        std::vector<QButtonGroup*> radios;
        for (const Ctl& child : c.children) Build(child, inner, radios);
        // Registered by hand instead of through remember: by now made and pendingBuddy_ belong to
        // a finished set of children, and the box itself only needs its title and visibility
        // reached by id.
        if (id) {
            controls_[id] = g;
            kinds_[id] = c.kind;
        }
        made = g;
        break;
    }
    case CtlKind::Row:
    case CtlKind::Column: {
        QBoxLayout* inner = c.kind == CtlKind::Row ? static_cast<QBoxLayout*>(new QHBoxLayout)
                                                   : static_cast<QBoxLayout*>(new QVBoxLayout);
        std::vector<QButtonGroup*> radios;
        for (const Ctl& child : c.children) Build(child, inner, radios);
        // A Row or Column is a bare layout with no widget, so it returns before the common steps
        // at the end: width, height and hidden have no effect on it. A Column takes spare room and
        // a Row doesn't. pendingBuddy_ is left as it is, so a label can serve the first control of
        // a Row that follows it.
        into->addLayout(inner, c.kind == CtlKind::Column ? 1 : 0);
        radioGroup.push_back(nullptr);
        return;
    }
    case CtlKind::Splitter: {
        auto* host = new QWidget;
        auto* hl = new QVBoxLayout(host);
        hl->setContentsMargins(0, 0, 0, 0);
        splitterHosts_[id] = host;
        // Each pane is built once into a widget of its own, filed under the pane's id, and kept
        // hidden below the host. Nothing shows until ArrangePanes puts the panes into splitters,
        // and it can regroup them later without rebuilding their controls.
        for (const Ctl& pane : c.children) {
            auto* pw = new QWidget;
            auto* pl = new QVBoxLayout(pw);
            pl->setContentsMargins(0, 0, 0, 0);
            std::vector<QButtonGroup*> radios;
            Build(pane, pl, radios);
            panes_[pane.id] = pw;
            pw->setParent(host);
            pw->hide();
        }
        if (id) controls_[id] = host;
        made = host;
        break;
    }
    case CtlKind::Stretch:
        into->addStretch(1);
        radioGroup.push_back(nullptr);
        return;
    case CtlKind::Form:
        BuildForm(c, into);
        radioGroup.push_back(nullptr);
        return;
    case CtlKind::Number: {
        auto* n = new QSpinBox;
        // A maximum below the minimum is raised to it, which leaves a single allowed value: 5 to 0
        // becomes 5 to 5. The slider below does the same.
        n->setRange(c.minimum, std::max(c.minimum, c.maximum));
        QObject::connect(n, &QSpinBox::valueChanged, &guard_, [this, id] { if (onChange) onChange(id); });
        remember(n);
        break;
    }
    case CtlKind::Slider: {
        auto* sl = new QSlider(Qt::Horizontal);
        sl->setRange(c.minimum, std::max(c.minimum, c.maximum));
        sl->setTickPosition(QSlider::TicksBelow);
        // A tenth of the range per page, but at least 1: 0 to 100 steps by 10, while 0 to 5 would
        // round down to 0 and not move.
        sl->setPageStep(std::max(1, (c.maximum - c.minimum) / 10));
        QObject::connect(sl, &QSlider::valueChanged, &guard_, [this, id] { if (onChange) onChange(id); });
        remember(sl);
        break;
    }
    case CtlKind::CheckList: {
        auto* l = new KeyList;
        l->setSelectionMode(QAbstractItemView::SingleSelection);
        l->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        // Fires when a check mark changes, also from code, which is why SetList blocks signals
        // while it fills the list. Both this and a new selection arrive as the same onChange, so a
        // handler has to look at the list to tell which it was.
        QObject::connect(l, &QListWidget::itemChanged, &guard_, [this, id] { if (onChange) onChange(id); });
        // The selected line matters apart from the check marks (editors describe it).
        QObject::connect(l, &QListWidget::itemSelectionChanged, &guard_, [this, id] { if (onChange) onChange(id); });
        auto box = std::make_unique<ListBoxImpl>(l);
        ListBoxImpl* raw = box.get();
        l->onKey = [raw](int k) { return raw->onKey && raw->onKey(k); };
        l->setContextMenuPolicy(Qt::CustomContextMenu);
        QObject::connect(l, &QListWidget::customContextMenuRequested, &guard_, [raw, l](const QPoint& p) {
            QPoint g = l->viewport()->mapToGlobal(p);
            if (raw->onContextMenu) raw->onContextMenu(g.x(), g.y());
        });
        listBoxes_[id] = std::move(box);
        remember(l);
        break;
    }
    case CtlKind::RichText: {
        auto* l = new QLabel(RichHtml(c.text));
        l->setTextFormat(Qt::RichText);
        l->setWordWrap(true);
        l->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        // The label doesn't open links itself. The href goes to onLink as written in the markup,
        // so it can be any word the owner understands.
        QObject::connect(l, &QLabel::linkActivated, &guard_, [this, id](const QString& target) {
            if (onLink) onLink(id, S(target));
        });
        // A right click on a clickable part: the part under the pointer is the one last hovered.
        auto hovered = std::make_shared<QString>();
        QObject::connect(l, &QLabel::linkHovered, &guard_, [hovered](const QString& target) { *hovered = target; });
        l->setContextMenuPolicy(Qt::CustomContextMenu);
        QObject::connect(l, &QLabel::customContextMenuRequested, &guard_, [this, id, hovered](const QPoint&) {
            if (onLinkMenu && !hovered->isEmpty()) onLinkMenu(id, S(*hovered));
        });
        remember(l);
        break;
    }
    }
    // Any control other than a radio button ends the run, so the next radio starts a new group.
    if (!radioRun) radioGroup.push_back(nullptr);
    if (!made) return;
    // A label's access key moves the focus to the control that follows it.
    if (c.kind != CtlKind::Label && pendingBuddy_) {
        // The access key is used for a data control only. A label followed by something else, such
        // as a button, loses its claim here instead of reaching past it to a later field.
        if (IsTransferKind(c.kind)) pendingBuddy_->setBuddy(made);
        pendingBuddy_ = nullptr;
    }
    if (IsTransferKind(c.kind)) lastField_ = made;
    if (c.width > 0) made->setMinimumWidth(c.width);
    if (c.height > 0) made->setMinimumHeight(c.height);
    // An explicit hide outlasts the showing of the window, so the control stays away until
    // ShowControl brings it back.
    if (c.hidden) made->hide();
    // These kinds share the spare height of a vertical layout. The others keep the size their
    // content asks for.
    bool grows = c.kind == CtlKind::ListView || c.kind == CtlKind::TreeView || c.kind == CtlKind::MultiEdit ||
                 c.kind == CtlKind::List || c.kind == CtlKind::MultiList || c.kind == CtlKind::Splitter ||
                 c.kind == CtlKind::CheckList;
    into->addWidget(made, grows ? 1 : 0);
}

// Lays the children out in two columns. A Row of exactly two children that starts with a Label is
// a field: label left, control right. Anything else spans both columns. Label and control go
// through Build in that order, so the label's access key finds its control.
void DialogImpl::BuildForm(const Ctl& c, QBoxLayout* into) {
    auto* grid = new QGridLayout;
    grid->setColumnStretch(1, 1);
    int row = 0;
    for (const Ctl& child : c.children) {
        const bool field = child.kind == CtlKind::Row && child.children.size() == 2 &&
                           child.children[0].kind == CtlKind::Label;
        // Fresh for each row, so radio buttons in different rows of a form are not put in one
        // group.
        std::vector<QButtonGroup*> radios;
        if (field) {
            auto* label = new QHBoxLayout;
            auto* control = new QHBoxLayout;
            Build(child.children[0], label, radios);
            Build(child.children[1], control, radios);
            grid->addLayout(label, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
            grid->addLayout(control, row, 1);
        } else {
            auto* whole = new QHBoxLayout;
            Build(child, whole, radios);
            grid->addLayout(whole, row, 0, 1, 2);
        }
        ++row;
    }
    // Kept for AlignForms, which can work out the common label width only when the last form has
    // been built.
    forms_.push_back(grid);
    into->addLayout(grid);
}

// Lines up the field columns of separate forms, even when some sit in group boxes. It finds the
// rightmost label end measured from the window and gives each form that edge less its own inset. A
// form at window level with labels of 80 and one inset by 12 with labels of 90 give an edge of
// 102, so the columns become 102 and 90 wide.
void DialogImpl::AlignForms() {
    // How far a form's label column starts right of the window's: the insets of its group boxes.
    auto inset = [this](QGridLayout* g) {
        int x = 0;
        for (QWidget* p = g->parentWidget(); p && p != w_; p = p->parentWidget())
            if (auto* box = qobject_cast<QGroupBox*>(p)) {
                x += box->contentsMargins().left();
                if (box->layout()) x += box->layout()->contentsMargins().left();
            }
        return x;
    };
    int edge = 0;   // where the field column starts, from the window's left
    for (QGridLayout* g : forms_)
        for (int r = 0; r < g->rowCount(); ++r)
            if (QLayoutItem* cell = g->itemAtPosition(r, 0); cell && g->columnCount() > 1) {
                int row, col, rowSpan, colSpan;
                g->getItemPosition(g->indexOf(cell), &row, &col, &rowSpan, &colSpan);
                // Rows that span both columns have no label column and must not push the edge out.
                if (colSpan == 1) edge = std::max(edge, inset(g) + cell->sizeHint().width());
            }
    for (QGridLayout* g : forms_) g->setColumnMinimumWidth(0, edge - inset(g));
}

QWidget* DialogImpl::Find(int id) const {
    auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : it->second;
}

// An id that was not registered counts as Stretch, a kind the switches in SetText and Text leave
// to their default branch.
CtlKind DialogImpl::KindOf(int id) const {
    auto it = kinds_.find(id);
    return it == kinds_.end() ? CtlKind::Stretch : it->second;
}

bool DialogImpl::AllowClose() { return !onCanClose || onCanClose(); }

void DialogImpl::ClosedByUser() {
    // A modal run delivers its end through RunModal, so onClosed is for modeless windows.
    if (modal_) return;
    // The owner may free this object from onClosed: not inside Qt's handler.
    auto done = onClosed;
    // The callback is copied and the timer has no context object, so it runs even if this object
    // is gone by then. The delay also keeps the object alive for Command and EndModal, which still
    // reset closing_ after the close returns.
    if (done) QTimer::singleShot(0, [done] { done(); });
}

// The one path for buttons, Esc, the close box and Close. onCommand comes first and can consume
// any id, OK and Cancel included. Of the rest only those two go on, and then only if the close
// check agrees. In an embedded page they end here without effect, as the page has no window to
// close.
void DialogImpl::Command(int id) {
    if (onCommand && onCommand(id)) return;
    if (id != IDOK && id != IDCANCEL) return;
    // The close check guards every way out (OK too: a tool may be busy).
    if (!AllowClose()) return;
    if (modal_) {
        EndModal(id);
    } else if (!embedded_) {
        // Tells closeEvent that this close has already been decided. Without it the event would be
        // turned into another Cancel.
        closing_ = true;
        w_->close();
        closing_ = false;
    }
}

void DialogImpl::Show(ShowState state) {
    switch (state) {
    case ShowState::Hidden: w_->hide(); break;
    case ShowState::Normal: w_->showNormal(); break;
    case ShowState::Minimized: w_->showMinimized(); break;
    case ShowState::Maximized: w_->showMaximized(); break;
    }
}

bool DialogImpl::IsVisible() const { return w_->isVisible(); }
ShowState DialogImpl::State() const {
    if (!w_->isVisible()) return ShowState::Hidden;
    // Qt can hold the minimized and maximized states at once, for a maximized window that was then
    // minimized. Testing minimized first reports what the user sees.
    if (w_->isMinimized()) return ShowState::Minimized;
    if (w_->isMaximized()) return ShowState::Maximized;
    return ShowState::Normal;
}
void DialogImpl::SetCaption(const std::string& text) { w_->setWindowTitle(Q(text)); }
std::string DialogImpl::Caption() const { return S(w_->windowTitle()); }
void DialogImpl::BringToTop() {
    if (!w_->isVisible()) w_->show();
    w_->raise();
    w_->activateWindow();
}
bool DialogImpl::Grab(const std::string& pngPath) { return w_->grab().save(Q(pngPath), "PNG"); }
// Takes the same way as the Cancel button, so onCommand and the close check can still keep the
// window open.
void DialogImpl::Close() { Command(IDCANCEL); }
void DialogImpl::Move(int x, int y) { w_->move(x, y); }
void DialogImpl::Resize(int width, int height) { w_->resize(width, height); }
Widget::Rect DialogImpl::Geometry() const { return FrameRect(w_); }
void DialogImpl::Center() {
    CenterOver(w_, w_->parentWidget() ? w_->parentWidget()->window() : nullptr);
}

bool DialogImpl::HasControl(int id) const { return Find(id) != nullptr; }

void DialogImpl::SetText(int id, const std::string& text) {
    QWidget* w = Find(id);
    if (!w) {
        // Id 0 means the window's caption, provided no control was found. Other unknown ids are
        // ignored. Text follows the same rule and returns an empty string for them.
        if (id == 0) w_->setWindowTitle(Q(text));
        return;
    }
    switch (KindOf(id)) {
    case CtlKind::Label: static_cast<QLabel*>(w)->setText(Lines(text)); break;
    case CtlKind::Link: static_cast<QLabel*>(w)->setText(LinkHtml(Q(text))); break;
    case CtlKind::RichText: static_cast<QLabel*>(w)->setText(RichHtml(text)); break;
    case CtlKind::Edit:
    case CtlKind::Password: static_cast<QLineEdit*>(w)->setText(Q(text)); break;
    case CtlKind::MultiEdit: {
        auto* e = static_cast<QPlainTextEdit*>(w);
        // Text loaded by the program is not an edit: onChange stays quiet and the document starts
        // out unmodified, so Modified reports what is changed after this call.
        QSignalBlocker block(e);
        e->setPlainText(Q(text));
        e->document()->setModified(false);
        break;
    }
    case CtlKind::Check:
    case CtlKind::Radio:
    case CtlKind::Button:
    case CtlKind::DefButton: static_cast<QAbstractButton*>(w)->setText(Q(text)); break;
    case CtlKind::Group: static_cast<QGroupBox*>(w)->setTitle(Q(text)); break;
    case CtlKind::ComboEdit: static_cast<QComboBox*>(w)->setEditText(Q(text)); break;
    case CtlKind::Combo: {
        auto* b = static_cast<QComboBox*>(w);
        // MatchFixedString compares the whole line without regard to case. Text that isn't in the
        // list gives -1 and leaves the combo with no line selected.
        b->setCurrentIndex(b->findText(Q(text), Qt::MatchFixedString));
        break;
    }
    default: break;
    }
}

std::string DialogImpl::Text(int id) const {
    QWidget* w = Find(id);
    if (!w) return id == 0 ? S(w_->windowTitle()) : std::string();
    switch (KindOf(id)) {
    case CtlKind::Label: return S(static_cast<QLabel*>(w)->text());
    case CtlKind::Link: return S(static_cast<QLabel*>(w)->text().remove(QRegularExpression("<[^>]*>")));
    // Undoes RichHtml: the line breaks are turned back first, because Plain would strip "<br>"
    // along with the other tags and join the lines.
    case CtlKind::RichText: return S(Plain(static_cast<QLabel*>(w)->text().replace("<br>", "\n")));
    case CtlKind::Number:
    case CtlKind::Slider: return std::to_string(Value(id));
    case CtlKind::Edit:
    case CtlKind::Password: return S(static_cast<QLineEdit*>(w)->text());
    case CtlKind::MultiEdit: return S(static_cast<QPlainTextEdit*>(w)->toPlainText());
    case CtlKind::Check:
    case CtlKind::Radio:
    case CtlKind::Button:
    case CtlKind::DefButton: return S(static_cast<QAbstractButton*>(w)->text());
    case CtlKind::Group: return S(static_cast<QGroupBox*>(w)->title());
    case CtlKind::Combo:
    case CtlKind::ComboEdit: return S(static_cast<QComboBox*>(w)->currentText());
    default: return {};
    }
}

void DialogImpl::SetChecked(int id, bool checked) {
    if (auto* b = qobject_cast<QAbstractButton*>(Find(id))) {
        // Checking a button needs no care, as its group clears the others by itself. Clearing one
        // can leave the group with no button checked.
        if (checked || !b->group()) {
            b->setChecked(checked);
        } else {
            // An exclusive group keeps one button checked: lift it to clear this one.
            QButtonGroup* g = b->group();
            g->setExclusive(false);
            b->setChecked(false);
            g->setExclusive(true);
        }
    }
}

bool DialogImpl::Checked(int id) const {
    auto* b = qobject_cast<QAbstractButton*>(Find(id));
    return b && b->isChecked();
}

void DialogImpl::Enable(int id, bool enabled) {
    if (QWidget* w = Find(id)) w->setEnabled(enabled);
}
bool DialogImpl::Enabled(int id) const {
    QWidget* w = Find(id);
    return w && w->isEnabled();
}
void DialogImpl::ShowControl(int id, bool shown) {
    if (QWidget* w = Find(id)) w->setVisible(shown);
}
bool DialogImpl::ControlVisible(int id) const {
    QWidget* w = Find(id);
    // Asks whether the control itself was hidden, not whether it is on screen, so the answer is
    // right before the window is first shown. A control inside a hidden group still counts as
    // visible.
    return w && !w->isHidden();
}
void DialogImpl::Focus(int id) {
    if (QWidget* w = Find(id)) w->setFocus();
}

// The reverse of KeyOf, sent straight to the control as a press and a release, so it takes the
// path of a real key. The handlers have run by the time this returns. Codes outside the four known
// keys do nothing.
void DialogImpl::TypeKey(int id, int key) {
    QWidget* w = Find(id);
    if (!w) return;
    const int qtKey = key == KeyDelete ? Qt::Key_Delete : key == KeyReturn ? Qt::Key_Return
                    : key == KeyEscape ? Qt::Key_Escape : key == KeyF1 ? Qt::Key_F1 : 0;
    if (!qtKey) return;
    QKeyEvent press(QEvent::KeyPress, qtKey, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, qtKey, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
    QApplication::sendEvent(w, &release);
}

// Replaces all lines of a combo, list or check list without calling onChange. In a sorted control
// the selection is carried along: "b", "a", "C" with 0 selected is shown as "a", "b", "C" with 1
// selected. List then returns the shown order, so a caller can't use its old indexes afterwards.
void DialogImpl::SetList(int id, const ListData& data) {
    ListData d = data;
    if (sorted_[id]) {
        std::vector<int> order(d.items.size());
        std::iota(order.begin(), order.end(), 0);
        // Compares without regard to case, and the stable sort keeps lines that compare equal in
        // the order they were given.
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            return QString::compare(Q(d.items[a]), Q(d.items[b]), Qt::CaseInsensitive) < 0;
        });
        ListData s;
        // Maps an old index to its new place, the inverse of order, so each selected index can be
        // translated directly.
        std::vector<int> where(order.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            s.items.push_back(d.items[order[i]]);
            where[order[i]] = static_cast<int>(i);
        }
        for (int sel : d.selected)
            if (sel >= 0 && sel < static_cast<int>(where.size())) s.selected.push_back(where[sel]);
        d = std::move(s);
    }
    QWidget* w = Find(id);
    if (auto* b = qobject_cast<QComboBox*>(w)) {
        QSignalBlocker block(b);
        b->clear();
        for (const auto& item : d.items) b->addItem(Q(item));
        // Qt makes the first line added to an empty combo current, so having no selection must be
        // set explicitly.
        b->setCurrentIndex(d.selected.empty() ? -1 : d.selected.front());
        if (b->isEditable() && d.selected.empty()) b->setEditText(QString());
    } else if (auto* l = qobject_cast<QListWidget*>(w); l && KindOf(id) == CtlKind::CheckList) {
        QSignalBlocker block(l);
        l->clear();
        for (const auto& item : d.items) {
            auto* it = new QListWidgetItem(Q(item), l);
            it->setFlags(it->flags() | Qt::ItemIsUserCheckable);
            it->setCheckState(Qt::Unchecked);
        }
        // In a check list, selected stands for the checked lines, not the highlighted one. List
        // reads it the same way. An index outside the list yields no item and is skipped.
        for (int sel : d.selected)
            if (auto* it = l->item(sel)) it->setCheckState(Qt::Checked);
    } else if (auto* l = qobject_cast<QListWidget*>(w)) {
        QSignalBlocker block(l);
        l->clear();
        for (const auto& item : d.items) l->addItem(Q(item));
        for (int sel : d.selected)
            if (auto* it = l->item(sel)) it->setSelected(true);
        if (!d.selected.empty()) l->scrollToItem(l->item(d.selected.front()));
    }
}

ListData DialogImpl::List(int id) const {
    ListData d;
    QWidget* w = Find(id);
    if (auto* b = qobject_cast<QComboBox*>(w)) {
        for (int i = 0; i < b->count(); ++i) d.items.push_back(S(b->itemText(i)));
        if (b->isEditable()) {
            // The text of an editable combo need not be one of its lines. It counts as selected
            // only if it equals a line, ignoring case; otherwise selected stays empty and Text
            // gives what was typed.
            int at = b->findText(b->currentText(), Qt::MatchFixedString);
            if (at >= 0) d.selected.push_back(at);
        } else if (b->currentIndex() >= 0) {
            d.selected.push_back(b->currentIndex());
        }
    } else if (auto* l = qobject_cast<QListWidget*>(w)) {
        const bool checks = KindOf(id) == CtlKind::CheckList;
        for (int i = 0; i < l->count(); ++i) {
            d.items.push_back(S(l->item(i)->text()));
            if (checks ? l->item(i)->checkState() == Qt::Checked : l->item(i)->isSelected()) d.selected.push_back(i);
        }
    }
    return d;
}

void DialogImpl::SetGauge(int id, int position, int max) {
    if (auto* g = qobject_cast<QProgressBar*>(Find(id))) {
        // Qt shows a range of 0 to 0 as a busy indicator, so the maximum is at least 1. The
        // position is held inside the range: 7 of 5 shows as 5 of 5.
        g->setRange(0, std::max(max, 1));
        g->setValue(std::clamp(position, 0, std::max(max, 1)));
        // Paints at once, so progress is seen even when the caller is working without returning to
        // the event loop.
        g->repaint();
    }
}
int DialogImpl::GaugePosition(int id) const {
    auto* g = qobject_cast<QProgressBar*>(Find(id));
    return g ? g->value() : 0;
}
std::string DialogImpl::GaugeText(int id) const {
    auto* g = qobject_cast<QProgressBar*>(Find(id));
    return g ? S(g->text()) : std::string();
}

void DialogImpl::SetLinkTarget(int id, const std::string& target) { links_[id] = target; }

ListView* DialogImpl::ListViewOf(int id) {
    auto it = listViews_.find(id);
    return it == listViews_.end() ? nullptr : it->second.get();
}
TreeView* DialogImpl::TreeViewOf(int id) {
    auto it = treeViews_.find(id);
    return it == treeViews_.end() ? nullptr : it->second.get();
}
ListBox* DialogImpl::ListBoxOf(int id) {
    auto it = listBoxes_.find(id);
    return it == listBoxes_.end() ? nullptr : it->second.get();
}

void DialogImpl::AppendText(int id, const std::string& text) {
    auto* e = qobject_cast<QPlainTextEdit*>(Find(id));
    if (!e) return;
    QSignalBlocker block(e);
    // Inserting text marks the document as modified. The old state is put back below, so appended
    // output doesn't count as the user's edit and an earlier edit isn't forgotten.
    const bool modified = e->document()->isModified();
    // A cursor of its own, so the text lands at the end wherever the user's caret stands.
    QTextCursor end(e->document());
    end.movePosition(QTextCursor::End);
    end.insertText(Lines(text));
    e->document()->setModified(modified);
    // The caret goes to the end and the view scrolls only as far as it needs to show it.
    e->moveCursor(QTextCursor::End);
    e->ensureCursorVisible();
}

bool DialogImpl::Modified(int id) const {
    auto* e = qobject_cast<QPlainTextEdit*>(Find(id));
    return e && e->document()->isModified();
}
void DialogImpl::SetModified(int id, bool modified) {
    if (auto* e = qobject_cast<QPlainTextEdit*>(Find(id))) e->document()->setModified(modified);
}

// Arranges two or three panes afresh. The first split puts two panes beside each other, and the
// second, unless its beside is 0, divides one of those with a third. It can be called again to
// change the layout, since the panes themselves are kept.
void DialogImpl::ArrangePanes(int splitterId, const PaneSplit& first, const PaneSplit& second) {
    auto host = splitterHosts_.find(splitterId);
    if (host == splitterHosts_.end()) return;
    QWidget* h = host->second;
    // Take the panes out of the old splitters before those go.
    for (auto& [pid, pw] : panes_) {
        pw->setParent(h);
        pw->hide();
    }
    // Direct children are enough, since an inner splitter is deleted with the outer one. A pane
    // still inside would be deleted too, which is why they were moved out above.
    for (QSplitter* old : h->findChildren<QSplitter*>(Qt::FindDirectChildrenOnly)) delete old;
    auto paneOf = [this](int id) -> QWidget* {
        auto it = panes_.find(id);
        return it == panes_.end() ? nullptr : it->second;
    };
    auto split = [&](QWidget* a, QWidget* b, const PaneSplit& how, int total) {
        // vertical describes the dividing line, while Qt names the direction in which the panes
        // follow each other, so a vertical line needs Qt::Horizontal.
        auto* s = new QSplitter(how.vertical ? Qt::Horizontal : Qt::Vertical);
        s->setChildrenCollapsible(false);
        s->addWidget(a);
        s->addWidget(b);
        // A total of 800 with a fraction of 0.25 gives 200 and 600. Qt scales the sizes to the
        // room there really is, so their proportion is what counts.
        int keep = static_cast<int>(total * how.fraction);
        s->setSizes({keep, total - keep});
        a->show();
        b->show();
        return s;
    };
    QWidget* a = paneOf(first.pane);
    QWidget* b = paneOf(first.beside);
    QWidget* c = paneOf(second.beside);
    // The host may not have been laid out yet and then has no useful size. These floors keep the
    // computed sizes from collapsing to nothing.
    int width = std::max(h->width(), 600), height = std::max(h->height(), 400);
    if (a && b && second.beside == 0) {
        QSplitter* only = split(a, b, first, first.vertical ? width : height);
        h->layout()->addWidget(only);
        only->show();
        return;
    }
    if (!a || !b || !c) return;
    // The second split divides the pane it names, wherever the first put it.
    QWidget* outer;
    // With 1 beside 2 and then 1 beside 3, panes 1 and 3 share the inner splitter and 2 stands
    // next to it. Any other second.pane is taken to be the first split's beside: 2 beside 3 puts
    // those two inside, next to 1.
    if (second.pane == first.pane) {
        QSplitter* inner = split(a, c, second, second.vertical ? width : height);
        outer = split(inner, b, first, first.vertical ? width : height);
    } else {
        QSplitter* inner = split(b, c, second, second.vertical ? width : height);
        outer = split(a, inner, first, first.vertical ? width : height);
    }
    h->layout()->addWidget(outer);
    outer->show();
}

// Sets a number field or slider without calling onChange. Qt holds the value inside the control's
// range, so Value may return something other than what was passed.
void DialogImpl::SetValue(int id, int value) {
    QWidget* w = Find(id);
    if (auto* n = qobject_cast<QSpinBox*>(w)) {
        QSignalBlocker block(n);
        n->setValue(value);
    } else if (auto* sl = qobject_cast<QSlider*>(w)) {
        QSignalBlocker block(sl);
        sl->setValue(value);
    }
}

int DialogImpl::Value(int id) const {
    QWidget* w = Find(id);
    if (auto* n = qobject_cast<QSpinBox*>(w)) return n->value();
    if (auto* sl = qobject_cast<QSlider*>(w)) return sl->value();
    return 0;
}

// Runs the change handler by hand, for callers that want its effect after one of the setters that
// stay quiet.
void DialogImpl::NotifyChanged(int id) {
    if (onChange) onChange(id);
}

// Reports, for each text on show, the width it needs and the width it has, so a caller can find
// captions that are cut off. Texts are listed and measured as drawn, without the access key's '&'.
std::vector<TextFit> DialogImpl::TextFits() const {
    std::vector<TextFit> out;
    // Visibility is judged relative to this window, so it works before the window is shown. The
    // window comparison leaves out controls of other windows that happen to be children of this
    // one.
    auto shown = [this](QWidget* x) { return x->isVisibleTo(w_) && x->window() == w_->window(); };
    for (QLabel* l : w_->findChildren<QLabel*>()) {
        // Wrapped labels adapt to their width, and a rich text label's source is markup whose raw
        // width means nothing, so neither can be measured this way.
        if (!shown(l) || l->wordWrap() || l->text().isEmpty() || l->textFormat() == Qt::RichText ||
            !l->pixmap().isNull())
            continue;
        QString text = Drawn(l->text());
        int longest = 0;
        for (const QString& line : text.split('\n')) longest = std::max(longest, l->fontMetrics().horizontalAdvance(line));
        QMargins m = l->contentsMargins();
        out.push_back({S(text), longest + m.left() + m.right() + 2 * l->margin(), l->contentsRect().width() +
                                                                                  m.left() + m.right()});
    }
    for (QAbstractButton* b : w_->findChildren<QAbstractButton*>()) {
        if (!shown(b) || b->text().isEmpty()) continue;
        // A push button is measured by its caption plus a little room. Check boxes and radio
        // buttons use the size hint, because it includes the mark beside the text.
        int needed = qobject_cast<QPushButton*>(b) ? b->fontMetrics().horizontalAdvance(Drawn(b->text())) + 8
                                                   : b->sizeHint().width();
        out.push_back({S(Drawn(b->text())), needed, b->width()});
    }
    for (QGroupBox* g : w_->findChildren<QGroupBox*>()) {
        if (!shown(g) || g->title().isEmpty()) continue;
        out.push_back({S(Drawn(g->title())), g->fontMetrics().horizontalAdvance(Drawn(g->title())) + 16, g->width()});
    }
    return out;
}

void DialogImpl::ReportProgrammingError(const std::string& what) {
    Toolkit* tk = TheToolkit();
    // Without a toolkit or a handler the message still goes to stderr and isn't lost.
    if (tk && tk->onProgrammingError) tk->onProgrammingError(what);
    else std::fprintf(stderr, "window framework: programming error: %s\n", what.c_str());
}

Widget::Rect DialogImpl::ControlRect(int id) const {
    QWidget* w = Find(id);
    // A hidden control gives an empty rectangle. The result is relative to the window's client
    // area, not the screen.
    if (!w || !w->isVisibleTo(w_)) return {};
    QPoint at = w->mapTo(w_, QPoint(0, 0));
    return {at.x(), at.y(), w->width(), w->height()};
}

bool DialogImpl::ActivateLink(int id, const std::string& target) {
    auto* l = qobject_cast<QLabel*>(Find(id));
    if (!l || KindOf(id) != CtlKind::RichText) return false;
    // The target is escaped as it would be in well-formed markup, so "a&b" is looked for as
    // "a&amp;b". Only a link that is present in the current text is activated, through the same
    // signal as a real click.
    QString href = "href=\"" + Q(target).toHtmlEscaped() + "\"";
    if (!l->text().contains(href)) return false;
    emit l->linkActivated(Q(target));
    return true;
}

int DialogImpl::RunModal() {
    // Set for the whole run: Command, closeEvent and EndModal look at it to end the run with a
    // result instead of closing the window as a modeless one.
    modal_ = true;
    int result = ExecModal(w_, this);
    modal_ = false;
    return result;
}

// Ends the dialog without asking onCanClose, unlike Command, which has asked before it comes here.
// For a modeless window the result is dropped and the window just closes.
void DialogImpl::EndModal(int result) {
    if (modal_) {
        w_->done(result);
        return;
    }
    // A page ends with its sheet; a window never shown has nothing to end.
    if (embedded_ || !w_->isVisible()) return;
    closing_ = true;
    w_->close();
    closing_ = false;
}

// closing_ is not set here, so closeEvent treats this like the user's press on the close box and
// turns it into a Cancel.
void DialogImpl::PressCloseBox() { w_->close(); }

void DialogImpl::Click(int id) {
    QWidget* w = Find(id);
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        b->click();
        return;
    }
    // An id without a control is still run as a command. A link runs its command here too, but its
    // target is not opened, as that happens in the label's own signal. Other kinds of control
    // ignore the click.
    if (KindOf(id) == CtlKind::Link || !w) Command(id);
}

// Types into a line edit or an editable combo one key event at a time, so the length limit,
// read-only state and onChange act as they do for a user. Other controls are left alone, including
// a combo without an edit line.
void DialogImpl::TypeText(int id, const std::string& text) {
    QWidget* w = Find(id);
    if (auto* b = qobject_cast<QComboBox*>(w)) w = b->lineEdit();
    auto* e = qobject_cast<QLineEdit*>(w);
    if (!e) return;
    e->setFocus();
    // Moves the caret to the end without selecting, so the text is added to what is there instead
    // of replacing it.
    e->end(false);
    for (QChar ch : Q(text)) {
        const int key = ch.toUpper().unicode();
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(ch));
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(e, &press);
        QApplication::sendEvent(e, &release);
    }
}

// ---------------------------------------------------------------- list view

ListViewImpl::ListViewImpl(QTreeWidget* t) : w(t) {
    QObject::connect(t->header(), &QHeaderView::sectionClicked, &guard_, [this](int col) {
        if (onColumnClick) onColumnClick(col);
    });
    QObject::connect(t, &QTreeWidget::itemDoubleClicked, &guard_, [this](QTreeWidgetItem* item, int) {
        if (onActivate) onActivate(w->indexOfTopLevelItem(item));
    });
    QObject::connect(t, &QTreeWidget::itemSelectionChanged, &guard_, [this] {
        if (onSelectionChanged) onSelectionChanged();
    });
    QObject::connect(t->selectionModel(), &QItemSelectionModel::selectionChanged, &guard_,
                     [this](const QItemSelection& on, const QItemSelection& off) {
                         if (!onItemChanged) return;
                         // The selection holds one index per column, so a row of three columns
                         // appears three times. The set reduces this to one call per row, in
                         // ascending order, for rows that gained or lost the selection.
                         std::set<int> rows;
                         for (const QModelIndex& i : on.indexes()) rows.insert(i.row());
                         for (const QModelIndex& i : off.indexes()) rows.insert(i.row());
                         for (int r : rows) onItemChanged(r);
                     });
    t->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(t, &QTreeWidget::customContextMenuRequested, &guard_, [this](const QPoint& p) {
        // A menu asked for over empty space reports row -1.
        QTreeWidgetItem* item = w->itemAt(p);
        QPoint g = w->viewport()->mapToGlobal(p);
        if (onContextMenu) onContextMenu(item ? w->indexOfTopLevelItem(item) : -1, g.x(), g.y());
    });
}

// Selects the row alone and then emits the double-click signal, so onActivate runs as it does for
// the mouse. Returns false for a row that doesn't exist.
bool ListViewImpl::Activate(int row) {
    QTreeWidgetItem* item = w->topLevelItem(row);
    if (!item) return false;
    w->setCurrentItem(item, 0, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    emit w->itemDoubleClicked(item, 0);
    return true;
}

void ListViewImpl::SetColumns(const std::vector<Column>& columns) {
    w->setColumnCount(static_cast<int>(columns.size()));
    QStringList titles;
    for (const auto& c : columns) titles << Q(c.title);
    w->setHeaderLabels(titles);
    for (std::size_t i = 0; i < columns.size(); ++i) w->setColumnWidth(static_cast<int>(i), columns[i].width);
}

// Must come before the rows are inserted: InsertRow picks the icon from this table once, and rows
// already there are not updated.
void ListViewImpl::SetStateImages(const std::vector<int>& images) { images_ = images; }

int ListViewImpl::InsertRow(const std::vector<std::string>& cells, std::uintptr_t data, int stateImage, int at) {
    auto* item = new QTreeWidgetItem;
    for (std::size_t i = 0; i < cells.size(); ++i) item->setText(static_cast<int>(i), Q(cells[i]));
    item->setData(0, kDataRole, QVariant::fromValue<qulonglong>(data));
    item->setData(0, kStateRole, stateImage);
    // An index outside the table gives a row without an icon, but the number is kept and
    // StateImage still returns it.
    if (stateImage >= 0 && stateImage < static_cast<int>(images_.size())) item->setIcon(0, Icon(images_[stateImage]));
    int count = w->topLevelItemCount();
    // A negative position or one past the end appends. The return value is the row's real
    // position.
    if (at < 0 || at > count) at = count;
    w->insertTopLevelItem(at, item);
    return at;
}

void ListViewImpl::SetCell(int row, int column, const std::string& text) {
    if (auto* item = w->topLevelItem(row)) item->setText(column, Q(text));
}
std::string ListViewImpl::Cell(int row, int column) const {
    auto* item = w->topLevelItem(row);
    return item ? S(item->text(column)) : std::string();
}
std::uintptr_t ListViewImpl::Data(int row) const {
    auto* item = w->topLevelItem(row);
    return item ? static_cast<std::uintptr_t>(item->data(0, kDataRole).toULongLong()) : 0;
}
int ListViewImpl::StateImage(int row) const {
    auto* item = w->topLevelItem(row);
    return item ? item->data(0, kStateRole).toInt() : -1;
}
int ListViewImpl::RowCount() const { return w->topLevelItemCount(); }
// Taking the item hands its ownership to this call, which deletes it. A row that doesn't exist
// gives null, and deleting null does nothing.
void ListViewImpl::DeleteRow(int row) { delete w->takeTopLevelItem(row); }
void ListViewImpl::Clear() { w->clear(); }

std::vector<int> ListViewImpl::Selected() const {
    std::vector<int> out;
    for (int i = 0; i < w->topLevelItemCount(); ++i)
        if (w->topLevelItem(i)->isSelected()) out.push_back(i);
    return out;
}

void ListViewImpl::Select(int row, bool selected) {
    if (auto* item = w->topLevelItem(row)) {
        item->setSelected(selected);
        // Moves the current row along without touching the selection, so several rows can be
        // selected one after another.
        if (selected) w->setCurrentItem(item, 0, QItemSelectionModel::NoUpdate);
    }
}

// compare gets row numbers from before the sort and returns a negative value when the first
// belongs earlier. The order is worked out while the rows are still in place, so compare may read
// their cells. An order of 2, 0, 1 puts old row 2 on top. Rows that compare equal keep their
// order.
void ListViewImpl::Sort(const std::function<int(int, int)>& compare) {
    int n = w->topLevelItemCount();
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return compare(a, b) < 0; });
    std::vector<QTreeWidgetItem*> items;
    for (int i = 0; i < n; ++i) items.push_back(w->topLevelItem(i));
    // Taking an item out of the tree loses its selection, so it is noted by old row number and put
    // back after the rows are in again. The items themselves are reused, with their data and
    // icons.
    std::vector<bool> selected;
    for (auto* it : items) selected.push_back(it->isSelected());
    QSignalBlocker block(w);
    while (w->topLevelItemCount()) w->takeTopLevelItem(0);
    for (int i : order) w->addTopLevelItem(items[i]);
    for (int i = 0; i < n; ++i) items[order[i]]->setSelected(selected[order[i]]);
}

void ListViewImpl::Refresh() { w->viewport()->update(); }

// ---------------------------------------------------------------- tree view

namespace {
// An item handle is the address of the tree item as a number, with 0 for no item. It is valid
// until that item is deleted, so handles must be dropped after DeleteChildren on any of its
// ancestors.
QTreeWidgetItem* ItemOf(TreeView::Item i) { return reinterpret_cast<QTreeWidgetItem*>(i); }
TreeView::Item IdOf(QTreeWidgetItem* i) { return reinterpret_cast<TreeView::Item>(i); }
}  // namespace

TreeViewImpl::TreeViewImpl(QTreeWidget* t) : w(t) {
    QObject::connect(t, &QTreeWidget::itemDoubleClicked, &guard_, [this](QTreeWidgetItem* item, int) {
        if (onActivate) onActivate(IdOf(item));
    });
    QObject::connect(t, &QTreeWidget::currentItemChanged, &guard_, [this](QTreeWidgetItem* item, QTreeWidgetItem*) {
        // The current item can also become none, and onSelect then gets 0.
        if (onSelect) onSelect(IdOf(item));
    });
    t->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(t, &QTreeWidget::customContextMenuRequested, &guard_, [this](const QPoint& p) {
        QTreeWidgetItem* item = w->itemAt(p);
        // The item under the pointer is made current first, so by the time the menu opens onSelect
        // has run and Selected names that item. Over empty space the selection stays and the menu
        // gets 0.
        if (item) w->setCurrentItem(item);
        QPoint g = w->viewport()->mapToGlobal(p);
        if (onContextMenu) onContextMenu(IdOf(item), g.x(), g.y());
    });
}

void TreeViewImpl::SetImages(const std::vector<int>& images) {
    images_ = images;
    // A cache with one slot per image, empty until first used. It must keep the same length as
    // images_, because AddItem checks an index against images_ and then uses it here.
    icons_.assign(images.size(), QIcon());
}

TreeView::Item TreeViewImpl::AddItem(Item parent, const std::string& text, std::uintptr_t data, int image) {
    auto* item = new QTreeWidgetItem;
    item->setText(0, Q(text));
    item->setData(0, kDataRole, QVariant::fromValue<qulonglong>(data));
    if (image >= 0 && image < static_cast<int>(images_.size())) {
        QIcon& icon = icons_[static_cast<std::size_t>(image)];
        // Loaded at first use and then shared by the items with the same image, so a large tree
        // doesn't load one picture many times.
        if (icon.isNull()) icon = Icon(images_[static_cast<std::size_t>(image)]);
        item->setIcon(0, icon);
    }
    // Parent 0 adds at the top level. In both cases the item goes after its siblings, and the tree
    // owns it from here on.
    if (parent) ItemOf(parent)->addChild(item);
    else w->addTopLevelItem(item);
    return IdOf(item);
}

void TreeViewImpl::SetItemText(Item item, const std::string& text) {
    if (item) ItemOf(item)->setText(0, Q(text));
}
std::string TreeViewImpl::ItemText(Item item) const { return item ? S(ItemOf(item)->text(0)) : std::string(); }
std::uintptr_t TreeViewImpl::ItemData(Item item) const {
    return item ? static_cast<std::uintptr_t>(ItemOf(item)->data(0, kDataRole).toULongLong()) : 0;
}
std::vector<TreeView::Item> TreeViewImpl::Children(Item parent) const {
    std::vector<Item> out;
    if (parent) {
        for (int i = 0; i < ItemOf(parent)->childCount(); ++i) out.push_back(IdOf(ItemOf(parent)->child(i)));
    } else {
        for (int i = 0; i < w->topLevelItemCount(); ++i) out.push_back(IdOf(w->topLevelItem(i)));
    }
    return out;
}
void TreeViewImpl::DeleteChildren(Item item) {
    // 0 stands for the root, so this empties the whole tree.
    if (!item) {
        w->clear();
        return;
    }
    // takeChildren detaches the children and hands over their ownership. Deleting a child deletes
    // everything below it, while the item itself stays.
    for (QTreeWidgetItem* child : ItemOf(item)->takeChildren()) delete child;
}
void TreeViewImpl::Expand(Item item, bool expanded) {
    if (item) ItemOf(item)->setExpanded(expanded);
}
bool TreeViewImpl::IsExpanded(Item item) const { return item && ItemOf(item)->isExpanded(); }
// Returns the current item, or 0 when there is none.
TreeView::Item TreeViewImpl::Selected() const { return IdOf(w->currentItem()); }
void TreeViewImpl::Select(Item item) { w->setCurrentItem(ItemOf(item)); }

// ---------------------------------------------------------------- list box

ListBoxImpl::ListBoxImpl(QListWidget* l) : w(l) {
    w->setUniformItemSizes(true);
    // Scrolling by item makes the scroll bar count lines instead of pixels, which TopIndex relies
    // on.
    w->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    w->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    QScrollBar* bar = w->verticalScrollBar();
    // A range that grows (new lines, or a horizontal bar taking a line's room) keeps a following view at the end.
    QObject::connect(bar, &QScrollBar::rangeChanged, &guard_, [this, bar](int, int max) {
        if (following_) bar->setValue(max);
    });
    // The bar emits this for the user's own scrolling but not for setValue, so following the end
    // stops when the user scrolls and not when the handler above moves the view.
    QObject::connect(bar, &QScrollBar::actionTriggered, &guard_, [this] { following_ = false; });
    QObject::connect(w, &QListWidget::itemDoubleClicked, &guard_, [this](QListWidgetItem* item) {
        if (onActivate) onActivate(w->row(item));
    });
    QObject::connect(bar, &QScrollBar::sliderReleased, &guard_, [this, bar] {
        // Dragging the slider has ended the following. Letting go at the very bottom takes it up
        // again.
        following_ = bar->value() == bar->maximum();
    });
}

bool ListBoxImpl::Activate(int index) {
    QListWidgetItem* item = w->item(index);
    if (!item) return false;
    w->setCurrentItem(item, QItemSelectionModel::ClearAndSelect);
    emit w->itemDoubleClicked(item);
    return true;
}

void ListBoxImpl::ScrollToEnd() {
    // Set before scrolling, so if laying out new lines enlarges the range on the way, the handler
    // in the constructor already carries the view to the new end.
    following_ = true;
    w->scrollToBottom();
    w->verticalScrollBar()->setValue(w->verticalScrollBar()->maximum());
}

bool ListBoxImpl::LineFullyVisible(int index) const {
    QListWidgetItem* it = w->item(index);
    if (!it) return false;
    QRect r = w->visualItemRect(it);
    return r.isValid() && r.top() >= 0 && r.bottom() < w->viewport()->height();
}

int ListBoxImpl::AddLine(const std::string& text) {
    w->addItem(Q(text));
    return w->count() - 1;
}
int ListBoxImpl::Count() const { return w->count(); }
std::string ListBoxImpl::Line(int index) const {
    auto* it = w->item(index);
    return it ? S(it->text()) : std::string();
}
void ListBoxImpl::DeleteLine(int index) { delete w->takeItem(index); }
void ListBoxImpl::Clear() { w->clear(); }
std::vector<int> ListBoxImpl::Selected() const {
    std::vector<int> out;
    for (QListWidgetItem* it : w->selectedItems()) out.push_back(w->row(it));
    // Qt promises no order for the selected items. Sorted, they can be deleted from the back
    // without shifting the indexes still to come.
    std::sort(out.begin(), out.end());
    return out;
}
void ListBoxImpl::Select(int index, bool selected) {
    if (auto* it = w->item(index)) it->setSelected(selected);
}
void ListBoxImpl::SelectAll() { w->selectAll(); }
// The list scrolls by whole lines: the scroll bar's value is the top line.
int ListBoxImpl::TopIndex() const { return w->verticalScrollBar()->value(); }
void ListBoxImpl::SetTopIndex(int index) {
    // Otherwise the next line added would pull the view back to the end.
    following_ = false;
    // scrollToItem lays out pending lines first, so the range is current.
    if (auto* it = w->item(std::clamp(index, 0, std::max(w->count() - 1, 0))))
        w->scrollToItem(it, QAbstractItemView::PositionAtTop);
}
int ListBoxImpl::VisibleLines() const {
    // Lines have uniform heights, so the first one stands for all. An empty list has no line to
    // measure and gives 0.
    int h = w->count() ? w->sizeHintForRow(0) : 0;
    if (h <= 0 || w->viewport()->height() < h) return 0;
    // Counts whole lines only: a viewport 50 high with lines of 16 shows 3.
    return w->viewport()->height() / h;
}
void ListBoxImpl::SetUpdates(bool enabled) { w->setUpdatesEnabled(enabled); }
// Chooses between the two system fonts by a word in the face name, whatever its case. The height
// is not used as a size: 1 to 8 makes the font one point smaller, but not below 7, so 10 becomes 9
// and 7 stays 7. Other heights leave the size as it is.
void ListBoxImpl::SetFont(const std::string& face, int height) {
    // The named faces stand for the desktop's default and fixed-width fonts.
    QString f = Q(face).toLower();
    bool fixed = f.contains("courier") || f.contains("fixed") || f.contains("mono");
    QFont font = fixed ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QApplication::font();
    if (height > 0 && height < 9) font.setPointSize(std::max(7, font.pointSize() - 1));
    w->setFont(font);
}

}  // namespace plat::ui::qt
