#!/usr/bin/env bash
# Makes res/tovraktool.ico from the picture of res/tovraktool.svg, drawn with
# ImageMagick (which reads no SVG here): 256 pixels drawn at eight times the SVG's
# 32-pixel grid, and 48, 32, 24 and 16 pixels made from it. Run it after changing
# the picture; the build takes the .ico as it is.
set -euo pipefail
cd "$(dirname "$0")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
readonly SCALE=8 RED='#8b0000' WHITE='#ffffff'
s() { echo $(($1 * SCALE)); }
convert -size "$(s 32)x$(s 32)" xc:none \
  -fill "$RED" -draw "roundrectangle $(s 1),$(s 1) $(($(s 31) - 1)),$(($(s 31) - 1)) $(s 5),$(s 5)" \
  -fill "$WHITE" \
  -draw "rectangle $(s 13),$(s 4) $(($(s 19) - 1)),$(($(s 12) - 1))" \
  -draw "polygon $(s 9),$(s 12) $(s 23),$(s 12) $(s 16),$(s 18)" \
  -draw "roundrectangle $(s 8),$(s 20) $(($(s 24) - 1)),$(($(s 28) - 1)) $(s 1),$(s 1)" \
  -draw "rectangle $(s 9),$(s 28) $(($(s 11) - 1)),$(($(s 30) - 1))" \
  -draw "rectangle $(s 13),$(s 28) $(($(s 15) - 1)),$(($(s 30) - 1))" \
  -draw "rectangle $(s 17),$(s 28) $(($(s 19) - 1)),$(($(s 30) - 1))" \
  -draw "rectangle $(s 21),$(s 28) $(($(s 23) - 1)),$(($(s 30) - 1))" \
  -fill "$RED" -draw "rectangle $(s 10),$(s 22) $(($(s 22) - 1)),$(($(s 26) - 1))" \
  "PNG32:$work/256.png"
for size in 48 32 24 16; do
  convert "$work/256.png" -filter Box -resize "${size}x${size}" "PNG32:$work/$size.png"
done
convert "$work/16.png" "$work/24.png" "$work/32.png" "$work/48.png" "$work/256.png" tovraktool.ico
identify tovraktool.ico
