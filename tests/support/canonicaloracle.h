#pragma once

// What a caller can observe of the fast canonical path and of Qt's reference path, in
// one comparable form: the unit test and the fuzz harness judge both paths by it. Header
// only, so that the fuzz build takes it without the test support library.

#include "canonical.h"
#include "failure.h"

#include <QString>
#include <QStringList>
#include <functional>

namespace fixtures {

// Everything a caller can observe of turning bytes into a capture.
struct Outcome
{
    bool accepted = false;
    int status = 0;
    QString message;
    tavolin::Capture capture;

    bool operator==(const Outcome& other) const
    {
        const tavolin::Capture& a = capture;
        const tavolin::Capture& b = other.capture;
        return accepted == other.accepted && status == other.status && message == other.message &&
               a.captureId == b.captureId && a.runId == b.runId && a.goodsId == b.goodsId &&
               a.title == b.title && a.source == b.source && a.platform == b.platform &&
               a.capturedAt == b.capturedAt && a.product == b.product && a.sha256 == b.sha256;
    }
    bool operator!=(const Outcome& other) const { return !(*this == other); }
};

inline Outcome outcomeOf(const std::function<tavolin::Capture()>& make)
{
    Outcome outcome;
    try {
        outcome.capture = make();
        outcome.accepted = true;
    } catch (const tavolin::Failure& failure) {
        outcome.status = failure.status;
        outcome.message = failure.message;
    }
    return outcome;
}

inline Outcome outcomeOf(const tavolin::Manifest& manifest)
{
    // A manifest has no capture: its readings go into the status and the message. Each
    // text carries its length, so that a comma inside one cannot make two different
    // manifests read alike.
    const auto text = [](const QString& value) {
        return QString::number(value.size()) + QLatin1Char(':') + value;
    };
    Outcome outcome;
    outcome.accepted = true;
    outcome.status = (manifest.formatValid ? 1 : 0) | (manifest.versionValid ? 2 : 0) |
                     (manifest.recordsIsArray ? 4 : 0);
    for (const std::optional<tavolin::ManifestRecord>& record : manifest.records) {
        if (!record) {
            outcome.message += QStringLiteral("-|");
            continue;
        }
        const tavolin::Metadata& m = record->metadata;
        outcome.message += QStringList{QString::number(m.hasPlatform),
                                       QString::number(m.platformValid),
                                       text(m.captureId),
                                       text(m.goodsId),
                                       text(m.runId),
                                       QString::number(m.capturedAtWhole),
                                       QString::number(m.capturedAt),
                                       QString::number(m.titleIsText),
                                       text(m.title),
                                       text(record->file)}
                               .join(QLatin1Char(','));
        outcome.message += QLatin1Char('|');
    }
    return outcome;
}

inline Outcome manifestOutcome(const std::function<tavolin::Manifest()>& make)
{
    try {
        return outcomeOf(make());
    } catch (const tavolin::Failure& failure) {
        Outcome outcome;
        outcome.status = failure.status;
        outcome.message = failure.message;
        return outcome;
    }
}

} // namespace fixtures
