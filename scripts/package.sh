#!/bin/sh
# Makes the Debian package tavolin_<version>_amd64.deb of the default build, in
# build/default/, and prints its path. Builds what is missing first; no build of its own.
# Usage: scripts/package.sh
set -eu
cd "$(dirname "$0")/.."
scripts/setup-debian.sh >&2
cmake --preset default >&2
cmake --build --preset default >&2
cmake --build --preset default --target manpages >&2
cd build/default
rm -f tavolin_*.deb
cpack -G DEB >&2
ls "$PWD"/tavolin_*.deb
