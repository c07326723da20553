#!/bin/sh
# Writes a program's manual page, gzipped, from its --help and --version.
# Usage: make-man.sh PROGRAM SUMMARY INCLUDE OUTPUT QT_PLUGIN_DIRECTORY
# The program runs by its bare name from PATH, so that the page shows that name and no path
# of the build. The desktop program prints its help only with a platform to draw on, and in
# Chinese wherever Qt's translations are installed: a copy of it beside a qt.conf that points
# them nowhere prints the toolkit's texts in English on every machine, as help2man reads them.
set -eu
program=$1
summary=$2
include=$3
output=$4
plugins=$5
name=$(basename "$program")
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
cp "$program" "$bin/"
printf '[Paths]\nPlugins=%s\nTranslations=%s/none\n' "$plugins" "$bin" >"$bin/qt.conf"
export PATH="$bin:$PATH" QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8 XDG_RUNTIME_DIR="$bin"
version=$("$name" --version)
help2man --no-info --locale C.UTF-8 --section 1 --name "$summary" --include "$include" \
    --version-string "$name ${version#* }" --output "$bin/page" "$name"
gzip -9n <"$bin/page" >"$output"
