#pragma once

#include <QIODevice>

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
