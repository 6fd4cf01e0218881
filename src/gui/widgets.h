// Small widgets and a layout the window is built from: fields sized in
// characters, the log pane sized in lines, the two-group band, hints.
#pragma once

#include <QLayout>
#include <QLineEdit>
#include <QList>
#include <QPlainTextEdit>

class QLabel;
class QPushButton;

namespace gui {

// Average character width of the widget's font, the unit of field widths.
int char_width(const QWidget* widget);

// A single-line field whose natural width is `chars` average characters; it
// grows with its column unless fixed with fix_width().
class CharLineEdit : public QLineEdit {
public:
    CharLineEdit(int chars, QWidget* parent);
    QSize sizeHint() const override;
    // Keeps the field at its natural width.
    void fix_width();
    // Shows every character as "*", whatever the style's own mask is.
    void mask_with_stars();

private:
    int chars_;
};

// The log pane: its natural height is `lines` text lines; it takes whatever
// height the window has to spare.
class LogPane : public QPlainTextEdit {
public:
    LogPane(int lines, QWidget* parent);
    QSize sizeHint() const override;

private:
    int lines_;
};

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

// A "..." push button four characters wide.
QPushButton* make_dots_button(QWidget* parent);
// A grey, left-aligned hint with `space_above` pixels above its text.
QLabel* make_hint(const QString& text, int space_above, QWidget* parent);

}  // namespace gui
