#!/usr/bin/env bash
# Renders the program's icon (data/icons/contacts.svg) to the PNG sizes that are
# installed beside it (data/icons/<size>.png). Needs rsvg-convert (librsvg2-bin).
# The PNGs are kept in the repository, so building does not need this.
set -euo pipefail
cd "$(dirname "$0")/../data/icons"
for size in 16 24 32 48 64 128 256; do
  rsvg-convert --width "$size" --height "$size" contacts.svg --output "$size.png"
done
