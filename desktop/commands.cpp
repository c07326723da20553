// The package and removal commands of MainWindow. Each runs on the worker thread and ends
// with exactly one notice, which clears the busy flag.
#include "librarytexts.h"
#include "mainwindow.h"

#include <QDateTime>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <tavolin/receiver.h>

namespace {

// The export save dialog and the import open dialog share this filter, so both offer only ZIP
// packages.
const QString packageFilter = QStringLiteral("商品资料 ZIP (*.zip)");

} // namespace

void MainWindow::exportZip()
{
    const QStringList identifiers = selected();
    // When the receiver is not ready or a command is already running, the click is ignored and no
    // notice is shown.
    if (!receiverReady || libraryBusy)
        return;
    // Export takes 1 to 200 records: none or 201 selected gives the warning notice, and no file
    // dialog opens.
    if (identifiers.isEmpty() || identifiers.size() > 200) {
        showNotice(QStringLiteral("请选择 1–200 条记录导出"), true);
        return;
    }
    const QString chosen = QFileDialog::getSaveFileName(
        this, QStringLiteral("导出所选商品资料"),
        desktop::exportFileName(QDateTime::currentDateTime()), packageFilter);
    // A cancelled dialog gives an empty path, so the busy flag is never set.
    if (chosen.isEmpty())
        return;
    const QString path = desktop::withZipSuffix(chosen);
    showNotice(QStringLiteral("正在打包所选商品…"), false);
    // The flag is set only after the dialog closes with a path, so cancelling leaves the window
    // free; the posted call captures the receiver pointer, identifiers and path by value.
    libraryBusy = true;
    post([receiver = receiver, identifiers, path] { receiver->exportZip(identifiers, path); });
}

void MainWindow::importZip()
{
    if (!receiverReady || libraryBusy)
        return;
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("导入手机商品资料"),
                                                      QString(), packageFilter);
    if (path.isEmpty())
        return;
    showNotice(QStringLiteral("正在校验商品资料包…"), false);
    libraryBusy = true;
    post([receiver = receiver, path] { receiver->importZip(path); });
}

void MainWindow::removeSelected()
{
    const QStringList identifiers = selected();
    if (!receiverReady || libraryBusy || identifiers.isEmpty())
        return;
    const QMessageBox::StandardButton answer = QMessageBox::question(
        this, QStringLiteral("删除所选提取版本？"),
        QStringLiteral("将删除 %1 条本地提取记录，其他版本保留。此操作不可撤销。")
            .arg(identifiers.size()),
        QMessageBox::Yes | QMessageBox::No);
    // Any answer other than Yes leaves the records and the busy flag as they were.
    if (answer != QMessageBox::Yes)
        return;
    // Unlike export and import, removal posts without showing a progress notice first.
    libraryBusy = true;
    post([receiver = receiver, identifiers] { receiver->remove(identifiers); });
}

void MainWindow::showProgress(const QString& operation, int completed, int total)
{
    // For example, operation "导出", completed 3 and total 10 show "导出商品资料：3 / 10".
    feedback->setText(QStringLiteral("%1商品资料：%2 / %3")
                          .arg(operation, QString::number(completed), QString::number(total)));
}
