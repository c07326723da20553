#pragma once

#include <QImage>
#include <QString>

namespace tavolin {

// The pairing QR code of `uri` as the phone scans it: black modules on white, a quiet
// zone of 4 modules, each module s × s pixels with s = 320 / (modules + 8), at least 4.
// A null image when the text does not fit a QR Code.
QImage connectionImage(const QString& uri);

} // namespace tavolin
