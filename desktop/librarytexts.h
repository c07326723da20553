#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>

// The texts of the library page, the detail dialog and the package commands: pure, so
// that every rule is checked without a window.
namespace desktop {

constexpr int pageSize = 100;
constexpr qsizetype previewLimit = 262144;

// The display name of a platform key; unknown keys are shown as they are.
QString platformLabel(const QString& platform);

// Milliseconds since the epoch as local time, the way the library shows capture times.
QString captureTime(qint64 milliseconds);

QString pageLabelText(qint32 offset, qint64 filtered);
QString librarySummaryText(qint64 total, qint64 goods, qint64 filtered);

// The export's suggested file name at `now`, and the chosen path with ".zip" ensured.
QString exportFileName(const QDateTime& now);
QString withZipSuffix(const QString& path);

// The detail dialog's overview tab and full-field preview for a detail record.
QString detailOverview(const QJsonObject& record);
QString detailPreview(const QJsonObject& product);

} // namespace desktop
