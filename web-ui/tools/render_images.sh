#!/usr/bin/env bash
# Renders the console's PNG images from the drawings in icons-src/, as listed
# in icons-src/images.txt, into images/. Needs rsvg-convert (Debian package
# librsvg2-bin). The PNG files are committed: the build embeds them and never
# runs this script.
#
# Usage: tools/render_images.sh [OUTPUT_DIR]   (default: images/ beside it)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
src="$here/icons-src"
out=${1:-$here/images}
command -v rsvg-convert >/dev/null || {
  echo "render_images.sh: rsvg-convert is missing (apt-get install librsvg2-bin)" >&2
  exit 1
}
mkdir -p "$out"

count=0
while read -r image drawing substitutions; do
  [[ -z $image || $image == \#* ]] && continue
  svg=$(<"$src/$drawing")
  # All replacements of a line apply at once (through placeholders), so a
  # replacement colour is never itself replaced by a later pair.
  read -ra pairs <<<"${substitutions:-}"
  for i in "${!pairs[@]}"; do svg=${svg//"${pairs[i]%%=*}"/"@@$i@@"}; done
  for i in "${!pairs[@]}"; do svg=${svg//"@@$i@@"/"${pairs[i]#*=}"}; done
  printf '%s\n' "$svg" | rsvg-convert --format=png -o "$out/$image"
  count=$((count + 1))
done <"$src/images.txt"
echo "render_images.sh: $count images written to $out"
