#pragma once

#include "capture.h"
#include "library.h"

#include <QJsonObject>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <cstddef>
#include <functional>
#include <optional>

namespace tavolin {

// Sole owner of products.sqlite3 in one data directory. Lives, and must be used,
// on one thread. The constructor either leaves an open database at schema version 2
// or throws Failure with nothing left registered.
class Store
{
public:
    using Sink = std::function<void(const Capture&)>;
    using Producer = std::function<void(const Sink&)>;

    explicit Store(const QString& directory);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Saves one capture in its own transaction. True when newly stored, false when
    // an identical capture was already stored.
    bool accept(const Capture& capture);

    // Saves everything `producer` hands to its sink in one transaction, all or nothing.
    void importBatch(const Producer& producer, int& added, int& existing);

    QJsonObject page(const QJsonObject& request);
    // Whether a page of `request` waits for the search index, which buildStep builds a
    // slice at a time; page itself builds whatever is left.
    bool searchPending(const QJsonObject& request);
    bool buildStep();
    std::size_t searchMemory() const;
    Capture read(const QString& captureId);
    void remove(const QList<QString>& captureIds);

private:
    bool insert(const Capture& capture, std::optional<Library::Added>* added = nullptr);
    qint64 totalChanges();
    void close();

    QString connectionName;
    QSqlDatabase database;

    Library library;
};

} // namespace tavolin
