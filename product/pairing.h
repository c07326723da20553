#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

namespace product {

// A fresh connection code: 32 lower-case hexadecimal characters from the system's
// secure random source.
QString newToken();

// What the LAN address rule needs to know about one network interface.
struct InterfaceAddresses
{
    bool up = false;
    bool loopBack = false;
    QList<QHostAddress> addresses;
};

// The IPv4 addresses a phone on the local network can reach, as sorted, distinct texts.
QStringList lanAddresses(const QList<InterfaceAddresses>& interfaces);

// The same rule over this machine's interfaces.
QStringList lanAddresses();

// The pairing URI the phone reads from the QR code.
QString connectionUri(const QString& host, quint16 port, const QString& token);

} // namespace product
