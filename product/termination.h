#pragma once

#include <QObject>

class QSocketNotifier;

namespace product {

// Turns the system's requests to end the process (SIGTERM at a logout or from the service
// manager, SIGINT from Ctrl+C; on Windows Ctrl+C, Ctrl+Break and closing the console
// window) into a signal on the thread that made it, so that the program ends through its
// normal teardown instead of at once. One at a time per process; the default handling
// comes back when it goes. On Windows the system ends the process once its handler
// returns, so the handler waits until this object is gone: it must outlive everything
// the orderly stop closes.
class TerminationRequests : public QObject
{
    Q_OBJECT

public:
    explicit TerminationRequests(QObject* parent = nullptr);
    // `immediately` runs at each request in the system's handler itself, before any event
    // loop hears of it: for what no event loop turns, such as a long operation to cancel.
    // It must be safe in a signal handler.
    explicit TerminationRequests(void (*immediately)(), QObject* parent = nullptr);
    ~TerminationRequests() override;

    // True once a request came, also while no event loop ran to deliver it.
    bool received() const;

Q_SIGNALS:
    // Once per request; a second Ctrl+C comes as a second signal.
    void requested();

private:
    QSocketNotifier* notifier = nullptr;
    bool installed = false;
};

} // namespace product
