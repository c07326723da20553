/*
 * Draws check boxes and radio rings in one look, both in item views and in ordinary widgets.
 * paintCheckBox draws a rounded box with a tick or dash, using colours chosen from theme,
 * selection, hover and enabled state. CheckColumnDelegate lets the style paint a cell's background
 * and then centres that box in the cell. Its editorEvent toggles the check state on a left-button
 * release inside the cell. CheckBoxStyle, a proxy style, fixes indicator size at 18 px, sends
 * check-box primitives through paintCheckBox and draws radio rings itself with the same colours. A
 * theme counts as dark when its Base colour's lightness is below 128.
 */
#include "checkcolumndelegate.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QStyle>
#include <algorithm>

namespace {

// The border of a box or ring that is not selected, and the inside of an empty one.
QColor edge(bool dark, bool hovered)
{
    if (dark)
        return QColor(QLatin1String(hovered ? "#90BEFF" : "#B5C5DA"));
    return QColor(QLatin1String(hovered ? "#0066FF" : "#64748B"));
}

QColor emptyInside(bool dark)
{
    return QColor(QLatin1String(dark ? "#1B2230" : "#FFFFFF"));
}

} // namespace

void CheckColumnDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const
{
    // Background, selection and hover come from the style; the box is drawn here.
    QStyleOptionViewItem item(option);
    initStyleOption(&item, index);
    // Removing the indicator and the text leaves the style only background, selection and hover,
    // so its own box is not drawn under this one.
    item.features &= ~QStyleOptionViewItem::HasCheckIndicator;
    item.text.clear();
    QStyle* style = item.widget ? item.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &item, painter, item.widget);

    const QRect cell = option.rect;
    // The box is at least 18 px, then shrunk to leave 4 px on every side. A 30×24 cell gives
    // min(18, 16) = 16 when the style's metric is 18 or less.
    int side = std::max(18, style->pixelMetric(QStyle::PM_IndicatorWidth, &option, option.widget));
    side = std::min(side, std::min(cell.width(), cell.height()) - 8);
    const QPoint centre = cell.center();
    const QRectF box(centre.x() - side / 2.0, centre.y() - side / 2.0, side, side);

    const bool dark = option.palette.color(QPalette::Base).lightness() < 128;
    const bool enabled =
        option.state.testFlag(QStyle::State_Enabled) && index.flags().testFlag(Qt::ItemIsEnabled);
    // Without a model the cell is drawn unchecked.
    const int checkState = index.model() ? index.data(Qt::CheckStateRole).toInt() : 0;
    paintCheckBox(painter, box, checkState, dark, option.state.testFlag(QStyle::State_Selected),
                  option.state.testFlag(QStyle::State_MouseOver), enabled);
}

void paintCheckBox(QPainter* painter, const QRectF& box, int checkState, bool dark, bool selected,
                   bool hovered, bool enabled)
{
    const qreal side = box.width();
    QColor fill;
    QColor border;
    // On a selected row the fill is darker and the border white, so the box stands out against the
    // selection colour.
    if (selected) {
        fill = checkState != 0 ? QColor(QLatin1String("#1252AF")) : emptyInside(dark);
        border = QColor(QLatin1String("#FFFFFF"));
    } else {
        fill = checkState != 0 ? QColor(QLatin1String("#0066E6")) : emptyInside(dark);
        border = edge(dark, hovered);
    }

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // A disabled box is drawn at 45% opacity; restore() puts the painter's opacity back.
    if (!enabled)
        painter->setOpacity(0.45);
    painter->setBrush(fill);
    painter->setPen(QPen(border, 2.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter->drawRoundedRect(box, 4, 4, Qt::AbsoluteSize);
    if (checkState != 0) {
        const qreal x = box.left();
        const qreal y = box.top();
        painter->setBrush(Qt::NoBrush);
        painter->setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // Positions are fractions of the side. For an 18 px box, the tick runs from (4.14, 9.36)
        // to (7.74, 12.96) to (14.22, 5.22), measured from the top-left corner. Any nonzero state
        // other than partial gets the tick.
        if (checkState == Qt::PartiallyChecked) {
            painter->drawLine(QPointF(x + 0.25 * side, y + 0.5 * side),
                              QPointF(x + 0.75 * side, y + 0.5 * side));
        } else {
            QPainterPath mark(QPointF(x + 0.23 * side, y + 0.52 * side));
            mark.lineTo(x + 0.43 * side, y + 0.72 * side);
            mark.lineTo(x + 0.79 * side, y + 0.29 * side);
            painter->drawPath(mark);
        }
    }
    painter->restore();
}

bool CheckColumnDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                                      const QStyleOptionViewItem& option, const QModelIndex& index)
{
    const Qt::ItemFlags flags = index.flags();
    // Rows that are disabled or not checkable leave every event to the view.
    if (!flags.testFlag(Qt::ItemIsEnabled) || !flags.testFlag(Qt::ItemIsUserCheckable))
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        // Consumed, so a click on the box neither starts a selection drag nor opens details.
        return true;
    case QEvent::MouseButtonRelease: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // A release by another button, or one outside the cell, is left unhandled.
        if (mouse->button() != Qt::LeftButton || !option.rect.contains(mouse->position().toPoint()))
            return false;
        // Checked becomes Unchecked, and Unchecked or PartiallyChecked becomes Checked. The
        // model's setData result decides whether the event counts as handled.
        const bool checked = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
        return model->setData(index, checked ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
    }
    default:
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    }
}

int CheckBoxStyle::pixelMetric(PixelMetric metric, const QStyleOption* option,
                               const QWidget* widget) const
{
    // All four indicator metrics are 18 px, the same minimum the delegate uses, so boxes in
    // widgets and in views match.
    if (metric == PM_IndicatorWidth || metric == PM_IndicatorHeight ||
        metric == PM_ExclusiveIndicatorWidth || metric == PM_ExclusiveIndicatorHeight)
        return 18;
    return QProxyStyle::pixelMetric(metric, option, widget);
}

void CheckBoxStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                                  QPainter* painter, const QWidget* widget) const
{
    if (element != PE_IndicatorCheckBox && element != PE_IndicatorRadioButton) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    // The option's palette has the style sheet's transparent base; the theme is the
    // application's.
    const bool dark = QApplication::palette().color(QPalette::Base).lightness() < 128;
    if (element == PE_IndicatorRadioButton) {
        // A ring, filled with the accent and a white dot when chosen.
        const bool on = option->state.testFlag(State_On);
        const QColor accent(QLatin1String("#0066E6"));
        // The 1.5 px inset keeps the 2 px pen inside the option rect. The white dot is 40% of the
        // ring's width.
        const QRectF ring = QRectF(option->rect).adjusted(1.5, 1.5, -1.5, -1.5);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (!option->state.testFlag(State_Enabled))
            painter->setOpacity(0.45);
        painter->setPen(
            QPen(on ? accent : edge(dark, option->state.testFlag(State_MouseOver)), 2.0));
        painter->setBrush(on ? accent : emptyInside(dark));
        painter->drawEllipse(ring);
        if (on) {
            const qreal dot = ring.width() * 0.4;
            painter->setPen(Qt::NoPen);
            painter->setBrush(Qt::white);
            painter->drawEllipse(
                QRectF(ring.center().x() - dot / 2, ring.center().y() - dot / 2, dot, dot));
        }
        painter->restore();
        return;
    }
    // State_On takes precedence over State_NoChange when both are set.
    int checkState = Qt::Unchecked;
    if (option->state.testFlag(State_On))
        checkState = Qt::Checked;
    else if (option->state.testFlag(State_NoChange))
        checkState = Qt::PartiallyChecked;
    // The 1 px inset keeps the 2 px border from being clipped at the rect's edge.
    const QRectF box = QRectF(option->rect).adjusted(1, 1, -1, -1);
    paintCheckBox(painter, box, checkState, dark, false, option->state.testFlag(State_MouseOver),
                  option->state.testFlag(State_Enabled));
}
