#include "widgets.h"

#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QPushButton>

namespace desktop {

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

} // namespace desktop
