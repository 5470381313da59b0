#!/usr/bin/env bash
# Renders the status item's three pictures (status/*.svg) into the icon theme's sizes under
# icons/hicolor/SIZExSIZE/status/, where the tray module's resources and the package take them.
# Needs rsvg-convert (Debian's librsvg2-bin). Run it again after changing an SVG.
set -euo pipefail
cd "$(dirname "$0")"
for svg in status/*.svg; do
  name=$(basename "$svg" .svg)
  for size in 16 22 24 32 48 64 128 256; do
    mkdir -p "icons/hicolor/${size}x${size}/status"
    rsvg-convert -w "$size" -h "$size" -o "icons/hicolor/${size}x${size}/status/$name.png" "$svg"
  done
done
