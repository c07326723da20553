#pragma once

#include <QJsonObject>
#include <QList>
#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <QThread>
#include <functional>

class QBoxLayout;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSettings;
class QSpinBox;
class QStackedWidget;
class QStandardItemModel;
class QSystemTrayIcon;
class QTableView;
class QTimer;

namespace tavolin {
class Receiver;
}

// What the window asks of the machine it runs on. Tests replace it, since the offscreen
// platform has no tray and the machine's own network addresses vary.
struct DesktopEnvironment
{
    bool trayAvailable = false;
    std::function<QStringList()> lanAddresses;

    // The real tray and the real network interfaces.
    static DesktopEnvironment system();
};

// The desktop program's one window. It never touches the store or the network itself:
// every operation is queued to the Receiver on the worker thread, and the window only
// renders the Receiver's signals.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    MainWindow(const QString& dataDirectory, bool preview,
               const DesktopEnvironment& environment = DesktopEnvironment::system());
    ~MainWindow() override;

    // Queues `job` on the Receiver's thread; jobs run one at a time, in the order queued.
    void post(std::function<void()> job);

    void showNotice(const QString& text, bool error);

    // Applies the theme; hides QWidget::style(), use QWidget::style() for the widget style.
    void style();

Q_SIGNALS:
    void exitRequested();
    void trayHintRequested(const QString& title, const QString& message);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    friend class DesktopTest;
    friend class WindowBenchmark;

    // Construction, by concern.
    // Makes a page with its heading (and subtitle when not empty), optionally scrolling,
    // appends it to `pages` and returns the layout to fill.
    using PageBuilder =
        std::function<QBoxLayout*(const QString& heading, const QString& subtitle, bool scroll)>;
    QWidget* buildSidebar();
    void buildWorkbench(const PageBuilder& page);
    void buildLibrary(const PageBuilder& page);
    void buildSettings(const PageBuilder& page);
    void connectReceiver();

    // Tray and closing.
    void setUpTray();
    void restore();

    // Service controls and connection settings.
    void loadConnectionCode();
    void receiverReadied();
    void serviceReported(bool isListening, quint16 actualPort, const QString& description);
    void start();
    void stop();
    void updateServiceControls();
    void connectionSettingsChanged();
    void updateAddresses();
    void changeConnectionCode();

    // Pairing.
    void showQr();

    // Library page.
    void refresh();
    void render(const QJsonObject& page);
    QStringList selected() const;
    void openDetails();
    void showDetail(const QJsonObject& record);

    // Package and removal commands.
    void exportZip();
    void importZip();
    void removeSelected();
    void showProgress(const QString& operation, int completed, int total);

    QString dataDirectory;
    QString connectionCode;
    QString requestedHost;
    QString serviceHost;
    bool preview = false;
    bool listening = false;
    bool libraryBusy = false;
    bool receiverReady = false;
    bool serviceBusy = false;
    bool serviceWanted = true;
    bool restartPending = false;
    bool quitting = false;
    QSystemTrayIcon* systemTray = nullptr;
    quint16 servicePort = 0;
    qint32 pageOffset = 0;
    qint64 filteredCount = 0;
    QThread worker;
    tavolin::Receiver* receiver = nullptr;
    QSettings* settings = nullptr;
    QStackedWidget* pages = nullptr;
    QLabel* statusLabel = nullptr;
    QLabel* serviceMetric = nullptr;
    QLabel* productCount = nullptr;
    QLabel* productCountNote = nullptr;
    QLabel* serviceEndpoint = nullptr;
    QLabel* librarySummary = nullptr;
    QLabel* pageLabel = nullptr;
    QLabel* feedback = nullptr;
    QPushButton* serviceToggle = nullptr;
    QPushButton* previousPage = nullptr;
    QPushButton* nextPage = nullptr;
    QList<QPushButton*> navigationButtons;
    QList<QPushButton*> qrButtons;
    QComboBox* serverIp = nullptr;
    QSpinBox* listenPort = nullptr;
    QLineEdit* connectionCodeEdit = nullptr;
    QLineEdit* searchEdit = nullptr;
    QCheckBox* latestOnly = nullptr;
    QTableView* productTable = nullptr;
    QStandardItemModel* productModel = nullptr;
    QTimer* refreshTimer = nullptr;

    DesktopEnvironment environment;
};
