#pragma once

#include <QString>

namespace desktop {

// What the window knows of the receiving service, and what its controls show for it.
// A value type so that every state of the controls can be checked without a window.
struct ServiceFlags
{
    bool receiverReady = false;
    // The library is only read: another process holds it and runs the service.
    bool heldElsewhere = false;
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
    // "刷新网卡" and "更换连接码": they stay usable during a restart (a change is folded into
    // it), but write desktop.ini, so not before the data directory is ours.
    bool codeEnabled = false;
    bool qrEnabled = false;
    QString endpointText;
};

ServiceControls serviceControls(const ServiceFlags& flags);

// True when `host` is an address a phone can be sent to (not the "no LAN address" text).
bool usableHost(const QString& host);

} // namespace desktop
