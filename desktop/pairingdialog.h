#pragma once

#include <QDialog>

// The QR code a phone scans to pair: address, port and connection code, with the address
// and port also as text. It shows the values it was built with.
class PairingDialog : public QDialog
{
    Q_OBJECT

public:
    PairingDialog(const QString& host, quint16 port, const QString& connectionCode,
                  QWidget* parent);
};
