#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <thread>

namespace fixtures {

// Replaces `path`, by turns and from a thread of its own, with a regular file holding
// `content` and with a named pipe, until stopped: code that checks the name and then
// opens it meets the pipe between the two sooner or later. POSIX only.
class PipeSwap
{
public:
    PipeSwap(const QString& path, const QByteArray& content);
    ~PipeSwap();
    PipeSwap(const PipeSwap&) = delete;
    PipeSwap& operator=(const PipeSwap&) = delete;

    // Ends the swapping; `path` is left as it last was.
    void stop();

    // Opens the pipe for writing and closes it again, so that a reader blocked in
    // opening it gets past the open and then reads nothing. True when one was waiting.
    bool releaseReader();

private:
    QByteArray target;
    QByteArray regular;
    QByteArray pipe;
    QByteArray spare;
    std::atomic<bool> stopping{false};
    std::thread swapper;
};

} // namespace fixtures
