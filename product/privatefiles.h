#pragma once

#include <QString>

class QSettings;

namespace product {

// The data directory as checked for use by prepareDataDirectory.
struct DataDirectory
{
    // Absolute, with every link resolved. Open everything in the directory through it
    // (desktop.ini, and pass it to Receiver::initialize): the name the user gave may lead
    // through a link that someone else can point elsewhere after the check.
    QString path;
    // The user-facing reason the directory cannot be used; `path` is empty then.
    QString error;
};

// Checks the data directory before anything in it is read or written, desktop.ini
// included, and creates it (owner-only, with its missing parents) when it is missing.
// Refused: a directory or a desktop.ini of another user; a directory that others may
// read or write and that holds anything besides the receiver's own files (such a
// directory is never made private: it may be /srv or the user's documents); a
// desktop.ini that is not a regular file (a named pipe there would block its reader for
// good). Made owner-only: an own directory that others may read or write but that is
// empty or holds only the receiver's files (as an older release left it), and an own
// desktop.ini. The Receiver checks the directory again on its own thread.
// Only looks at the file system on Windows beyond creating the directory: the per-user
// locations are private there already.
DataDirectory prepareDataDirectory(const QString& path);

// "desktop.ini" in `directory`.
QString settingsPath(const QString& directory);

// Writes `settings` to its file and makes the change survive a power cut: the settings
// class syncs the file it writes, but not the directory that names the file it has
// renamed into place. Call it after every change of the connection code, port or
// address. False when the file or the directory could not be written.
bool saveSettings(QSettings& settings);

// The connection code of the data directory: "connection/token" in desktop.ini, made
// and saved there when it has none, so a phone paired with either program works with
// both. The file holds the code in the clear, so it is kept readable by the owner only.
// `directory` is a path from prepareDataDirectory. A null string when the settings file
// cannot be read or written.
QString connectionCode(const QString& directory);

} // namespace product
