#include "termination.h"

#include <QSocketNotifier>
#include <atomic>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

#ifdef Q_OS_WIN
#include <QMetaObject>
#include <mutex>
#include <windows.h>
#endif

namespace product {

namespace {

std::atomic<bool> requestSeen{false};
std::atomic<void (*)()> immediateAction{nullptr};
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<void (*)()>::is_always_lock_free);

void noteRequest()
{
    requestSeen.store(true);
    if (void (*const action)() = immediateAction.load())
        action();
}

} // namespace

bool TerminationRequests::received() const
{
    return requestSeen.load();
}

TerminationRequests::TerminationRequests(QObject* parent)
    : TerminationRequests(nullptr, parent)
{}

#ifdef Q_OS_UNIX

namespace {

// A signal handler may do next to nothing: it writes one byte into this pipe, and the
// event loop reads it on the program's own thread.
int pipeEnds[2] = {-1, -1};

void onTerminationSignal(int)
{
    const int saved = errno;
    noteRequest();
    const char byte = 1;
    // A full pipe already holds a request that is still to be read.
    [[maybe_unused]] const ssize_t written = ::write(pipeEnds[1], &byte, 1);
    errno = saved;
}

bool makePipe()
{
    if (::pipe(pipeEnds) != 0)
        return false;
    for (const int end : pipeEnds) {
        ::fcntl(end, F_SETFD, FD_CLOEXEC);
        ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
    }
    return true;
}

void setHandler(void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

} // namespace

TerminationRequests::TerminationRequests(void (*immediately)(), QObject* parent)
    : QObject(parent)
{
    if (pipeEnds[0] >= 0 || !makePipe())
        return;
    installed = true;
    immediateAction = immediately;
    notifier = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        ssize_t count = 0;
        while ((count = ::read(pipeEnds[0], bytes, sizeof bytes)) > 0) {
            for (ssize_t i = 0; i < count; ++i)
                Q_EMIT requested();
        }
    });
    setHandler(onTerminationSignal);
}

TerminationRequests::~TerminationRequests()
{
    if (!installed)
        return;
    setHandler(SIG_DFL);
    immediateAction = nullptr;
    delete notifier;
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    pipeEnds[0] = pipeEnds[1] = -1;
}

#elif defined(Q_OS_WIN)

namespace {

// The console's handler runs on a thread of its own; it reaches the object that was
// made on the program's thread only under this lock.
std::mutex instanceLock;
TerminationRequests* instance = nullptr;
// Set once the object is gone, which is when the orderly stop is done.
HANDLE stopped = nullptr;

BOOL WINAPI onConsoleEvent(DWORD type)
{
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        break;
    default:
        return FALSE;
    }
    noteRequest();
    {
        const std::lock_guard<std::mutex> lock(instanceLock);
        if (!instance)
            return TRUE;
        TerminationRequests* const target = instance;
        QMetaObject::invokeMethod(
            target, [target] { Q_EMIT target->requested(); }, Qt::QueuedConnection);
    }
    // The system ends the process as soon as this returns (after a closed window it does
    // not wait more than a few seconds anyway), so the stop has to be done by then.
    WaitForSingleObject(stopped, INFINITE);
    return TRUE;
}

} // namespace

TerminationRequests::TerminationRequests(void (*immediately)(), QObject* parent)
    : QObject(parent)
{
    const std::lock_guard<std::mutex> lock(instanceLock);
    if (instance)
        return;
    stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stopped)
        return;
    immediateAction = immediately;
    instance = this;
    installed = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
    if (!installed) {
        instance = nullptr;
        CloseHandle(stopped);
        stopped = nullptr;
    }
}

TerminationRequests::~TerminationRequests()
{
    if (!installed)
        return;
    {
        const std::lock_guard<std::mutex> lock(instanceLock);
        SetConsoleCtrlHandler(onConsoleEvent, FALSE);
        immediateAction = nullptr;
        instance = nullptr;
    }
    // A handler that is waiting lets the system end the process now; the event stays
    // open for it.
    SetEvent(stopped);
}

#else

TerminationRequests::TerminationRequests(void (*immediately)(), QObject* parent)
    : QObject(parent)
{
    Q_UNUSED(immediately);
}

TerminationRequests::~TerminationRequests() = default;

#endif

} // namespace product
