#pragma once

#include "environment.h"

#include <QJsonObject>
#include <QList>
#include <QMainWindow>
#include <QString>

class LibraryPage;
class PackageCommands;
class QLabel;
class QPushButton;
class QSettings;
class QStackedWidget;
class ReaderBanner;
class ReaderMode;
class ReceiverClient;
class ServicePage;
class TrayController;
class WorkbenchPage;

// The desktop program's one window: the sidebar, the three pages, the status bar and the
// tray, composed and wired to the Receiver. It never touches the store or the network
// itself; the pages speak to the Receiver through the client and to each other only
// through the signals wired here.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    MainWindow(const QString& dataDirectory, bool preview,
               const DesktopEnvironment& environment = DesktopEnvironment::system());
    ~MainWindow() override;

    ReceiverClient* client() const { return receiverClient; }
    WorkbenchPage* workbenchPage() const { return workbench; }
    LibraryPage* libraryPage() const { return library; }
    ServicePage* servicePage() const { return service; }
    TrayController* tray() const { return trayController; }
    ReaderMode* reader() const { return readerMode; }
    // The banners of the workbench and the library, shown while the library is only read.
    QList<ReaderBanner*> readerBanners() const { return banners; }

    // The status bar's message: red for an error. It stays until the next notice or
    // progress text replaces it.
    void showNotice(const QString& text, bool error);

    // Another launch on the same data directory asked for this window: shown, restored
    // and raised, also from the tray. `token` is that launcher's activation token.
    void bringForward(const QByteArray& token);

    // Applies the theme; hides QWidget::style(), use QWidget::style() for the widget style.
    void style();

Q_SIGNALS:
    void exitRequested();
    void trayHintRequested(const QString& title, const QString& message);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* buildSidebar();
    void receiverReadied(const QString& directory);
    void receiverReading();
    void showReaderState();
    void showDetail(const QJsonObject& record);
    void showProgress(const QString& operation, int completed, int total);
    void showServiceState(bool listening);

    const bool preview;
    ReceiverClient* receiverClient = nullptr;
    QSettings* settings = nullptr;
    QStackedWidget* pages = nullptr;
    WorkbenchPage* workbench = nullptr;
    LibraryPage* library = nullptr;
    ServicePage* service = nullptr;
    PackageCommands* commands = nullptr;
    TrayController* trayController = nullptr;
    ReaderMode* readerMode = nullptr;
    QList<ReaderBanner*> banners;
    QList<QPushButton*> navigationButtons;
    QLabel* statusLabel = nullptr;
    QLabel* feedback = nullptr;
    // The status bar shows a failed start of the service, which the next successful start
    // or stop replaces.
    bool serviceErrorShown = false;
    // Checked records found gone when a command started; its notice says how many.
    qsizetype missingRecords = 0;
    // The library's size as the page last counted it, for the backup's choice.
    qint64 libraryTotal = 0;
};
