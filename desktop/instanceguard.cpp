#include "instanceguard.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace desktop {

namespace {

// A connect to a live server is accepted by the system at once, even while its program is
// busy; a socket left by a killed program refuses at once.
constexpr int connectWait = 1000;
// The running program answers from its event loop, normally within milliseconds.
constexpr int answerWait = 3000;
// The lock is held only while one launch checks for a server and starts its own, for
// milliseconds; QLockFile's own waiting doubles its pauses from 100 ms.
constexpr int lockWait = 3000;
constexpr int lockPause = 5;
// A client that has not sent its line by then is dropped.
constexpr int clientWait = 5000;

constexpr qsizetype maximumToken = 1024;
// What a later launch sends: "activate", a blank and the token if it has one, a line end.
const QByteArray activateVerb = QByteArrayLiteral("activate");
const qsizetype longestRequest = activateVerb.size() + 1 + maximumToken + 1;

// Startup-notification identifiers and activation tokens are short printable ASCII; the
// primary puts the token into its environment, so nothing else may pass.
QByteArray plausibleToken(const QByteArray& token)
{
    if (token.size() > maximumToken)
        return {};
    for (const char c : token) {
        if (c < 0x21 || c > 0x7e)
            return {};
    }
    return token;
}

// The same directory however it is spelled (relative, with "." or "..", a trailing
// slash, through a symbolic link), as the receiver's lock sees it. A directory that does
// not exist yet has no canonical path but exists by the time a second launch looks, so
// only the part that exists is resolved and the rest kept as written. The hash keeps
// the name short whatever the path's length and script.
QByteArray directoryKey(const QString& dataDirectory)
{
    QString existing = QDir::cleanPath(QDir(dataDirectory).absolutePath());
    QString rest;
    while (!QFileInfo::exists(existing) && QFileInfo(existing).path() != existing) {
        rest.prepend(u'/' + QFileInfo(existing).fileName());
        existing = QFileInfo(existing).path();
    }
    const QString canonical = QFileInfo(existing).canonicalFilePath();
    QString path = QDir::cleanPath((canonical.isEmpty() ? existing : canonical) + rest);
#ifdef Q_OS_WIN
    // Windows paths ignore case, and pipe names are shared by every user of the machine.
    path = qEnvironmentVariable("USERDOMAIN") + u'\\' + qEnvironmentVariable("USERNAME") + u'\n' +
           path.toLower();
#endif
    return QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha256).left(16).toHex();
}

} // namespace

InstanceGuard::InstanceGuard(const QString& dataDirectory, QObject* parent)
    : QObject(parent)
{
    const QString base =
        QStringLiteral("tavolin-") + QString::fromLatin1(directoryKey(dataDirectory));
#ifdef Q_OS_WIN
    name = base;
    lockPath = QDir(QDir::tempPath()).filePath(base + QStringLiteral(".lock"));
    server.setSocketOptions(QLocalServer::UserAccessOption);
#else
    // The runtime directory is the user's own (mode 0700), so the socket is too.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!runtime.isEmpty()) {
        name = QDir(runtime).filePath(base);
        lockPath = name + QStringLiteral(".lock");
    }
#endif
    connect(&server, &QLocalServer::newConnection, this, &InstanceGuard::serve);
}

bool InstanceGuard::tryToBecomePrimary()
{
    if (server.isListening() || name.isEmpty())
        return true;
    // Two launches at the same moment would both find no server, and the later one would
    // remove the earlier one's socket as stale.
    QLockFile lock(lockPath);
    const QDeadlineTimer deadline(lockWait);
    while (!lock.tryLock(0)) {
        if (lock.error() != QLockFile::LockFailedError)
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(lockPause);
    }
    {
        QLocalSocket probe;
        probe.connectToServer(name);
        if (probe.waitForConnected(connectWait))
            return false;
    }
    // Nobody answers: whatever is left at the name is a killed program's socket.
    QLocalServer::removeServer(name);
    server.listen(name);
    return true;
}

bool InstanceGuard::activatePrimary(const QByteArray& token)
{
    if (name.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(connectWait))
        return false;
#ifdef Q_OS_WIN
    // The launch the user just made may bring a window forward; the running program may
    // not, unless this one lets it.
    AllowSetForegroundWindow(ASFW_ANY);
#endif
    QByteArray message = activateVerb;
    if (const QByteArray checked = plausibleToken(token); !checked.isEmpty())
        message += ' ' + checked;
    socket.write(message + '\n');
    const QDeadlineTimer deadline(answerWait);
    while (!socket.canReadLine()) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(int(deadline.remainingTime())))
            return false;
    }
    return socket.readLine() == "ok\n";
}

QByteArray InstanceGuard::launcherToken()
{
    for (const char* variable : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        const QByteArray token = plausibleToken(qgetenv(variable));
        if (!token.isEmpty())
            return token;
    }
    return {};
}

void InstanceGuard::serve()
{
    while (QLocalSocket* socket = server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(clientWait, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine() && socket->bytesAvailable() <= longestRequest)
                return;
            // readLine keeps one byte of its limit for a terminator.
            QByteArray line = socket->readLine(longestRequest + 1);
            QByteArray token;
            if (line.endsWith('\n'))
                line.chop(1);
            else
                line.clear();
            if (line.startsWith(activateVerb + ' ')) {
                token = plausibleToken(line.mid(activateVerb.size() + 1));
            } else if (line != activateVerb) {
                socket->abort();
                socket->deleteLater();
                return;
            }
            socket->write("ok\n");
            socket->disconnectFromServer();
            Q_EMIT activationRequested(token);
        });
    }
}

} // namespace desktop
