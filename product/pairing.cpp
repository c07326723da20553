/*
 * Produces the pairing details a phone needs: a random connection code, this machine's reachable
 * IPv4 addresses and the URI that carries them in the QR code. The address rule lives in the
 * overload that takes a list, so it can be run on made-up interfaces. The overload without
 * arguments only copies QNetworkInterface data into that form.
 */
#include "pairing.h"

#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QSet>
#include <QUrl>

namespace product {

QString newToken()
{
    QString token;
    token.reserve(32);
    // Four 32-bit random values, each as 8 hexadecimal digits padded with zeros, give the 32
    // characters; a value of 0xa5 becomes "000000a5".
    for (int i = 0; i < 4; ++i)
        token += QStringLiteral("%1").arg(QRandomGenerator::system()->generate(), 8, 16,
                                          QLatin1Char('0'));
    return token;
}

QStringList lanAddresses(const QList<InterfaceAddresses>& interfaces)
{
    // A set, so an address reported on two interfaces is listed once.
    QSet<QString> texts;
    for (const InterfaceAddresses& interface : interfaces) {
        if (!interface.up || interface.loopBack)
            continue;
        for (const QHostAddress& address : interface.addresses) {
            // Link-local addresses such as 169.254.x.x are skipped.
            if (address.isNull() || address.isLoopback() || address.isLinkLocal() ||
                address.protocol() != QAbstractSocket::IPv4Protocol)
                continue;
            const QString text = address.toString();
            if (text.contains(QLatin1Char('%')))
                continue;
            texts.insert(text);
        }
    }
    QStringList sorted(texts.cbegin(), texts.cend());
    sorted.sort(Qt::CaseSensitive);
    return sorted;
}

QStringList lanAddresses()
{
    QList<InterfaceAddresses> interfaces;
    const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& interface : all) {
        InterfaceAddresses entry;
        entry.up = interface.flags().testFlag(QNetworkInterface::IsUp);
        entry.loopBack = interface.flags().testFlag(QNetworkInterface::IsLoopBack);
        const QList<QNetworkAddressEntry> addressEntries = interface.addressEntries();
        for (const QNetworkAddressEntry& addressEntry : addressEntries)
            entry.addresses.append(addressEntry.ip());
        interfaces.append(entry);
    }
    return lanAddresses(interfaces);
}

QString connectionUri(const QString& host, quint16 port, const QString& token)
{
    // Everything but the unreserved characters is escaped, so a delimiter or a "+" in a
    // value can never change how the phone splits the query.
    const auto item = [](const char* name, const QString& value) {
        return QLatin1String(name) + QLatin1Char('=') +
               QString::fromLatin1(QUrl::toPercentEncoding(value));
    };
    return QStringLiteral("tavolin://connect?") + item("v", QStringLiteral("1")) +
           QLatin1Char('&') + item("host", host) + QLatin1Char('&') +
           item("port", QString::number(port)) + QLatin1Char('&') + item("token", token);
}

} // namespace product
