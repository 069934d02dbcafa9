// The toolkit object of libqnui.so: the GUI application, the loop that
// drives the platform loop, message boxes, menus, file dialogs, printing,
// the program's pictures and the automation calls.
#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QTextBrowser>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPrintDialog>
#include <QPrinter>
#include <QRegularExpression>
#include <QScreen>
#include <QTimer>
#include <QUrl>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/ui/qt/qt_ui.h"

namespace plat::ui::qt {

// Passing the byte count keeps text with embedded zero bytes whole, which a plain c_str()
// conversion would cut short.
QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }
std::string S(const QString& s) { return s.toUtf8().toStdString(); }
// Normalises line ends for Qt text. The pair must go first: replacing lone '\r' first would turn
// "a\r\nb" into "a\n\nb", a doubled line break.
QString Lines(const std::string& s) {
    QString q = Q(s);
    q.replace("\r\n", "\n");
    q.replace('\r', '\n');
    return q;
}

// ---------------------------------------------------------------- pictures

namespace {

// The glyph is case-sensitive. 'E', 'S', 'Q' and 'C' are drawn by Draw itself, the lower-case and
// punctuation glyphs by DrawPictogram, and whatever neither knows, such as 'P' or 'I', appears as
// that letter.
struct Look {
    QColor color;
    char glyph;   // 'E' envelope, 'S' server, 'P' person, 'Q' queue, 'C' chart, or a letter shown as is
};

Look LookOf(int image) {
    switch (image) {
    case 1001: return {QColor(40, 90, 170), 'E'};    // the program
    case 1035: return {QColor(90, 110, 140), 'E'};   // tray: idle
    case 1036: return {QColor(200, 60, 40), 'E'};    // tray: mail waiting
    case 1039: return {QColor(60, 120, 60), 'S'};    // servers
    case 1003: return {QColor(150, 100, 40), 'P'};   // accounts
    case 1032: return {QColor(70, 90, 150), 'Q'};    // counters and queues
    case 1048: return {QColor(120, 60, 140), 'C'};   // statistics
    case 1040: return {QColor(40, 140, 60), 'I'};    // SMTP inbound
    case 1041: return {QColor(40, 90, 170), 'O'};    // SMTP outbound
    case 1042: return {QColor(180, 120, 20), 'P'};   // POP
    case 1043: return {QColor(180, 80, 20), 'R'};    // Roundfetch
    case 1015: return {QColor(120, 80, 40), 'W'};    // Sweepbox
    case 1052: return {QColor(20, 130, 140), 'M'};   // IMAP
    case 1053: return {QColor(140, 40, 120), 'T'};   // web mail
    case 1045: return {QColor(100, 100, 100), 'D'};  // DeQueue
    case 1033: return {QColor(90, 90, 90), '?'};     // other
    case 1031: return {QColor(60, 60, 60), 'A'};     // editor
    // The tool bar's commands, drawn when the desktop theme lacks their icons.
    case 300: case 303: case 314: return {QColor(60, 120, 60), 'S'};
    case 374: return {QColor(40, 110, 170), 'g'};
    case 390: case 311: return {QColor(70, 90, 150), 'x'};
    case 381: return {QColor(150, 100, 40), 'p'};
    case 400: case 307: return {QColor(110, 80, 150), 'Q'};
    case 410: return {QColor(170, 130, 40), 'f'};
    case 342: case 340: return {QColor(60, 110, 130), 'm'};
    case 306: case 312: return {QColor(40, 90, 170), 'E'};
    case 330: return {QColor(90, 100, 120), 'd'};
    case 309: return {QColor(50, 110, 150), 'k'};
    case 341: return {QColor(140, 90, 40), 'u'};
    case 328: return {QColor(170, 60, 50), '-'};
    case 305: case 308: return {QColor(60, 90, 140), 'h'};
    case 313: case 423: return {QColor(40, 130, 80), 'a'};
    case 315: return {QColor(200, 120, 20), '!'};
    case 424: return {QColor(190, 60, 40), '!'};
    case 317: return {QColor(100, 100, 110), 'w'};
    case 427: return {QColor(40, 120, 140), 'r'};
    case 426: return {QColor(120, 60, 140), 'C'};
    case 2003: return {QColor(40, 90, 170), '?'};
    default: {
        // An unlisted number still gets a stable colour and letter of its own. Image 100 gives hue
        // 4700 % 360 = 20 and letter 'A' + 22 = 'W'. Multiplying by 47 sets neighbouring numbers
        // well apart on the colour wheel.
        int hue = (image * 47) % 360;
        return {QColor::fromHsv(hue, 150, 170), static_cast<char>('A' + image % 26)};
    }
    }
}

// Draws inside r by proportion, so the same code serves a 16 pixel icon and the splash banner. For
// a 32 pixel square the body is 26.88 by 19.2, the outline 2 wide, and the flap's tip lies at y =
// 7.04 + 11.52 = 18.56.
void DrawEnvelope(QPainter& p, const QRectF& r, const QColor& c) {
    QRectF body = r.adjusted(r.width() * 0.08, r.height() * 0.22, -r.width() * 0.08, -r.height() * 0.18);
    p.setPen(QPen(c.darker(160), std::max(1.0, r.width() / 16)));
    p.setBrush(QColor(250, 250, 245));
    p.drawRect(body);
    QPainterPath flap;
    flap.moveTo(body.topLeft());
    flap.lineTo(body.center().x(), body.top() + body.height() * 0.6);
    flap.lineTo(body.topRight());
    // Without this the flap path would be filled with the paper colour left over from the body.
    p.setBrush(Qt::NoBrush);
    p.drawPath(flap);
}

// White line pictures on the tile, in a 0..1 square scaled to the icon.
void DrawPictogram(QPainter& p, char glyph, double size) {
    // P and R take fractions of the icon's side, so the shapes below need no size arithmetic. Pen
    // and brush come from the caller: Draw sets a white pen and no brush.
    auto P = [size](double x, double y) { return QPointF(x * size, y * size); };
    auto R = [size](double x, double y, double w, double h) { return QRectF(x * size, y * size, w * size, h * size); };
    switch (glyph) {
    case 'p':   // a person
        p.drawEllipse(R(0.38, 0.18, 0.24, 0.24));
        // Qt measures arcs in sixteenths of a degree, counter-clockwise from three o'clock. This
        // draws the upper half of the ellipse, the shoulders.
        p.drawArc(R(0.22, 0.5, 0.56, 0.5), 0, 180 * 16);
        break;
    case 'f': {   // a folder
        QPainterPath f;
        f.moveTo(P(0.18, 0.3));
        f.lineTo(P(0.42, 0.3));
        f.lineTo(P(0.5, 0.38));
        f.lineTo(P(0.82, 0.38));
        f.lineTo(P(0.82, 0.76));
        f.lineTo(P(0.18, 0.76));
        f.closeSubpath();
        p.drawPath(f);
        break;
    }
    case 'k':   // a clock
        p.drawEllipse(R(0.2, 0.2, 0.6, 0.6));
        p.drawLine(P(0.5, 0.5), P(0.5, 0.3));
        p.drawLine(P(0.5, 0.5), P(0.65, 0.58));
        break;
    case 'h': {   // a shield
        QPainterPath s;
        s.moveTo(P(0.5, 0.16));
        s.lineTo(P(0.8, 0.28));
        s.quadTo(P(0.8, 0.7), P(0.5, 0.86));
        s.quadTo(P(0.2, 0.7), P(0.2, 0.28));
        s.closeSubpath();
        p.drawPath(s);
        break;
    }
    case 'm':   // a magnifier
        p.drawEllipse(R(0.2, 0.2, 0.4, 0.4));
        p.drawLine(P(0.54, 0.54), P(0.8, 0.8));
        break;
    case 'a':   // an arrow onwards
        p.drawLine(P(0.2, 0.5), P(0.78, 0.5));
        p.drawLine(P(0.58, 0.3), P(0.78, 0.5));
        p.drawLine(P(0.58, 0.7), P(0.78, 0.5));
        break;
    case 'x':   // arrows both ways
        p.drawLine(P(0.2, 0.38), P(0.8, 0.38));
        p.drawLine(P(0.64, 0.24), P(0.8, 0.38));
        p.drawLine(P(0.2, 0.62), P(0.8, 0.62));
        p.drawLine(P(0.36, 0.76), P(0.2, 0.62));
        break;
    case 'r':   // going round again
        // Starts at 30 degrees and sweeps 300, leaving a gap of 60 degrees centred on the right
        // side. The arc's start lies at about (0.74, 0.36), which is why both strokes of the arrow
        // head begin there.
        p.drawArc(R(0.22, 0.22, 0.56, 0.56), 30 * 16, 300 * 16);
        p.drawLine(P(0.74, 0.36), P(0.76, 0.16));
        p.drawLine(P(0.74, 0.36), P(0.56, 0.3));
        break;
    case '!':   // a warning triangle
        p.drawLine(P(0.5, 0.16), P(0.84, 0.8));
        p.drawLine(P(0.84, 0.8), P(0.16, 0.8));
        p.drawLine(P(0.16, 0.8), P(0.5, 0.16));
        p.drawLine(P(0.5, 0.4), P(0.5, 0.6));
        p.drawPoint(P(0.5, 0.7));
        break;
    case '?':   // help: a question mark in a ring
        p.drawEllipse(R(0.16, 0.16, 0.68, 0.68));
        // Runs from the bottom through the right and the top to the left, leaving the lower left
        // quarter open. It begins at y = 0.28 + 0.22 = 0.5, exactly where the stem below starts.
        p.drawArc(R(0.38, 0.28, 0.24, 0.22), -90 * 16, 270 * 16);
        p.drawLine(P(0.5, 0.5), P(0.5, 0.58));
        p.drawPoint(P(0.5, 0.7));
        break;
    case 'd':   // a page with lines
        p.drawRect(R(0.26, 0.16, 0.48, 0.68));
        for (double y : {0.34, 0.5, 0.66}) p.drawLine(P(0.34, y), P(0.66, y));
        break;
    case 'g':   // a globe
        p.drawEllipse(R(0.18, 0.18, 0.64, 0.64));
        p.drawEllipse(R(0.36, 0.18, 0.28, 0.64));
        p.drawLine(P(0.18, 0.5), P(0.82, 0.5));
        break;
    case 'w':   // a gear
        p.drawEllipse(R(0.34, 0.34, 0.32, 0.32));
        for (int i = 0; i < 8; ++i) {
            // Eight teeth, 45 degrees apart. Each runs from radius 0.22 to 0.34, clear of the hub,
            // whose radius is 0.16.
            double a = i * 3.14159265 / 4;
            p.drawLine(P(0.5 + 0.22 * std::cos(a), 0.5 + 0.22 * std::sin(a)),
                       P(0.5 + 0.34 * std::cos(a), 0.5 + 0.34 * std::sin(a)));
        }
        break;
    case '-':   // taken out: a bar in a ring
        p.drawEllipse(R(0.18, 0.18, 0.64, 0.64));
        p.drawLine(P(0.32, 0.5), P(0.68, 0.5));
        break;
    case 'u': {   // a funnel
        QPainterPath f;
        f.moveTo(P(0.18, 0.22));
        f.lineTo(P(0.82, 0.22));
        f.lineTo(P(0.56, 0.52));
        f.lineTo(P(0.56, 0.8));
        f.lineTo(P(0.44, 0.72));
        f.lineTo(P(0.44, 0.52));
        f.closeSubpath();
        p.drawPath(f);
        break;
    }
    default: {
        QFont f = QApplication::font();
        f.setBold(true);
        // The floor of 6 keeps letters visible on tiny icons and the size above zero, as
        // setPixelSize requires. A 32 pixel icon gets 19 pixel type.
        f.setPixelSize(std::max(6, static_cast<int>(size * 0.62)));
        p.setFont(f);
        p.drawText(QRectF(0, 0, size, size), Qt::AlignCenter, QString(QChar(glyph)));
    }
    }
}

// Renders one square picture. Envelopes stand alone on a transparent ground and return early; the
// other glyphs are white lines on a rounded tile in the look's colour.
QPixmap Draw(int image, int size) {
    QPixmap pm(size, size);
    // A new pixmap's content is undefined, so it has to be cleared before shapes that leave parts
    // of it bare are drawn.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    Look look = LookOf(image);
    QRectF r(0, 0, size, size);
    if (look.glyph == 'E') {
        DrawEnvelope(p, r, look.color);
        // The tray's two states differ in this dot as well as in colour. It covers the upper right
        // corner, from 0.58 to 0.98 of the width.
        if (image == 1036) {   // mail waiting: a red dot
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(220, 30, 30));
            p.drawEllipse(QRectF(size * 0.58, size * 0.02, size * 0.4, size * 0.4));
        }
        if (image == 1001) {
            p.setPen(QPen(look.color, size / 10.0));
            p.drawLine(QPointF(size * 0.75, size * 0.05), QPointF(size * 0.45, size * 0.55));
        }
        return pm;
    }
    p.setPen(Qt::NoPen);
    p.setBrush(look.color);
    // Inset by one pixel so that the smoothed edge is not cut off at the pixmap's border.
    p.drawRoundedRect(r.adjusted(1, 1, -1, -1), size / 5.0, size / 5.0);
    p.setPen(QPen(Qt::white, std::max(1.0, size / 12.0)));
    p.setBrush(Qt::NoBrush);
    switch (look.glyph) {
    case 'S':
        // Three boxes start at 0.18, 0.42 and 0.66 of the height. Each is 0.16 high, so 0.08 stays
        // free between them.
        for (int i = 0; i < 3; ++i) p.drawRect(QRectF(size * 0.22, size * (0.18 + i * 0.24), size * 0.56, size * 0.16));
        break;
    case 'Q':
        for (int i = 0; i < 3; ++i) p.drawLine(QPointF(size * 0.22, size * (0.3 + i * 0.2)),
                                               QPointF(size * 0.78, size * (0.3 + i * 0.2)));
        break;
    case 'C':
        p.drawLine(QPointF(size * 0.25, size * 0.8), QPointF(size * 0.25, size * 0.5));
        p.drawLine(QPointF(size * 0.5, size * 0.8), QPointF(size * 0.5, size * 0.25));
        p.drawLine(QPointF(size * 0.75, size * 0.8), QPointF(size * 0.75, size * 0.4));
        break;
    default:
        DrawPictogram(p, look.glyph, size);
        break;
    }
    return pm;
}

// The splash picture: a banner with the program's name over a gradient.
QPixmap Banner(int width, int height) {
    QPixmap pm(width, height);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, width, height);
    g.setColorAt(0, QColor(22, 52, 104));
    g.setColorAt(1, QColor(70, 130, 190));
    // The gradient covers the whole pixmap, so no clearing is needed beforehand.
    p.fillRect(pm.rect(), g);
    DrawEnvelope(p, QRectF(width * 0.06, height * 0.2, height * 0.6, height * 0.6), QColor(20, 40, 80));
    p.setPen(QPen(QColor(240, 240, 255), height / 40.0));
    p.drawLine(QPointF(width * 0.06 + height * 0.5, height * 0.12),
               QPointF(width * 0.06 + height * 0.25, height * 0.55));
    QFont f = QApplication::font();
    f.setBold(true);
    // The text starts past the envelope, which is 0.6 of the height wide. For a 400 by 200 banner
    // that is 24 + 150 = 174.
    double left = width * 0.06 + height * 0.75;
    int pixels = height / 4;
    f.setPixelSize(pixels);
    // The name fits the space right of the picture.
    while (pixels > 8 && QFontMetrics(f).horizontalAdvance("Quillon") > width - left - width * 0.05) {
        pixels -= 2;
        f.setPixelSize(pixels);
    }
    p.setFont(f);
    p.setPen(Qt::white);
    QRectF text(left, 0, width - left, height * 0.62);
    p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, "Quillon");
    f.setBold(false);
    f.setPixelSize(height / 11);
    p.setFont(f);
    p.drawText(QRectF(width * 0.06 + height * 0.78, height * 0.55, width, height * 0.2), Qt::AlignLeft | Qt::AlignTop,
               "Mail Server");
    return pm;
}

}  // namespace

// Each size is drawn afresh instead of being scaled from one picture, so the minimum line widths
// and letter sizes apply to each.
QIcon Icon(int image) {
    QIcon icon;
    for (int s : {16, 24, 32}) icon.addPixmap(Draw(image, s));
    return icon;
}

// The desktop's icon wins when the theme has it. An empty name or a theme without that icon falls
// back to the picture drawn for image.
QIcon ThemedIcon(const std::string& name, int image) {
    if (!name.empty() && QIcon::hasThemeIcon(Q(name))) return QIcon::fromTheme(Q(name));
    return Icon(image);
}

namespace {

// Without a desktop session the toolkit knows no theme: take an installed
// freedesktop theme that has the usual action icons.
void ChooseIconTheme() {
    QString current = QIcon::themeName();
    // "hicolor" is the base theme that icon lookup falls back to in general, so finding only that
    // counts as having no theme. A real theme chosen by the desktop is left alone.
    if (!current.isEmpty() && current != "hicolor") return;
    // The theme is the outer loop, so the order of this list outranks the order of the search
    // paths. If none is installed the theme name stays as it was, and ThemedIcon draws its own
    // pictures for icons it does not find.
    for (const char* theme : {"Adwaita", "breeze", "Tango", "gnome", "oxygen"}) {
        for (const QString& dir : QIcon::themeSearchPaths()) {
            if (QFileInfo::exists(dir + "/" + theme + "/index.theme")) {
                QIcon::setThemeName(theme);
                return;
            }
        }
    }
}

}  // namespace

// The banner fills the asked size, while other pictures are square with the shorter side: 48 by 32
// gives a 32 by 32 pixmap.
QPixmap Pixmap(int image, int width, int height) {
    if (image == 105) return Banner(width, height);
    return Draw(image, std::min(width, height));
}

// ---------------------------------------------------------------- the pump

namespace {

// The descriptor whose readiness means that the platform loop has work; -1 while no loop is
// installed.
int g_pumpFd = -1;
std::function<bool()> g_runOnce;
// Set once runOnce has asked to stop, so that notifications still arriving do not run it again.
// Only InstallPump clears it.
bool g_quitting = false;

// Runs the platform loop once from within Qt's event loop. A task that opens a modal window leads
// back here through NestedPump before the outer call has returned, so runOnce has to bear being
// re-entered.
void Pump() {
    if (g_quitting || !g_runOnce) return;
    if (!g_runOnce()) {
        g_quitting = true;
        // This ends the nested event loops of the thread too, so an open modal dialog or menu
        // returns as well as the main loop.
        QApplication::exit(0);
    }
}

}  // namespace

// Replaces the loop and makes pumping possible again after a quit. Calling it with -1 and an empty
// function detaches: Pump then does nothing and NestedPump makes no notifier.
void InstallPump(int fd, std::function<bool()> runOnce) {
    g_pumpFd = fd;
    g_runOnce = std::move(runOnce);
    g_quitting = false;
}

// Keeps platform work running while a modal dialog or menu holds its own event loop. This matters
// above all after AttachLoop, which stores the loop without watching its descriptor.
NestedPump::NestedPump() {
    // A window may be shown before a loop is installed, for example a message box at start. It
    // then runs on Qt events alone.
    if (g_pumpFd < 0) return;
    notifier_ = std::make_unique<QSocketNotifier>(g_pumpFd, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [] { Pump(); });
}

// The watching ends with the object, so callers limit its scope to the modal call.
NestedPump::~NestedPump() = default;

// ---------------------------------------------------------------- registry

namespace {

// Top-level widgets in the order they registered. The pointers are not owned, so a widget has to
// unregister before it dies.
std::vector<Widget*> g_tops;
// Widgets in a modal run, the innermost last, which is the one ActiveModal reports.
std::vector<Widget*> g_modal;
// The open menu and message box live on the stack of the call that shows them. QPointer turns null
// when they are destroyed, so the automation calls below can test for it.
QPointer<QMenu> g_popup;
QPointer<QMessageBox> g_box;

}  // namespace

void RegisterTop(Widget* w) { g_tops.push_back(w); }
void UnregisterTop(Widget* w) { g_tops.erase(std::remove(g_tops.begin(), g_tops.end(), w), g_tops.end()); }
void PushModal(Widget* w) { g_modal.push_back(w); }
// Removes the widget by value, wherever it stands, so the order of the others survives even if it
// is not the last one. A widget not in the list changes nothing.
void PopModal(Widget* w) { g_modal.erase(std::remove(g_modal.begin(), g_modal.end(), w), g_modal.end()); }

// Measures the outer frame, including the window manager's border and title bar, not just the
// client area.
Widget::Rect FrameRect(const QWidget* w) {
    QRect r = w->frameGeometry();
    return {r.x(), r.y(), r.width(), r.height()};
}

// Centres on over's frame, else on the screen's usable area, else on an assumed 1024 by 768. A 400
// by 300 window over an 800 by 600 frame at (100, 50) moves to (300, 200).
void CenterOver(QWidget* w, const QWidget* over) {
    QRect area = over ? over->frameGeometry() : (w->screen() ? w->screen()->availableGeometry() : QRect(0, 0, 1024, 768));
    QSize s = w->frameGeometry().size();
    w->move(area.x() + (area.width() - s.width()) / 2, area.y() + (area.height() - s.height()) / 2);
}

// Shows d while self is listed as the active modal widget. The inner block removes the notifier as
// soon as exec() returns, before self leaves the list.
int ExecModal(QDialog* d, Widget* self) {
    PushModal(self);
    int result;
    {
        NestedPump pump;
        result = d->exec();
    }
    PopModal(self);
    return result;
}

// ---------------------------------------------------------------- toolkit

namespace {

// Builds Qt's filter string, with entries parted by ";;". The name "Log files (*.log;*.old)" with
// the pattern "*.log;*.old" becomes "Log files (*.log *.LOG *.old *.OLD)".
QString FilterText(const std::vector<FileFilter>& filters) {
    QStringList parts;
    for (const FileFilter& f : filters) {
        // A name that shows its own patterns ("Log files (*.log;*.old)") gets them once, as the dialog reads them.
        QString name = Q(f.name).trimmed();
        // Cuts from the last opening bracket on, so earlier brackets in the name stay.
        if (name.endsWith(')') && name.contains('(')) name = name.left(name.lastIndexOf('(')).trimmed();
        // Files here are of any case, whatever case the patterns name.
        QStringList patterns;
        // Each pattern is offered as written, in lower and in upper case, without repeats: "*.Log"
        // yields three forms, "*.log" only two.
        for (const QString& p : Q(f.pattern).split(QRegularExpression("[ ;]+"), Qt::SkipEmptyParts))
            for (const QString& v : {p, p.toLower(), p.toUpper()})
                if (!patterns.contains(v)) patterns << v;
        parts << name + " (" + patterns.join(' ') + ")";
    }
    return parts.join(";;");
}

// Translates Qt's button into the ID the toolkit's callers expect; AnswerMessageBox goes the other
// way. Buttons not named here count as IDOK.
int Answer(QMessageBox::StandardButton b) {
    switch (b) {
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    case QMessageBox::Cancel: return IDCANCEL;
    default: return IDOK;
    }
}

// Prints either a picture of a widget or plain lines, page by page. It reports nothing itself:
// Print reads the outcome from the printer's state afterwards.
void PrintLines(QPrinter& printer, const PrintJob& job) {
    QPainter p;
    if (!p.begin(&printer)) return;
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(10);
    p.setFont(font);
    // Measured against the printer, not the screen, so line heights are in the printer's own
    // pixels like the page rectangle below.
    QFontMetrics fm(font, &printer);
    int lineHeight = std::max(1, fm.lineSpacing());
    QRect page = printer.pageLayout().paintRectPixels(printer.resolution());
    // The painter's origin is already the corner of the printable area, so only the size of the
    // rectangle matters.
    page.moveTo(0, 0);
    // At least one line per page, since the loop below divides by this number. A height of 6600
    // with lines of 100 gives 66, and line index 66 starts the second page.
    int perPage = std::max(1, page.height() / lineHeight);
    // A job with an image prints only that; its lines are not looked at.
    if (job.image) {
        QWidget* w = WidgetOf(const_cast<Widget*>(job.image));
        if (w) {
            QPixmap shot = w->grab();
            // Grows or shrinks the picture to the largest size that fits without distortion: 400
            // by 200 on a page of 4000 by 6000 becomes 4000 by 2000.
            QSize fit = shot.size().scaled(page.size(), Qt::KeepAspectRatio);
            p.drawPixmap(QRect(QPoint(0, 0), fit), shot);
        }
        p.end();
        return;
    }
    for (std::size_t i = 0; i < job.lines.size(); ++i) {
        int slot = static_cast<int>(i % perPage);
        // The first page is already open when painting begins, hence the test for i > 0; without
        // it the output would start with a blank page.
        if (i > 0 && slot == 0) printer.newPage();
        // drawText places the baseline, so the ascent is added to keep the top line on the page.
        p.drawText(0, slot * lineHeight + fm.ascent(), Q(job.lines[i]));
    }
    p.end();
}

// Owns the QApplication and so has to exist before other GUI objects and outlive them. It
// registers itself in g_self, through which TheToolkit finds it.
class ToolkitImpl : public Toolkit {
public:
    ToolkitImpl() {
        // QApplication keeps references to argc and argv for its whole life, so they are static
        // and not locals of the constructor.
        static int argc = 1;
        static char name[] = "quillon";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        // Closing the last window must not end the program: the loop runs until runOnce returns
        // false.
        QApplication::setQuitOnLastWindowClosed(false);
        QApplication::setApplicationName("Quillon");
        ChooseIconTheme();
        g_self = this;
    }
    // The order matters. The viewer is a widget and has to go before the application object, and
    // the stored loop callback is dropped before Qt is taken down.
    ~ToolkitImpl() override {
        g_self = nullptr;
        delete viewer_;
        InstallPump(-1, {});
        // The toolkit converts large pictures on pooled threads: join them while the module is whole.
        if (QThreadPool* pool = QThreadPool::globalInstance()) pool->waitForDone();
        app_.reset();
    }
    static ToolkitImpl* g_self;

    // Runs until Pump sees runOnce return false. The exit code is asked for only after the loop
    // has ended and the callback is released.
    int RunLoop(int epollFd, std::function<bool()> runOnce, std::function<int()> exitCode) override {
        InstallPump(epollFd, std::move(runOnce));
        // An epoll descriptor is itself readable while one of the descriptors it watches is ready,
        // so one notifier covers the whole platform loop.
        QSocketNotifier notifier(epollFd, QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, [] { Pump(); });
        // Work posted before the loop started.
        QTimer::singleShot(0, [] { Pump(); });
        QApplication::exec();
        InstallPump(-1, {});
        return exitCode ? exitCode() : 0;
    }
    // For a caller that keeps its own loop: nothing is watched here, and Qt's events advance
    // through ProcessEvents.
    void AttachLoop(int epollFd, std::function<bool()> runOnce) override { InstallPump(epollFd, std::move(runOnce)); }
    // Handles what is pending and returns, going on for at most about 50 ms if events keep coming.
    // It does not wait for new ones.
    void ProcessEvents() override { QApplication::processEvents(QEventLoop::AllEvents, 50); }

    std::unique_ptr<Dialog> CreateDialog(const DialogTemplate& t, Widget* owner) override {
        return std::make_unique<DialogImpl>(t, WidgetOf(owner), t.toolWindow);
    }
    std::unique_ptr<PropertySheet> CreatePropertySheet(const std::string& title, std::vector<PropertyPage*> pages,
                                                       Widget* owner, bool applyButton, int startPage) override {
        return MakeSheet(title, std::move(pages), WidgetOf(owner), applyButton, startPage);
    }
    std::unique_ptr<MainFrame> CreateMainFrame(const std::string& caption) override { return MakeMainFrame(caption); }
    std::unique_ptr<TrayIcon> CreateTrayIcon() override { return MakeTrayIcon(); }
    bool TrayAvailable() const override { return QSystemTrayIcon::isSystemTrayAvailable(); }

    int MessageBox(Widget* owner, const std::string& text, std::string_view caption, unsigned flags) override {
        QMessageBox box(WidgetOf(owner));
        // A string_view need not end in a zero byte, so its length is passed along.
        box.setWindowTitle(QString::fromUtf8(caption.data(), static_cast<int>(caption.size())));
        box.setText(Lines(text));
        // The low four bits select the buttons, and anything unlisted gets a single OK. The icon
        // bits are tested separately, question first, then warning, then error.
        switch (flags & 0x0F) {
        case MbYesNo: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
        case MbOkCancel: box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
        case MbYesNoCancel: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel); break;
        default: box.setStandardButtons(QMessageBox::Ok);
        }
        if (flags & MbQuestion) box.setIcon(QMessageBox::Question);
        else if (flags & MbWarning) box.setIcon(QMessageBox::Warning);
        else if (flags & MbError) box.setIcon(QMessageBox::Critical);
        else box.setIcon(QMessageBox::Information);
        // Work pumped during exec() can open another box. The previous one is restored afterwards,
        // so the automation calls address the innermost open box.
        QPointer<QMessageBox> previous = g_box;
        g_box = &box;
        int result;
        {
            NestedPump pump;
            result = box.exec();
        }
        g_box = previous;
        return Answer(static_cast<QMessageBox::StandardButton>(result));
    }

    // Returns the chosen command, or 0 when the menu is dismissed. The state callback, if there is
    // one, sets enabling and check marks just before the menu opens.
    int TrackPopupMenu(const std::vector<MenuItem>& items, int x, int y,
                       const std::function<CommandState(int)>& state) override {
        QMenu menu;
        BuildMenu(&menu, items);
        if (state) {
            for (QAction* a : menu.actions()) {
                // Actions without data or with the ID 0 carry no command, so there is no state to
                // ask for.
                if (!a->data().isValid() || a->data().toInt() == 0) continue;
                CommandState s = state(a->data().toInt());
                a->setEnabled(s.enabled);
                if (a->isCheckable()) a->setChecked(s.checked);
            }
        }
        // Only when both coordinates are negative does the menu open at the mouse pointer. A point
        // such as (-5, 10) is used as given, since it can lie on a screen left of the main one.
        QPoint at = (x < 0 && y < 0) ? QCursor::pos() : QPoint(x, y);
        QPointer<QMenu> previous = g_popup;
        g_popup = &menu;
        // Cleared before each run, or a choice made by ChoosePopup for an earlier menu would be
        // returned again.
        chosen_ = 0;
        QAction* picked;
        {
            NestedPump pump;
            picked = menu.exec(at);
        }
        g_popup = previous;
        // A menu closed by ChoosePopup has no picked action, so the stored choice is looked at
        // first.
        if (chosen_) return chosen_;
        return picked && picked->data().isValid() ? picked->data().toInt() : 0;
    }

    std::optional<std::string> OpenFileName(Widget* owner, const std::string& caption,
                                            const std::vector<FileFilter>& filters,
                                            const std::string& startDir) override {
        // The hook answers in place of the dialog, and its result, including no value for a
        // cancel, is passed on as it is.
        if (fileDialogOverride) return fileDialogOverride(caption);
        NestedPump pump;
        QString f = QFileDialog::getOpenFileName(WidgetOf(owner), Q(caption), Q(startDir), FilterText(filters),
                                                 nullptr, QFileDialog::DontUseNativeDialog);
        // Qt reports a cancelled dialog as an empty name.
        if (f.isEmpty()) return std::nullopt;
        return S(f);
    }
    std::optional<std::string> SaveFileName(Widget* owner, const std::string& caption,
                                            const std::vector<FileFilter>& filters,
                                            const std::string& startDir) override {
        if (fileDialogOverride) return fileDialogOverride(caption);
        NestedPump pump;
        QString f = QFileDialog::getSaveFileName(WidgetOf(owner), Q(caption), Q(startDir), FilterText(filters),
                                                 nullptr, QFileDialog::DontUseNativeDialog);
        if (f.isEmpty()) return std::nullopt;
        return S(f);
    }
    std::optional<std::string> FolderName(Widget* owner, const std::string& caption,
                                          const std::string& startDir) override {
        if (fileDialogOverride) return fileDialogOverride(caption);
        NestedPump pump;
        QString f = QFileDialog::getExistingDirectory(WidgetOf(owner), Q(caption), Q(startDir),
                                                      QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
        if (f.isEmpty()) return std::nullopt;
        return S(f);
    }

    // The target is sought in order: the job's own PDF path, then the hook, then the print dialog.
    // False means cancelled or a printer in error.
    bool Print(Widget* owner, const PrintJob& job) override {
        QPrinter printer(QPrinter::HighResolution);
        printer.setDocName(Q(job.title));
        std::string target = job.pdfPath;
        if (target.empty() && printTargetOverride) {
            // No value from the hook cancels the job, while an empty string falls through to the
            // print dialog.
            auto answer = printTargetOverride(job.title);
            if (!answer) return false;
            target = *answer;
        }
        if (!target.empty()) {
            printer.setOutputFormat(QPrinter::PdfFormat);
            printer.setOutputFileName(Q(target));
        } else {
            QPrintDialog dialog(&printer, WidgetOf(owner));
            // PrintLines puts out the whole job, so a choice of pages is not offered.
            dialog.setOption(QAbstractPrintDialog::PrintPageRange, false);
            int ok;
            {
                NestedPump pump;
                ok = dialog.exec();
            }
            if (ok != QDialog::Accepted) return false;
        }
        PrintLines(printer, job);
        return printer.printerState() != QPrinter::Error;
    }

    // Shows a local page in one reusable window. The path may carry an anchor:
    // "help/index.html#smtp" opens help/index.html at "smtp".
    bool ShowPage(const std::string& path, const std::string& caption) override {
        std::string file = path, anchor;
        if (auto hash = path.find('#'); hash != std::string::npos) {
            file = path.substr(0, hash);
            anchor = path.substr(hash + 1);
        }
        // Checked before the window is touched, so an unreadable file leaves the page shown now in
        // place.
        if (!QFileInfo(Q(file)).isReadable()) return false;
        if (!viewer_) {
            // Made on first use without a parent, so the destructor has to delete it. Closing the
            // window only hides it, and the pointer stays good for the next call.
            viewer_ = new QDialog(nullptr, Qt::Window);
            auto* layout = new QVBoxLayout(viewer_);
            layout->setContentsMargins(0, 0, 0, 0);
            browser_ = new QTextBrowser;
            browser_->setOpenExternalLinks(true);
            // The layout hands the browser over to viewer_, which deletes it along with itself.
            layout->addWidget(browser_);
            viewer_->resize(760, 560);
        }
        QUrl url = QUrl::fromLocalFile(QFileInfo(Q(file)).absoluteFilePath());
        // The anchor is set apart from the path because fromLocalFile would encode a '#' as part
        // of the file name.
        if (!anchor.empty()) url.setFragment(Q(anchor));
        browser_->setSource(url);
        viewer_->setWindowTitle(Q(caption));
        viewer_->show();
        viewer_->raise();
        viewer_->activateWindow();
        return true;
    }
    // Names the theme only if it supplies a common icon, taken as the sign that it works;
    // otherwise returns an empty string.
    std::string IconTheme() const override {
        return QIcon::hasThemeIcon("help-contents") ? S(QIcon::themeName()) : std::string();
    }
    std::string PageShown() const override {
        if (!viewer_ || !viewer_->isVisible()) return {};
        return S(browser_->source().toString());
    }

    std::vector<Widget*> TopLevels() const override { return g_tops; }
    Widget* ActiveModal() const override { return g_modal.empty() ? nullptr : g_modal.back(); }
    // Lists what could be chosen now: enabled actions with a command ID, or nothing when no menu
    // is open.
    std::vector<int> PopupCommands() const override {
        std::vector<int> out;
        if (!g_popup) return out;
        for (QAction* a : g_popup->actions())
            if (a->data().isValid() && a->data().toInt() != 0 && a->isEnabled()) out.push_back(a->data().toInt());
        return out;
    }
    bool GrabPopup(const std::string& pngPath) const override {
        return g_popup && g_popup->grab().save(Q(pngPath), "PNG");
    }
    bool GrabScreen(const std::string& pngPath) const override {
        QScreen* screen = QGuiApplication::primaryScreen();
        return screen && screen->grabWindow(0).save(Q(pngPath), "PNG");
    }
    // Stores the choice before closing, since closing lets exec() in TrackPopupMenu return and
    // read chosen_.
    void ChoosePopup(int command) override {
        if (!g_popup) return;
        chosen_ = command;
        g_popup->close();
    }
    std::string MessageBoxText() const override { return g_box ? S(g_box->text()) : std::string(); }
    void AnswerMessageBox(int id) override {
        if (!g_box) return;
        QMessageBox::StandardButton b = id == IDYES ? QMessageBox::Yes
                                        : id == IDNO ? QMessageBox::No
                                        : id == IDCANCEL ? QMessageBox::Cancel
                                                         : QMessageBox::Ok;
        // Clicking the real button takes the same path as a user. If the box lacks that button it
        // is closed with the code directly, so IDNO on a box with only OK still comes back as
        // IDNO.
        if (QAbstractButton* button = g_box->button(b)) button->click();
        else g_box->done(b);
    }

private:
    std::unique_ptr<QApplication> app_;
    int chosen_ = 0;
    // Null until the first ShowPage, and browser_ with it; both are kept from then on.
    QDialog* viewer_ = nullptr;
    QTextBrowser* browser_ = nullptr;
};

ToolkitImpl* ToolkitImpl::g_self = nullptr;

// With the X11 platform, an unreachable display would end the process
// inside the GUI library: look first.
bool DisplayReachable(std::string& why) {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    // Another platform chosen explicitly, such as "offscreen", needs no X display. The prefix test
    // also accepts "xcb" followed by options. With nothing chosen, the display is checked.
    if (platform && *platform && std::string(platform).rfind("xcb", 0) != 0) return true;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        // A Wayland session may have no X display at all. This is asked only when DISPLAY is unset
        // or empty.
        if (std::getenv("WAYLAND_DISPLAY")) return true;
        why = "no display";
        return false;
    }
    // Loaded at run time, so this module needs no link dependency on the library just for the
    // test.
    void* xcb = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!xcb) return true;   // the platform plugin will say what is missing
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    auto connect = reinterpret_cast<Connect>(::dlsym(xcb, "xcb_connect"));
    auto hasError = reinterpret_cast<HasError>(::dlsym(xcb, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(::dlsym(xcb, "xcb_disconnect"));
    bool ok = true;
    // If a function is missing the test cannot be made, and ok stays true.
    if (connect && hasError && disconnect) {
        void* c = connect(display, nullptr);
        // xcb_connect returns an object even when it fails, so the error has to be asked for, and
        // that object still has to be given to disconnect.
        ok = c && hasError(c) == 0;
        if (c) disconnect(c);
    }
    if (!ok) why = std::string("cannot open display ") + display;
    return ok;
}

}  // namespace

// Null before the toolkit's constructor has finished and again once its destructor has begun.
Toolkit* TheToolkit() { return ToolkitImpl::g_self; }

}  // namespace plat::ui::qt

// The entry point under a plain C name, so that it can be looked up by that name. The caller owns
// the returned object. On failure it returns null and, if error is given, sets it to the reason;
// on success error is left untouched.
extern "C" __attribute__((visibility("default"))) plat::ui::Toolkit* QnUiCreateToolkit(const char** error) {
    // Static because the caller receives a pointer into it, which has to stay good after the
    // return.
    static std::string why;
    if (!plat::ui::qt::DisplayReachable(why)) {
        if (error) *error = why.c_str();
        return nullptr;
    }
    return new plat::ui::qt::ToolkitImpl;
}
