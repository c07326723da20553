/*
 * Builds the live environment: each function queries the platform tray or the network interfaces
 * anew on every call.
 */
#include "environment.h"

#include "pairing.h"

#include <QSystemTrayIcon>

DesktopEnvironment DesktopEnvironment::system()
{
    DesktopEnvironment environment;
    environment.trayAvailable = [] {
        return QSystemTrayIcon::isSystemTrayAvailable();
    };
    environment.lanAddresses = [] {
        return product::lanAddresses();
    };
    return environment;
}
