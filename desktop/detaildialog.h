#pragma once

#include <QDialog>
#include <QJsonObject>

// One capture: its heading, an overview of the most useful fields and the whole product
// detail as indented JSON (cut at a size a text view handles well).
class DetailDialog : public QDialog
{
    Q_OBJECT

public:
    DetailDialog(const QJsonObject& record, QWidget* parent);

Q_SIGNALS:
    // "查看这件商品的所有版本": the dialog closes right after.
    void allVersionsRequested(const QString& goodsId);
};
