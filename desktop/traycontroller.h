#pragma once

#include <QObject>
#include <QTimer>
#include <functional>

class QSystemTrayIcon;
class QWidget;

// The tray icon of the window, its menu, and how the window comes back from it. Whether a
// tray is there is asked again whenever it matters (a tray host may start after the
// program, or go away), since the toolkit announces neither.
class TrayController : public QObject
{
    Q_OBJECT

public:
    // `window` is the one to hide and restore; in preview mode the icon never shows.
    TrayController(QWidget* window, bool preview, std::function<bool()> trayAvailable);

    QSystemTrayIcon* icon() const { return trayIcon; }

    // Looks at the tray again and follows it: shows or hides the icon, lets closing the last
    // window end the program only when there is no tray, and brings back a window hidden to
    // a tray that went away. True when the icon is in a tray.
    bool check();

    // Hides the window to the tray; restore() brings it back.
    void hideWindow();
    void restore();

    // The exit action's end: no icon may stay behind.
    void dismiss();

    // A window that only reads a library another process receives has no service to keep
    // running: out of use, the icon goes and closing the window ends the program.
    void setInUse(bool use);

Q_SIGNALS:
    void exitRequested();

private:
    QWidget* window;
    bool preview;
    std::function<bool()> trayAvailable;
    QSystemTrayIcon* trayIcon;
    QTimer poll;
    bool hiddenToTray = false;
    bool dismissed = false;
    bool inUse = true;
};
