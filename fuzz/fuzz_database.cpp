// Start-up on a damaged or foreign products.sqlite3: the input is the database file.
#include "failure.h"
#include "store.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

using namespace tavolin;

namespace {

// Made once in LLVMFuzzerInitialize and reused by every input, so each run writes into the same
// directory.
std::unique_ptr<QCoreApplication> application;
std::unique_ptr<QTemporaryDir> directory;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    application = std::make_unique<QCoreApplication>(*argc, *argv);
    directory = std::make_unique<QTemporaryDir>();
    // Released before Qt's own globals, which were made after these pointers.
    std::atexit([] {
        directory.reset();
        application.reset();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QDir folder(directory->path());
    // Write-ahead log and shared-memory files left by the previous input are removed first,
    // otherwise SQLite could apply that input's log to this database file.
    for (const char* name : {"products.sqlite3-wal", "products.sqlite3-shm"})
        folder.remove(QString::fromLatin1(name));
    {
        // A failed write is a fault of the harness, not of the input, so it aborts.
        QFile file(folder.filePath(QStringLiteral("products.sqlite3")));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(reinterpret_cast<const char*>(data), qint64(size)) != qint64(size))
            abort();
    }
    // Opening may refuse the file only with 409 or 503; any other status aborts as a finding, and
    // an exception of another type ends the run as well.
    try {
        Store store(directory->path());
        const QJsonArray rows =
            store.page({{QStringLiteral("latest"), false}}).value(QLatin1String("rows")).toArray();
        for (const QJsonValue& row : rows) {
            try {
                store.read(row.toObject().value(QLatin1String("capture_id")).toString());
            } catch (const Failure& failure) {
                // Each listed row must either be readable or fail with 400, 404 or 503.
                if (failure.status != 400 && failure.status != 404 && failure.status != 503)
                    abort();
            }
        }
    } catch (const Failure& failure) {
        if (failure.status != 409 && failure.status != 503)
            abort();
    }
    return 0;
}
