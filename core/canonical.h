#pragma once

#include "capture.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <optional>

namespace tavolin {

// Request and package bytes to captures. Stored bytes are Qt's compact form of the
// product detail; these functions write the same bytes without building Qt's document
// tree, and hand a document to Qt's parser whenever their own cannot promise Qt's
// outcome. The ...Qt variants are that reference path, kept for comparison.
//
// The bytes are taken by value: the fast parser reads up to 64 bytes past the end, so
// they get that much spare capacity (a copy only when they have no room yet), and an
// upload's bytes are released before the product is hashed.

// What the fast parser may read past the end of its input. Buffers allocated with this
// much spare capacity reach it without a copy.
constexpr qsizetype parserPadding = 64;

// Gives `bytes` parserPadding bytes of room after the data, copying only when they lack
// it.
void padForParser(QByteArray& bytes);

// An upload body: the envelope with its product detail, as parseObject then
// Capture::fromEnvelope would take it.
Capture captureFromUpload(QByteArray body);
Capture captureFromUploadQt(const QByteArray& body);

// A package's product entry with its manifest record, as parseObject then
// Capture::fromArchive would take them.
Capture captureFromArchive(const Metadata& record, QByteArray product);
Capture captureFromArchiveQt(const QJsonObject& record, const QByteArray& product);

// A package manifest as the import reads it. A record that is not an object is absent.
struct ManifestRecord
{
    Metadata metadata;
    QString file;
};
struct Manifest
{
    bool formatValid = false;
    bool versionValid = false;
    bool recordsIsArray = false;
    QList<std::optional<ManifestRecord>> records;
};
Manifest parseManifest(QByteArray bytes);
Manifest parseManifestQt(const QByteArray& bytes);

// How many documents the current thread handed to Qt's parser so far.
quint64 fallbackCount();

// Sends every later document of the process the reference way, so that benchmarks can
// measure both paths in one run.
void useReferencePath(bool reference);

// Lets every later document of the process take the fast path however much memory it
// would spend there, so that benchmarks can show what handing costly ones to Qt saves.
void ignoreFastPathCost(bool ignore);

} // namespace tavolin
