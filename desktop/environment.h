#pragma once

#include <QStringList>
#include <functional>

// What the window asks of the machine it runs on. Tests replace it, since the offscreen
// platform has no tray and the machine's own network addresses vary.
struct DesktopEnvironment
{
    // Asked again whenever it matters: a tray host may come and go while the program runs.
    std::function<bool()> trayAvailable;
    std::function<QStringList()> lanAddresses;

    // The real tray and the real network interfaces.
    static DesktopEnvironment system();
};
