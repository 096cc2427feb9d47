#!/usr/bin/env bash
# Checks the screenshot that scripts/demo.sh saves without a display: the demo page must be painted (pixels of
# its background colour) and must have received the bus reply (pixels of the badge it shows only then).
#   scripts/check-demo-screenshot.sh [PNG]   (default build/default/demo-screenshot.png)
# Exit code 0 when both are there, 1 otherwise, with a line saying what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
shot=${1:-build/default/demo-screenshot.png}
background=F4F6F8  # tools/pamwriter/demo/style.css: body
badge=C81E78       # tools/pamwriter/demo/style.css: .badge
min_background=200000  # the 900 x 600 window holds 540000 pixels, little of it text
min_badge=100          # a 1em square: 256 pixels at 16 px
if [ ! -s "$shot" ]; then
  echo "check-demo-screenshot: no screenshot at $shot" >&2
  exit 1
fi
# One line per colour: "  COUNT: (r,g,b) #RRGGBB ...".
histogram=$(convert "$shot" -alpha off -depth 8 -format %c histogram:info:-)
count() {
  awk -v colour="#$1" '$3 == colour { sub(":", "", $1); n += $1 } END { print n + 0 }' <<<"$histogram"
}
painted=$(count $background)
received=$(count $badge)
echo "check-demo-screenshot: $shot: page background #$background $painted pixels (at least $min_background)," \
     "bus reply badge #$badge $received pixels (at least $min_badge)"
if [ "$painted" -lt $min_background ]; then
  echo "check-demo-screenshot: FAILED: the demo page is not painted in the screenshot" >&2
  exit 1
fi
if [ "$received" -lt $min_badge ]; then
  echo "check-demo-screenshot: FAILED: the page shows no bus reply (its badge is missing)" >&2
  exit 1
fi
