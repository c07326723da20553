#pragma once

#include <QObject>
#include <QStringList>

class QWidget;
class ReceiverClient;

// "导出所选", "导入 ZIP", "备份全部资料…" and "删除所选": the dialogs and questions on the GUI
// thread, then the operation queued to the Receiver. Each starts only while no other runs.
class PackageCommands : public QObject
{
    Q_OBJECT

public:
    // Dialogs open over `dialogParent`, whose style sheet they take.
    PackageCommands(ReceiverClient* client, QWidget* dialogParent);

    void exportZip(const QStringList& captureIds);
    void importZip();
    void remove(const QStringList& captureIds);
    // A backup of the library or of what the page's search and filter show (`matching`
    // records of `total`), into a folder the user chooses. The checks play no part.
    void backup(const QString& search, bool latest, qint64 matching, qint64 total);

Q_SIGNALS:
    void notice(const QString& text, bool error);

private:
    ReceiverClient* client;
    QWidget* dialogParent;
};
