/*
 * Builds the window's look for one of two themes from a single list of fourteen colours per theme.
 * The list feeds two places: themeStyleSheet() puts each colour in for its numbered placeholder in
 * the style sheet template, and themePalette() sets the matching palette roles. Because both read
 * the same list, a control drawn from the palette shows the same shade as one drawn by the style
 * sheet. A new colour needs an entry in both lists, at the same position, and a placeholder in the
 * template.
 */
#include "theme.h"

#include <QColor>

namespace desktop {

namespace {

// Indented so the template reads like the style sheet it is; the blanks have no effect.
const char16_t styleTemplate[] = uR"(
        QWidget{font-family:'Segoe UI','Microsoft YaHei UI',sans-serif;font-size:13px;color:%1;}
        QMainWindow,QStackedWidget{background:%2;} QFrame#sidebar{background:%3;border-right:1px solid %4;}
        QFrame#card{background:%3;border:1px solid %4;border-radius:12px;}
        QLabel{background:transparent;} QLabel#brand{font-size:30px;font-weight:800;color:%5;letter-spacing:3px;}
        QLabel#heading{font-size:27px;font-weight:700;} QLabel#section{font-size:16px;font-weight:600;}
        QLabel#metric{font-size:28px;font-weight:650;} QLabel#muted{color:%6;line-height:1.5;}
        QLabel#mono,QLabel#serviceEndpoint,QLineEdit#monoInput{font-family:'Cascadia Mono','Consolas',monospace;font-size:12px;}
        QLabel#feedback{padding:7px 18px;color:%6;} QStatusBar{background:%2;border-top:1px solid %4;}
        QPushButton{background:%11;border:1px solid %12;border-radius:8px;padding:7px 15px;font-weight:550;}
        QPushButton:hover{background:%13;border-color:%5;color:%1;} QPushButton:pressed{background:%14;border-color:%5;}
        QPushButton:focus{border:2px solid %5;}
        QPushButton[primary="true"]{background:%5;color:white;border-color:%5;}
        QPushButton[primary="true"]:hover{background:%7;color:white;border-color:%7;}
        QPushButton[primary="true"]:pressed{background:%8;color:white;border-color:%8;}
        QPushButton[primary="true"]:focus{border:2px solid %1;}
        QPushButton:disabled,QPushButton[primary="true"]:disabled{color:%6;background:%2;border-color:%4;}
        QPushButton[navigation="true"]{text-align:left;padding:12px;border:0;border-left:3px solid transparent;background:transparent;}
        QPushButton[navigation="true"]:hover{background:%9;color:%5;}
        QPushButton[navigation="true"]:checked{background:%9;color:%5;border-left-color:%5;font-weight:700;}
        QPushButton[navigation="true"]:checked:hover{background:%10;}
        QPushButton[navigation="true"]:pressed{background:%10;color:%5;}
        QPushButton[navigation="true"]:focus{border:1px solid %5;border-left:3px solid %5;padding:11px 11px 11px 12px;}
        QLineEdit,QComboBox,QSpinBox{background:%3;border:1px solid %4;border-radius:8px;padding:8px;min-height:21px;}
        QLineEdit:focus,QComboBox:focus,QSpinBox:focus,QTableView:focus{border-color:%5;} QCheckBox{spacing:8px;background:transparent;}
        QLineEdit:disabled,QComboBox:disabled,QSpinBox:disabled{color:%6;background:%2;}
        QTableView{background:%3;alternate-background-color:%2;border:1px solid %4;border-radius:10px;selection-background-color:%5;selection-color:white;}
        QHeaderView::section{background:%2;padding:12px 6px;border:0;border-bottom:1px solid %4;color:%6;}
        QTextEdit{background:%3;border:1px solid %4;border-radius:8px;padding:12px;}
        QDialog{background:%2;} QToolTip{background:%3;color:%1;border:1px solid %4;}
        QMenu{background:%3;border:1px solid %4;padding:4px;}
        QMenu::item{padding:8px 16px;border-radius:4px;}
        QMenu::item:selected{background:%9;color:%5;}
    )";

} // namespace

// Position matters: the colour at index i fills "%(i+1)" in the template, so both lists must stay
// fourteen long and in the same order.
QStringList themeColours(Theme theme)
{
    // Any value other than Dark falls through to the light colours.
    if (theme == Theme::Dark)
        return {QStringLiteral("#F1F3F5"), QStringLiteral("#1F1F1F"), QStringLiteral("#27292D"),
                QStringLiteral("#3A3D44"), QStringLiteral("#3385FF"), QStringLiteral("#A0ACBA"),
                QStringLiteral("#5298FF"), QStringLiteral("#1F6FE0"), QStringLiteral("#18304F"),
                QStringLiteral("#24446B"), QStringLiteral("#374253"), QStringLiteral("#8999B0"),
                QStringLiteral("#465A77"), QStringLiteral("#263D5C")};
    // Light theme, same slot order: for example slot 5 is the accent, which the sheet uses for
    // focus borders and primary buttons.
    return {QStringLiteral("#17212F"), QStringLiteral("#F3F3F3"), QStringLiteral("#FFFFFF"),
            QStringLiteral("#DFE4EB"), QStringLiteral("#0066FF"), QStringLiteral("#667284"),
            QStringLiteral("#1A75FF"), QStringLiteral("#0052CC"), QStringLiteral("#E7F0FF"),
            QStringLiteral("#D8E7FF"), QStringLiteral("#F0F4FA"), QStringLiteral("#7A899C"),
            QStringLiteral("#E0ECFF"), QStringLiteral("#CBDDF8")};
}

QPalette themePalette(Theme theme)
{
    const QStringList colours = themeColours(theme);
    // Takes the template's placeholder number, so palette and sheet line up: colour(2) reads
    // colours.at(1), the value the sheet puts in for "%2" as the window background.
    const auto colour = [&](int placeholder) {
        return QColor(colours.at(placeholder - 1));
    };
    // Roles left unset fall back to the style's own.
    QPalette palette;
    palette.setColor(QPalette::Window, colour(2));
    palette.setColor(QPalette::WindowText, colour(1));
    palette.setColor(QPalette::Base, colour(3));
    palette.setColor(QPalette::AlternateBase, colour(2));
    palette.setColor(QPalette::Text, colour(1));
    palette.setColor(QPalette::Button, colour(3));
    palette.setColor(QPalette::ButtonText, colour(1));
    palette.setColor(QPalette::Highlight, colour(5));
    // Matches the sheet, where selected table rows use white text on the accent "%5".
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::ToolTipBase, colour(3));
    palette.setColor(QPalette::ToolTipText, colour(1));
    palette.setColor(QPalette::PlaceholderText, colour(6));
    // Disabled text takes the muted colour "%6", the same one the sheet gives disabled buttons and
    // input boxes.
    for (const QPalette::ColorRole role :
         {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, colour(6));
    return palette;
}

QString themeStyleSheet(Theme theme)
{
    const QStringList colours = themeColours(theme);
    // The colour values contain no '%', so a colour put in never forms a new placeholder for a
    // later step of the loop.
    QString sheet = QString::fromUtf16(styleTemplate);
    // One pass, highest placeholder first, so "%1" never eats the start of "%10".
    for (int placeholder = int(colours.size()); placeholder >= 1; --placeholder)
        sheet.replace(QLatin1Char('%') + QString::number(placeholder), colours.at(placeholder - 1));
    return sheet;
}

} // namespace desktop
