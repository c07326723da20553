#pragma once

// Decodes QR symbols with a real reader (zbarimg from zbar-tools): the symbol is written
// as a plain netpbm bitmap and the reader's text is returned, or an empty string when it
// found nothing. Header-only, so both tests that need it can use it without linking more.

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>

namespace qrdecode {

// `dark` is width × height pixels, row by row.
inline QString decodeBitmap(int width, int height, const QVector<bool>& dark, int scale = 4)
{
    const QString reader = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
    if (reader.isEmpty() || width <= 0 || height <= 0)
        return {};
    QByteArray image = "P1\n" + QByteArray::number(width * scale) + ' ' +
                       QByteArray::number(height * scale) + '\n';
    for (int y = 0; y < height * scale; ++y) {
        for (int x = 0; x < width * scale; ++x)
            image += dark.at((y / scale) * width + x / scale) ? '1' : '0';
        image += '\n';
    }
    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("symbol.pbm"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(image) != image.size())
        return {};
    file.close();
    QProcess process;
    process.start(reader, {QStringLiteral("--raw"), QStringLiteral("-q"), path});
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return {};
    QByteArray text = process.readAllStandardOutput();
    if (text.endsWith('\n'))
        text.chop(1);
    return QString::fromUtf8(text);
}

// Reads a symbol drawn in half blocks, where drawn halves are light and blanks dark, as a
// light-on-dark terminal shows it. Lines that hold no half block are ignored, so the
// drawing may sit inside other text.
inline QString decodeTerminal(const QString& text)
{
    QStringList rows;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        if (line.contains(QChar(0x2588)) || line.contains(QChar(0x2580)) ||
            line.contains(QChar(0x2584)))
            rows.append(line);
    }
    int width = 0;
    for (const QString& row : rows)
        width = qMax(width, int(row.size()));
    const int height = 2 * int(rows.size());
    QVector<bool> dark(width * height, true);
    for (int line = 0; line < rows.size(); ++line) {
        const QString& row = rows.at(line);
        for (int column = 0; column < row.size(); ++column) {
            const QChar c = row.at(column);
            const bool top = c == QChar(0x2588) || c == QChar(0x2580);
            const bool bottom = c == QChar(0x2588) || c == QChar(0x2584);
            dark[(2 * line) * width + column] = !top;
            dark[(2 * line + 1) * width + column] = !bottom;
        }
    }
    return decodeBitmap(width, height, dark);
}

} // namespace qrdecode
