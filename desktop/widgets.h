#pragma once

#include <QLabel>
#include <QString>

class QBoxLayout;
class QFrame;
class QPushButton;
class QVBoxLayout;

namespace desktop {

// The window's widget vocabulary. Object names double as style roles in the style sheet
// ("heading", "section", "metric", "muted", "body", "mono", ...).

// `text` as a tool tip that wraps when long, whatever characters it holds.
QString wrappingToolTip(const QString& text);

// A word-wrapped plain-text label; the caller adds it to a layout.
QLabel* label(const QString& text, const QString& objectName);

// A push button added to `layout`; `primary` marks the accent button of a group.
QPushButton* button(const QString& text, QBoxLayout* layout, bool primary = false);

// A card frame added to `layout`; fill its own vertical layout.
QFrame* card(QBoxLayout* layout);

// Gives `page` the layout every page has: margins, spacing, the heading and, when not
// empty, the subtitle. Returns the layout to fill.
QVBoxLayout* pageLayout(QWidget* page, const QString& heading, const QString& subtitle);

// `page` in a frameless scroll area whose content resizes with it.
QWidget* scrolling(QWidget* page);

// A wheel turned over `box` changes it only while it has keyboard focus: turning the
// wheel to scroll the page must not change a port or an address in passing.
void ignoreWheelUnlessFocused(QWidget* box);

// When `control` is disabled while it has the keyboard focus (a box during a restart, a
// paging button at the end), the focus moves to `fallback` if given and enabled, else
// nowhere; it comes back when `control` is enabled again.
void keepFocusWhileDisabled(QWidget* control, QWidget* fallback = nullptr);

// `text` broken at word boundaries (or, for a run without any, anywhere) into lines of at
// most `width` pixels in `font`: at most `maximumLines` of them, the last one taking the
// rest of the text elided with "…".
QStringList elidedLines(const QString& text, const QFont& font, int width, int maximumLines);

// A heading for text from outside (a product title): it wraps at word boundaries or,
// for a run without any, anywhere, shows at most `maximumLines` lines with the last one
// elided, and never asks for more width than a few characters, so one long word cannot
// widen its window. text() and the tool tip keep the whole text.
class HeadingLabel : public QLabel
{
    Q_OBJECT

public:
    HeadingLabel(const QString& text, const QString& objectName, int maximumLines = 3);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QStringList lines(int width) const { return elidedLines(text(), font(), width, maximumLines); }

    int maximumLines;
};

} // namespace desktop
