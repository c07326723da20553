#pragma once

#include <QString>

class QBoxLayout;
class QFrame;
class QLabel;
class QPushButton;

namespace desktop {

// The window's widget vocabulary. Object names double as style roles in the style sheet
// ("heading", "section", "metric", "muted", "body", "mono", ...).

// A word-wrapped plain-text label; the caller adds it to a layout.
QLabel* label(const QString& text, const QString& objectName);

// A push button added to `layout`; `primary` marks the accent button of a group.
QPushButton* button(const QString& text, QBoxLayout* layout, bool primary = false);

// A card frame added to `layout`; fill its own vertical layout.
QFrame* card(QBoxLayout* layout);

} // namespace desktop
