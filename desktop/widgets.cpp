/*
 * Holds small helpers shared by the window's pages: factories for labels, buttons, cards, page
 * layouts and scroll areas. It also holds two event filters, one letting the mouse wheel scroll
 * past input boxes that lack focus, one keeping keyboard focus away from unrelated controls while
 * a control is disabled. HeadingLabel draws its text over a fixed number of lines, eliding the
 * last one. It takes its height from elidedLines-style line breaking at the width it is given.
 */
#include "widgets.h"

#include <QBoxLayout>
#include <QEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTextLayout>
#include <QWheelEvent>

namespace desktop {

namespace {

class WheelGuard : public QObject
{
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The watched object is taken to be a widget; the filter is only installed on boxes
        // through ignoreWheelUnlessFocused().
        if (event->type() == QEvent::Wheel && !static_cast<QWidget*>(watched)->hasFocus()) {
            // Left unaccepted, the wheel goes on to the scroll area around the box.
            event->ignore();
            // Returning true keeps the box itself from changing its value on the wheel.
            return true;
        }
        return false;
    }
};

// Qt hands the focus of a control that becomes disabled to the next one in the tab chain,
// where a key meant for the control would press an unrelated button. The focus goes to
// the fallback (a control of the same kind) when there is one, else nowhere, and comes
// back when the control is enabled again, unless the user has put it somewhere since.
class FocusKeeper : public QObject
{
public:
    FocusKeeper(QWidget* control, QWidget* fallback)
        : QObject(control)
        , fallback(fallback)
    {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* control = static_cast<QWidget*>(watched);
        // Set only by a focus loss while already disabled, so an ordinary tab away from an enabled
        // control is not remembered.
        if (event->type() == QEvent::FocusOut && !control->isEnabled()) {
            lostWhileDisabled = true;
        } else if (event->type() == QEvent::EnabledChange) {
            if (!control->isEnabled() && lostWhileDisabled) {
                QWidget* taker = control->window()->focusWidget();
                if (fallback && fallback->isEnabled() && fallback->isVisible()) {
                    lostWhileDisabled = false;
                    fallback->setFocus(Qt::OtherFocusReason);
                } else {
                    // Takes focus off whatever control Qt moved it to, so a key meant for this
                    // control cannot press that one.
                    if (taker && taker != control)
                        taker->clearFocus();
                    parked = true;
                }
            } else if (control->isEnabled() && parked) {
                parked = false;
                lostWhileDisabled = false;
                // Gives the focus back only if nobody else holds it now; a control the user has
                // focused in the meantime keeps it.
                const QWidget* now = control->window()->focusWidget();
                if (!now || now == control)
                    control->setFocus(Qt::OtherFocusReason);
            }
        } else if (event->type() == QEvent::FocusIn) {
            // Any real focus gain ends both the pending loss and the parked state.
            lostWhileDisabled = false;
            parked = false;
        }
        return false;
    }

private:
    // Becomes null if the fallback is deleted, so the checks before setFocus() never touch a
    // destroyed widget.
    QPointer<QWidget> fallback;
    bool lostWhileDisabled = false;
    bool parked = false;
};

} // namespace

void keepFocusWhileDisabled(QWidget* control, QWidget* fallback)
{
    // The filter is a child of the control, so it is deleted along with it.
    control->installEventFilter(new FocusKeeper(control, fallback));
}

QLabel* label(const QString& text, const QString& objectName)
{
    auto* result = new QLabel(text);
    // Titles and paths come from outside; they must never be read as markup.
    result->setTextFormat(Qt::PlainText);
    result->setWordWrap(true);
    result->setObjectName(objectName);
    return result;
}

QPushButton* button(const QString& text, QBoxLayout* layout, bool primary)
{
    auto* result = new QPushButton(text);
    result->setCursor(Qt::PointingHandCursor);
    result->setMinimumHeight(38);
    if (primary)
        result->setProperty("primary", true);
    layout->addWidget(result);
    return result;
}

QFrame* card(QBoxLayout* layout)
{
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("card"));
    auto* inner = new QVBoxLayout(frame);
    inner->setContentsMargins(22, 20, 22, 20);
    inner->setSpacing(12);
    layout->addWidget(frame);
    return frame;
}

QVBoxLayout* pageLayout(QWidget* page, const QString& heading, const QString& subtitle)
{
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(30, 28, 30, 16);
    layout->setSpacing(14);
    layout->addWidget(label(heading, QStringLiteral("heading")));
    if (!subtitle.isEmpty())
        layout->addWidget(label(subtitle, QStringLiteral("muted")));
    return layout;
}

QWidget* scrolling(QWidget* page)
{
    auto* area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setWidget(page);
    return area;
}

void ignoreWheelUnlessFocused(QWidget* box)
{
    // The default wheel focus would let the wheel itself take the focus first.
    box->setFocusPolicy(Qt::StrongFocus);
    box->installEventFilter(new WheelGuard(box));
}

QString wrappingToolTip(const QString& text)
{
    // Rich text wraps; plain text in a tool tip stays on one line.
    return QStringLiteral("<qt>") + text.toHtmlEscaped() + QStringLiteral("</qt>");
}

// Both clamps keep the layout working on bad input: a width of 0 becomes 1 pixel, and a line count
// of 0 still yields one line.
QStringList elidedLines(const QString& content, const QFont& font, int width, int maximumLines)
{
    width = std::max(width, 1);
    maximumLines = std::max(maximumLines, 1);
    const QFontMetrics metrics(font);
    QTextLayout layout(content, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList result;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // With maximumLines 2, the first wrapped line is appended as it stands; the second takes
        // everything left, whitespace collapsed, cut with "…" to the width.
        if (result.size() + 1 == maximumLines) {
            // The last line takes the rest, elided to the width.
            const QString rest = content.mid(line.textStart()).simplified();
            result.append(metrics.elidedText(rest, Qt::ElideRight, width));
            break;
        }
        result.append(content.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    // Empty text still gives one empty line, so a heading's height never drops to zero.
    if (result.isEmpty())
        result.append(QString());
    return result;
}

HeadingLabel::HeadingLabel(const QString& text, const QString& objectName, int maximumLines)
    : QLabel(text)
    , maximumLines(std::max(1, maximumLines))
{
    setTextFormat(Qt::PlainText);
    setObjectName(objectName);
    setToolTip(wrappingToolTip(text));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int HeadingLabel::heightForWidth(int width) const
{
    const QMargins margins = contentsMargins();
    const int inner = width - margins.left() - margins.right();
    // Example: three lines at 20 px line spacing, with 2 px top and bottom margins, give 64 px.
    return int(lines(inner).size()) * fontMetrics().lineSpacing() + margins.top() +
           margins.bottom();
}

QSize HeadingLabel::sizeHint() const
{
    const QMargins margins = contentsMargins();
    const int natural = fontMetrics().horizontalAdvance(text()) + 1;
    // The preferred width is the text's own, capped at forty average characters: with a 7 px
    // average, at most 280 px plus margins.
    const int width =
        std::min(natural, 40 * fontMetrics().averageCharWidth()) + margins.left() + margins.right();
    return {width, heightForWidth(width)};
}

QSize HeadingLabel::minimumSizeHint() const
{
    const QMargins margins = contentsMargins();
    // Never narrower than eight average characters nor lower than one line.
    return {8 * fontMetrics().averageCharWidth() + margins.left() + margins.right(),
            fontMetrics().lineSpacing() + margins.top() + margins.bottom()};
}

void HeadingLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.setFont(font());
    const QRect area = contentsRect();
    const int spacing = fontMetrics().lineSpacing();
    int top = area.top();
    // Calls the same lines() that heightForWidth() uses, at the contents width, so the drawn lines
    // fill exactly the height the layout was given.
    for (const QString& line : lines(area.width())) {
        painter.drawText(QRect(area.left(), top, area.width(), spacing),
                         Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, line);
        top += spacing;
    }
}

} // namespace desktop
