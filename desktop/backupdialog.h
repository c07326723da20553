#pragma once

#include <QDialog>
#include <QJsonObject>
#include <QStringList>

class QRadioButton;

namespace desktop {

// The texts of backups and of importing several packages: pure, so that every rule is
// checked without a window.
QString backupProgressText(int records, int recordTotal, int packages, int packageTotal);
QString importResultText(int imported, int added, int existing, const QStringList& failures);

} // namespace desktop

// Asks what a backup holds: the whole library, every version, or only the records that
// the library page's search and filter show. Each choice names its count.
class BackupDialog : public QDialog
{
    Q_OBJECT

public:
    // `search` and `latest` are the library page's; `matching` is how many records they
    // show, `total` how many the library holds.
    BackupDialog(const QString& search, bool latest, qint64 matching, qint64 total,
                 QWidget* parent = nullptr);

    // What the receiver is to back up: empty for everything.
    QJsonObject filter() const;

    QRadioButton* everythingChoice() const { return everything; }
    QRadioButton* matchingChoice() const { return matching; }

private:
    QString search;
    bool latest;
    QRadioButton* everything = nullptr;
    QRadioButton* matching = nullptr;
};
