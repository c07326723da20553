#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QObject>
#include <QString>

namespace desktop {

// Keeps one program per data directory: the first launch serves a local socket named after
// the directory, and a later launch on the same directory asks it to bring its window
// forward instead of opening a second one next to it.
class InstanceGuard : public QObject
{
    Q_OBJECT

public:
    explicit InstanceGuard(const QString& dataDirectory, QObject* parent = nullptr);

    // Makes this process the one that serves the directory, unless another answers there
    // (then false). A guard that cannot be set up at all (no runtime directory, a socket
    // path too long) also gives true: the launch then goes on unguarded, as it would
    // without a guard.
    bool tryToBecomePrimary();
    bool isPrimary() const { return server.isListening(); }

    // Asks the process serving the directory to show its window and passes it the
    // launcher's activation token. True once it has confirmed.
    bool activatePrimary(const QByteArray& token);

    // The socket's name: a path in the user's runtime directory (a pipe name on Windows).
    QString serverName() const { return name; }

    // The token the launcher gave this process, for activatePrimary: XDG_ACTIVATION_TOKEN
    // (Wayland), else DESKTOP_STARTUP_ID (X11 startup notification). Empty when neither
    // is set or the value is not a plausible token.
    static QByteArray launcherToken();

Q_SIGNALS:
    // In the primary: another launch on the directory wants the window; `token` may be empty.
    void activationRequested(const QByteArray& token);

private:
    void serve();

    QString name;
    QString lockPath;
    QLocalServer server;
};

} // namespace desktop
