#!/usr/bin/env bash
# Whole wall time of the ortho command from two builds on the same large sample survey
# (about 200 photos of 4000 x 3000 pixels), alternating runs so that both see the same load;
# prints each run, the best of each and their ratio, and checks that both orthophotos decode
# to the same pixels on every level.
#   bash bench/bench_ortho_compare.sh <before_build_dir> <after_build_dir> [rounds] [survey_dir]
set -euo pipefail
BEFORE="$1"
AFTER="$2"
ROUNDS="${3:-2}"
SURVEY="${4:-$AFTER/bench-survey}"
if [[ ! -f $SURVEY/model/images.txt ]]; then
  "$AFTER/skylay-sample" "$SURVEY" --size 4000x3000 --lines 10 --per-line 20 --no-truth >/dev/null
fi
OUT="$(mktemp -d)"
trap 'rm -rf "$OUT"' EXIT
mkdir "$OUT/kept"
# Prints "wall cpu" seconds of one run (cpu: user + system of all threads). The previous
# run's files are removed and flushed first, so that no run pays for another's writeback.
run() {
  rm -f "$OUT"/*.tif "$OUT"/*.jpg
  sync
  /usr/bin/time -f "%e %U %S" -o "$OUT/$2.time" \
    "$1/skylay" ortho "$SURVEY/model" "$SURVEY/georef.txt" "$SURVEY/images" "$OUT/$2" >"$OUT/$2.log"
  mv "$OUT/$2_ortho.tif" "$OUT/kept/$2_ortho.tif"
  awk '{ printf "%.2f %.1f", $1, $2 + $3 }' "$OUT/$2.time"
}
best_before=1e9
best_after=1e9
for ((i = 1; i <= ROUNDS; i++)); do
  # Which build goes first alternates from round to round.
  if ((i % 2)); then
    read -r b bc <<<"$(run "$BEFORE" before)"
    read -r a ac <<<"$(run "$AFTER" after)"
  else
    read -r a ac <<<"$(run "$AFTER" after)"
    read -r b bc <<<"$(run "$BEFORE" before)"
  fi
  echo "round $i: before $b s wall, $bc s cpu ($(grep 'overviews in' "$OUT/before.log")); after $a s wall, $ac s cpu ($(grep 'overviews in' "$OUT/after.log"))"
  best_before=$(awk -v x="$b" -v y="$best_before" 'BEGIN { print (x < y ? x : y) }')
  best_after=$(awk -v x="$a" -v y="$best_after" 'BEGIN { print (x < y ? x : y) }')
done
echo "best wall: before $best_before s, after $best_after s, after / before $(awk -v a="$best_after" -v b="$best_before" 'BEGIN { printf "%.3f", a / b }')"
checksums() { gdalinfo -checksum "$1" | grep -i checksum; }
if [[ "$(checksums "$OUT/kept/before_ortho.tif")" == "$(checksums "$OUT/kept/after_ortho.tif")" ]]; then
  echo "orthophotos: same GDAL checksums on every band and overview"
else
  echo "orthophotos DIFFER"
fi
ls -l "$OUT"/kept/*_ortho.tif | awk '{print $5, $9}'
