#pragma once

#include <QObject>

class QSocketNotifier;

namespace product {

// Turns the system's requests to end the process (SIGTERM at a logout or from the service
// manager, SIGINT from Ctrl+C) into a signal on the thread that made it, so that the
// program ends through its normal teardown instead of at once. One at a time per process;
// the default handling comes back when it goes. POSIX only: elsewhere it never fires.
class TerminationRequests : public QObject
{
    Q_OBJECT

public:
    explicit TerminationRequests(QObject* parent = nullptr);
    ~TerminationRequests() override;

Q_SIGNALS:
    // Once per request; a second Ctrl+C comes as a second signal.
    void requested();

private:
    QSocketNotifier* notifier = nullptr;
};

} // namespace product
