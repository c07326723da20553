#include "traycontroller.h"

#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidget>

TrayController::TrayController(QWidget* window, bool preview, std::function<bool()> trayAvailable)
    : QObject(window)
    , window(window)
    , preview(preview)
    , trayAvailable(std::move(trayAvailable))
    , trayIcon(new QSystemTrayIcon(window->windowIcon(), window))
{
    trayIcon->setObjectName(QStringLiteral("systemTray"));
    trayIcon->setToolTip(QStringLiteral("Tavolin"));

    auto* menu = new QMenu(window);
    menu->setObjectName(QStringLiteral("trayMenu"));
    // Not every tray activates on a click (and some only open the menu), so the menu also
    // brings the window back.
    QAction* showAction = menu->addAction(QStringLiteral("显示“Tavolin”"));
    showAction->setObjectName(QStringLiteral("showWindow"));
    QAction* exitAction = menu->addAction(QStringLiteral("退出“Tavolin”"));
    exitAction->setObjectName(QStringLiteral("exitApplication"));
    trayIcon->setContextMenu(menu);

    connect(showAction, &QAction::triggered, this, &TrayController::restore);
    connect(exitAction, &QAction::triggered, this, &TrayController::exitRequested);
    connect(trayIcon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
#ifdef Q_OS_WIN
                // Windows reports a click before every double click; the double click
                // restores, as its users expect.
                const bool restores = reason == QSystemTrayIcon::DoubleClick;
#else
                // Trays speaking the D-Bus protocol (KDE Plasma, GNOME's AppIndicator) only
                // ever report a single activation.
                const bool restores = reason == QSystemTrayIcon::Trigger ||
                                      reason == QSystemTrayIcon::DoubleClick;
#endif
                if (restores)
                    restore();
            });
    connect(trayIcon, &QSystemTrayIcon::messageClicked, this, &TrayController::restore);

    if (preview)
        return;
    check();
    poll.setInterval(3000);
    connect(&poll, &QTimer::timeout, this, [this] { check(); });
    poll.start();
}

bool TrayController::check()
{
    if (preview || dismissed)
        return false;
    const bool inTray = inUse && trayAvailable && trayAvailable();
    if (inTray != trayIcon->isVisible())
        trayIcon->setVisible(inTray);
    QApplication::setQuitOnLastWindowClosed(!inTray);
    // A hidden window without a tray could never be reached again.
    if (!inTray && hiddenToTray)
        restore();
    return inTray;
}

void TrayController::hideWindow()
{
    hiddenToTray = true;
    window->hide();
}

void TrayController::restore()
{
    hiddenToTray = false;
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}

void TrayController::dismiss()
{
    dismissed = true;
    poll.stop();
    trayIcon->hide();
}

void TrayController::setInUse(bool use)
{
    inUse = use;
    check();
}
