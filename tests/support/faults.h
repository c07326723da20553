#pragma once

#include <QIODevice>
#include <QtGlobal>

namespace faults {

// Counts the operations that the shim below and FaultyDevice perform while armed and
// makes exactly the Nth of them fail, once. Tests run an operation for N = 1, 2, ...
// until it passes without reaching N, so that every step of it has failed once.
void arm(int failAt);
// Stops counting; true when the armed fault was injected.
bool disarm();
// How many operations were counted since the last arm().
int counted();
// Called by every counted operation: true when this one is to fail.
bool next();

// Registers, as the process's default, an SQLite file system that forwards to the
// previous default and fails the counted open, read, write, sync or lock. The Qt
// driver uses the system library, so every connection opened afterwards goes through
// it. Taking a lock on the shared-memory index and mapping it count as lock operations.
// Safe to call more than once.
void installSqliteShim();

// A power cut, for a process of its own (SQLite shares locks and the WAL index among
// the connections of one process, and closing a connection that "lost power" would
// checkpoint and delete its WAL, so the files are judged by another process).
//
// Once on, the shim keeps in memory every write, truncation and deletion of a database,
// journal or WAL file that no sync has covered; reads see them, the files on disk do
// not. A file created here exists on disk only once its directory is synced, as the
// system's file system does it for journals and WALs on their first sync. At the
// `crashAt`th write, truncation, sync or deletion (which is not done) the power goes:
// the files keep only what was synced and the process ends with powerCutExitCode. With
// `torn`, each change no sync covered is instead kept whole, in part (whole sectors) or
// not at all, as a disk may leave it; `seed` makes those choices. crashAt 0 never cuts.
constexpr int powerCutExitCode = 99;
void crashMode(int crashAt, bool torn, quint32 seed);
// Writes, truncations, syncs and deletions seen in crash mode so far.
int diskOperations();
// The power goes now, as at the crash point, but the process goes on.
void powerCut();

// Forwards to `target`, failing the counted write or seek.
class FaultyDevice : public QIODevice
{
public:
    explicit FaultyDevice(QIODevice& target);

    bool isSequential() const override { return false; }
    qint64 size() const override { return target.size(); }
    bool seek(qint64 position) override;

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 length) override;

private:
    QIODevice& target;
};

} // namespace faults
