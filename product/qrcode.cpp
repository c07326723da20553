/*
 * Turns text into a QR module grid with the qrcodegen library and draws that grid as terminal
 * text. encodeQr copies the symbol's modules row by row into QrModules. terminalQr reads them back
 * through QrModules::at, which answers false outside the grid, so the quiet zone needs no storage
 * of its own.
 */
#include "qrcode.h"

#include <qrcodegen.hpp>

namespace product {

namespace {

constexpr int quietZone = 4;

} // namespace

QrModules encodeQr(const QString& text)
{
    QrModules modules;
    try {
        // Text too long for any version throws data_too_long, which yields the empty symbol.
        const qrcodegen::QrCode symbol = qrcodegen::QrCode::encodeText(
            text.toUtf8().constData(), qrcodegen::QrCode::Ecc::MEDIUM);
        modules.size = symbol.getSize();
        modules.dark.reserve(modules.size * modules.size);
        for (int y = 0; y < modules.size; ++y) {
            for (int x = 0; x < modules.size; ++x)
                modules.dark.append(symbol.getModule(x, y));
        }
    } catch (const qrcodegen::data_too_long&) {
        return {};
    }
    return modules;
}

QString terminalQr(const QrModules& modules)
{
    if (modules.size <= 0)
        return {};
    // A 21-module symbol gives a side of 29; two rows per line make 15 lines, the last of which
    // has only a top half.
    const int side = modules.size + 2 * quietZone;
    // Past the last row is the terminal's own background, which reads as dark.
    const auto light = [&](int column, int row) {
        // Only reached on the last line when the side is odd.
        if (row >= side)
            return false;
        return !modules.at(column - quietZone, row - quietZone);
    };
    QString text;
    // Roughly half the side in lines, each one side long plus its newline.
    text.reserve((side + 1) * (side + 1) / 2);
    for (int row = 0; row < side; row += 2) {
        for (int column = 0; column < side; ++column) {
            const bool top = light(column, row);
            const bool bottom = light(column, row + 1);
            if (top && bottom)
                text += QChar(0x2588); // full block
            else if (top)
                text += QChar(0x2580); // upper half block
            else if (bottom)
                text += QChar(0x2584); // lower half block
            else
                text += QLatin1Char(' ');
        }
        text += QLatin1Char('\n');
    }
    return text;
}

} // namespace product
