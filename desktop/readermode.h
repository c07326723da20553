#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

class ReceiverClient;

// The window beside another process that holds its data directory (a console service
// started by the user's service manager, say). Refused by the lock, the library is opened
// for reading only; the directory is taken over when the user asks, or once its lock has
// stayed free for longer than such a service takes to restart after a crash, so that a
// restarting service gets its directory back instead of losing it to the window.
class ReaderMode : public QObject
{
    Q_OBJECT

public:
    // Longer than the packaged user unit's RestartSec=10.
    static constexpr int takeoverDelayMilliseconds = 15000;

    ReaderMode(ReceiverClient* client, const QString& dataDirectory,
               int takeoverDelay = takeoverDelayMilliseconds, QObject* parent = nullptr);

    // The library is open for reading only.
    bool reading() const;
    // Reading, and the other process has let the directory go: the takeover is pending.
    bool holderGone() const { return reading() && takeoverTimer.isActive(); }

    // Asks for the directory now; while the other process holds it, the refusal comes back
    // as a notice and the library stays open for reading.
    void takeOver();

Q_SIGNALS:
    // reading() or holderGone() may have changed.
    void changed();

private:
    void heldElsewhere(bool held);

    ReceiverClient* client;
    QString dataDirectory;
    QTimer takeoverTimer;
    bool readingAsked = false;
};
