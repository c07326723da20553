#pragma once

#include "servicestate.h"

#include <QStringList>
#include <QWidget>
#include <functional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSettings;
class QSpinBox;
class ReceiverClient;

// The page "连接与设置": the connection settings (port, advertised address, connection code)
// and the receiving service driven from them. It starts the service once the Receiver is
// ready, restarts it when a setting changes, and keeps its controls in step with the
// service's state. Until the Receiver is ready the data directory may belong to another
// running service, so nothing here writes desktop.ini before open().
class ServicePage : public QWidget
{
    Q_OBJECT

public:
    // `settingsReadable`: the directory passed the checks, its desktop.ini may be read.
    ServicePage(ReceiverClient* client, const QString& dataDirectory, bool settingsReadable,
                bool preview, std::function<QStringList()> lanAddresses, QWidget* parent = nullptr);

    // The data directory is ours: load or create the connection code in `settings` (the
    // directory's desktop.ini, owned by the caller), then start the service.
    void open(QSettings* settings, const QString& directory);

    // The service as last reported, and what its controls show.
    // The library is only read here: another process receives it with settings of its own.
    void showHeldElsewhere(bool held);

    desktop::ServiceFlags flags() const;
    desktop::ServiceControls controls() const;
    bool restartIsPending() const { return restartPending; }
    QString connectionCode() const { return code; }

    void start();
    void stop();
    // Refills the address box with this machine's LAN addresses; a running service whose
    // address has gone restarts on the first one.
    void updateAddresses();
    // The pairing QR code, or a notice saying why it cannot be shown now.
    void showQr();

Q_SIGNALS:
    void controlsChanged(const desktop::ServiceControls& controls);
    void serviceReported(bool listening, const QString& description);
    void notice(const QString& text, bool error);

private:
    void serviceChanged(bool isListening, quint16 actualPort, const QString& description);
    void connectionSettingsChanged();
    void updateServiceControls();
    void changeConnectionCode();

    ReceiverClient* client;
    const bool preview;
    std::function<QStringList()> lanAddresses;
    QSettings* settings = nullptr; // set once the receiver is ready
    QString code;
    QString requestedHost;
    QString storedHost;
    QString serviceHost;
    quint16 servicePort = 0;
    bool listening = false;
    bool serviceBusy = false;
    bool serviceWanted = true;
    bool restartPending = false;
    bool heldElsewhere = false;

    QWidget* settingsPanel = nullptr;
    QLabel* heldElsewhereNote = nullptr;
    QSpinBox* listenPort = nullptr;
    QComboBox* serverIp = nullptr;
    QPushButton* refreshAddresses = nullptr;
    QLineEdit* connectionCodeEdit = nullptr;
    QPushButton* changeCode = nullptr;
    QPushButton* showQrButton = nullptr;
    QPushButton* serviceToggle = nullptr;
};
