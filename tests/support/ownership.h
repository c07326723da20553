#pragma once

#include <QString>
#include <QStringList>

namespace fixtures {

// Whether files can be given to another user here: that takes chown, so root. Tests of
// another user's directory or file skip otherwise. Always false off POSIX.
bool canGiveAway();

// Makes `directory` (and its missing parents) with the permission bits `mode` and the
// listed entries: "name" a regular file of ours, "name/" a directory, "name|" a named
// pipe, "name>" a link to a regular file, "name@" a regular file of another user. With
// `othersDirectory` the directory itself then belongs to another user. Giving away
// needs canGiveAway(). Fails the current test on any error.
void makeDirectory(const QString& directory, int mode, const QStringList& entries,
                   bool othersDirectory = false);

// The permission bits of `path` itself (a link is not followed); -1 when it is missing.
int modeOf(const QString& path);

} // namespace fixtures
