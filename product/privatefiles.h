#pragma once

#include <QString>

namespace product {

// Creates `path` and every missing parent readable by the owner only; an existing
// directory keeps its mode. On Windows the per-user locations are private already and
// directories are made as usual. False when the directory does not exist afterwards.
bool makePrivateDirectory(const QString& path);

// "desktop.ini" in `directory`.
QString settingsPath(const QString& directory);

// The connection code of the data directory: "connection/token" in desktop.ini, made
// and saved there when it has none, so a phone paired with either program works with
// both. The file holds the code in the clear, so it is kept readable by the owner only.
// A null string when the settings file cannot be read or written.
QString connectionCode(const QString& directory);

} // namespace product
