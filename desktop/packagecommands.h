#pragma once

#include <QObject>
#include <QStringList>

class QSettings;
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

    // Once the data directory is ours: the file dialogs open in the folder last used,
    // remembered there. Before, they open in the user's documents folder.
    void useSettings(QSettings* settings);
    // The folder the next file dialog opens in.
    QString dialogFolder() const;

    void exportZip(const QStringList& captureIds);
    void importZip();
    void remove(const QStringList& captureIds);
    // A backup of the library or of what the page's search and filter show (`matching`
    // records of `total`), into a folder the user chooses. The checks play no part.
    void backup(const QString& search, bool latest, qint64 matching, qint64 total);
    // Asks whether the running backup should stop, and stops it.
    void cancelBackup();

Q_SIGNALS:
    void notice(const QString& text, bool error);

private:
    void rememberFolder(const QString& path);

    ReceiverClient* client;
    QWidget* dialogParent;
    QSettings* settings = nullptr;
};
