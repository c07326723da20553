#!/bin/sh
# Renders the README's pictures of the desktop program with its own preview mode (--smoke),
# offscreen, into docs/. Needs a build of the default preset.
set -eu
cd "$(dirname "$0")/.."
program=build/default/desktop/Tavolin
export QT_QPA_PLATFORM=offscreen
"$program" --smoke docs/workbench.png --smoke-page 0
"$program" --smoke docs/library.png --smoke-page 1
"$program" --smoke docs/settings.png --smoke-page 2
"$program" --smoke docs/workbench-light.png --smoke-page 0 --smoke-light
