/*
 * Swaps a path between a regular file and a named pipe from a background thread. The constructor
 * writes the regular file and makes the pipe beside the target, then starts the thread. stop() and
 * the destructor end and join that thread. releaseReader() unblocks a reader stuck opening the
 * pipe. Without POSIX, no files are made and no thread runs.
 */
#include "pipeswap.h"

#include <QFile>
#include <QtGlobal>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fixtures {

PipeSwap::PipeSwap(const QString& path, const QByteArray& content)
    : target(QFile::encodeName(path))
    , regular(target + ".regular")
    , pipe(target + ".pipe")
    , spare(target + ".spare")
{
#ifdef Q_OS_UNIX
    QFile file(QFile::decodeName(regular));
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", regular.constData());
    file.close();
    if (::mkfifo(pipe.constData(), 0600) != 0)
        qFatal("cannot make %s", pipe.constData());
    // Each step swaps the name in one rename, so the path never goes missing.
    swapper = std::thread([this] {
        while (!stopping.load()) {
            for (const QByteArray* source : {&regular, &pipe}) {
                ::unlink(spare.constData());
                // Linking the source to the spare name and then renaming the spare over the target
                // replaces the target in one step. When the link fails, the rename is skipped and
                // the target keeps what it last held.
                if (::link(source->constData(), spare.constData()) == 0)
                    ::rename(spare.constData(), target.constData());
            }
        }
    });
#else
    Q_UNUSED(content);
#endif
}

PipeSwap::~PipeSwap()
{
    stop();
}

void PipeSwap::stop()
{
    stopping.store(true);
    if (swapper.joinable())
        swapper.join();
}

bool PipeSwap::releaseReader()
{
#ifdef Q_OS_UNIX
    // With O_NONBLOCK, opening a pipe for writing fails when no reader has it open, so a
    // successful open means a reader was waiting.
    const int writer = ::open(pipe.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0)
        return false;
    ::close(writer);
    return true;
#else
    return false;
#endif
}

} // namespace fixtures
