#pragma once

#include "archive.h"
#include "faults.h"

#include <QSaveFile>

namespace faults {

// Writes a package into a save file through a device that fails the counted write or
// seek; opening and the final rename count as one operation each.
class FaultyOutput : public tavolin::PackageOutput
{
public:
    explicit FaultyOutput(const QString& path)
        : file(path)
    {
        file.setDirectWriteFallback(false);
    }

    bool open() override
    {
        return !next() && file.open(QIODevice::WriteOnly) &&
               faulty.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }
    QIODevice& device() override { return faulty; }
    bool commit() override
    {
        faulty.close();
        if (next()) {
            file.cancelWriting();
            return false;
        }
        return file.commit();
    }
    void cancel() override { file.cancelWriting(); }

private:
    QSaveFile file;
    FaultyDevice faulty{file};
};

} // namespace faults
