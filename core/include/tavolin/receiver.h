#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <tavolin/intake_export.h>

namespace tavolin {

// The one object through which programs use the library. It owns the capture store,
// the receiving service and the lock on one data directory. Slots return nothing;
// every result and failure comes back as a signal. It lives on one thread, and every
// slot must be called there (queued invocation from other threads).
class INTAKE_EXPORT Receiver : public QObject
{
    Q_OBJECT

public:
    explicit Receiver(QObject* parent = nullptr);
    ~Receiver() override;

    // Cancels every long operation of the process, the one running and any later one, on
    // every thread: each ends as an interrupted one does. For a program on its way out;
    // it only sets a flag, so a signal handler or any thread may call it.
    static void cancelOperations() noexcept;

Q_SIGNALS:
    void ready(const QString& dataDirectory);
    void listeningChanged(bool listening, quint16 actualPort, const QString& description);
    void libraryChanged();
    void pageReady(const QJsonObject& page);
    void detailReady(const QJsonObject& record);
    void operationProgress(const QString& operation, int completed, int total);
    void notice(const QString& message, bool error);

public Q_SLOTS:
    void initialize(const QString& dataDirectory);
    void start(const QString& bindAddress, quint16 port, const QString& connectionToken);
    void stop();
    void query(const QJsonObject& filter = QJsonObject());
    void detail(const QString& captureId);
    void importZip(const QString& file);
    void exportZip(const QStringList& captureIds, const QString& destination);
    void remove(const QStringList& captureIds);
    // Stops accepting connections at once and lets the ones open end by themselves for up
    // to `graceMilliseconds`; then stops as stop() does, aborting what is left, and reports
    // it the same way. A start or stop meanwhile takes its place.
    void stopGracefully(int graceMilliseconds);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace tavolin
