#!/bin/sh
# Renders the brand icon's PNG (the program's resource and the 256 px theme icon) from its
# SVG source. Run after editing desktop/brand/icon.svg; needs librsvg2-bin.
set -eu
cd "$(dirname "$0")/.."
rsvg-convert -w 256 -h 256 desktop/brand/icon.svg -o desktop/brand/icon.png
