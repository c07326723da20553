#include "readermode.h"

#include "receiverclient.h"

ReaderMode::ReaderMode(ReceiverClient* client, const QString& dataDirectory, int takeoverDelay,
                       QObject* parent)
    : QObject(parent)
    , client(client)
    , dataDirectory(dataDirectory)
{
    takeoverTimer.setSingleShot(true);
    takeoverTimer.setInterval(takeoverDelay);
    connect(&takeoverTimer, &QTimer::timeout, this, &ReaderMode::takeOver);
    connect(client, &ReceiverClient::heldElsewhere, this, &ReaderMode::heldElsewhere);
    connect(client, &ReceiverClient::readingReady, this, &ReaderMode::changed);
    connect(client, &ReceiverClient::ready, this, [this] {
        takeoverTimer.stop();
        Q_EMIT changed();
    });
}

bool ReaderMode::reading() const
{
    return client->isReadOnly();
}

void ReaderMode::takeOver()
{
    takeoverTimer.stop();
    if (reading())
        client->initialize(dataDirectory);
    Q_EMIT changed();
}

void ReaderMode::heldElsewhere(bool held)
{
    if (!client->isReady()) {
        // The first refusal by the lock: read what the other process receives. Asked once;
        // a library that cannot be read either stays refused with the reason shown.
        if (held && !readingAsked) {
            readingAsked = true;
            client->initializeForReading(dataDirectory);
        }
        return;
    }
    if (!reading())
        return;
    // Every report of a free lock counts the delay from then: a service that held the
    // directory in between has just let it go again.
    if (held)
        takeoverTimer.stop();
    else
        takeoverTimer.start();
    Q_EMIT changed();
}
