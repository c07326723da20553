#pragma once

#include <QPalette>
#include <QString>
#include <QStringList>

namespace desktop {

// The window's two looks. Normal mode is always dark; the light one exists for previews.
enum class Theme
{
    Dark,
    Light
};

// The fourteen colours of a theme, in the order of the style sheet's placeholders %1 to %14.
QStringList themeColours(Theme theme);

// The application palette of a theme.
QPalette themePalette(Theme theme);

// The window's style sheet with the theme's colours filled in.
QString themeStyleSheet(Theme theme);

} // namespace desktop
