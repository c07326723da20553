#pragma once

#include <QProxyStyle>
#include <QStyledItemDelegate>

// The check box of the library: a rounded box, filled when checked, with a white mark.
// `box` is the square to draw in; the colours follow the theme (`dark`) and the state.
void paintCheckBox(QPainter* painter, const QRectF& box, int checkState, bool dark, bool selected,
                   bool hovered, bool enabled);

// Draws the library's check column as a box of its own that reads well in both themes,
// and toggles it on a left-button release anywhere in the cell.
class CheckColumnDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
};

// Draws check boxes as the library's check column does. The window's style sheet makes a
// check box's own background transparent, which leaves the platform style's box invisible
// on the dark window; this style gives "每件商品只看最新版本" a box, and the backup's choices a
// ring, that show in both themes.
class CheckBoxStyle : public QProxyStyle
{
    Q_OBJECT

public:
    using QProxyStyle::QProxyStyle;

    int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                    const QWidget* widget = nullptr) const override;
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
};
