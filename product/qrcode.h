#pragma once

#include <QString>
#include <QVector>

namespace product {

// The modules of one QR Code symbol, `size` × `size`, row by row; true is dark.
struct QrModules
{
    int size = 0;
    QVector<bool> dark;

    bool at(int x, int y) const
    {
        return x >= 0 && y >= 0 && x < size && y < size && dark.at(y * size + x);
    }
};

// The symbol of `text`'s UTF-8 bytes at error-correction level M. Empty (size 0) when the
// text does not fit any QR Code version.
QrModules encodeQr(const QString& text);

// The symbol drawn for a terminal: two module rows per line in half blocks, light modules
// and the quiet zone of 4 modules drawn, dark modules left blank, so that it reads as dark
// on light in the usual light-on-dark terminal. Lines end with "\n". Empty for an empty
// symbol.
QString terminalQr(const QrModules& modules);

} // namespace product
