#!/usr/bin/env bash
# The main job on the built-in sample: a synthetic survey is generated, then `skylay run`
# turns its photos into an orthophoto and a web map (prep, COLMAP's reconstruction with skylay's
# GPS-anchored adjustment, ortho, tiles), and the result is measured against the survey's truth.
set -euo pipefail
BUILD="$(cd "$1" && pwd)"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="$BUILD/demo"
SURVEY="$OUT/survey"

rm -rf "$OUT"
mkdir -p "$OUT"
echo "== generating the sample survey in $SURVEY"
"$BUILD/skylay-sample" "$SURVEY" --size 1200x900 --points 6000 | grep -v '^PROGRESS'
echo "== skylay run"
"$BUILD/skylay" run "$SURVEY/images" "$OUT/run" | grep -v '^PROGRESS'
echo "== against the sample's truth"
/usr/bin/python3 "$ROOT/bench/compare_truth.py" "$SURVEY" "$OUT/run/site" > "$OUT/truth.txt"
offset="$(awk '$1 == "offset_median_px" { print $2 }' "$OUT/truth.txt")"
spread="$(awk '$1 == "line_spread_px" { print $2 }' "$OUT/truth.txt")"
dsm="$(awk '$1 == "dsm_median_abs_m" { print $2 }' "$OUT/truth.txt")"
echo "orthophoto offset from the truth: median $offset px (flight lines within $spread px of each other)"
echo "surface model error: median $dsm m"
echo
echo "orthophoto:    $OUT/run/site_ortho.tif"
echo "surface model: $OUT/run/site_dsm.tif"
echo "preview:       $OUT/run/site_preview.jpg"
echo "viewer:        $OUT/run/web/index.html (opens from disk)"
echo "model:         $OUT/run/model (COLMAP's logs in $OUT/run/model/work)"
