/*
 * Turns backup and import counts into their display texts, and builds the dialog that asks what a
 * backup holds. The dialog offers two exclusive choices: the whole library, or the records that
 * the page's trimmed search and "latest" filter show. The second choice is shown only when a
 * search or the filter narrows the list. The OK button stays enabled only while the chosen set has
 * at least one record. filter() then turns the choice into an empty object for everything, or into
 * the search and latest values.
 */
#include "backupdialog.h"

#include "checkcolumndelegate.h"
#include "widgets.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace desktop {

QString backupProgressText(int records, int recordTotal, int packages, int packageTotal)
{
    return QStringLiteral("正在备份：%1 / %2 条记录，已完成 %3 / %4 个资料包")
        .arg(records)
        .arg(recordTotal)
        .arg(packages)
        .arg(packageTotal);
}

QString importResultText(int imported, int added, int existing, const QStringList& failures)
{
    QString text = QStringLiteral("已导入 %1 个资料包：新增 %2 条，已存在 %3 条。")
                       .arg(imported)
                       .arg(added)
                       .arg(existing);
    // The failure paragraph is added only when something failed, with one failed package per line.
    // For example, 3 imported, 10 added, 2 existing and one failure give the summary sentence, a
    // heading that counts 1, and that failure's text.
    if (!failures.isEmpty()) {
        text +=
            QStringLiteral("\n\n%1 个资料包未导入，其内容没有写入资料库：\n").arg(failures.size());
        text += failures.join(QLatin1Char('\n'));
    }
    return text;
}

} // namespace desktop

BackupDialog::BackupDialog(const QString& search, bool latest, qint64 matchingCount, qint64 total,
                           QWidget* parent)
    : QDialog(parent)
    , search(search.trimmed())
    , latest(latest)
{
    setWindowTitle(QStringLiteral("备份全部资料"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    layout->addWidget(desktop::label(
        QStringLiteral("备份会在你选择的文件夹里新建一个“Tavolin-备份_日期_时间”文件夹，每 200 "
                       "条记录一个商品资料 ZIP。恢复时用“导入 ZIP”一次选中其中全部 ZIP 即可。"),
        QStringLiteral("body")));

    everything =
        new QRadioButton(QStringLiteral("全部资料：%1 条记录，含每件商品的所有版本").arg(total));
    layout->addWidget(everything);
    // Joins the narrowing parts with 、 when both apply, so search "abc" with latest gives
    // 搜索“abc”、每件商品只看最新版本.
    QString narrowed;
    if (!this->search.isEmpty())
        narrowed = QStringLiteral("搜索“%1”").arg(this->search);
    if (latest)
        narrowed += (narrowed.isEmpty() ? QString() : QStringLiteral("、")) +
                    QStringLiteral("每件商品只看最新版本");
    matching = new QRadioButton(
        narrowed.isEmpty()
            ? QStringLiteral("当前列表：%1 条记录").arg(matchingCount)
            : QStringLiteral("当前搜索和筛选（%1）：%2 条记录").arg(narrowed).arg(matchingCount));
    layout->addWidget(matching);
    auto* choiceStyle = new CheckBoxStyle(QStringLiteral("Fusion"));
    // setStyle does not take ownership, so parenting the style to the dialog deletes it with the
    // dialog.
    choiceStyle->setParent(this);
    everything->setStyle(choiceStyle);
    matching->setStyle(choiceStyle);
    everything->setChecked(true);
    // Without a search or the filter the list is the whole library: one choice only.
    matching->setVisible(!narrowed.isEmpty());
    layout->addWidget(desktop::label(QStringLiteral("勾选的记录不影响备份，也不会被清除。"),
                                     QStringLiteral("muted")));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("选择保存位置…"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    layout->addWidget(buttons);
    const auto allowed = [this, total, matchingCount] {
        // A choice with no records cannot be backed up, so a library total of 0 disables OK even
        // for the whole library.
        return matching->isChecked() ? matchingCount > 0 : total > 0;
    };
    const auto update = [buttons, allowed] {
        buttons->button(QDialogButtonBox::Ok)->setEnabled(allowed());
    };
    // Both radio buttons share the dialog as parent and are auto-exclusive, so toggling either one
    // toggles everything; one connection covers both.
    connect(everything, &QRadioButton::toggled, this, update);
    update();
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

QJsonObject BackupDialog::filter() const
{
    if (!matching->isChecked())
        return QJsonObject();
    return QJsonObject{{QStringLiteral("search"), search}, {QStringLiteral("latest"), latest}};
}
