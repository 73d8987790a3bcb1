#!/usr/bin/env bash
# The main job on the built-in sample: a synthetic survey is generated, prepared and
# turned into an orthophoto.
set -euo pipefail
BUILD="$(cd "$1" && pwd)"
OUT="$BUILD/demo"
SURVEY="$OUT/survey"

rm -rf "$OUT"
mkdir -p "$OUT/prep"
echo "== generating the sample survey in $SURVEY"
"$BUILD/skylay-sample" "$SURVEY"
echo "== skylay prep"
"$BUILD/skylay" prep "$SURVEY/images" "$SURVEY/list.txt" "$OUT/prep"
echo "== skylay ortho"
"$BUILD/skylay" ortho "$SURVEY/model" "$OUT/prep/georef.txt" "$SURVEY/images" "$OUT/site" \
  --gps "$OUT/prep/gps.txt"
echo
echo "orthophoto:    $OUT/site_ortho.tif"
echo "surface model: $OUT/site_dsm.tif"
echo "preview:       $OUT/site_preview.jpg"
