/*
 * Turns the export, import, backup, cancel and delete commands into file dialogs and confirmation
 * questions on the GUI thread, then hands each accepted operation to the ReceiverClient. Every
 * command first asks the client whether it may run and does nothing when it may not. Progress and
 * refusals go out through the notice signal. The result of a package import comes back from the
 * client as a message box. Once useSettings has been given a settings object, the file dialogs
 * remember the folder used last.
 */
#include "packagecommands.h"

#include "backupdialog.h"
#include "librarytexts.h"
#include "receiverclient.h"

#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>
#include <QStandardPaths>
#include <algorithm>

namespace {

// The same filter serves the export and the import dialogs, so both offer only .zip files.
const QString packageFilter = QStringLiteral("商品资料 ZIP (*.zip)");
// Holds the folder of the last chosen file; dialogFolder reads it and rememberFolder writes it.
const QString folderKey = QStringLiteral("ui/lastFolder");

} // namespace

PackageCommands::PackageCommands(ReceiverClient* client, QWidget* dialogParent)
    : QObject(dialogParent)
    , client(client)
    , dialogParent(dialogParent)
{
    // Several packages end with one result that names each failure: more than a status
    // line can hold.
    connect(client, &ReceiverClient::packagesImported, this,
            [this](int imported, int added, int existing, const QStringList& failures) {
                // The Warning icon is chosen when any failure is listed. open() does not block,
                // and WA_DeleteOnClose frees the box when the user closes it, so nothing else has
                // to keep or delete it.
                auto* box = new QMessageBox(
                    failures.isEmpty() ? QMessageBox::Information : QMessageBox::Warning,
                    QStringLiteral("导入结果"),
                    desktop::importResultText(imported, added, existing, failures), QMessageBox::Ok,
                    this->dialogParent);
                box->setObjectName(QStringLiteral("importResult"));
                box->setAttribute(Qt::WA_DeleteOnClose);
                box->open();
            });
}

// The settings object is not owned here. While it is null, nothing is remembered and dialogs open
// in the documents folder.
void PackageCommands::useSettings(QSettings* opened)
{
    settings = opened;
}

QString PackageCommands::dialogFolder() const
{
    // A remembered folder is used only while it is still a directory. Otherwise the choice falls
    // back to documents, then to the home folder.
    if (settings) {
        const QString last = settings->value(folderKey).toString();
        if (!last.isEmpty() && QFileInfo(last).isDir())
            return last;
    }
    // A documents folder that was never made would open the dialog one level up with its
    // name typed in as a file name.
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return QFileInfo(documents).isDir() ? documents : QDir::homePath();
}

void PackageCommands::rememberFolder(const QString& path)
{
    if (!settings)
        return;
    // The folder of the file is stored, not the file itself. sync writes it out at once.
    settings->setValue(folderKey, QFileInfo(path).absolutePath());
    settings->sync();
}

void PackageCommands::exportZip(const QStringList& captureIds)
{
    // Export only reads, so it needs a ready library but not a writable one. It stays available
    // while the library is open for reading.
    if (!client->isReady() || client->isBusy())
        return;
    // An empty selection, or one of more than 200 ids, is refused with an error notice.
    if (captureIds.isEmpty() || captureIds.size() > 200) {
        Q_EMIT notice(QStringLiteral("请选择 1–200 条记录导出"), true);
        return;
    }
    // The dialog adds the ending itself, so its own question about replacing a file names
    // the file that will be written.
    QFileDialog dialog(dialogParent, QStringLiteral("导出所选商品资料"), dialogFolder(),
                       packageFilter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(QStringLiteral("zip"));
    dialog.selectFile(desktop::exportFileName(QDateTime::currentDateTime()));
    // A cancelled dialog leaves the remembered folder unchanged.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString chosen = dialog.selectedFiles().constFirst();
    if (chosen.isEmpty())
        return;
    rememberFolder(chosen);
    const QString path = desktop::withZipSuffix(chosen);
    // The dialog asked about the name it was given; the ending added here makes it another
    // file, which may be the only copy of captures deleted since it was written.
    if (path != chosen && QFileInfo::exists(path)) {
        const QMessageBox::StandardButton answer = QMessageBox::question(
            dialogParent, QStringLiteral("导出所选商品资料"),
            QStringLiteral("“%1”已存在。要替换它吗？").arg(QDir::toNativeSeparators(path)),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return;
    }
    // This text stays in the status bar until the export's own notice replaces it.
    Q_EMIT notice(QStringLiteral("正在打包所选商品…"), false);
    client->exportZip(captureIds, path);
}

void PackageCommands::importZip()
{
    // Import and delete change the library, so they need a writable one and do nothing while it is
    // only read.
    if (!client->isWritable() || client->isBusy())
        return;
    const QStringList paths = QFileDialog::getOpenFileNames(
        dialogParent, QStringLiteral("导入手机商品资料"), dialogFolder(), packageFilter);
    if (paths.isEmpty())
        return;
    // Only the first path is remembered, since files picked in one dialog share a folder.
    rememberFolder(paths.first());
    Q_EMIT notice(QStringLiteral("正在校验商品资料包…"), false);
    if (paths.size() == 1) {
        client->importZip(paths.first());
        return;
    }
    // In name order, as a backup's packages were written.
    QStringList ordered = paths;
    // The comparison ignores case: "B.zip" and "a.zip" are sent as "a.zip", then "B.zip".
    std::sort(ordered.begin(), ordered.end(), [](const QString& a, const QString& b) {
        return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    });
    client->importZips(ordered);
}

void PackageCommands::backup(const QString& search, bool latest, qint64 matching, qint64 total)
{
    if (!client->isReady() || client->isBusy())
        return;
    // Only the dialog's filter() reaches the client. If the dialog is rejected, or no folder is
    // chosen, nothing is queued.
    BackupDialog choice(search, latest, matching, total, dialogParent);
    if (choice.exec() != QDialog::Accepted)
        return;
    const QString parent = QFileDialog::getExistingDirectory(
        dialogParent, QStringLiteral("选择备份保存位置"), dialogFolder());
    if (parent.isEmpty())
        return;
    Q_EMIT notice(QStringLiteral("正在备份商品资料…"), false);
    client->exportAll(parent, choice.filter());
}

void PackageCommands::cancelBackup()
{
    // When no backup runs, no question is asked.
    if (!client->isBackingUp())
        return;
    const QMessageBox::StandardButton answer = QMessageBox::question(
        dialogParent, QStringLiteral("取消备份？"),
        QStringLiteral("已写入的部分会被删除，不会留下备份文件夹；资料库不受影响。"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    // No is the default button, so a careless Enter keeps the backup running.
    if (answer == QMessageBox::Yes)
        client->cancelBackup();
}

void PackageCommands::remove(const QStringList& captureIds)
{
    // An empty selection returns silently, with no question and no notice.
    if (!client->isWritable() || client->isBusy() || captureIds.isEmpty())
        return;
    const QMessageBox::StandardButton answer = QMessageBox::question(
        dialogParent, QStringLiteral("删除所选提取版本？"),
        QStringLiteral("将删除 %1 条本地提取记录，其他版本保留。此操作不可撤销。")
            .arg(captureIds.size()),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    // The client checks on its worker which records are still stored before removing them.
    client->remove(captureIds);
}
