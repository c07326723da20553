#pragma once

#include <QString>

namespace desktop {

// What the window knows of the receiving service, and what its controls show for it.
// A value type so that every state of the controls can be checked without a window.
struct ServiceFlags
{
    bool receiverReady = false;
    bool listening = false;
    bool serviceBusy = false;
    bool serviceWanted = true;
    QString serviceHost;
    quint16 servicePort = 0;
};

struct ServiceControls
{
    QString toggleText;
    bool toggleEnabled = false;
    bool settingsEnabled = false; // the port and address boxes
    bool qrEnabled = false;
    QString endpointText;
};

ServiceControls serviceControls(const ServiceFlags& flags);

// True when `host` is an address a phone can be sent to (not the "no LAN address" text).
bool usableHost(const QString& host);

} // namespace desktop
