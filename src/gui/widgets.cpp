#include "gui/widgets.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QWindow>

#include <algorithm>

namespace gui {

namespace {

// The platform styles mask passwords with a bullet; the window promises "*".
class StarMaskStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* ret) const override {
        if (hint == QStyle::SH_LineEdit_PasswordCharacter) return '*';
        return QProxyStyle::styleHint(hint, option, widget, ret);
    }
};

// Average character width of the widget's font, the unit of field widths.
int char_width(const QWidget* widget) {
    return std::max(1, QFontMetrics(widget->font()).averageCharWidth());
}

}  // namespace

CharLineEdit::CharLineEdit(int chars, QWidget* parent) : QLineEdit(parent), chars_(chars) {}

QSize CharLineEdit::sizeHint() const {
    // Qt's own hint is 17 'x' wide plus frame and margins; keep those extras.
    QSize base = QLineEdit::sizeHint();
    const int x17 = 17 * QFontMetrics(font()).horizontalAdvance(QLatin1Char('x'));
    base.setWidth(base.width() - x17 + chars_ * char_width(this));
    return base;
}

void CharLineEdit::fix_width() { setFixedWidth(sizeHint().width()); }

void CharLineEdit::mask_with_stars() {
    auto* style = new StarMaskStyle;
    setStyle(style);
    style->setParent(this);
    setEchoMode(QLineEdit::Password);
}

void CharLineEdit::keyPressEvent(QKeyEvent* event) {
    // Alt alone marks an accelerator; Ctrl+Alt is AltGr on Windows and types
    // "@" and the like, so it must get through.
    const auto mods = event->modifiers();
    if ((mods & Qt::AltModifier) && !(mods & Qt::ControlModifier) && !event->text().isEmpty()) {
        event->ignore();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

LogPane::LogPane(int lines, QWidget* parent) : QPlainTextEdit(parent), lines_(lines) {
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // Each line is a block, and one empty block follows the last.
    setMaximumBlockCount(kLogPaneLines + 1);
    setTabChangesFocus(true);
}

QSize LogPane::minimumSizeHint() const {
    // Three lines: on a small screen the pane gives way before any field does.
    QSize base = QPlainTextEdit::minimumSizeHint();
    base.setHeight(3 * QFontMetrics(font()).lineSpacing() + 2 * frameWidth() +
                   static_cast<int>(2 * document()->documentMargin()));
    return base;
}

void append_log_line(QPlainTextEdit* pane, const QString& line, spdlog::level::level_enum level) {
    QScrollBar* bar = pane->verticalScrollBar();
    const bool follow = bar->value() >= bar->maximum();
    QTextCharFormat format;
    if (level >= spdlog::level::err) {
        format.setForeground(QColor(0xc0, 0x00, 0x00));
    } else if (level == spdlog::level::warn) {
        format.setForeground(QColor(0xb3, 0x59, 0x00));
    }
    QTextCursor cursor(pane->document());
    cursor.movePosition(QTextCursor::End);
    // Text the user typed at the end stays a line of its own.
    if (!cursor.block().text().isEmpty()) cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    cursor.insertText(line, format);
    cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    if (follow) bar->setValue(bar->maximum());
}

QSize LogPane::sizeHint() const {
    QSize base = QPlainTextEdit::sizeHint();
    const int text = lines_ * QFontMetrics(font()).lineSpacing();
    const int extra = 2 * frameWidth() + static_cast<int>(2 * document()->documentMargin());
    base.setHeight(text + extra);
    return base;
}

BandLayout::BandLayout(int spacing) : spacing_(spacing) {}
BandLayout::~BandLayout() {
    while (!items_.isEmpty()) delete items_.takeFirst();
}
void BandLayout::addItem(QLayoutItem* item) { items_.append(item); }
QLayoutItem* BandLayout::itemAt(int index) const { return items_.value(index); }
QLayoutItem* BandLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}
int BandLayout::count() const { return static_cast<int>(items_.size()); }
Qt::Orientations BandLayout::expandingDirections() const { return Qt::Horizontal; }

QSize BandLayout::total(bool minimum) const {
    int w = 0, h = 0;
    for (auto* item : items_) {
        const QSize s = minimum ? item->minimumSize() : item->sizeHint();
        w += s.width();
        h = std::max(h, s.height());
    }
    if (!items_.isEmpty()) w += spacing_ * (static_cast<int>(items_.size()) - 1);
    const QMargins m = contentsMargins();
    return {w + m.left() + m.right(), h + m.top() + m.bottom()};
}
QSize BandLayout::sizeHint() const { return total(false); }
QSize BandLayout::minimumSize() const { return total(true); }

void BandLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    if (items_.isEmpty()) return;
    const QRect r = contentsRect();
    const int n = static_cast<int>(items_.size());
    const int avail = r.width() - spacing_ * (n - 1);
    QList<int> widths;
    int hints = 0, room = 0;
    for (auto* item : items_) {
        widths.append(item->sizeHint().width());
        hints += widths.back();
        room += std::max(0, widths.back() - item->minimumSize().width());
    }
    if (avail >= hints) {
        // Spare width goes to every item in equal parts.
        const int extra = avail - hints;
        for (int i = 0; i < n; ++i) widths[i] += extra / n + (i < extra % n ? 1 : 0);
    } else if (room > 0) {
        // Too narrow: each item gives up width in proportion to what it can spare.
        const int deficit = std::min(hints - avail, room);
        int taken = 0;
        for (int i = 0; i < n; ++i) {
            const int can = std::max(0, widths[i] - items_[i]->minimumSize().width());
            const int cut = i == n - 1 ? deficit - taken : deficit * can / room;
            widths[i] -= cut;
            taken += cut;
        }
    }
    int x = r.x();
    for (int i = 0; i < n; ++i) {
        items_[i]->setGeometry(QRect(x, r.y(), widths[i], r.height()));
        x += widths[i] + spacing_;
    }
}

QPushButton* make_dots_button(QWidget* parent) {
    auto* button = new QPushButton(QStringLiteral("..."), parent);
    button->setAutoDefault(false);
    // Four characters of text plus the frame the style draws around it.
    const int frame = 2 * button->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button);
    button->setFixedWidth(4 * char_width(button) + frame);
    return button;
}

QLabel* make_hint(const QString& text, int space_above, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(QStringLiteral("color: #555555;"));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setContentsMargins(0, space_above, 0, 0);
    return label;
}

QLabel* make_buddy_label(const QString& text, QWidget* buddy, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setBuddy(buddy);
    return label;
}

namespace {

// The frame the window system draws around a top-level window. Before the
// window is first shown it is not known yet; a title bar and thin borders
// are assumed then.
QMargins frame_of(const QWidget* window) {
    if (const QWindow* handle = window->windowHandle()) {
        const QMargins known = handle->frameMargins();
        if (!known.isNull()) return known;
    }
    const int title = window->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, window);
    return {4, 4 + std::max(title, 24), 4, 4};
}

}  // namespace

void fit_to_screen(QWidget* window, QSize size, QSize minimum) {
    const QScreen* screen = window->screen();
    if (!screen) {
        window->setMinimumSize(minimum);
        window->resize(size);
        return;
    }
    const QRect area = screen->availableGeometry();
    const QMargins frame = frame_of(window);
    const QSize room(area.width() - frame.left() - frame.right(), area.height() - frame.top() - frame.bottom());
    const QSize min = minimum.boundedTo(room);
    const QSize start = size.boundedTo(room).expandedTo(min);
    window->setMinimumSize(min);
    window->resize(start);
    // A top-level window's position is that of its frame.
    const QSize outer = start.grownBy(frame);
    window->move(area.x() + std::max(0, (area.width() - outer.width()) / 2),
                 area.y() + std::max(0, (area.height() - outer.height()) / 2));
}

}  // namespace gui
