#!/bin/sh
# Compiles every source of core/, product/, console/ and desktop/ (and the headers they
# include) as 64-bit Windows code with Debian's MinGW-w64 compiler, syntax only, against
# Debian's Qt headers. The sources and their flags come from the build system (a
# configure-only build in the check's own directory), changed to what a Windows build has:
# intake's export header in its Windows form, Qt's win32-g++ platform directory, no -fPIC.
# It also refuses a POSIX-only header (unistd.h, fcntl.h, dirent.h, pwd.h, poll.h, sys/*.h)
# that one of our files includes outside a non-Windows guard: MinGW has them, MSVC does not.
#
# It proves that the Windows code paths compile as MinGW sees them. It does not link, does
# not run, and says nothing of MSVC's own opinion (README: Build on Windows).
#
# Usage: scripts/check-windows.sh [--build-dir DIR] [--only] [SOURCE...]
#   SOURCE   more files to check with the desktop program's flags; --only checks just them.
set -eu
exec python3 "$(dirname "$0")/check-windows.py" "$@"
