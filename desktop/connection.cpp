/*
 * Renders text as a QR code image by encoding it into a square module grid and then painting each
 * dark module as a black square on a white image with a four-module margin. An empty grid gives a
 * null image.
 */
#include "connection.h"

#include "qrcode.h"

#include <QPainter>
#include <algorithm>

namespace tavolin {

QImage connectionImage(const QString& uri)
{
    const product::QrModules modules = product::encodeQr(uri);
    if (modules.size <= 0)
        return {};
    constexpr int quietZone = 4;
    const int side = modules.size + 2 * quietZone;
    // A 25-module code gives side 33 and scale max(4, 320 / 33 = 9) = 9, so the image is 297
    // pixels; past 72 modules the side exceeds 80 and the scale stays 4.
    const int scale = std::max(4, 320 / side);
    QImage image(side * scale, side * scale, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QBrush(Qt::black, Qt::SolidPattern));
    for (int y = 0; y < modules.size; ++y) {
        for (int x = 0; x < modules.size; ++x) {
            if (modules.at(x, y))
                painter.drawRect((x + quietZone) * scale, (y + quietZone) * scale, scale, scale);
        }
    }
    painter.end();
    return image;
}

} // namespace tavolin
