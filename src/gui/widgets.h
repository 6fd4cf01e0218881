// Small widgets and a layout the window is built from: fields sized in
// characters, the log pane sized in lines, the two-group band, hints.
#pragma once

#include <QLayout>
#include <QLineEdit>
#include <QList>
#include <QPlainTextEdit>

#include <spdlog/common.h>

class QLabel;
class QPushButton;

namespace gui {

// A single-line field whose natural width is `chars` average characters; it
// grows with its column unless fixed with fix_width(). An Alt+letter that no
// accelerator of the window claims is dropped instead of typed.
class CharLineEdit : public QLineEdit {
public:
    CharLineEdit(int chars, QWidget* parent);
    QSize sizeHint() const override;
    // Keeps the field at its natural width.
    void fix_width();
    // Shows every character as "*", whatever the style's own mask is.
    void mask_with_stars();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    int chars_;
};

// The log pane keeps this many lines, the newest: a window left running for
// months would otherwise hold every line it ever showed. The log file keeps
// them all.
inline constexpr int kLogPaneLines = 20000;

// The log pane: fixed-width text, its natural height `lines` text lines; it
// takes whatever height the window has to spare and is the first to give
// height up. Tab moves the focus on instead of inserting a tab.
class LogPane : public QPlainTextEdit {
public:
    LogPane(int lines, QWidget* parent);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    int lines_;
};

// Appends one log line to a pane as a block of its own, whatever the user
// typed at the end, in the colour of its level (red ERROR, dark orange
// WARNING). The view follows only when it was at the end before.
void append_log_line(QPlainTextEdit* pane, const QString& line, spdlog::level::level_enum level);

// Lays out widgets side by side, `spacing` pixels apart, each at its natural
// width plus an equal share of the width beyond what all of them need.
class BandLayout : public QLayout {
public:
    explicit BandLayout(int spacing);
    ~BandLayout() override;
    void addItem(QLayoutItem* item) override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    int count() const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;
    Qt::Orientations expandingDirections() const override;

private:
    QSize total(bool minimum) const;
    QList<QLayoutItem*> items_;
    int spacing_;
};

// A "..." push button four characters wide; never a dialog's default button,
// so Enter in a field beside it does not open its chooser.
QPushButton* make_dots_button(QWidget* parent);
// A grey, left-aligned hint with `space_above` pixels above its text.
QLabel* make_hint(const QString& text, int space_above, QWidget* parent);
// Gives a top-level window its starting size and minimum size, each cut down
// to what the screen it opens on has room for (its available area less the
// window frame), and centres it there. On a large enough screen the sizes
// stay as given.
void fit_to_screen(QWidget* window, QSize size, QSize minimum);

// A left-aligned label whose accelerator (the letter after "&") moves the
// focus to `buddy`.
QLabel* make_buddy_label(const QString& text, QWidget* buddy, QWidget* parent);

}  // namespace gui
