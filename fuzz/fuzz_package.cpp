// Package import: the input is a package file imported into a store of its own.
#include "archive.h"
#include "failure.h"
#include "store.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

using namespace tavolin;

namespace {

std::unique_ptr<QCoreApplication> application;
std::unique_ptr<QTemporaryDir> directory;
std::unique_ptr<Store> store;

qint64 stored()
{
    return store->page({}).value(QLatin1String("total")).toInteger();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    application = std::make_unique<QCoreApplication>(*argc, *argv);
    directory = std::make_unique<QTemporaryDir>();
    store = std::make_unique<Store>(directory->path());
    // Released before Qt's own globals, which were made after these pointers.
    std::atexit([] {
        store.reset();
        directory.reset();
        application.reset();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString path = directory->filePath(QStringLiteral("package.zip"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(reinterpret_cast<const char*>(data), qint64(size)) != qint64(size))
            abort();
    }
    int added = -1;
    int existing = -1;
    try {
        Archive::importZip(*store, path, added, existing, [](int, int) {});
    } catch (const Failure& failure) {
        // All or nothing: a refused package leaves the empty store empty.
        if ((failure.status != 400 && failure.status != 413) || stored() != 0)
            abort();
        return 0;
    }
    if (added < 1 || existing != 0 || stored() != added)
        abort();
    // Every input starts from an empty store.
    QStringList ids;
    const QJsonArray rows =
        store->page({{QStringLiteral("latest"), false}, {QStringLiteral("limit"), 200}})
            .value(QLatin1String("rows"))
            .toArray();
    for (const QJsonValue& row : rows)
        ids.append(row.toObject().value(QLatin1String("capture_id")).toString());
    store->remove(ids);
    return 0;
}
