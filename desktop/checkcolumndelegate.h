#pragma once

#include <QStyledItemDelegate>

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
