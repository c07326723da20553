#pragma once

#include "servicestate.h"

#include <QWidget>

class QLabel;
class QPushButton;

// The page "提取工作台": the service at a glance, the library's counts and the way in for
// packages. It only shows what it is given and asks for the rest through its signals.
class WorkbenchPage : public QWidget
{
    Q_OBJECT

public:
    explicit WorkbenchPage(QWidget* parent = nullptr);

    void showControls(const desktop::ServiceControls& controls);
    void showServiceDescription(const QString& description);
    void showCounts(qint64 total, qint64 goods);
    // Whether the commands that write (the package import) may be used.
    void setWritable(bool writable);

    QLabel* serviceMetricLabel() const { return serviceMetric; }
    QLabel* productCountLabel() const { return productCount; }
    QLabel* productCountNoteLabel() const { return productCountNote; }

Q_SIGNALS:
    void qrRequested();
    void settingsRequested();
    void libraryRequested();
    void importRequested();

private:
    QLabel* serviceMetric = nullptr;
    QLabel* serviceEndpoint = nullptr;
    QPushButton* showQrButton = nullptr;
    QLabel* productCount = nullptr;
    QLabel* productCountNote = nullptr;
    QPushButton* importButton = nullptr;
};
