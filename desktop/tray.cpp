// The tray icon of MainWindow and what closing the window does: with a tray the window
// hides and the service keeps running; the program ends only through the tray menu.
#include "mainwindow.h"

#include <QCloseEvent>
#include <QMenu>
#include <QSettings>
#include <QSystemTrayIcon>

namespace {

// Stored in the window's settings, so the "moved to the tray" message appears once per settings
// file, not once per run.
const QString hintShownKey = QStringLiteral("ui/trayHintShown");

} // namespace

// The icon is built in every case but shown only outside preview and when the environment reports
// a tray. closeEvent() hides the window only while the icon is visible, so with no tray, closing
// the window closes it.
void MainWindow::setUpTray()
{
    systemTray = new QSystemTrayIcon(windowIcon(), this);
    systemTray->setObjectName(QStringLiteral("systemTray"));
    systemTray->setToolTip(QStringLiteral("Tavolin"));

    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("trayMenu"));
    QAction* exitAction = menu->addAction(QStringLiteral("退出“Tavolin”"));
    exitAction->setObjectName(QStringLiteral("exitApplication"));
    systemTray->setContextMenu(menu);

    connect(exitAction, &QAction::triggered, this, [this] {
        // Must be set before close(): closeEvent() sees it and lets the close go through instead
        // of hiding the window to the tray again.
        quitting = true;
        systemTray->hide();
        close();
        Q_EMIT exitRequested();
    });
    connect(systemTray, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::DoubleClick)
                    restore();
            });
    connect(systemTray, &QSystemTrayIcon::messageClicked, this, [this] { restore(); });
    connect(this, &MainWindow::trayHintRequested, this,
            [this](const QString& title, const QString& message) {
                systemTray->showMessage(title, message, QSystemTrayIcon::Information, 10000);
            });

    if (!preview && environment.trayAvailable)
        systemTray->show();
}

void MainWindow::restore()
{
    // Clears only the minimised bit, keeping any maximised state, so show() brings the window back
    // at its last size.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (quitting || !systemTray->isVisible()) {
        QMainWindow::closeEvent(event);
        return;
    }
    // Ignoring the event keeps the window alive; it is only hidden, and the service goes on behind
    // it.
    event->ignore();
    hide();
    if (settings->value(hintShownKey, false).toBool())
        return;
    settings->setValue(hintShownKey, true);
    // Written straight away, so a quit soon after this does not show the hint again on the next
    // run.
    settings->sync();
    Q_EMIT trayHintRequested(
        QStringLiteral("Tavolin已收起至系统托盘"),
        QStringLiteral("程序仍在后台运行。双击桌面右下角的Tavolin图标可重新打开窗口；右键点击图标，"
                       "选择「退出“Tavolin”」可关闭程序。"));
}
